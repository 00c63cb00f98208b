#pragma once
// Group traffic received over the one-to-one channel: the inbox hands the
// bytes after an "MLS-WLC2", "MLS-WLC1" or "MLS-APP1" prefix to these
// handlers, with the envelope's sender key (when it carried one) and whether
// its signature held. Every outcome is an event; nobody is answered.
#include <optional>
#include <string>
#include <vector>

#include "desktop/groups/bundle.hpp"
#include "desktop/groups/fan_out.hpp"

namespace halvorstine::groups {

struct GroupSender {
  std::optional<ByteArray<32>> key;
  bool verified = false;
};

// "INBOX" without a key, "INBOX!" for a failed signature, else the label of
// the directory entry with that key or "?" and its first 8 hex digits.
std::string mls_sender_label(const GroupSender& sender, const std::vector<MlsMemberRef>& directory);

// Who wrote a group message: the member the group itself authenticated (its
// signature key), not whoever sealed the envelope, which may have passed it
// on. The directory entry of that key names it; a member with an address in
// its leaf but no entry is "?" and its first 8 hex digits; a member without
// one is named by the envelope's sender as above.
std::string group_sender_label(const core::ProcessedGroupMessage& message, const GroupSender& envelope_sender,
                               const std::vector<MlsMemberRef>& directory);

void handle_welcome_v1(shell::AppHandle& app, ByteView body, const GroupSender& sender);
void handle_welcome_v2(shell::AppHandle& app, ByteView body, const GroupSender& sender);
// `send` carries the commit with which this member, when it is the one the
// group's rule chooses, completes another member's departure.
void handle_mls_app_message(shell::AppHandle& app, ByteView body, const GroupSender& sender, GroupSend send);

}  // namespace halvorstine::groups
