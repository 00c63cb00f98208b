// Messages between two whole installations (headless hosts, each with its
// own HOME) that reach each other only through the real relay of the tests
// on 127.0.0.1: the latency from send_message at A to the "message" event at
// B, and the rate of 100 messages sent in a row. Beside them, measured in the
// same run with nostr-tools on a second relay of the same kind and set-up,
// the relay's own round trip for one event and for 100 in a row, so that the
// ratio (x_relay: our time over the relay's) means something on a loaded
// machine.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>

#include "desktop/messaging/send_path.hpp"
#include "platform/json/strict_json.hpp"
#include "tests/support/headless_installation.hpp"
#include "tests/support/peers.hpp"

using namespace halvorstine;
using namespace std::chrono_literals;
using Json = json::Json;
namespace ht = halvorstine::testing;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kSends = 30;    // single messages, one after another
constexpr int kWarmup = 3;    // before them, not counted
constexpr int kInARow = 100;  // messages sent without waiting
constexpr auto kWait = 120s;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Nearest rank: the smallest value that at least 90 % of the samples do not exceed.
double p90(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  auto rank = static_cast<std::size_t>(std::ceil(0.9 * static_cast<double>(v.size())));
  return v[std::max<std::size_t>(rank, 1) - 1];
}

Json args(std::initializer_list<std::pair<const std::string, Json>> kv) {
  Json j = Json::object();
  for (auto& [k, v] : kv) j[k] = v;
  return j;
}

std::string first_line_with_prefix(const std::string& text, const std::string& prefix) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size());
  return {};
}

// One installation: a headless host that has made its identity.
struct Installation {
  std::unique_ptr<ht::HeadlessInstallation> host = std::make_unique<ht::HeadlessInstallation>();
  std::string address;

  // The next event of that name whose payload satisfies `match`; earlier ones are taken.
  std::optional<Json> next(const std::string& name, const std::function<bool(const Json&)>& match) {
    auto deadline = Clock::now() + kWait;
    while (Clock::now() < deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      auto e = host->wait_for_event(name, left);
      if (!e) return std::nullopt;
      if (match(*e)) return e;
    }
    return std::nullopt;
  }
  std::optional<Json> message(const std::string& text) {
    return next("message", [&](const Json& m) { return m["plaintext"] == text; });
  }
  bool delivered(const Json& msg_id) {
    return next("receipt", [&](const Json& r) { return r["msg_id"] == msg_id && r["kind"] == "delivered"; })
        .has_value();
  }
};

// Two installations on one relay that know and have bound each other, and a
// second relay of the same kind for the reference.
struct Pipeline {
  ht::TempDir logs;
  ht::RelayPeer relay, reference;
  Installation alice, bob;
  std::size_t envelope_bytes = 0;  // an envelope of a short text, as published
  std::string error;

  Pipeline() {
    // Both relays alike (the same options, each logging what it receives).
    ht::RelayOptions options;
    options.log_file = (logs / "relay.log").string();
    relay = ht::RelayPeer::start(options);
    options.log_file = (logs / "reference.log").string();
    reference = ht::RelayPeer::start(options);
    if (!set_up()) return;
    std::ifstream log(logs / "relay.log");
    for (std::string line; std::getline(log, line);) {
      if (line.rfind("[\"EVENT\"", 0) != 0) continue;
      auto parsed = json::parse_strict(line);
      if (parsed && parsed->size() == 2 && (*parsed)[1].contains("content"))
        envelope_bytes = (*parsed)[1]["content"].get<std::string>().size() / 2;
      break;
    }
    if (envelope_bytes == 0) error = "no published envelope in the relay's log";
  }

  bool step(const char* what, const Result<Json>& r) {
    if (!r) error = std::string(what) + ": " + r.error();
    return r.ok();
  }

  bool set_up() {
    for (auto* p : {&alice, &bob}) {
      auto info = p->host->call("generate_identity", Json::object(), kWait);
      if (!step("generate_identity", info)) return false;
      p->address = (*info)["address"].get<std::string>();
      if (!step("set_relays", p->host->call("set_relays", args({{"urls", Json::array({relay.url()})}}), kWait)))
        return false;
    }
    if (!step("add_contact", alice.host->call("add_contact", args({{"label", "Bob"}, {"address", bob.address}}))) ||
        !step("add_contact", bob.host->call("add_contact", args({{"label", "Alice"}, {"address", alice.address}}))))
      return false;
    for (auto* p : {&alice, &bob}) {
      if (!step("start_listener", p->host->call("start_listener", Json::object(), kWait))) return false;
      if (!p->next("connection", [](const Json& c) { return c["status"] == "connected"; })) {
        error = "a listener did not connect";
        return false;
      }
    }
    // Each binds the other after its first text, so that later texts carry
    // names and are answered with delivered receipts, as between contacts.
    struct Hello {
      Installation& from;
      Installation& to;
      const char* to_label;
      const char* from_label;
    };
    for (const Hello& h : {Hello{alice, bob, "Bob", "Alice"}, Hello{bob, alice, "Alice", "Bob"}}) {
      if (!step("send_message", h.from.host->call("send_message", args({{"contactLabel", h.to_label}, {"body", "hello"}}),
                                                  kWait)))
        return false;
      if (!h.to.message("hello")) {
        error = "the first text did not arrive";
        return false;
      }
      if (!step("bind_last_unbound_sender",
                h.to.host->call("bind_last_unbound_sender", args({{"contactLabel", h.from_label}}), kWait)))
        return false;
    }
    return true;
  }
};

Pipeline& pipeline() {
  static Pipeline p;
  return p;
}

