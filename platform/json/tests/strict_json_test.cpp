/*
 * Drives parse_strict with small texts and with generated ones that cross its limits, then reads
 * the outcome back through the writers, exact_integer and find_member. Duplicate detection has two
 * paths, direct comparison up to 32 keys and sorted hashes beyond, so objects and key sets of both
 * sizes appear. Failures are judged by their error text where the wording matters: it must name
 * the fault without showing the input.
 */
#include <gtest/gtest.h>

#include "platform/json/strict_json.hpp"

using namespace halvorstine::json;

TEST(StrictJson, KeepsKeyOrderAndWritesTwoSpaces) {
  auto j = parse_strict(R"({"b":1,"a":[1,2],"c":{}})");
  ASSERT_TRUE(j.ok());
  EXPECT_EQ(dump_compact(*j), R"({"b":1,"a":[1,2],"c":{}})");
  EXPECT_EQ(dump_pretty(*j), "{\n  \"b\": 1,\n  \"a\": [\n    1,\n    2\n  ],\n  \"c\": {}\n}");
}

TEST(StrictJson, RefusesDuplicateKeysAtAnyDepth) {
  EXPECT_FALSE(parse_strict(R"({"a":1,"a":2})").ok());
  // The two members are identical, value included: a repeated key is refused whether or not the
  // values agree.
  auto nested = parse_strict(R"({"x":{"k":1,"k":1}})");
  ASSERT_FALSE(nested.ok());
  EXPECT_EQ(nested.error(), "duplicate key \"k\"");
  // The same key in sibling objects is fine.
  EXPECT_TRUE(parse_strict(R"([{"k":1},{"k":2}])").ok());
}

TEST(StrictJson, ErrorsNeverQuoteTheInput) {
  auto r = parse_strict(R"({"view_private": "c2VjcmV0c2VjcmV0" garbage})");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().find("c2Vj"), std::string::npos) << r.error();
  EXPECT_EQ(r.error().find("garbage"), std::string::npos) << r.error();
  EXPECT_NE(r.error().find("line 1"), std::string::npos) << r.error();
}

TEST(StrictJson, RefusesInvalidUtf8AndTrailingData) {
  EXPECT_FALSE(parse_strict("\"\xff\"").ok());
  EXPECT_FALSE(parse_strict("{} {}").ok());
  EXPECT_FALSE(parse_strict("").ok());
}

TEST(StrictJson, ExactIntegersOnly) {
  struct Case { const char* text; std::optional<std::uint32_t> u32; std::optional<std::int8_t> i8; };
  // All of these parse; exact_integer does the refusing. 255 fits 32 bits but exceeds the int8_t
  // maximum of 127. "1.0" and "1e2" are whole numbers yet stored as floating point, and
  // 18446744073709551616 is 2^64, one past uint64_t, so it becomes a double too.
  for (auto c : {Case{"0", 0u, 0}, Case{"255", 255u, std::nullopt}, Case{"-1", std::nullopt, -1},
                 Case{"4294967295", 4294967295u, std::nullopt}, Case{"4294967296", std::nullopt, std::nullopt},
                 Case{"1.0", std::nullopt, std::nullopt}, Case{"1e2", std::nullopt, std::nullopt},
                 Case{"\"1\"", std::nullopt, std::nullopt}, Case{"18446744073709551616", std::nullopt, std::nullopt}}) {
    auto j = parse_strict(c.text);
    ASSERT_TRUE(j.ok()) << c.text;
    EXPECT_EQ(exact_integer<std::uint32_t>(*j), c.u32) << c.text;
    EXPECT_EQ(exact_integer<std::int8_t>(*j), c.i8) << c.text;
  }
}

