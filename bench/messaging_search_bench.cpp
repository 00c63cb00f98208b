// Search over a stored history of 100,000 messages, as the search command
// does it (read messages.json, parse it, scan newest first), beside the
// plain cost of parsing the same file and of a byte search through it.
#include <benchmark/benchmark.h>
#include <unistd.h>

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

struct HistoryFile {
  fs::path dir, file;
  std::string text;
  HistoryFile() {
    char tmpl[] = "/tmp/halvorstine-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    file = dir / "messages.json";
    const char* words[] = {"meeting", "lunch", "tomorrow", "the report", "Grüße", "call me", "see you", "ok"};
    std::vector<IncomingMessage> list;
    list.reserve(kMessages);
    for (std::size_t i = 0; i < kMessages; ++i) {
      IncomingMessage m;
      m.plaintext = "Message " + std::to_string(i) + ": about " + words[i % 8] + " and " + words[(i / 8) % 8];
      if (i == 17) m.plaintext += " zebra-needle";  // one rare hit, near the oldest end
      m.timestamp = "12:00:00";
      m.sender_label = i % 2 ? "you" : "Alice";
      m.direction = i % 2 ? "outgoing" : "incoming";
      m.kind = "text";
      m.sig_ok = true;
      list.push_back(std::move(m));
    }
    if (!save_history_file(file, list)) std::abort();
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

void search_once(benchmark::State& state, const char* query) {
  auto& h = history();
  std::size_t hits = 0;
  for (auto _ : state) {
    auto records = load_history_file(h.file);
    auto q = normalize_query(query);
    auto found = search_records(*records, *q, std::nullopt, std::nullopt);
    hits = found.size();
    benchmark::DoNotOptimize(found);
  }
  state.counters["hits"] = static_cast<double>(hits);
  state.counters["file_MB"] = static_cast<double>(h.text.size()) / 1e6;
}

}  // namespace

// A word found only in one old message: the whole history is scanned.
static void BM_Search100k_RareWord(benchmark::State& state) { search_once(state, "zebra-needle"); }
BENCHMARK(BM_Search100k_RareWord)->Unit(benchmark::kMillisecond);

// A common word: the scan stops after the newest 100 hits.
static void BM_Search100k_CommonWord(benchmark::State& state) { search_once(state, "lunch"); }
BENCHMARK(BM_Search100k_CommonWord)->Unit(benchmark::kMillisecond);

// Reference: only parsing the same file with the strict JSON reader.
static void BM_Reference_ParseOnly(benchmark::State& state) {
  auto& h = history();
  for (auto _ : state) benchmark::DoNotOptimize(json::parse_strict(h.text));
}
BENCHMARK(BM_Reference_ParseOnly)->Unit(benchmark::kMillisecond);

// Reference: a plain byte search through the whole text of the file.
static void BM_Reference_ByteSearch(benchmark::State& state) {
  auto& h = history();
  for (auto _ : state) benchmark::DoNotOptimize(h.text.find("absent-needle"));
}
BENCHMARK(BM_Reference_ByteSearch)->Unit(benchmark::kMillisecond);

// The scan alone, on records already in memory.
static void BM_Search100k_ScanOnly(benchmark::State& state) {
  auto records = load_history_file(history().file);
  for (auto _ : state) benchmark::DoNotOptimize(search_records(*records, "zebra-needle", std::nullopt, std::nullopt));
}
BENCHMARK(BM_Search100k_ScanOnly)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
