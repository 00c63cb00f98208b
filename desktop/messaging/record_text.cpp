/*
 * Appends JSON string literals to an output buffer. A table built at compile time gives the escape
 * of each byte; valid UTF-8 is copied in runs between escapes, and other text takes the slower way
 * through the JSON library.
 */
#include "desktop/messaging/record_text.hpp"

#include <simdjson.h>

#include <array>

#include "platform/json/strict_json.hpp"

namespace halvorstine::messaging::record_text {

namespace {

// The escape of each byte, or nothing when it stands as it is.
constexpr std::array<std::string_view, 256> kEscapes = [] {
  // Entries start as empty views, which the loop below reads as "copy unchanged"; that covers all
  // bytes from 0x80 up.
  std::array<std::string_view, 256> e{};
  constexpr std::string_view kControl[32] = {
      "\\u0000", "\\u0001", "\\u0002", "\\u0003", "\\u0004", "\\u0005", "\\u0006", "\\u0007",
      "\\b",     "\\t",     "\\n",     "\\u000b", "\\f",     "\\r",     "\\u000e", "\\u000f",
      "\\u0010", "\\u0011", "\\u0012", "\\u0013", "\\u0014", "\\u0015", "\\u0016", "\\u0017",
      "\\u0018", "\\u0019", "\\u001a", "\\u001b", "\\u001c", "\\u001d", "\\u001e", "\\u001f"};
  for (int c = 0; c < 32; ++c) e[static_cast<std::size_t>(c)] = kControl[c];
  e['"'] = "\\\"";
  e['\\'] = "\\\\";
  return e;
}();

}  // namespace

void append_valid_string(std::string& out, std::string_view s) {
  out += '"';
  const char* plain = s.data();  // start of the bytes not copied yet
  const char* end = s.data() + s.size();
  for (const char* p = plain; p != end; ++p) {
    // The cast matters: where char is signed, a byte of a multi-byte character would otherwise be
    // a negative index.
    std::string_view escape = kEscapes[static_cast<unsigned char>(*p)];
    if (escape.empty()) continue;
    // Flushes the run before the escaped byte. For a"b this appends a, then \", and the append
    // after the loop adds b.
    out.append(plain, static_cast<std::size_t>(p - plain));
    out += escape;
    plain = p + 1;
  }
  out.append(plain, static_cast<std::size_t>(end - plain));
  out += '"';
}

void append_string(std::string& out, std::string_view s) {
  if (simdjson::validate_utf8(s.data(), s.size())) {
    append_valid_string(out, s);
  } else {
    out += json::dump_compact(json::Json(std::string(s)));
  }
}

}  // namespace halvorstine::messaging::record_text