// The reference, run once: single round trips and the burst.
struct Reference {
  std::vector<double> rtt_ms;
  double burst_seconds = 0;
  std::string error;
};

Reference& reference() {
  static Reference r = [] {
    Reference out;
    auto& p = pipeline();
    if (!p.error.empty()) {
      out.error = p.error;
      return out;
    }
    auto script = (ht::support_dir() / "bench_round_trip.mjs").string();
    auto text = ht::run_output({"node", script, "--url", p.reference.url(), "--count", std::to_string(kSends),
                                "--warmup", std::to_string(kWarmup), "--burst", std::to_string(kInARow),
                                "--content-bytes", std::to_string(p.envelope_bytes)});
    if (!text) {
      out.error = "the nostr-tools reference failed";
      return out;
    }
    std::istringstream rtts(first_line_with_prefix(*text, "RTT "));
    for (double ms; rtts >> ms;) out.rtt_ms.push_back(ms);
    auto burst = first_line_with_prefix(*text, "BURST ");
    if (!burst.empty()) out.burst_seconds = std::stod(burst);
    if (out.rtt_ms.size() != kSends || out.burst_seconds <= 0) out.error = "the reference printed no figures";
    return out;
  }();
  return r;
}

void latency_counters(benchmark::State& state, const std::vector<double>& ms) {
  state.SetIterationTime(median(ms) / 1000);
  state.counters["median_ms"] = median(ms);
  state.counters["p90_ms"] = p90(ms);
}

}  // namespace

// Reference: one event from a nostr-tools client through the relay to a
// second, subscribed one.
static void BM_Reference_RelayRoundTrip(benchmark::State& state) {
  auto& r = reference();
  if (!r.error.empty()) return state.SkipWithError(r.error.c_str());
  for (auto _ : state) latency_counters(state, r.rtt_ms);
  state.counters["envelope_bytes"] = static_cast<double>(pipeline().envelope_bytes);
}
BENCHMARK(BM_Reference_RelayRoundTrip)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// Reference: 100 events published in a row, until the subscriber has all.
static void BM_Reference_Relay100InARow(benchmark::State& state) {
  auto& r = reference();
  if (!r.error.empty()) return state.SkipWithError(r.error.c_str());
  for (auto _ : state) state.SetIterationTime(r.burst_seconds);
  state.counters["msgs_per_s"] = kInARow / r.burst_seconds;
}
BENCHMARK(BM_Reference_Relay100InARow)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// From send_message at A to the "message" event at B, one text at a time;
// each waits for the previous one's delivered receipt, so that none overlaps.
static void BM_Installations_SendToMessage(benchmark::State& state) {
  auto& p = pipeline();
  auto& r = reference();
  if (!r.error.empty()) return state.SkipWithError(r.error.c_str());
  for (auto _ : state) {
    std::vector<double> ms;
    for (int i = 0; i < kWarmup + kSends; ++i) {
      std::string body = "latency " + std::to_string(i);
      auto start = Clock::now();
      auto id = p.alice.host->send("send_message", args({{"contactLabel", "Bob"}, {"body", body}}));
      if (!p.bob.message(body)) return state.SkipWithError("a message did not arrive");
      double took = ms_since(start);
      auto sent = p.alice.host->await(id, kWait);
      if (!sent) return state.SkipWithError(("send_message: " + sent.error()).c_str());
      if (!p.alice.delivered(*sent)) return state.SkipWithError("no delivered receipt");
      if (i >= kWarmup) ms.push_back(took);
    }
    latency_counters(state, ms);
    state.counters["x_relay"] = median(ms) / median(r.rtt_ms);
  }
}
BENCHMARK(BM_Installations_SendToMessage)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// A sends 100 texts without waiting for answers; the time until B has
// emitted all 100 "message" events.
static void BM_Installations_100InARow(benchmark::State& state) {
  auto& p = pipeline();
  auto& r = reference();
  if (!r.error.empty()) return state.SkipWithError(r.error.c_str());
  for (auto _ : state) {
    std::vector<std::int64_t> ids;
    auto start = Clock::now();
    for (int i = 0; i < kInARow; ++i)
      ids.push_back(p.alice.host->send("send_message",
                                       args({{"contactLabel", "Bob"}, {"body", "in a row " + std::to_string(i)}})));
    for (int got = 0; got < kInARow; ++got)
      if (!p.bob.next("message", [](const Json& m) { return m["plaintext"].get<std::string>().rfind("in a row ", 0) == 0; }))
        return state.SkipWithError("not every message arrived");
    double seconds = ms_since(start) / 1000;
    // Let both installations settle (answers and receipts, in whatever
    // order they come) before anything else runs.
    std::set<std::string> msg_ids;
    for (auto id : ids) {
      auto sent = p.alice.host->await(id, kWait);
      if (!sent) return state.SkipWithError(("send_message: " + sent.error()).c_str());
      msg_ids.insert(sent->get<std::string>());
    }
    while (!msg_ids.empty())
      if (!p.alice.next("receipt", [&](const Json& r) {
            return r["kind"] == "delivered" && msg_ids.erase(r["msg_id"].get<std::string>()) == 1;
          }))
        return state.SkipWithError("not every delivered receipt came back");
    state.SetIterationTime(seconds);
    state.counters["msgs_per_s"] = kInARow / seconds;
    state.counters["x_relay"] = seconds / r.burst_seconds;
  }
}
BENCHMARK(BM_Installations_100InARow)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  benchmark::AddCustomContext(
      "proof_of_work", std::to_string(messaging::kProofOfWorkBits) +
                           " bits, the program's fixed difficulty (no setting lowers it for tests)");
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
