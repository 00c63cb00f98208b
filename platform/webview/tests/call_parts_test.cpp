/*
 * Checks how CallParts joins the messages of a long page call. A part is the mark, a head with the
 * call's number and a flag, a newline and then text; add gives an error for what is no part, an
 * empty optional while the call goes on and the joined text at its last part. The number keeps
 * parallel calls apart, and unfinished shows that nothing is left after the end, a bad flag or
 * clear.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/webview/call_parts.hpp"

using namespace halvorstine::webview;

namespace {

// With "7 ." and "]}}" this gives the mark, 7, a space, the full stop, a newline and ]}}.
std::string part(const std::string& head, const std::string& text) { return std::string(1, kCallPartMark) + head + "\n" + text; }

}  // namespace

TEST(CallParts, AWholeCallOnceItsLastPartIsIn) {
  CallParts parts;
  auto first = parts.add(part("7 +", R"({"cmd":"save_history","args":{"messages":[)"));
  ASSERT_TRUE(first.ok());
  EXPECT_FALSE(first->has_value());
  // Only the first newline ends the head, so the one within the text stays part of it.
  auto second = parts.add(part("7 +", "{\"plaintext\":\"a\nb \x1e c\"}"));  // text may hold the head's characters
  ASSERT_TRUE(second.ok());
  EXPECT_FALSE(second->has_value());
  EXPECT_EQ(parts.unfinished(), 1u);
  auto last = parts.add(part("7 .", "]}}"));
  ASSERT_TRUE(last.ok());
  ASSERT_TRUE(last->has_value());
  // One star opens the result, the other the optional.
  EXPECT_EQ(**last, "{\"cmd\":\"save_history\",\"args\":{\"messages\":[{\"plaintext\":\"a\nb \x1e c\"}]}}");
  EXPECT_EQ(parts.unfinished(), 0u);
}

TEST(CallParts, CallsInParallelStayApart) {
  CallParts parts;
  ASSERT_TRUE(parts.add(part("1 +", "one-")).ok());
  ASSERT_TRUE(parts.add(part("2 +", "two-")).ok());
  auto two = parts.add(part("2 .", "end"));
  auto one = parts.add(part("1 .", "end"));
  ASSERT_TRUE(two.ok() && two->has_value());
  ASSERT_TRUE(one.ok() && one->has_value());
  EXPECT_EQ(**two, "two-end");
  EXPECT_EQ(**one, "one-end");
  // A call may also come as a single last part.
  auto single = parts.add(part("3 .", "[]"));
  ASSERT_TRUE(single.ok() && single->has_value());
  EXPECT_EQ(**single, "[]");
}

TEST(CallParts, OnlyMarkedMessagesAreParts) {
  EXPECT_FALSE(is_call_part(R"({"cmd":"get_app_version","args":{}})"));
  EXPECT_FALSE(is_call_part(""));
  EXPECT_TRUE(is_call_part(part("1 .", "")));
  CallParts parts;
  EXPECT_FALSE(parts.add(R"({"cmd":"x"})").ok());
}

TEST(CallParts, RefusesPartsThatAreNone) {
  const std::string mark(1, kCallPartMark);
  const std::string cases[] = {
      mark,                                  // nothing after the mark
      mark + "1 +",                          // no end of the head
      mark + " +\nx",                        // no id
      mark + "x +\nx",                       // not a number
      mark + "-1 +\nx",                      // not plain digits
      mark + "+1 +\nx",                      //
      mark + "1+\nx",                        // no space before the flag
      mark + "1  +\nx",                      //
      mark + "99999999999999999999999 .\nx",  // beyond 64 bits
      mark + "1 ?\nx",                       // no such flag
      mark + "1 +.\nx",                      //
  };
  // A new CallParts for each case, so that unfinished counts only what the refused part itself
  // left behind.
  for (const auto& c : cases) {
    CallParts parts;
    EXPECT_FALSE(parts.add(c).ok()) << c;
    EXPECT_EQ(parts.unfinished(), 0u) << c;
  }
}

TEST(CallParts, AWrongFlagDropsTheCallItNames) {
  CallParts parts;
  ASSERT_TRUE(parts.add(part("4 +", "{\"cmd\":")).ok());
  // The number 4 can be read though the flag cannot, so the call begun above is dropped. Had it
  // stayed, the last part below would give {"cmd":{} instead of {}.
  EXPECT_FALSE(parts.add(part("4 ?", "x")).ok());
  EXPECT_EQ(parts.unfinished(), 0u);
  auto fresh = parts.add(part("4 .", "{}"));
  ASSERT_TRUE(fresh.ok() && fresh->has_value());
  EXPECT_EQ(**fresh, "{}");
}

TEST(CallParts, ANewPageDropsTheUnfinishedCallsOfTheOld) {
  CallParts parts;
  ASSERT_TRUE(parts.add(part("1 +", "{\"cmd\":\"save_history\",\"args\":{\"messages\":[{\"old\"")).ok());
  parts.clear();  // the page reloaded; its new calls count from 1 again
  EXPECT_EQ(parts.unfinished(), 0u);
  auto call = parts.add(part("1 .", "{\"cmd\":\"get_app_version\"}"));
  ASSERT_TRUE(call.ok() && call->has_value());
  EXPECT_EQ(**call, "{\"cmd\":\"get_app_version\"}");
}
