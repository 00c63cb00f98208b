/*
 * Joins the group handlers to the inbox and the send path. Each registered lambda turns the
 * inbox's SenderInfo into a GroupSender and passes the body on unchanged. The whole set is handed
 * over in one call, once all three are filled in.
 */
#include "desktop/groups/wiring.hpp"

#include "desktop/groups/receive.hpp"
#include "desktop/messaging/inbox.hpp"
#include "desktop/messaging/send_path.hpp"

namespace halvorstine::groups {

GroupSend pipeline_send() {
  return [](shell::AppHandle& app, std::string address, Bytes plaintext) {
    return messaging::seal_for_contact(app, std::move(address), std::move(plaintext));
  };
}

namespace {

GroupSender sender_of(const messaging::SenderInfo& info) { return GroupSender{info.key, info.verified}; }

}  // namespace

void install_inbox_handlers() {
  messaging::GroupHandlers handlers;
  handlers.welcome_v2 = [](shell::AppHandle& app, ByteView body, const messaging::SenderInfo& s) {
    handle_welcome_v2(app, body, sender_of(s));
  };
  handlers.welcome_v1 = [](shell::AppHandle& app, ByteView body, const messaging::SenderInfo& s) {
    handle_welcome_v1(app, body, sender_of(s));
  };
  handlers.app_message = [](shell::AppHandle& app, ByteView body, const messaging::SenderInfo& s) {
    // Only this handler is given a way to send; the two welcome handlers get none.
    handle_mls_app_message(app, body, sender_of(s), pipeline_send());
  };
  messaging::set_group_handlers(std::move(handlers));
}

}  // namespace halvorstine::groups
