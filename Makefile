# The two commands that matter: `make run` and `make test`. Both install what
# is missing first (scripts/install-deps), so they work on a fresh Debian 12.
BUILD      ?= build
ASAN_BUILD ?= build-asan
JOBS       ?= $(shell nproc)
CMAKE_GEN   = -G Ninja

.PHONY: all deps ui build asan run test test-unit test-asan test-ui bench fuzz fuzz-build fuzz-seeds clean

all: build

deps:
	@scripts/install-deps

# The web interface is built by CMake when the shell embeds it; this target
# only makes sure its npm packages are there (install-deps does that).
build: deps
	cmake -S . -B $(BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	cmake --build $(BUILD) -j $(JOBS)

# Tests again under AddressSanitizer and UndefinedBehaviorSanitizer; the
# window needs no second build.
asan: deps
	cmake -S . -B $(ASAN_BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DHALVORSTINE_SANITIZE=ON -DHALVORSTINE_SHARED_LIBS=ON \
	  -DHALVORSTINE_GUI=OFF -DHALVORSTINE_BENCH=OFF >/dev/null
	cmake --build $(ASAN_BUILD) -j $(JOBS)

run: build
	$(BUILD)/desktop/shell/halvorstine

test-ui: deps
	@if [ -f ui/package.json ]; then cd ui && npm test --silent; fi

# Tests that start real peers (relays, proxies, windows) run with less
# parallelism and one retry, so that a loaded machine's timing alone does
# not fail them; unit tests run on every core.
PEER_LABELS = integration|e2e|browser
PEER_JOBS  ?= 3

test-unit: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600 -LE '$(PEER_LABELS)'
	cd $(BUILD) && ctest --output-on-failure -j $(PEER_JOBS) --timeout 600 -L '$(PEER_LABELS)' --repeat until-pass:2

test-asan: asan
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --output-on-failure -j $(JOBS) --timeout 900 -LE 'browser|bench|integration|e2e'
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --output-on-failure -j $(PEER_JOBS) --timeout 900 -L 'integration|e2e' -LE 'browser|bench' --repeat until-pass:2

test: test-ui test-asan test-unit

bench: build
	scripts/bench $(BUILD)

# libFuzzer targets (fuzz/), built with clang in a build of their own and run
# for FUZZ_SECONDS each, FUZZ_JOBS at once: new inputs and crashes land in
# $(FUZZ_BUILD)/fuzz/runs/<target>/. Not part of `make test`, which replays
# every corpus file once in the sanitizer build instead.
FUZZ_BUILD   ?= build-fuzz
FUZZ_SECONDS ?= 180
FUZZ_JOBS    ?= 3

fuzz-build: deps
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DHALVORSTINE_FUZZ=ON -DHALVORSTINE_GUI=OFF -DHALVORSTINE_BENCH=OFF -DHALVORSTINE_TESTS=OFF >/dev/null
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzz_targets halvorstine_fuzz_seeds

fuzz: fuzz-build
	scripts/fuzz $(FUZZ_BUILD) $(FUZZ_SECONDS) $(FUZZ_JOBS)

# Writes the generated seeds of fuzz/corpus again (after a format changed).
fuzz-seeds: fuzz-build
	$(FUZZ_BUILD)/fuzz/halvorstine_fuzz_seeds fuzz/corpus

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(FUZZ_BUILD)
