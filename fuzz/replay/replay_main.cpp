// Replays inputs through a fuzz target once each, for the sanitizer build's
// tests: every file given (or found in a folder given) is handed to the
// target's LLVMFuzzerTestOneInput, with the limits libFuzzer's -timeout and
// -rss_limit_mb set when fuzzing, made strict enough to show what the
// parsers promise:
//
//   --timeout-ms=N        processor time one input may take (a timer stops
//                         the run when it is spent, so a hang fails too)
//   --heap-mb=A           heap one input may hold at its peak, beyond what
//   --heap-per-byte=B     was held before it: A MiB plus B times its size
//
// The heap is counted exactly, through the sanitizer allocator's hooks, so
// the limits hold on a loaded machine as on an idle one.
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

// The sanitizer allocator's interface (compiler-rt's allocator_interface.h,
// which gcc does not install).
extern "C" {
int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, std::size_t),
                                              void (*free_hook)(const volatile void*));
std::size_t __sanitizer_get_allocated_size(const volatile void* p);
}

namespace {

namespace fs = std::filesystem;

// Heap held now and at the peak, relative to the start of the current input,
// and what the current input may hold (no limit between inputs).
std::atomic<long long> g_live{0};
std::atomic<long long> g_peak{0};
std::atomic<long long> g_allowed{std::numeric_limits<long long>::max()};

// The input being run, for the messages of the hooks.
char g_current[4096];

void stop(const char* why) {
  (void)!write(2, why, std::strlen(why));
  (void)!write(2, g_current, std::strlen(g_current));
  (void)!write(2, "\n", 1);
  _exit(1);
}

// An input that asks for more heap than allowed is stopped at once, as
// libFuzzer's -malloc_limit_mb does: a decoder that would take gigabytes
// fails here instead of exhausting the machine.
void on_malloc(const volatile void*, std::size_t size) {
  long long now = g_live.fetch_add(static_cast<long long>(size)) + static_cast<long long>(size);
  long long peak = g_peak.load();
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
  if (now > g_allowed.load()) stop("replay: heap limit exceeded by ");
}

void on_free(const volatile void* p) {
  if (p != nullptr) g_live.fetch_sub(static_cast<long long>(__sanitizer_get_allocated_size(p)));
}

void on_timeout(int) { stop("replay: processor time limit exceeded by "); }

void arm_timer(long timeout_ms) {
  itimerval t{};
  t.it_value.tv_sec = timeout_ms / 1000;
  t.it_value.tv_usec = (timeout_ms % 1000) * 1000;
  setitimer(ITIMER_PROF, &t, nullptr);
}

double cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

struct Limits {
  long timeout_ms = 5000;
  double heap_mb = 64;
  double heap_per_byte = 8;
};

bool flag(const char* arg, const char* name, double& out) {
  std::size_t n = std::strlen(name);
  if (std::strncmp(arg, name, n) != 0 || arg[n] != '=') return false;
  out = std::strtod(arg + n + 1, nullptr);
  return true;
}

std::vector<fs::path> inputs_of(const std::vector<std::string>& args) {
  std::vector<fs::path> files;
  for (const auto& a : args) {
    if (fs::is_directory(a)) {
      for (const auto& entry : fs::directory_iterator(a))
        if (entry.is_regular_file() && entry.path().filename().string()[0] != '.') files.push_back(entry.path());
    } else {
      files.emplace_back(a);
    }
  }
  std::sort(files.begin(), files.end());
  return files;
}

std::vector<std::uint8_t> slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

int main(int argc, char** argv) {
  Limits limits;
  std::vector<std::string> paths;
  for (int i = 1; i < argc; ++i) {
    double v = 0;
    if (flag(argv[i], "--timeout-ms", v)) limits.timeout_ms = static_cast<long>(v);
    else if (flag(argv[i], "--heap-mb", v)) limits.heap_mb = v;
    else if (flag(argv[i], "--heap-per-byte", v)) limits.heap_per_byte = v;
    else paths.emplace_back(argv[i]);
  }
  const auto files = inputs_of(paths);
  if (files.empty()) {
    std::fprintf(stderr, "replay: no inputs\n");
    return 1;
  }
  if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
  signal(SIGPROF, on_timeout);
  __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free);

  int failures = 0;
  double slowest = 0, largest = 0;
  std::string slowest_name, largest_name;
  for (const auto& file : files) {
    const auto data = slurp(file);
    // A copy of exactly the input's size, so that reads past it are caught.
    std::vector<std::uint8_t> input(data.begin(), data.end());
    std::snprintf(g_current, sizeof g_current, "%s", file.c_str());
    const double allowed_mb = limits.heap_mb + limits.heap_per_byte * static_cast<double>(input.size()) / (1 << 20);
    g_live = 0;
    g_peak = 0;
    g_allowed = static_cast<long long>(allowed_mb * (1 << 20));
    const double start = cpu_ms();
    arm_timer(limits.timeout_ms);
    LLVMFuzzerTestOneInput(input.data(), input.size());
    arm_timer(0);
    g_allowed = std::numeric_limits<long long>::max();
    const double spent = cpu_ms() - start;
    const double peak_mb = static_cast<double>(g_peak.load()) / (1 << 20);
    if (peak_mb > allowed_mb) {
      std::fprintf(stderr, "replay: %s held %.1f MiB of heap, more than the %.1f MiB allowed for %zu bytes\n",
                   file.c_str(), peak_mb, allowed_mb, input.size());
      ++failures;
    }
    if (spent > slowest) slowest = spent, slowest_name = file.filename().string();
    if (peak_mb > largest) largest = peak_mb, largest_name = file.filename().string();
  }
  std::printf("replay: %zu inputs; slowest %.0f ms (%s), most heap %.1f MiB (%s)\n", files.size(), slowest,
              slowest_name.c_str(), largest, largest_name.c_str());
  return failures == 0 ? 0 : 1;
}
