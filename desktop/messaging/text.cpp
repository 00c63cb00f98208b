/*
 * Trims, lowercases and measures UTF-8 text byte by byte, and formats the local time. Trimming
 * decodes one character at a time from either end and stops at the first that is not white space
 * or cannot be decoded, so the returned view always points into the caller's text.
 */
#include "desktop/messaging/text.hpp"

#include <ctime>
#include <optional>

namespace halvorstine::messaging {

namespace {

struct Decoded {
  char32_t cp;
  std::size_t len;
};

// Decodes one well-formed UTF-8 character at the start of `s`.
std::optional<Decoded> decode_first(std::string_view s) {
  if (s.empty()) return std::nullopt;
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  if (c < 0x80) return Decoded{c, 1};
  // The lead byte gives the length; 0 marks a continuation byte, which cannot start a character.
  std::size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
  if (n == 0 || s.size() < n) return std::nullopt;
  // Keeps the payload bits of the lead byte: for C2 A0 the mask is 0x1F, leaving 2, and the loop
  // makes (2 << 6) | 0x20 = 0xA0.
  char32_t cp = c & (0xFF >> (n + 1));
  for (std::size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (b(i) & 0x3F);
  }
  return Decoded{cp, n};
}

// The last well-formed character of `s`, if it ends in one.
std::optional<Decoded> decode_last(std::string_view s) {
  for (std::size_t back = 1; back <= 4 && back <= s.size(); ++back) {
    unsigned char c = static_cast<unsigned char>(s[s.size() - back]);
    if ((c & 0xC0) == 0x80) continue;  // continuation byte: look further back
    auto d = decode_first(s.substr(s.size() - back));
    // The character must reach exactly to the end: "a" followed by a stray 0x80 decodes with
    // length 1 at `back` 2 and is refused.
    if (d && d->len == back) return d;
    return std::nullopt;
  }
  return std::nullopt;
}

bool is_white_space(char32_t cp) {
  switch (cp) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

}  // namespace

std::string_view trim_unicode_whitespace(std::string_view text) {
  while (true) {
    auto d = decode_first(text);
    if (!d || !is_white_space(d->cp)) break;
    text.remove_prefix(d->len);
  }
  while (true) {
    auto d = decode_last(text);
    if (!d || !is_white_space(d->cp)) break;
    text.remove_suffix(d->len);
  }
  return text;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::size_t utf8_char_length(unsigned char lead) {
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  if (lead >= 0xE0 && lead < 0xF0) return 3;
  // C0 and C1 could only start overlong forms, so they count as 1.
  if (lead >= 0xC2 && lead < 0xE0) return 2;
  return 1;
}

std::string local_time_hms() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%H:%M:%S", &tm);
  return buf;
}

}  // namespace halvorstine::messaging
