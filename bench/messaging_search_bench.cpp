// The stored history as the search and the load command read it (read
// messages.json, parse it, scan newest first / write the command's answer),
// and the save command's work, beside the JSON library's own parse of the
// same file in the same run: "x_nlohmann" is each figure over that parse of
// the history of the same length. Histories are realistic ones (English and
// German, emoji, long messages, file rows: about 31 MB per 100,000 records),
// of 100,000 and 300,000 records.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>

#include "bench/realistic_history.hpp"
#include "desktop/messaging/history.hpp"
#include "desktop/messaging/search.hpp"
#include "platform/json/strict_json.hpp"

using namespace halvorstine;
using namespace halvorstine::messaging;
namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kSizes[] = {100'000, 300'000};

// A word found only in one old message, and one found everywhere.
constexpr const char* kRareWord = "zebra-needle";
constexpr const char* kCommonWord = "lunch";

struct HistoryFile {
  fs::path dir, file;
  std::string text;
  explicit HistoryFile(std::size_t records) {
    char tmpl[] = "/tmp/halvorstine-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    file = dir / "messages.json";
    auto list = bench::realistic_history(records);
    list.at(17).plaintext += " zebra-needle";  // the rare word, near the oldest end
    if (!save_history_file(file, list)) std::abort();
    std::ifstream in(file, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    text = ss.str();
  }
  ~HistoryFile() { fs::remove_all(dir); }
  // The page's save call of these records, as the window receives it.
  std::string save_call() const {
    return R"({"cmd":"save_history","args":{"messages":)" + write_compact(*load_history_file(file)) + "}}";
  }
};

HistoryFile& history(std::int64_t records) {
  static std::map<std::int64_t, std::unique_ptr<HistoryFile>> files;
  auto& h = files[records];
  if (!h) h = std::make_unique<HistoryFile>(static_cast<std::size_t>(records));
  return *h;
}

// The reference's time per iteration, by history length, measured first.
std::map<std::int64_t, double> g_reference_seconds;
// Each figure's time per iteration, by name and history length, for the
// summary at the end.
std::map<std::string, std::map<std::int64_t, double>> g_seconds;

// Reports seconds per iteration (the manual time when given, else the wall
// time of the loop), also as a multiple of the reference.
class PerIteration {
 public:
  PerIteration(benchmark::State& state, std::string figure, bool reference = false)
      : state_(state), figure_(std::move(figure)), reference_(reference), start_(std::chrono::steady_clock::now()) {}
  void add(std::chrono::duration<double> d) { manual_ += d.count(); }
  ~PerIteration() {
    std::chrono::duration<double> wall = std::chrono::steady_clock::now() - start_;
    double total = manual_ > 0 ? manual_ : wall.count();
    double each = total / static_cast<double>(std::max<benchmark::IterationCount>(state_.iterations(), 1));
    const auto records = state_.range(0);
    if (reference_) g_reference_seconds[records] = each;
    g_seconds[figure_][records] = each;
    if (g_reference_seconds.count(records)) state_.counters["x_nlohmann"] = each / g_reference_seconds[records];
    state_.counters["file_MB"] = static_cast<double>(history(records).text.size()) / 1e6;
  }

 private:
  benchmark::State& state_;
  std::string figure_;
  bool reference_;
  std::chrono::steady_clock::time_point start_;
  double manual_ = 0;
};

// The save command as the program runs it: the page's call read by the
// strict reader, the records written and put in place.
void save_command(const HistoryFile& h, const std::string& call) {
  auto parsed = json::parse_strict(call);
  auto messages = read_incoming_messages((*parsed)["args"]["messages"]);
  if (!save_history_file(h.file, *messages)) std::abort();
}

std::size_t search(const HistoryFile& h, const char* query) {
  auto index = search_index_of(h.file);
  auto q = normalize_query(query);
  auto found = to_json((*index)->search(*q, std::nullopt, std::nullopt));
  benchmark::DoNotOptimize(found);
  return found.size();
}

// One query after a save (each timed alone: the first search after a save
// reads the file), or the next query (the index kept from the last serves).
void search_after_save(benchmark::State& state, const char* figure, const char* query, bool after_save) {
  auto& h = history(state.range(0));
  const std::string call = after_save ? h.save_call() : std::string();
  search(h, query);
  std::size_t hits = 0;
  {
    PerIteration timing(state, figure);
    for (auto _ : state) {
      if (after_save) save_command(h, call);
      auto start = std::chrono::steady_clock::now();
      hits = search(h, query);
      std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
      timing.add(took);
      state.SetIterationTime(took.count());
    }
  }
  state.counters["hits"] = static_cast<double>(hits);
}

void sizes(benchmark::internal::Benchmark* b) {
  for (auto n : kSizes) b->Arg(n);
  b->Unit(benchmark::kMillisecond);
}

}  // namespace

