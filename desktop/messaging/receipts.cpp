/*
 * Sends receipts and typing notices to a contact and turns received ones into application events.
 * Both outgoing kinds share send_control, which finds the address, builds the message with the
 * given builder and awaits the sealing send. The two incoming handlers decode the body first, then
 * look up the sender's label, and emit an event only when there is one.
 */
#include "desktop/messaging/receipts.hpp"

#include "desktop/messaging/control.hpp"
#include "desktop/messaging/send_path.hpp"

namespace halvorstine::messaging {

namespace {
// Both builders must fit one plain function pointer, hence the common two-string signature. The
// label is taken by reference, so callers await this task while their own frame still holds the
// string.
async::Task<Status> send_control(shell::AppHandle& app, const std::string& contact_label,
                                 Result<Bytes> (*build)(const std::string&, const std::string&), std::string a,
                                 std::string b) {
  auto address = contact_address(app, contact_label);
  if (!address) co_return fail(address.error());
  auto message = build(a, b);
  if (!message) co_return fail(message.error());
  auto sent = co_await seal_for_contact(app, *address, std::move(*message));
  // Only a failed send gets this prefix; address and build errors pass through unchanged.
  if (!sent) co_return fail("relay send: " + sent.error());
  co_return Status{};
}

Result<Bytes> receipt_builder(const std::string& msg_id, const std::string& kind) {
  return build_receipt_message(msg_id, kind);
}
// The second string is there only to match the pointer type; typing_ping passes an empty one.
Result<Bytes> typing_builder(const std::string& label, const std::string&) {
  return build_typing_message(label, kTypingTtlSecs);
}
}  // namespace

async::Task<Status> send_receipt(shell::AppHandle& app, std::string contact_label, std::string msg_id,
                                 std::string kind) {
  co_return co_await send_control(app, contact_label, &receipt_builder, std::move(msg_id), std::move(kind));
}

async::Task<Status> typing_ping(shell::AppHandle& app, std::string contact_label) {
  co_return co_await send_control(app, contact_label, &typing_builder, contact_label, "");
}

async::Task<Status> mark_read(shell::AppHandle& app, std::string msg_id, std::string contact_label) {
  // The argument order differs from send_receipt, which takes the label before the id. Both are
  // strings, so the compiler would not notice a swap.
  co_return co_await send_receipt(app, std::move(contact_label), std::move(msg_id), "read");
}

std::uint32_t clamp_typing_ttl(std::uint32_t ttl) {
  if (ttl == 0) return 1;
  if (ttl >= 30) return 30;
  return ttl;
}

void handle_typing_message(shell::AppHandle& app, ByteView body, const SenderInfo& sender,
                           const std::filesystem::path& contacts_path) {
  auto decoded = decode_typing(body);
  if (!decoded) return emit_error(app, decoded.error());
  auto label = lookup_sender_label(sender, contacts_path);
  if (!label) return;
  json::Json event = json::Json::object();
  event["from_label"] = *label;
  // The sender chose this value, so it is brought into 1 to 30 before the interface sees it: 5
  // stays 5, 600 becomes 30.
  event["ttl_secs"] = clamp_typing_ttl(decoded->meta.ttl_secs);
  app.emit("typing", event);
}

void handle_receipt_message(shell::AppHandle& app, ByteView body, const SenderInfo& sender,
                            const std::filesystem::path& contacts_path) {
  auto decoded = decode_receipt(body);
  if (!decoded) return emit_error(app, decoded.error());
  const auto& kind = decoded->meta.kind;
  // Checked before the label lookup, so the error event does not depend on who sent the receipt.
  if (kind != "read" && kind != "delivered") return emit_error(app, "RCPT-1: unknown receipt kind '" + kind + "'");
  auto label = lookup_sender_label(sender, contacts_path);
  if (!label) return;
  json::Json event = json::Json::object();
  event["from_label"] = *label;
  event["msg_id"] = decoded->meta.msg_id;
  event["kind"] = kind;
  app.emit("receipt", event);
}

}  // namespace halvorstine::messaging
