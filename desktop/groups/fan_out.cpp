/*
 * Puts the MLS prefix before a group message once, then hands that same plaintext to the caller's
 * send for one recipient after another, reporting failures as events.
 */
#include "desktop/groups/fan_out.hpp"

#include <algorithm>

#include "desktop/messaging/control.hpp"

namespace halvorstine::groups {

std::string format_text(std::string_view pattern, std::initializer_list<std::string_view> args) {
  std::string out;
  auto next = args.begin();
  std::size_t i = 0;
  while (i < pattern.size()) {
    // Inserted text is not scanned again, so a label containing "{}" cannot take the error text's
    // place; once the arguments run out, further "{}" stay literal.
    if (next != args.end() && pattern.compare(i, 2, "{}") == 0) {
      out += *next++;
      i += 2;
    } else {
      out += pattern[i++];
    }
  }
  return out;
}

Bytes group_message_plaintext(ByteView mls_message) {
  const ByteView prefix = as_bytes(messaging::kPrefixMlsApp);
  Bytes out(prefix.size() + mls_message.size());
  std::copy(mls_message.begin(), mls_message.end(), std::copy(prefix.begin(), prefix.end(), out.begin()));
  return out;
}

// All parameters but app are taken by value, so they live in the coroutine frame across each
// co_await; app must outlive the task.
async::Task<void> fan_out_to_members(shell::AppHandle& app, std::vector<MlsMemberRef> recipients,
                                     Bytes mls_message, std::string failure_text, GroupSend send) {
  if (recipients.empty()) co_return;
  const Bytes plaintext = group_message_plaintext(mls_message);
  for (const auto& entry : recipients) {
    Status sent = co_await send(app, entry.address, plaintext);
    if (!sent) app.emit("error", json::Json(format_text(failure_text, {entry.label, sent.error()})));
  }
}

}  // namespace halvorstine::groups
