/*
 * Checks how AnswerStore hands out kept answers and where cut_json_list divides a list. The store
 * tests follow references from keep or keep_parts to take, and the size shows when an answer is
 * gone: a single one after one take, one in parts after its last. The cut tests compare each
 * result with the parts expected, or with the whole text where the cuts do not fit.
 */
#include "platform/webview/answer_store.hpp"

#include <gtest/gtest.h>

#include <set>

namespace halvorstine::webview {
namespace {

TEST(AnswerStore, EachAnswerIsTakenOnceUnderItsOwnReference) {
  AnswerStore store;
  const std::string a = store.keep("first"), b = store.keep("second");
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, b);
  EXPECT_EQ(store.take(b), "second");
  EXPECT_FALSE(store.take(b)) << "fetched twice";
  EXPECT_FALSE(store.take("")) ;
  // One character short of the 32 of a reference finds nothing, and the failed try leaves the
  // answer for the take that follows.
  EXPECT_FALSE(store.take(a.substr(0, 31)));
  EXPECT_EQ(store.take(a), "first");
  EXPECT_EQ(store.size(), 0u);
}

TEST(AnswerStore, KeepsOnlyTheNewestAndForgetsOnANewPage) {
  AnswerStore store;
  std::vector<std::string> refs;
  // Two more than fit, so the answers 0 and 1 are pushed out and 2 is the oldest left.
  for (std::size_t i = 0; i < AnswerStore::kMaxKept + 2; ++i) refs.push_back(store.keep(std::to_string(i)));
  EXPECT_EQ(store.size(), AnswerStore::kMaxKept);
  EXPECT_FALSE(store.take(refs[0]));
  EXPECT_FALSE(store.take(refs[1]));
  EXPECT_EQ(store.take(refs[2]), "2");
  std::set<std::string> unique(refs.begin(), refs.end());
  EXPECT_EQ(unique.size(), refs.size());
  store.clear();
  EXPECT_FALSE(store.take(refs.back()));
}

TEST(AnswerStore, AnAnswerInPartsIsOneAnswerWithEachPartTakenOnce) {
  AnswerStore store;
  const auto refs = store.keep_parts({"[1]", "[2]", "[3]"});
  ASSERT_EQ(refs.size(), 3u);
  EXPECT_EQ(std::set<std::string>(refs.begin(), refs.end()).size(), 3u);
  EXPECT_EQ(store.size(), 1u);
  EXPECT_EQ(store.take(refs[2]), "[3]");
  EXPECT_FALSE(store.take(refs[2])) << "fetched twice";
  EXPECT_EQ(store.take(refs[0]), "[1]");
  EXPECT_EQ(store.size(), 1u) << "a part still waits";
  EXPECT_EQ(store.take(refs[1]), "[2]");
  EXPECT_EQ(store.size(), 0u);

  // Newer answers push out all the parts of an old one, not single parts.
  const auto old = store.keep_parts({"[a]", "[b]"});
  // With the old answer this makes exactly kMaxKept, so its part [b] can still be taken; the next
  // keep is one too many and drops the part still waiting.
  for (std::size_t i = 0; i < AnswerStore::kMaxKept - 1; ++i) store.keep("x");
  EXPECT_EQ(store.size(), AnswerStore::kMaxKept);
  EXPECT_EQ(store.take(old[1]), "[b]");
  store.keep("y");
  EXPECT_FALSE(store.take(old[0]));
}

TEST(CutJsonList, CutsAtCommasBetweenElementsOnly) {
  const std::string list = R"([{"a":"x,y"},[1,2],"]",3])";
  const auto comma = [&](std::size_t n) {  // the n-th comma between elements
    // Positions in the list of 25 characters; the commas at 8 and 15 lie within a string and an
    // inner list.
    const std::size_t at[] = {12, 18, 22};
    return at[n];
  };
  ASSERT_EQ(list[comma(0)], ',');
  ASSERT_EQ(list[comma(1)], ',');
  ASSERT_EQ(list[comma(2)], ',');
  struct Case {
    std::vector<std::size_t> cuts;
    std::vector<std::string> parts;
  };
  const std::vector<Case> cases = {
      {{}, {list}},
      {{comma(0)}, {R"([{"a":"x,y"}])", R"([[1,2],"]",3])"}},
      {{comma(0), comma(1), comma(2)}, {R"([{"a":"x,y"}])", "[[1,2]]", R"(["]"])", "[3]"}},
      {{comma(2)}, {R"([{"a":"x,y"},[1,2],"]"])", "[3]"}},
      // Not commas, out of the list, or not ascending: the list whole.
      {{3}, {list}},
      {{0}, {list}},
      {{list.size() - 1}, {list}},
      {{list.size() + 5}, {list}},
      {{comma(1), comma(0)}, {list}},
      {{comma(0), comma(0)}, {list}},
  };
  for (const auto& c : cases) EXPECT_EQ(cut_json_list(list, c.cuts), c.parts) << ::testing::PrintToString(c.cuts);
  EXPECT_EQ(cut_json_list("{\"a\":1,\"b\":2}", {6}), std::vector<std::string>{"{\"a\":1,\"b\":2}"}) << "not a list";
}

}  // namespace
}  // namespace halvorstine::webview
