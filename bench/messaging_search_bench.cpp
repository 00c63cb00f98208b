// The stored history of 100,000 rows, as the search and the load command
// read it (read messages.json, parse it, scan newest first / write the
// command's answer), beside the JSON library's own parse of the same file
// in the same run: "x_nlohmann" is each figure over that parse.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "desktop/messaging/history.hpp"
#include "desktop/messaging/search.hpp"
#include "platform/json/strict_json.hpp"

using namespace halvorstine;
using namespace halvorstine::messaging;
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMessages = 100'000;

// Rows as the interface stores them: received ones with their sender's key,
// sent ones, now and then a file and a system note.
std::vector<IncomingMessage> rows() {
  const char* words[] = {"meeting", "lunch", "tomorrow", "the report", "Gr\xC3\xBC\xC3\x9F" "e", "call me",
                         "see you", "ok \xF0\x9F\x91\x8D"};
  const std::string alice_key(64, 'a');
  std::vector<IncomingMessage> list;
  list.reserve(kMessages);
  for (std::size_t i = 0; i < kMessages; ++i) {
    IncomingMessage m;
    m.plaintext = "Message " + std::to_string(i) + ": about " + words[i % 8] + " and " + words[(i / 8) % 8];
    if (i % 10 == 3) m.plaintext += ", \"quoted\" on a second\nline";
    if (i == 17) m.plaintext += " zebra-needle";  // one rare hit, near the oldest end
    m.timestamp = "12:" + std::to_string(10 + i % 50) + ":00";
    m.sig_ok = true;
    m.kind = "text";
    if (i % 2 == 0) {
      m.sender_label = "Alice";
      m.sender_pub_hex = alice_key;
      m.direction = "incoming";
    } else {
      m.sender_label = "you";
      m.direction = "outgoing";
    }
    if (i % 97 == 0) {
      m.kind = "file";
      m.plaintext = "received plan-" + std::to_string(i) + ".pdf (12.0 KiB)";
      m.file_meta = FileMeta{"plan-" + std::to_string(i) + ".pdf", 12288, "/home/alice/Downloads/Halvorstine/plan.pdf",
                             std::string(64, 'f'), true};
    }
    if (i % 501 == 0) {
      m.sender_label = "\xC2\xB7";
      m.direction = "system";
      m.plaintext = "listening on 1 relay(s)";
    }
    list.push_back(std::move(m));
  }
  return list;
}

struct HistoryFile {
  fs::path dir, file;
  std::string text;
  HistoryFile() {
    char tmpl[] = "/tmp/halvorstine-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    file = dir / "messages.json";
    if (!save_history_file(file, rows())) std::abort();
    std::ifstream in(file, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    text = ss.str();
  }
  ~HistoryFile() { fs::remove_all(dir); }
};

HistoryFile& history() {
  static HistoryFile h;
  return h;
}

// The reference's time per iteration, measured first.
double g_reference_seconds = 0;

// Wall time per iteration, also as a multiple of the reference.
class PerIteration {
 public:
  explicit PerIteration(benchmark::State& state, bool reference = false)
      : state_(state), reference_(reference), start_(std::chrono::steady_clock::now()) {}
  ~PerIteration() {
    std::chrono::duration<double> d = std::chrono::steady_clock::now() - start_;
    double each = d.count() / static_cast<double>(std::max<benchmark::IterationCount>(state_.iterations(), 1));
    if (reference_) g_reference_seconds = each;
    if (g_reference_seconds > 0) state_.counters["x_nlohmann"] = each / g_reference_seconds;
    state_.counters["file_MB"] = static_cast<double>(history().text.size()) / 1e6;
  }

 private:
  benchmark::State& state_;
  bool reference_;
  std::chrono::steady_clock::time_point start_;
};

// One query as the command answers it. `fresh`: the file was saved since the
// last search (or never searched), so the search reads it; otherwise the
// index kept from the last search serves.
void search_once(benchmark::State& state, const char* query, bool fresh) {
  auto& h = history();
  std::size_t hits = 0;
  {
    PerIteration timing(state);
    for (auto _ : state) {
      if (fresh) forget_search_index();
      auto index = search_index_of(h.file);
      auto q = normalize_query(query);
      auto found = to_json((*index)->search(*q, std::nullopt, std::nullopt));
      hits = found.size();
      benchmark::DoNotOptimize(found);
    }
  }
  state.counters["hits"] = static_cast<double>(hits);
}

}  // namespace

