// The scan path: a listener with its inbox, started on the real relay of the
// tests, which holds 10,000 envelopes for other identities and 100 for this
// one (from 100 senders, one message each after a first one already opened)
// and hands them all over on subscription. Measured: envelopes handled per
// second until every "scanned" and "message" event is out, with 100 and
// with 1,000 sessions in sessions.json. Beside it, in the same run: the bare
// view-tag check, one X25519 per envelope, over the same envelopes in one
// thread (the goal is at least 0.75 times its rate), and the bare relay
// client receiving the same stored events (what the relay itself allows).
#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>

#include "core/address.hpp"
#include "core/session/session_store.hpp"
#include "desktop/messaging/listener.hpp"
#include "desktop/messaging/send_path.hpp"
#include "desktop/shell/app_state.hpp"
#include "desktop/stores/keyfile.hpp"
#include "desktop/stores/settings.hpp"
#include "platform/crypto/codec.hpp"
#include "platform/crypto/random.hpp"
#include "relays/factory.hpp"
#include "tests/support/peers.hpp"

using namespace halvorstine;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace ht = halvorstine::testing;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kForOthers = 10000;
constexpr int kForUs = 100;
constexpr int kTotal = kForOthers + kForUs;
constexpr int kMostSessions = 1000;
constexpr auto kWait = 300s;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Processor time of this process (every thread), in seconds.
double process_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// An application handle that only counts the events of the inbox.
class CountingApp : public shell::AppHandle {
 public:
  explicit CountingApp(fs::path data) : data_(std::move(data)) {}
  void emit(std::string_view event, const json::Json&) override {
    std::lock_guard lock(mutex_);
    ++counts_[std::string(event)];
    changed_.notify_all();
  }
  void show_notification(std::string_view, std::string_view) override {}
  bool main_window_visible_and_focused() const override { return true; }
  fs::path app_data_dir() const override { return data_; }
  std::optional<fs::path> downloads_dir() const override { return std::nullopt; }
  std::optional<fs::path> home_dir() const override { return std::nullopt; }
  Status open_with_system(const fs::path&) override { return {}; }
  void exit(int) override {}

  // Waits until `scanned` and `message` events reached these numbers, or
  // until an "error" event; false then or after kWait.
  bool wait_for(int scanned, int messages) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kWait, [&] {
      return counts_["error"] > 0 || (counts_["scanned"] >= scanned && counts_["message"] >= messages);
    }) && counts_["error"] == 0;
  }

 private:
  fs::path data_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, int> counts_;
};

core::Envelope for_someone_else() {
  core::InnerPayload payload;
  crypto::os_random(payload.payload_id);
  payload.ratchet_header = crypto::os_random_bytes(core::kRatchetHeaderBytes);
  payload.ratchet_ciphertext = crypto::os_random_bytes(64);
  auto other = core::generate_x25519_keypair();
  return *core::seal_envelope_v1(core::generate_x25519_keypair().public_key, other.public_key, std::move(payload),
                                 core::kEnvelopeFixedWord, messaging::kProofOfWorkBits);
}

// The relay with its stored events, this installation's data directory, and
// its sessions.json with 100 and with 1000 sessions, as they stood before
// the 100 envelopes for it were opened.
struct Scene {
  ht::TempDir dir;
  ht::RelayPeer relay;
  fs::path data = dir / "data";
  std::vector<core::Envelope> envelopes;
  std::map<int, std::string> sessions_text;  // by number of sessions
  double view_tag_rate = 0;                   // measured below, envelopes per second
  std::string error;

  Scene() {
    ht::RelayOptions options;
    options.default_limit = kTotal * 2;  // every stored event, not the relay's usual 100
    relay = ht::RelayPeer::start(options);
    CountingApp app(data);
    if (!stores::generate_identity(app)) { error = "no identity"; return; }
    auto keys = stores::load_secret_keys(data / stores::kKeysFile);
    auto address = core::parse_address(*stores::get_address(app));
    if (!keys || !address) { error = "no keys"; return; }

    // kMostSessions senders; each first message is opened into the store.
    // The first kForUs senders also seal a second message, which goes to the
    // relay.
    core::SessionStore store;
    std::vector<core::Envelope> for_us;
    for (int i = 0; i < kMostSessions; ++i) {
      core::SessionStore theirs;
      auto signing = core::generate_signing_secret();
      auto first = core::session_seal(theirs, *address, as_bytes("first"), signing, messaging::kProofOfWorkBits);
      auto opened = core::session_open(store, *first, keys->view.secret, keys->spend);
      if (!opened || !*opened) { error = "first message did not open"; return; }
      if (i < kForUs)
        for_us.push_back(*core::session_seal(theirs, *address, as_bytes("message " + std::to_string(i)), signing,
                                             messaging::kProofOfWorkBits));
      if (i + 1 == kForUs || i + 1 == kMostSessions) {
        // The record of opened envelopes stays out: it would make no
        // difference to what is measured.
        auto copy = store.clone();
        copy.opened = {};
        sessions_text[i + 1] = copy.to_json_text();
      }
    }
    // One for us after every hundred for others.
    for (int i = 0, ours = 0; i < kTotal; ++i)
      envelopes.push_back(i % 101 == 100 ? for_us[ours++] : for_someone_else());

    std::ofstream(dir / "contents.txt") << [&] {
      std::string lines;
      for (const auto& e : envelopes) lines += crypto::hex_encode(core::envelope_to_bytes(e)) + "\n";
      return lines;
    }();
    auto script = (ht::support_dir() / "seed_events.mjs").string();
    if (!ht::run_output({"node", script, "--url", relay.url(), "--file", (dir / "contents.txt").string()}))
      error = "seeding the relay failed";

    view_tag_rate = bare_view_tag_rate(keys->view.secret);
  }

