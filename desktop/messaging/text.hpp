#pragma once
// Small text helpers shared by the file names, the search and the records.
#include <cstddef>
#include <string>
#include <string_view>

namespace halvorstine::messaging {

// Removes characters with the Unicode White_Space property from both ends of
// a UTF-8 text. Invalid sequences are never trimmed.
std::string_view trim_unicode_whitespace(std::string_view text);

// Changes only the bytes 'A'..'Z', so byte positions and lengths stay the same.
std::string ascii_lower(std::string_view text);

// Length of the UTF-8 character that starts with `lead` (1 for ASCII and for
// bytes that cannot start a sequence).
std::size_t utf8_char_length(unsigned char lead);

// Local time of day as "%H:%M:%S", as rows and events show it.
std::string local_time_hms();

}  // namespace halvorstine::messaging
