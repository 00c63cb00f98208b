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
  EXPECT_FALSE(store.take(a.substr(0, 31)));
  EXPECT_EQ(store.take(a), "first");
  EXPECT_EQ(store.size(), 0u);
}

TEST(AnswerStore, KeepsOnlyTheNewestAndForgetsOnANewPage) {
  AnswerStore store;
  std::vector<std::string> refs;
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

}  // namespace
}  // namespace halvorstine::webview