// Reference: the JSON library's own parser on the same file's text.
static void BM_Reference_NlohmannParse(benchmark::State& state) {
  auto& h = history();
  benchmark::DoNotOptimize(json::Json::parse(h.text));  // the heap grows once, before timing
  PerIteration timing(state, /*reference=*/true);
  for (auto _ : state) benchmark::DoNotOptimize(json::Json::parse(h.text));
}
BENCHMARK(BM_Reference_NlohmannParse)->Unit(benchmark::kMillisecond);

// A word found only in one old message: the whole history is scanned. The
// first search after a save reads the file; the next ones (each pause in
// typing makes one) use what the first kept.
static void BM_Search100k_RareWord_AfterSave(benchmark::State& state) { search_once(state, "zebra-needle", true); }
BENCHMARK(BM_Search100k_RareWord_AfterSave)->Unit(benchmark::kMillisecond);
static void BM_Search100k_RareWord_Next(benchmark::State& state) { search_once(state, "zebra-needle", false); }
BENCHMARK(BM_Search100k_RareWord_Next)->Unit(benchmark::kMillisecond);

// A common word: the scan stops after the newest 100 hits.
static void BM_Search100k_CommonWord_AfterSave(benchmark::State& state) { search_once(state, "lunch", true); }
BENCHMARK(BM_Search100k_CommonWord_AfterSave)->Unit(benchmark::kMillisecond);
static void BM_Search100k_CommonWord_Next(benchmark::State& state) { search_once(state, "lunch", false); }
BENCHMARK(BM_Search100k_CommonWord_Next)->Unit(benchmark::kMillisecond);

// The load command's work: read the file and write its answer (the records
// in the compact layout).
static void BM_Load100k(benchmark::State& state) {
  auto& h = history();
  std::size_t bytes = 0;
  {
    PerIteration timing(state);
    for (auto _ : state) {
      CompactListWriter writer(h.text.size());
      if (!read_history_file(h.file, writer)) std::abort();
      std::string answer = std::move(writer).finish();
      bytes = answer.size();
      benchmark::DoNotOptimize(answer);
    }
  }
  state.counters["answer_MB"] = static_cast<double>(bytes) / 1e6;
}
BENCHMARK(BM_Load100k)->Unit(benchmark::kMillisecond);

// The save command's file work: the list written in the pretty layout and
// put in place (temporary file, flushed, renamed).
static void BM_Save100k(benchmark::State& state) {
  auto& h = history();
  auto list = load_history_file(h.file);
  PerIteration timing(state);
  for (auto _ : state) benchmark::DoNotOptimize(save_history_file(h.file, *list));
}
BENCHMARK(BM_Save100k)->Unit(benchmark::kMillisecond);

// The whole save command as it runs off the window's main thread: the
// page's call read by the strict reader (the records arrive as the
// arguments' JSON text), then written and put in place.
static void BM_SaveCommand100k(benchmark::State& state) {
  auto& h = history();
  auto list = load_history_file(h.file);
  const std::string call = R"({"cmd":"save_history","args":{"messages":)" + write_compact(*list) + "}}";
  PerIteration timing(state);
  for (auto _ : state) {
    auto parsed = json::parse_strict(call);
    auto messages = read_incoming_messages((*parsed)["args"]["messages"]);
    benchmark::DoNotOptimize(save_history_file(h.file, *messages));
  }
}
BENCHMARK(BM_SaveCommand100k)->Unit(benchmark::kMillisecond);

// For comparison: the strict reader, which checks what is written and what
// peers send, on the same text.
static void BM_Reference_StrictParse(benchmark::State& state) {
  auto& h = history();
  PerIteration timing(state);
  for (auto _ : state) benchmark::DoNotOptimize(json::parse_strict(h.text));
}
BENCHMARK(BM_Reference_StrictParse)->Unit(benchmark::kMillisecond);

// A plain byte search through the whole text of the file.
static void BM_Reference_ByteSearch(benchmark::State& state) {
  auto& h = history();
  PerIteration timing(state);
  for (auto _ : state) benchmark::DoNotOptimize(h.text.find("absent-needle"));
}
BENCHMARK(BM_Reference_ByteSearch)->Unit(benchmark::kMillisecond);


BENCHMARK_MAIN();
