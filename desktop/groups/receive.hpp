#pragma once
// Group traffic received over the one-to-one channel: the inbox hands the
// bytes after an "MLS-WLC2", "MLS-WLC1" or "MLS-APP1" prefix to these
// handlers, with the envelope's sender key (when it carried one) and whether
// its signature held. Every outcome is an event; nobody is answered.
#include <optional>
#include <string>
#include <vector>

#include "desktop/groups/bundle.hpp"

namespace halvorstine::groups {

struct GroupSender {
  std::optional<ByteArray<32>> key;
  bool verified = false;
};

// "INBOX" without a key, "INBOX!" for a failed signature, else the label of
// the directory entry with that key or "?" and its first 8 hex digits.
std::string mls_sender_label(const GroupSender& sender, const std::vector<MlsMemberRef>& directory);

void handle_welcome_v1(shell::AppHandle& app, ByteView body, const GroupSender& sender);
void handle_welcome_v2(shell::AppHandle& app, ByteView body, const GroupSender& sender);
void handle_mls_app_message(shell::AppHandle& app, ByteView body, const GroupSender& sender);

}  // namespace halvorstine::groups
