#include "desktop/shell/notification_text.hpp"

#include <gtest/gtest.h>

using namespace halvorstine::shell;

namespace {
std::string repeat(std::string_view unit, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += unit;
  return s;
}
}  // namespace

TEST(NotificationBody, CutAfterEightyCharacters) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"hello", "hello"},
      {repeat("a", 80), repeat("a", 80)},
      {repeat("a", 81), repeat("a", 80) + "\u2026"},
      {repeat("a", 500), repeat("a", 80) + "\u2026"},
      // Two-byte characters: counted as characters, never split.
      {repeat("\u00fc", 80), repeat("\u00fc", 80)},
      {repeat("\u00fc", 81), repeat("\u00fc", 80) + "\u2026"},
      // Four-byte characters (emoji) likewise.
      {repeat("\U0001F600", 81), repeat("\U0001F600", 80) + "\u2026"},
      {repeat("a", 79) + "\u20ac\u20ac", repeat("a", 79) + "\u20ac\u2026"},
      // Broken UTF-8 becomes U+FFFD before counting.
      {"ab\xff" "c", "ab\uFFFD" "c"},
  };
  for (const auto& c : cases) EXPECT_EQ(shorten_notification_body(c.in), c.out) << c.in;
}

TEST(NotificationBody, MarkupIsEscaped) {
  EXPECT_EQ(escape_markup("<b>hi</b> & 'you' \"x\""),
            "&lt;b&gt;hi&lt;/b&gt; &amp; &apos;you&apos; &quot;x&quot;");
  EXPECT_EQ(escape_markup("plain text \u00fc"), "plain text \u00fc");
  // Cutting happens on the text as written, escaping afterwards, so an
  // entity is never cut in half.
  std::string body = std::string(79, 'a') + "<<<";
  EXPECT_EQ(escape_markup(shorten_notification_body(body)), std::string(79, 'a') + "&lt;\u2026");
}
