#include "desktop/groups/receive.hpp"

#include "core/address.hpp"
#include "desktop/groups/invite.hpp"
#include "desktop/messaging/app_events.hpp"
#include "desktop/messaging/control.hpp"
#include "desktop/messaging/text.hpp"
#include "platform/crypto/codec.hpp"

namespace halvorstine::groups {

std::string mls_sender_label(const GroupSender& sender, const std::vector<MlsMemberRef>& directory) {
  if (!sender.key) return "INBOX";
  if (!sender.verified) return "INBOX!";
  const std::string hex = crypto::hex_encode(*sender.key);
  if (const MlsMemberRef* m = member_by_signing_key(directory, hex)) return m->label;
  return "?" + hex.substr(0, 8);
}

namespace {

using messaging::emit_error;

void save_directory_of(shell::AppHandle& app, const MlsBundle& bundle) {
  if (auto path = mls_directory_path(app)) (void)save_mls_directory(*path, bundle.identity_label, bundle.members);
}

void emit_joined(shell::AppHandle& app, const std::string& from, std::uint32_t count) {
  json::Json payload = json::Json::object();
  payload["from_label"] = from;
  payload["group_member_count"] = count;
  app.emit("mls_joined", payload);
}

// When the sender proved it holds the key the welcome names as the
// inviter's, the inviter's label and address can be believed.
struct Inviter {
  MlsWelcomeMetaV2 meta;
  std::string key_lower;
  bool bound = false;
};

// Shared by both welcome kinds: initialise when needed, join, record the
// inviter when bound, write the directory, report.
void join_from_welcome(shell::AppHandle& app, ByteView welcome, const GroupSender& sender,
                       const std::optional<Inviter>& inviter) {
  shell::AppState* state = app.app_state();
  if (state == nullptr) return;
  std::string from;
  std::uint32_t count = 0;
  {
    auto guard = state->mls_bundle.lock();
    if (!guard) return;
    MlsSlot& slot = **guard;
    if (auto init = mls_auto_init(app, slot); !init) {
      emit_error(app, "MLS auto-init failed: " + init.error());
      return;
    }
    from = inviter && inviter->bound ? inviter->meta.inviter_label : mls_sender_label(sender, slot->members);
    if (auto joined = bundle_join(*slot, welcome); !joined) {
      emit_error(app, "MLS join_via_welcome: " + joined.error());
      return;
    }
    if (inviter && inviter->bound && !find_member_by_signing_key(slot->members, inviter->key_lower))
      slot->members.push_back(
          MlsMemberRef{inviter->meta.inviter_label, inviter->meta.inviter_address, inviter->key_lower});
    count = slot->member_count;
    save_directory_of(app, *slot);
  }
  emit_joined(app, from, count);
}

}  // namespace

void handle_welcome_v1(shell::AppHandle& app, ByteView body, const GroupSender& sender) {
  join_from_welcome(app, body, sender, std::nullopt);
}

void handle_welcome_v2(shell::AppHandle& app, ByteView body, const GroupSender& sender) {
  auto split = messaging::split_control_message(body);
  if (const auto* err = std::get_if<messaging::SplitError>(&split)) {
    emit_error(app, "MLS-WLC2 decode: " + messaging::split_error_text(messaging::kPrefixMlsWelcomeV2, *err));
    return;
  }
  const auto& message = std::get<messaging::ControlMessage>(split);
  auto meta = read_welcome_meta(message.meta);
  if (!meta) {
    emit_error(app, "MLS-WLC2 decode: meta JSON: " + meta.error());
    return;
  }
  if (!core::parse_address(meta->inviter_address)) {
    emit_error(app, "MLS-WLC2 inviter_address malformed: '" + meta->inviter_address + "'");
    return;
  }
  Inviter inviter;
  inviter.key_lower = meta->inviter_signing_pub_hex;
  for (auto& c : inviter.key_lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  inviter.bound = sender.key && sender.verified && hex_equal_ignore_case(crypto::hex_encode(*sender.key), inviter.key_lower);
  inviter.meta = std::move(*meta);
  join_from_welcome(app, message.payload, sender, inviter);
}

void handle_mls_app_message(shell::AppHandle& app, ByteView body, const GroupSender& sender) {
  shell::AppState* state = app.app_state();
  if (state == nullptr) return;
  std::string from;
  std::optional<Bytes> data;
  std::uint32_t count = 0;
  {
    auto guard = state->mls_bundle.lock();
    if (!guard) return;
    MlsSlot& slot = **guard;
    if (!slot) {
      emit_error(app, "MLS app-msg received but bundle not initialized — wait for a Welcome first");
      return;
    }
    from = mls_sender_label(sender, slot->members);
    auto out = bundle_decrypt(*slot, body);
    if (!out) {
      emit_error(app, "MLS decrypt: " + out.error());
      return;
    }
    data = std::move(*out);
    count = slot->member_count;
  }
  if (!data) {
    json::Json payload = json::Json::object();
    payload["member_count"] = count;
    app.emit("mls_epoch", payload);
    return;
  }
  const std::string text = json::utf8_lossy(as_chars(*data));
  messaging::notify_if_unfocused(app, "Group: " + from, text);
  json::Json payload = json::Json::object();
  payload["from_label"] = from;
  payload["plaintext"] = text;
  payload["ts"] = messaging::local_time_hms();
  payload["member_count"] = count;
  app.emit("mls_message", payload);
}

}  // namespace halvorstine::groups
