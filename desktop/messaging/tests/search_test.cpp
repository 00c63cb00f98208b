/*
 * Checks how a query is normalised, where it matches in a text, and which history records a search
 * returns in which order and JSON form. The tests build small histories with `rec` and pass
 * queries that are already lowercase to `search_records`. Match positions are byte offsets into
 * the plaintext, while `msg_idx` is a position in the history, not among the hits.
 */
#include <gtest/gtest.h>

#include "desktop/messaging/search.hpp"

using namespace halvorstine;
using namespace halvorstine::messaging;

namespace {
// An incoming record with a fixed time, so that the JSON texts below can be compared whole.
IncomingMessage rec(std::string text, std::string label = "bob", std::optional<std::string> kind = std::nullopt) {
  IncomingMessage m;
  m.plaintext = std::move(text);
  m.timestamp = "10:00:00";
  m.sender_label = std::move(label);
  m.sig_ok = true;
  m.kind = std::move(kind);
  return m;
}
}  // namespace

TEST(MatchRanges, ByteRangesAfterAsciiLowering) {
  struct Case {
    std::string text, query;
    std::vector<ByteRange> want;
  };
  // Ranges are half-open: in the second case the capital takes bytes 0 to 1, "ber" and the space
  // reach byte 5, and the match covers 6 up to 11. The literals are split after each escape
  // because a following "b" or "e" would be read as another hex digit.
  const Case cases[] = {
      {"aaaa", "aa", {{0, 2}, {1, 3}, {2, 4}}},
      {"\xC3\x9C" "ber \xC3\xBC" "ber", "\xC3\xBC" "ber", {{6, 11}}},            // Über über / über
      {"\xC3\x9C" "ber \xC3\xBC" "ber", "\xC3\x9C" "ber", {{0, 5}}},             // Über
      {"gr\xC3\xB6\xC3\x9F" "e: 5", "5", {{9, 10}}},                             // größe: 5
      {"Hello HELLO hello", "hello", {{0, 5}, {6, 11}, {12, 17}}},
      {"\xC3\xA4", "\xC3\x84", {}},                                              // Ä does not find ä
      {"\xC3\xA4\xC3\xA4\xC3\xA4", "\xC3\xA4\xC3\xA4", {{0, 4}, {2, 6}}},      // overlapping multi-byte
      {"abc", "", {}},
      {"", "a", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(match_ranges(c.text, c.query), c.want) << c.text << " / " << c.query;
}

TEST(Search, QueryIsTrimmedAndLowered) {
  EXPECT_EQ(normalize_query("  Hello \t"), "hello");
  EXPECT_EQ(normalize_query("\xE3\x80\x80" "X\xC2\xA0"), "x");  // ideographic space, no-break space
  // A query with nothing left after trimming gives no value, not an empty text.
  EXPECT_FALSE(normalize_query("   \n"));
  EXPECT_FALSE(normalize_query(""));
}

TEST(Search, NewestFirstWithIndicesAndFilter) {
  std::vector<IncomingMessage> h = {rec("hello there"), rec("nothing"), rec("HELLO again", "you"),
                                    rec("say hello", "Bob"), rec("hello", "")};
  auto hits = search_records(h, "hello", std::nullopt, std::nullopt);
  ASSERT_EQ(hits.size(), 4u);
  EXPECT_EQ(hits[0].msg_idx, 4u);
  EXPECT_EQ(hits[1].msg_idx, 3u);
  EXPECT_EQ(hits[2].msg_idx, 2u);
  EXPECT_EQ(hits[3].msg_idx, 0u);
  EXPECT_EQ(hits[1].match_ranges, (std::vector<ByteRange>{{4, 9}}));

  // The label is compared with its case, so "Bob" at index 3 is left out.
  auto bob = search_records(h, "hello", std::string("bob"), std::nullopt);
  ASSERT_EQ(bob.size(), 1u);
  EXPECT_EQ(bob[0].msg_idx, 0u);
  // An empty filter selects the records with an empty label; it does not mean "no filter".
  auto empty_label = search_records(h, "hello", std::string(""), std::nullopt);
  ASSERT_EQ(empty_label.size(), 1u);
  EXPECT_EQ(empty_label[0].msg_idx, 4u);
}

// No limit means 100 hits, 0 is raised to 1, and a limit above the default is honoured, so 1000
// returns all 150 records.
TEST(Search, Limits) {
  std::vector<IncomingMessage> h(150, rec("x"));
  const std::pair<std::optional<std::uint32_t>, std::size_t> cases[] = {
      {std::nullopt, 100}, {0u, 1}, {1u, 1}, {2u, 2}, {1000u, 150}};
  for (auto [limit, want] : cases) {
    auto hits = search_records(h, "x", std::nullopt, limit);
    EXPECT_EQ(hits.size(), want);
    EXPECT_EQ(hits.front().msg_idx, 149u);
  }
}

TEST(Search, FileNamesMatchOnlyForFileRecordsWithMeta) {
  auto file = rec("received", "bob", "file");
  file.file_meta = FileMeta{"Quarterly-Report.PDF", 3, std::nullopt, "h", std::nullopt};
  auto no_meta = rec("received", "bob", "file");
  auto wrong_kind = rec("received", "bob", "text");
  // Has the same metadata as the first record, so only its kind can keep it out.
  wrong_kind.file_meta = file.file_meta;
  std::vector<IncomingMessage> h = {file, no_meta, wrong_kind};
  auto hits = search_records(h, "report", std::nullopt, std::nullopt);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].msg_idx, 0u);
  // The query stands in the file name, not in the plaintext, so there is nothing to mark.
  EXPECT_TRUE(hits[0].match_ranges.empty());
  EXPECT_EQ(json::dump_compact(to_json(hits[0])),
            R"({"msg_idx":0,"timestamp":"10:00:00","direction":"incoming","sender_label":"bob",)"
            R"("plaintext":"received","kind":"file","match_ranges":[]})");
}

TEST(Search, HitWithoutKindLeavesTheKeyOut) {
  std::vector<IncomingMessage> h = {rec("ab ab")};
  auto hits = search_records(h, "ab", std::nullopt, std::nullopt);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(json::dump_compact(to_json(hits)),
            R"([{"msg_idx":0,"timestamp":"10:00:00","direction":"incoming","sender_label":"bob",)"
            R"("plaintext":"ab ab","match_ranges":[[0,2],[3,5]]}])");
}
