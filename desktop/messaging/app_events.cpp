/*
 * Turns pipeline results into what the user sees: error events, notifications and sender labels.
 * Both label functions look a verified key up among the contacts, reading the contacts file on
 * each call, but only attribute_sender has a side effect: it remembers an unknown key.
 */
#include "desktop/messaging/app_events.hpp"

#include "desktop/shell/app_state.hpp"
#include "desktop/stores/contacts.hpp"
#include "platform/crypto/codec.hpp"

namespace halvorstine::messaging {

void emit_error(shell::AppHandle& app, std::string_view text) { app.emit("error", json::Json(std::string(text))); }

namespace {
// The first 80 characters followed by "…" when the text is longer.
std::string preview(std::string_view body) {
  std::string text = json::utf8_lossy(body);
  std::size_t chars = 0, i = 0;
  while (i < text.size() && chars < 80) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // The lead byte gives the length of each UTF-8 character, which relies on utf8_lossy having
    // repaired the text. Eighty two-byte characters end at i = 160 and come back whole; with an
    // 81st the text is cut there, never inside a character.
    i += c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    ++chars;
  }
  if (i >= text.size()) return text;
  return text.substr(0, i) + "\xE2\x80\xA6";
}
}  // namespace

void notify_if_unfocused(shell::AppHandle& app, std::string_view title, std::string_view body) {
  if (app.main_window_visible_and_focused()) return;
  app.show_notification(title, preview(body));
}

SenderLabel attribute_sender(shell::AppHandle& app, const SenderInfo& sender, const std::filesystem::path& contacts_path) {
  if (!sender.key) return {"INBOX", true, std::nullopt, false};
  if (!sender.verified) return {"INBOX!", false, std::nullopt, false};
  std::string hex = crypto::hex_encode(*sender.key);
  auto contacts = stores::load_contacts(contacts_path);
  if (const auto* c = stores::find_contact_by_signing_pub(contacts, hex)) return {c->label, true, hex, true};
  if (auto* state = app.app_state()) {
    // Without an app state, or when the lock fails, the key is not remembered, but the caller
    // still gets the same label.
    if (auto guard = state->pending_unbound_sender.lock()) **guard = *sender.key;
  }
  return {"?" + hex.substr(0, 8), true, hex, false};
}

std::optional<std::string> lookup_sender_label(const SenderInfo& sender, const std::filesystem::path& contacts_path) {
  if (!sender.key || !sender.verified) return std::nullopt;
  std::string hex = crypto::hex_encode(*sender.key);
  auto contacts = stores::load_contacts(contacts_path);
  if (const auto* c = stores::find_contact_by_signing_pub(contacts, hex)) return c->label;
  return std::nullopt;
}

}  // namespace halvorstine::messaging
