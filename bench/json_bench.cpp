// The strict JSON reader on a relay frame of 10 MB, in two shapes: a normal
// one (an envelope event whose content is the hex of a large envelope, as a
// file transfer arrives) and a hostile one of the same size whose event holds
// several hundred thousand extra keys. Beside each: the JSON library's own
// parser (nlohmann::json::parse) on the same bytes in the same run, and the
// relays' frame reader, which builds no document. "x_nlohmann" is each
// figure's time over that parse of the same frame.
#include <benchmark/benchmark.h>

#include <chrono>
#include <map>
#include <string>

#include "core/envelope/envelope.hpp"
#include "platform/crypto/codec.hpp"
#include "platform/crypto/random.hpp"
#include "platform/json/strict_json.hpp"
#include "relays/event.hpp"
#include "relays/tests/test_envelopes.hpp"

using namespace halvorstine;

namespace {

constexpr std::size_t kFrameBytes = 10'000'000;

// The event of a received frame, fields in the order relays write them, with
// `extra` (",\"k\":v" members, or nothing) before the signature.
std::string frame_of(const relays::NostrEvent& e, const std::string& extra) {
  std::string tags = "[";
  for (const auto& tag : e.tags) {
    if (tags.size() > 1) tags += ',';
    tags += "[\"" + tag.at(0) + "\",\"" + tag.at(1) + "\"]";
  }
  tags += "]";
  return "[\"EVENT\",\"" + std::string(relays::kDirectSubscriptionId) + "\",{\"id\":\"" + e.id + "\",\"pubkey\":\"" +
         e.pubkey + "\",\"created_at\":" + std::to_string(e.created_at) + ",\"kind\":" + std::to_string(e.kind) +
         ",\"tags\":" + tags + ",\"content\":\"" + e.content + "\"" + extra + ",\"sig\":\"" + e.sig + "\"}]";
}

relays::NostrEvent event_of(std::size_t ciphertext_bytes) {
  const core::Envelope env = relays::test::random_envelope(ciphertext_bytes);
  relays::EventKeys keys;
  auto event = relays::build_signed_event(core::envelope_to_bytes(env), keys);
  event.tags = {{"p", std::string(64, 'a')}};
  return event;
}

struct Frames {
  std::string normal;     // one envelope of about 5 MB, as hex
  std::string many_keys;  // a small envelope and extra keys up to the same size
  std::size_t keys = 0;

  Frames() {
    // The envelope's fixed fields and the frame around the content take a
    // few hundred bytes: the content is sized so that the frame is 10 MB.
    const std::string small = frame_of(event_of(1024), "");
    normal = frame_of(event_of(1024 + (kFrameBytes - small.size()) / 2), "");
    std::string extra;
    extra.reserve(kFrameBytes);
    while (small.size() + extra.size() < kFrameBytes - 16) {
      extra += ",\"k" + std::to_string(keys) + "\":" + std::to_string(keys % 10);
      ++keys;
    }
    many_keys = frame_of(event_of(1024), extra);
  }
};

Frames& frames() {
  static Frames f;
  return f;
}

// nlohmann's time per iteration for each shape, measured before the others.
std::map<std::string, double> g_reference_seconds;

// Wall time per iteration, also as a multiple of the reference on the same
// frame, and the frame's throughput.
class PerIteration {
 public:
  PerIteration(benchmark::State& state, std::string shape, const std::string& text, bool reference = false)
      : state_(state), shape_(std::move(shape)), bytes_(text.size()), reference_(reference),
        start_(std::chrono::steady_clock::now()) {}
  ~PerIteration() {
    std::chrono::duration<double> d = std::chrono::steady_clock::now() - start_;
    const auto n = std::max<benchmark::IterationCount>(state_.iterations(), 1);
    const double each = d.count() / static_cast<double>(n);
    if (reference_) g_reference_seconds[shape_] = each;
    if (auto r = g_reference_seconds.find(shape_); r != g_reference_seconds.end() && r->second > 0)
      state_.counters["x_nlohmann"] = each / r->second;
    state_.counters["frame_MB"] = static_cast<double>(bytes_) / 1e6;
    state_.SetBytesProcessed(static_cast<std::int64_t>(bytes_) * n);
  }

 private:
  benchmark::State& state_;
  std::string shape_;
  std::size_t bytes_;
  bool reference_;
  std::chrono::steady_clock::time_point start_;
};

const std::string& text_of(const std::string& shape) {
  return shape == "normal" ? frames().normal : frames().many_keys;
}

void reference(benchmark::State& state, const std::string& shape) {
  const auto& text = text_of(shape);
  benchmark::DoNotOptimize(nlohmann::json::parse(text));  // the heap grows once, before timing
  PerIteration timing(state, shape, text, /*reference=*/true);
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(text));
}

void strict(benchmark::State& state, const std::string& shape) {
  const auto& text = text_of(shape);
  if (!json::parse_strict(text)) state.SkipWithError("the strict reader refused the frame");
  PerIteration timing(state, shape, text);
  for (auto _ : state) benchmark::DoNotOptimize(json::parse_strict(text));
  if (shape == "many_keys") state.counters["keys"] = static_cast<double>(frames().keys);
}

void frame_reader(benchmark::State& state, const std::string& shape) {
  const auto& text = text_of(shape);
  if (!relays::envelope_from_frame(text)) state.SkipWithError("the frame reader refused the frame");
  PerIteration timing(state, shape, text);
  for (auto _ : state) benchmark::DoNotOptimize(relays::envelope_from_frame(text));
}

}  // namespace

// nlohmann first for each frame: the figures after it are measured against it.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  auto add = [](const std::string& name, void (*fn)(benchmark::State&, const std::string&), const std::string& shape) {
    benchmark::RegisterBenchmark((name + "/" + shape).c_str(), fn, shape)
        ->Unit(benchmark::kMillisecond)
        ->MinTime(2.0);
  };
  for (const std::string shape : {"normal", "many_keys"}) {
    add("BM_Reference_NlohmannParse", reference, shape);
    add("BM_StrictReader", strict, shape);
    add("BM_FrameReader", frame_reader, shape);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
