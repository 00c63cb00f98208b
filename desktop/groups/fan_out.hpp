#pragma once
// Group traffic has no transport of its own: every MLS message this
// installation sends to its group leaves as one sealed one-to-one message
// ("MLS-APP1" + the MLS wire form) to each entry of a directory snapshot.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/groups/directory.hpp"
#include "desktop/shell/app_handle.hpp"
#include "platform/async/runtime.hpp"
#include "platform/base/bytes.hpp"

namespace halvorstine::groups {

// Seals a plaintext for an address text and publishes it (the messaging
// pipeline's send path in the program; a recorder in tests).
using GroupSend = std::function<async::Task<Status>(shell::AppHandle&, std::string address, Bytes plaintext)>;

// The failure texts of the callers; "{}" are the entry's label and the
// send's error text.
inline constexpr const char* kCommitFanOutText = "MLS commit fan-out to '{}' failed: {}";
inline constexpr const char* kRemoveFanOutText = "MLS remove commit to '{}' failed: {}";
inline constexpr const char* kLeaveFanOutText = "MLS leave proposal to '{}' failed: {}";
inline constexpr const char* kAppFanOutText = "MLS app-msg to '{}' failed: {}";

// Each "{}" in turn replaced by the next argument.
std::string format_text(std::string_view pattern, std::initializer_list<std::string_view> args);

// "MLS-APP1" followed by the message.
Bytes group_message_plaintext(ByteView mls_message);

// One send per entry, in order, each awaited before the next; a failed send
// becomes one "error" event and the rest are still served.
async::Task<void> fan_out_to_members(shell::AppHandle& app, std::vector<MlsMemberRef> recipients,
                                     Bytes mls_message, std::string failure_text, GroupSend send);

}  // namespace halvorstine::groups
