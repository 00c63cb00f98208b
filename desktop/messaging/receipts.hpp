#pragma once
// Delivery and read receipts and typing notices, both directions.
#include <filesystem>
#include <string>

#include "desktop/messaging/app_events.hpp"
#include "desktop/shell/app_handle.hpp"
#include "platform/async/runtime.hpp"
#include "platform/base/bytes.hpp"
#include "platform/base/result.hpp"

namespace halvorstine::messaging {

inline constexpr std::uint32_t kTypingTtlSecs = 5;

// Finds the contact by exact label and sends a "RCPT-1:" message. Errors: the
// data directory's, "unknown contact '{}'", "relay send: {}".
async::Task<Status> send_receipt(shell::AppHandle& app, std::string contact_label, std::string msg_id,
                                 std::string kind);

// Commands.
async::Task<Status> typing_ping(shell::AppHandle& app, std::string contact_label);
async::Task<Status> mark_read(shell::AppHandle& app, std::string msg_id, std::string contact_label);

// 0 becomes 1, above 30 becomes 30.
std::uint32_t clamp_typing_ttl(std::uint32_t ttl);

// Inbox handlers: every outcome is an event ("typing", "receipt", "error");
// senders that are no verified contact are dropped without a word.
void handle_typing_message(shell::AppHandle& app, ByteView body, const SenderInfo& sender,
                           const std::filesystem::path& contacts_path);
void handle_receipt_message(shell::AppHandle& app, ByteView body, const SenderInfo& sender,
                            const std::filesystem::path& contacts_path);

}  // namespace halvorstine::messaging