  // The best of three passes of one view-tag check per envelope.
  double bare_view_tag_rate(const SecretArray<32>& view) const {
    double best = 0;
    for (int pass = 0; pass < 3; ++pass) {
      auto start = Clock::now();
      int matched = 0;
      for (const auto& e : envelopes) matched += core::check_view_tag(e, view);
      benchmark::DoNotOptimize(matched);
      best = std::max(best, kTotal / seconds_since(start));
    }
    return best;
  }
};

Scene& scene() {
  static Scene s;
  return s;
}

}  // namespace

// Reference: one X25519 (the view-tag check) per envelope, one thread.
static void BM_BareViewTagCheck(benchmark::State& state) {
  auto& s = scene();
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
  auto keys = stores::load_secret_keys(s.data / stores::kKeysFile);
  for (auto _ : state) {
    auto start = Clock::now();
    int matched = 0;
    for (const auto& e : s.envelopes) matched += core::check_view_tag(e, keys->view.secret);
    benchmark::DoNotOptimize(matched);
    state.SetIterationTime(seconds_since(start));
  }
  state.counters["envelopes_per_s"] = benchmark::Counter(kTotal, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_BareViewTagCheck)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// Reference: the relay client alone receiving every stored event.
static void BM_BareRelayDelivery(benchmark::State& state) {
  auto& s = scene();
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
  double cpu_seconds = 0;
  for (auto _ : state) {
    std::mutex m;
    std::condition_variable cv;
    int count = 0;
    auto client = relays::build_relay_client({s.relay.url()}, false, std::nullopt);
    auto start = Clock::now();
    const double cpu_start = process_cpu_seconds();
    auto ok = async::block_on(client->subscribe_with_state(
        [&](core::Envelope) {
          std::lock_guard l(m);
          if (++count == kTotal) cv.notify_all();
        },
        [](relays::ConnectionState) {}));
    std::unique_lock l(m);
    if (!ok || !cv.wait_for(l, kWait, [&] { return count >= kTotal; }))
      return state.SkipWithError("not every envelope arrived");
    state.SetIterationTime(seconds_since(start));
    cpu_seconds += process_cpu_seconds() - cpu_start;
  }
  state.counters["envelopes_per_s"] = benchmark::Counter(kTotal, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["per_cpu_s"] = kTotal * static_cast<double>(state.iterations()) / cpu_seconds;
}
BENCHMARK(BM_BareRelayDelivery)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// The listener and its inbox, from the start until every envelope was
// handled; the argument is the number of sessions in sessions.json. Beside
// the rate, the rate per second of processor time that this process spent
// (relay client, inbox, handlers: every thread), which the relay's own pace
// does not limit.
static void BM_ListenerAndInbox(benchmark::State& state) {
  auto& s = scene();
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
  const int sessions = static_cast<int>(state.range(0));
  double seconds = 0, cpu_seconds = 0;
  for (auto _ : state) {
    std::ofstream(s.data / messaging::kSessionsFile, std::ios::trunc) << s.sessions_text.at(sessions);
    CountingApp app(s.data);
    shell::AppState app_state;
    app.attach_state(&app_state);
    auto start = Clock::now();
    const double cpu_start = process_cpu_seconds();
    auto started = async::block_on([](CountingApp& app, std::string url) -> async::Task<std::optional<std::string>> {
      auto r = co_await messaging::start_listener(app, url);
      co_return r ? std::nullopt : std::optional<std::string>(r.error());
    }(app, s.relay.url()));
    if (started) return state.SkipWithError(started->c_str());
    if (!app.wait_for(kForOthers, kForUs)) return state.SkipWithError("not every envelope was handled");
    const double took = seconds_since(start);
    cpu_seconds += process_cpu_seconds() - cpu_start;
    state.SetIterationTime(took);
    seconds += took;
    messaging::stop_messaging(app, 60s);
  }
  const double rate = kTotal * static_cast<double>(state.iterations()) / seconds;
  state.counters["envelopes_per_s"] = rate;
  state.counters["x_view_tag"] = rate / s.view_tag_rate;
  const double cpu_rate = kTotal * static_cast<double>(state.iterations()) / cpu_seconds;
  state.counters["per_cpu_s"] = cpu_rate;
  state.counters["cpu_x_view_tag"] = cpu_rate / s.view_tag_rate;
}
BENCHMARK(BM_ListenerAndInbox)->Arg(kForUs)->Arg(kMostSessions)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