// Reference: the JSON library's own parser on the same file's text.
static void BM_Reference_NlohmannParse(benchmark::State& state) {
  auto& h = history(state.range(0));
  benchmark::DoNotOptimize(json::Json::parse(h.text));  // the heap grows once, before timing
  PerIteration timing(state, "file parse", /*reference=*/true);
  for (auto _ : state) benchmark::DoNotOptimize(json::Json::parse(h.text));
}
BENCHMARK(BM_Reference_NlohmannParse)->Apply(sizes);

// The rare word: the whole history is scanned. The first search after a
// save reads the file; the next ones (each pause in typing makes one) use
// what the first kept.
static void BM_Search_RareWord_AfterSave(benchmark::State& state) {
  search_after_save(state, "rare word after a save", kRareWord, true);
}
BENCHMARK(BM_Search_RareWord_AfterSave)->Apply(sizes)->Iterations(3)->UseManualTime();
static void BM_Search_RareWord_Next(benchmark::State& state) {
  search_after_save(state, "rare word, next", kRareWord, false);
}
BENCHMARK(BM_Search_RareWord_Next)->Apply(sizes)->UseManualTime();

// A common word: the scan stops after the newest 100 hits.
static void BM_Search_CommonWord_AfterSave(benchmark::State& state) {
  search_after_save(state, "common word after a save", kCommonWord, true);
}
BENCHMARK(BM_Search_CommonWord_AfterSave)->Apply(sizes)->Iterations(3)->UseManualTime();
static void BM_Search_CommonWord_Next(benchmark::State& state) {
  search_after_save(state, "common word, next", kCommonWord, false);
}
BENCHMARK(BM_Search_CommonWord_Next)->Apply(sizes)->UseManualTime();

// The load command's work: read the file and write its answer (the records
// in the compact layout).
static void BM_Load(benchmark::State& state) {
  auto& h = history(state.range(0));
  std::size_t bytes = 0;
  {
    PerIteration timing(state, "load");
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
BENCHMARK(BM_Load)->Apply(sizes);

// The whole save command as it runs off the window's main thread: the
// page's call read (the records arrive as the arguments' JSON text), then
// written and put in place.
static void BM_SaveCommand(benchmark::State& state) {
  auto& h = history(state.range(0));
  const std::string call = h.save_call();
  PerIteration timing(state, "save command");
  for (auto _ : state) save_command(h, call);
}
BENCHMARK(BM_SaveCommand)->Apply(sizes);

// For comparison: the strict reader, which checks what is written and what
// peers send, on the same text.
static void BM_Reference_StrictParse(benchmark::State& state) {
  auto& h = history(state.range(0));
  PerIteration timing(state, "strict parse");
  for (auto _ : state) benchmark::DoNotOptimize(json::parse_strict(h.text));
}
BENCHMARK(BM_Reference_StrictParse)->Apply(sizes);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // How each figure grows from 100,000 to 300,000 records, beside the
  // growth of the file's parse: a figure that grows much faster than the
  // parse pays for something beyond the history's length.
  const auto& parse = g_seconds["file parse"];
  if (parse.count(kSizes[0]) && parse.count(kSizes[1])) {
    std::printf("growth from %lld to %lld records (the file's parse: %.2fx):\n", static_cast<long long>(kSizes[0]),
                static_cast<long long>(kSizes[1]), parse.at(kSizes[1]) / parse.at(kSizes[0]));
    for (const auto& [name, by_size] : g_seconds) {
      if (name == "file parse" || !by_size.count(kSizes[0]) || !by_size.count(kSizes[1])) continue;
      std::printf("  %-32s %6.2fx\n", name.c_str(), by_size.at(kSizes[1]) / by_size.at(kSizes[0]));
    }
  }
}
