/*
 * Checks the audit log from both ends: append_audit turns an event into one JSON line in
 * audit.log, and read_audit_log parses such lines back into entries, newest first. Reader tests
 * plant a hand-made log with put, while writer tests call append_audit and inspect the raw file.
 * An append that fails is looked for in the diagnostic stream handed to it, and the failures are
 * staged with a size limit, a directory in the file's place and an empty data path. The last test
 * covers sorted_keys alone, without a data directory.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>
#include <sstream>

#include "desktop/stores/audit_log.hpp"
#include "desktop/stores/tests/store_fixture.hpp"
#include "platform/base/testing/resource_limits.hpp"

namespace halvorstine::stores::test {
namespace {

namespace fs = std::filesystem;
using json::Json;

using AuditLogTest = StoreTest;

// Leaves out the line feed so that each caller picks the ending: the tests below use "\n", "\r\n"
// and none at all. line_for(2) carries the event "e2" and empty details.
std::string line_for(int i) {
  return R"({"ts":"2026-01-01T00:00:00Z","category":"c","event":"e)" + std::to_string(i) + R"(","details":{}})";
}

TEST_F(AuditLogTest, MissingLogReadsEmptyAndExportStillNamesThePath) {
  auto entries = read_audit_log(app, std::nullopt);
  ASSERT_TRUE(entries.ok());
  EXPECT_TRUE(entries->empty());
  auto path = export_audit_log(app);
  ASSERT_TRUE(path.ok());
  EXPECT_EQ(*path, file("audit.log").string());
  // Neither the read nor the export may create the log as a side effect.
  EXPECT_FALSE(fs::exists(file("audit.log")));
}

TEST_F(AuditLogTest, AppendWritesOneCompactLineWithSortedDetailsAndUtcTime) {
  // The members go in as view, spend, signing, the reverse of the expected order, so a match
  // proves that the writer sorts them.
  Json details = Json::object();
  details["view_pub_short"] = "v";
  details["spend_pub_short"] = "s";
  details["signing_pub_short"] = "g";
  std::ostringstream diag;
  append_audit(app, "identity", "created", details, diag);
  EXPECT_EQ(diag.str(), "");
  std::string text = read(file("audit.log"));
  // regex_match has to cover the whole text, so the pattern also proves that there is exactly one
  // line, no spaces between members and a closing line feed.
  std::regex shape(
      R"re(\{"ts":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ","category":"identity","event":"created","details":\{"signing_pub_short":"g","spend_pub_short":"s","view_pub_short":"v"\}\}\n)re");
  EXPECT_TRUE(std::regex_match(text, shape)) << text;
  struct stat st;
  ASSERT_EQ(::stat(file("audit.log").c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for group and others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(AuditLogTest, NewestFirstWithLimit) {
  std::string text;
  for (int i = 0; i < 150; ++i) text += line_for(i) + "\n";
  put(file("audit.log"), text);
  // No limit means 100 entries, zero means none, and a limit above the 150 planted lines returns
  // what there is. 4000000000 fits 32 unsigned bits but not 32 signed ones, so a signed conversion
  // on the way would show up here.
  struct Case {
    std::optional<std::uint32_t> limit;
    std::size_t count;
  } cases[] = {{std::nullopt, 100}, {0, 0}, {1, 1}, {150, 150}, {4000000000u, 150}};
  for (auto c : cases) {
    auto entries = read_audit_log(app, c.limit);
    ASSERT_TRUE(entries.ok());
    ASSERT_EQ(entries->size(), c.count);
    // Position k counts back from the newest line: k = 0 is e149, and with the default limit the
    // last one, k = 99, is e50.
    for (std::size_t k = 0; k < entries->size(); ++k)
      EXPECT_EQ((*entries)[k].event, "e" + std::to_string(149 - k));
  }
}

TEST_F(AuditLogTest, BrokenBlankAndForeignLinesAreSkipped) {
  // Lines may be objects or arrays read by position as ts, category, event, details. Details may
  // be absent in both forms, but a missing ts, a member named twice or an array of two drops the
  // line. The "\r" before a line feed does no harm.
  std::string text = line_for(1) + "\n" +
                     "{not json\n"
                     "\n"
                     "   \t \n" +
                     line_for(2) + "\r\n" +
                     R"({"category":"c","event":"no ts"})" "\n" +
                     R"({"ts":"t","category":"c","event":"dup","event":"dup"})" "\n" +
                     R"({"ts":"t","category":"c","event":"nodetails"})" "\n" +
                     R"(["t","c","array3"])" "\n" +
                     R"(["t","c","array4",{"k":1}])" "\n" +
                     R"(["t","c"])" "\n" +
                     line_for(3);  // last line without line feed
  put(file("audit.log"), text);
  auto entries = read_audit_log(app, std::nullopt);
  ASSERT_TRUE(entries.ok());
  std::vector<std::string> events;
  for (auto& e : *entries) events.push_back(e.event);
  // Six of the twelve planted lines survive, last one first; a bad line costs itself and not its
  // neighbours.
  EXPECT_EQ(events, (std::vector<std::string>{"e3", "array4", "array3", "nodetails", "e2", "e1"}));
  // Absent details read as null, which keeps them apart from the empty object that line_for
  // writes.
  EXPECT_TRUE((*entries)[3].details.is_null());
  EXPECT_EQ((*entries)[1].details, Json::parse(R"({"k":1})"));
}

TEST_F(AuditLogTest, NonUtf8LogIsRejectedWithReadTextAndPath) {
  // The bytes 0xff and 0xfe cannot occur in UTF-8. Unlike a line of broken JSON, they fail the
  // whole read, even though a good line comes first.
  put(file("audit.log"), line_for(1) + "\n\xff\xfe\n");
  auto entries = read_audit_log(app, std::nullopt);
  ASSERT_FALSE(entries.ok());
  // rfind with start 0 matches at the beginning or not at all, so this pins the prefix and leaves
  // the reason after it open.
  EXPECT_EQ(entries.error().rfind("read " + file("audit.log").string() + ": ", 0), 0u) << entries.error();
}

// A log that cannot grow, whoever runs the program (a size limit stops root
// as well): the entry is reported on the diagnostics only, the lines before
// it stay as they were, and the caller goes on.
TEST_F(AuditLogTest, LogThatCannotGrowMakesAppendReportOnDiagnosticsOnly) {
  put(file("audit.log"), line_for(1) + "\n");
  std::ostringstream diag;
  {
    // The limit equals the present size, so the first byte appended is already too much. The inner
    // block confines the limit object to the append.
    halvorstine::testing::FileSizeLimit limit(fs::file_size(file("audit.log")));
    ASSERT_TRUE(limit.ok());
    append_audit(app, "data", "onboarded", Json::object(), diag);
  }
  EXPECT_EQ(diag.str(), "audit: write " + file("audit.log").string() + " failed: File too large\n");
  EXPECT_EQ(read(file("audit.log")), line_for(1) + "\n");
}

TEST_F(AuditLogTest, LogThatCannotBeOpenedMakesAppendReportOnDiagnosticsOnly) {
  // A directory in the way fails the open also for root, who ignores modes.
  fs::create_directories(file("audit.log"));
  std::ostringstream diag;
  append_audit(app, "data", "onboarded", Json::object(), diag);
  EXPECT_EQ(diag.str(), "audit: open " + file("audit.log").string() + " failed: Is a directory\n");
}

TEST_F(AuditLogTest, UnresolvableDirectoryIsReportedOnDiagnostics) {
  // An empty path leaves the handle with no directory to resolve. The expected text has two
  // layers: the log path that was wanted, then the directory step that failed.
  halvorstine::testing::RecordingAppHandle nowhere{fs::path{}};
  std::ostringstream diag;
  append_audit(nowhere, "data", "wiped", Json::object(), diag);
  EXPECT_EQ(diag.str(), "audit: cannot resolve audit_log_path: resolve app_data_dir: unknown path\n");
}

TEST(SortedKeys, SortsEveryLevelByBytes) {
  // In byte order "B" (0x42) comes before "z" (0x7A), which a sort ignoring case would turn round.
  // The object inside the array has to be sorted as well.
  Json v = Json::parse(R"({"b":1,"a":{"z":1,"B":2},"c":[{"y":1,"x":2}]})");
  // ordered_json keeps insertion order; the copy sorts it.
  EXPECT_EQ(json::dump_compact(sorted_keys(v)), R"({"a":{"B":2,"z":1},"b":1,"c":[{"x":2,"y":1}]})");
}

}  // namespace
}  // namespace halvorstine::stores::test
