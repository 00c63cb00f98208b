/*
 * Prepares notification text in two independent passes; shortening must come first, since cutting
 * escaped text could split an entity.
 */
#include "desktop/shell/notification_text.hpp"

#include "platform/json/strict_json.hpp"

namespace halvorstine::shell {

std::string shorten_notification_body(std::string_view body) {
  std::string text = json::utf8_lossy(body);
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;  // continuation byte
    // Reached only when an 81st character starts, so exactly 80 pass uncut and i is a character
    // boundary.
    if (chars == kNotificationBodyChars) return text.substr(0, i) + "\u2026";
    ++chars;
  }
  return text;
}

std::string escape_markup(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      // The input is read once, so the & of a written entity is not escaped again.
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace halvorstine::shell
