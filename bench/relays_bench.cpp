// Envelopes per second from a local relay to the envelope handler: through
// one client, through a client over three relays (with duplicate
// suppression), and, measured in the same run against the same relay, the
// nostr-tools subscriber as the reference. Each relay holds the same
// kEvents stored events; a run subscribes and counts until all arrived.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>

#include "platform/crypto/codec.hpp"
#include "platform/crypto/random.hpp"
#include "relays/factory.hpp"
#include "tests/support/peers.hpp"

using namespace halvorstine;
using namespace halvorstine::relays;
using halvorstine::testing::RelayPeer;
using halvorstine::testing::TempDir;

namespace {

// Shared by the seeding, the count a run waits for and the reported rate, so these stay in step.
constexpr int kEvents = 3000;

// The random fields make the envelopes differ from one another, so repeats come from several
// relays holding the same ones, not from the data.
core::Envelope envelope_of(std::size_t i) {
  core::Envelope e;
  e.version = 1;
  e.timestamp = 1'700'000'000 + i;
  e.fixed_word = core::kEnvelopeFixedWord;
  e.ephemeral_public = crypto::os_random_array<32>();
  e.view_tag = crypto::os_random_array<32>();
  e.nonce = crypto::os_random_array<24>();
  e.ciphertext = crypto::os_random_bytes(1040);  // a padded one-line message
  return e;
}

struct Relays {
  TempDir dir;
  std::vector<RelayPeer> peers;
  std::string error;

  Relays() {
    {
      // The inner block closes the stream, so the file is complete on disk before the seeding
      // script reads it.
      std::ofstream out(dir / "contents.txt");
      for (int i = 0; i < kEvents; ++i) out << crypto::hex_encode(core::envelope_to_bytes(envelope_of(i))) << "\n";
    }
    auto script = (halvorstine::testing::support_dir() / "seed_events.mjs").string();
    for (int i = 0; i < 3; ++i) {
      halvorstine::testing::RelayOptions o;
      o.default_limit = kEvents * 10;  // every stored event, not the relay's usual 100
      peers.push_back(RelayPeer::start(o));
      auto out = halvorstine::testing::run_output(
          {"node", script, "--url", peers.back().url(), "--file", (dir / "contents.txt").string()});
      // Noted instead of thrown; the benchmarks look at it first and skip themselves with this
      // text.
      if (!out) error = "seeding a relay failed";
    }
  }
};

// Built on the first call and shared by the benchmarks after that, so the relays are started and
// seeded once. The manual times don't include this.
Relays& seeded_relays() {
  static Relays r;
  return r;
}

// Subscribes with `client` and waits until kEvents envelopes reached the
// handler; answers the seconds it took.
double receive_all(Relay& client) {
  std::mutex m;
  std::condition_variable cv;
  std::atomic<int> count{0};
  // Started before subscribing, so the figure includes the work of setting up the subscription.
  auto start = std::chrono::steady_clock::now();
  auto ok = async::block_on(client.subscribe_with_state(
      [&](core::Envelope) {
        // Equality makes just one call notify. Taking the lock first keeps the notice from falling
        // between the waiter's check and its sleep, where it would be lost and the wait would last
        // until the timeout.
        if (++count == kEvents) {
          std::lock_guard l(m);
          cv.notify_all();
        }
      },
      [](ConnectionState) {}));
  if (!ok) return -1;
  std::unique_lock l(m);
  // The count is checked before sleeping, so envelopes that all came during the subscribe call are
  // not missed. After 300 seconds without enough of them the answer is -1, which report turns into
  // an error.
  if (!cv.wait_for(l, std::chrono::seconds(300), [&] { return count.load() >= kEvents; })) return -1;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void report(benchmark::State& state, double seconds) {
  if (seconds <= 0) {
    state.SkipWithError("not every envelope arrived");
    return;
  }
  state.SetIterationTime(seconds);
}

}  // namespace

static void BM_NostrToolsSubscriber(benchmark::State& state) {
  auto& r = seeded_relays();
  if (!r.error.empty()) return state.SkipWithError(r.error.c_str());
  auto script = (halvorstine::testing::support_dir() / "bench_subscriber.mjs").string();
  for (auto _ : state) {
    auto out = halvorstine::testing::run_output(
        {"node", script, "--url", r.peers[0].url(), "--count", std::to_string(kEvents)});
    // The output must begin with "RATE " and a number. "RATE 1500" gives 3000 / 1500 = 2 seconds,
    // so the time comes from the script's own figure, not from how long its process ran.
    if (!out || out->rfind("RATE ", 0) != 0) return state.SkipWithError("nostr-tools subscriber failed");
    double rate = std::stod(out->substr(5));
    report(state, kEvents / rate);
  }
  // The library multiplies by the iterations and divides by the total time: 3 runs of 2 seconds
  // give 9000 / 6 = 1500 per second.
  state.counters["envelopes_per_s"] = benchmark::Counter(kEvents, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_NostrToolsSubscriber)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

static void BM_OneRelayClient(benchmark::State& state) {
  auto& r = seeded_relays();
  if (!r.error.empty()) return state.SkipWithError(r.error.c_str());
  for (auto _ : state) {
    // A new client for each iteration, so that no run starts with a subscription left from the one
    // before.
    auto client = build_relay_client({r.peers[0].url()}, false, std::nullopt);
    report(state, receive_all(*client));
  }
  state.counters["envelopes_per_s"] = benchmark::Counter(kEvents, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_OneRelayClient)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

static void BM_ThreeRelayClientWithDedup(benchmark::State& state) {
  auto& r = seeded_relays();
  if (!r.error.empty()) return state.SkipWithError(r.error.c_str());
  for (auto _ : state) {
    // The three relays can deliver up to 9000 envelopes between them, of which 3000 are distinct.
    // The clock stops at the 3000th handler call, so duplicates still on their way are not waited
    // for.
    auto client = build_relay_client({r.peers[0].url(), r.peers[1].url(), r.peers[2].url()}, false, std::nullopt);
    report(state, receive_all(*client));
  }
  state.counters["envelopes_per_s"] = benchmark::Counter(kEvents, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_ThreeRelayClientWithDedup)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
