#pragma once
// What a desktop notification shows. Notification servers read the body as
// markup, and message texts come from other people: the body is cut to a
// short preview and every markup character is escaped.
#include <string>
#include <string_view>

namespace halvorstine::shell {

inline constexpr std::size_t kNotificationBodyChars = 80;

// The first 80 characters (Unicode scalar values, never a split character)
// followed by "…" when the text is longer; otherwise the text unchanged.
// Invalid UTF-8 is replaced by U+FFFD first.
std::string shorten_notification_body(std::string_view body);

// &, <, >, " and ' as entities, so the server shows them as written.
std::string escape_markup(std::string_view text);

}  // namespace halvorstine::shell
