#pragma once
// How the pipeline reaches the application: events, notifications and the
// sender labels that several handlers share.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/shell/app_handle.hpp"
#include "platform/base/bytes.hpp"
#include "platform/json/strict_json.hpp"

namespace halvorstine::messaging {

void emit_error(shell::AppHandle& app, std::string_view text);

// A notification unless the main window is visible and focused; the body is
// cut to a short preview.
void notify_if_unfocused(shell::AppHandle& app, std::string_view title, std::string_view body);

// The sender of an opened envelope as the handlers see it.
struct SenderInfo {
  std::optional<ByteArray<32>> key;  // present when the envelope carried a sender block
  bool verified = true;              // false when that block's signature does not hold
};

struct SenderLabel {
  std::string label;
  bool sig_ok = true;
  std::optional<std::string> pub_hex;  // only for a verified key
  bool is_contact = false;
};

// "INBOX" (no sender block), "INBOX!" (bad signature), the contact's label,
// or "?" + 8 hex digits for a verified key that matches no contact; that key
// then becomes the pending unbound sender.
SenderLabel attribute_sender(shell::AppHandle& app, const SenderInfo& sender,
                             const std::filesystem::path& contacts_path);

// The label of the contact bound to a verified sender key, or nothing.
std::optional<std::string> lookup_sender_label(const SenderInfo& sender, const std::filesystem::path& contacts_path);

}  // namespace halvorstine::messaging