TEST(Utf8, LossyReplacesEachInvalidSequence) {
  EXPECT_EQ(utf8_lossy("ok"), "ok");
  EXPECT_EQ(utf8_lossy("a\xffz"), "a\xEF\xBF\xBDz");
  EXPECT_EQ(utf8_lossy("\xE2\x82"), "\xEF\xBF\xBD");          // truncated 3-byte sequence: one replacement
  // After 0xED the second byte may be at most 0x9F, so 0xA0 does not join it. The lead byte and
  // the two stray continuation bytes are replaced one by one, giving three.
  EXPECT_EQ(utf8_lossy("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
  EXPECT_EQ(utf8_lossy("\xC3\xA4"), "\xC3\xA4");
  EXPECT_TRUE(is_valid_utf8("\xF0\x9F\x98\x80"));
  // 0xC0 could only start an overlong form, so it is refused as a lead byte.
  EXPECT_FALSE(is_valid_utf8("\xC0\x80"));
}

TEST(StrictJson, DuplicateKeysInLargeObjectsAndDeepNesting) {
  std::string big = "{";
  for (int i = 0; i < 100; ++i) big += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  auto ok = parse_strict(big + "\"last\":true}");
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(ok->size(), 101u);
  EXPECT_EQ((*ok)["k99"], 99);
  // By now 100 members are held, so key() no longer compares on arrival; the repeat is found when
  // the object ends.
  auto dup_late = parse_strict(big + "\"k3\":0}");
  ASSERT_FALSE(dup_late.ok());
  EXPECT_EQ(dup_late.error(), "duplicate key \"k3\"");
  auto dup_after_limit = parse_strict(big + "\"x\":1,\"x\":2}");
  ASSERT_FALSE(dup_after_limit.ok());
  EXPECT_EQ(dup_after_limit.error(), "duplicate key \"x\"");
  // The object holding "b" and the later empty one sit at the same depth and share one member
  // list. If it were not cleared in between, the empty object would come out with leftover
  // members.
  auto nested = parse_strict(R"({"a":[{"b":{"c":[1,{"d":null}]}},[],{}],"e":"f"})");
  ASSERT_TRUE(nested.ok());
  EXPECT_EQ(dump_compact(*nested), R"({"a":[{"b":{"c":[1,{"d":null}]}},[],{}],"e":"f"})");
  EXPECT_TRUE(parse_strict("  [1, 2.5, -3, true, null, \"x\"]\n").ok());
  EXPECT_FALSE(parse_strict("[1,]").ok());
  EXPECT_FALSE(parse_strict("{\"a\" 1}").ok());
}

TEST(StrictJson, NestingBeyondTheLimitIsAnOrdinaryFailure) {
  auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  auto at_limit = parse_strict(nested(kMaxNestingDepth));
  ASSERT_TRUE(at_limit.ok()) << at_limit.error();
  EXPECT_EQ(dump_compact(*at_limit), nested(kMaxNestingDepth));

  // The second text reaches level 65 with an object instead of an array. The third is never
  // closed, yet must report the depth, since parsing stops at the 65th bracket.
  for (const std::string& text : {nested(kMaxNestingDepth + 1),
                                  std::string(kMaxNestingDepth, '[') + "{\"k\":" + std::string(1, '[') + "]}" +
                                      std::string(kMaxNestingDepth, ']'),
                                  std::string(1 << 20, '[')}) {
    auto r = parse_strict(text);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "nesting deeper than 64 levels");
  }
}

TEST(StrictJson, LargeObjectsKeepTheirKeyOrderAndRefuseDuplicatesAnywhere) {
  // Keys in an order that is neither sorted nor reversed.
  std::string text = "{";
  std::vector<std::string> keys;
  // 7919 shares no factor with 5000, so the products modulo 5000 hit each number once: k0, k2919,
  // k838 and so on, with no accidental duplicate.
  for (int i = 0; i < 5000; ++i) keys.push_back("k" + std::to_string((i * 7919) % 5000));
  for (const auto& k : keys) text += "\"" + k + "\":[" + std::to_string(k.size()) + "],";
  // Turns the last trailing comma into the closing brace; the duplicate cases below reverse this
  // to append one more member.
  text.back() = '}';
  auto parsed = parse_strict(text);
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  ASSERT_EQ(parsed->size(), keys.size());
  std::size_t i = 0;
  for (auto it = parsed->begin(); it != parsed->end(); ++it, ++i) ASSERT_EQ(it.key(), keys[i]);
  EXPECT_EQ(dump_compact(*parsed), text);
  ASSERT_NE(find_member(*parsed, "k4999"), nullptr);

  // A key repeated at the start, in the middle or at the very end of a large
  // object is found wherever the pair lies.
  for (std::size_t at : {std::size_t{1}, std::size_t{2500}, keys.size() - 1}) {
    std::string dup = text;
    dup.back() = ',';
    dup += "\"" + keys[at] + "\":0}";
    auto r = parse_strict(dup);
    ASSERT_FALSE(r.ok()) << at;
    EXPECT_EQ(r.error(), "duplicate key \"" + keys[at] + "\"");
  }
}

TEST(KeyCollector, FindsTheKeyGivenTwiceInSmallAndLargeSets) {
  // The sizes straddle the switch at 32 keys: with the repeat added, 31 becomes 32 and is still
  // compared directly, while 32 becomes 33 and goes through the hashes.
  for (std::size_t n : {2, 31, 32, 33, 1000}) {
    KeyCollector c;
    // The collector copies the key's bytes, so passing a temporary string is fine.
    for (std::size_t i = 0; i < n; ++i) c.add("key" + std::to_string(i));
    EXPECT_EQ(c.find_duplicate(), std::nullopt) << n;
    c.add("key" + std::to_string(n / 2));
    EXPECT_EQ(c.find_duplicate(), "key" + std::to_string(n / 2)) << n;
  }
}
