#include "desktop/groups/invite.hpp"

#include "core/address.hpp"
#include "desktop/groups/member_claims.hpp"
#include "desktop/messaging/app_events.hpp"
#include "desktop/messaging/control.hpp"
#include "desktop/stores/audit_log.hpp"
#include "desktop/stores/keyfile.hpp"
#include "desktop/stores/settings.hpp"
#include "platform/crypto/codec.hpp"

namespace halvorstine::groups {

std::string write_welcome_meta(const MlsWelcomeMetaV2& meta) {
  json::Json j = json::Json::object();
  j["inviter_label"] = meta.inviter_label;
  j["inviter_address"] = meta.inviter_address;
  j["inviter_signing_pub_hex"] = meta.inviter_signing_pub_hex;
  return json::dump_compact(j);
}

Result<MlsWelcomeMetaV2> read_welcome_meta(ByteView meta) {
  auto doc = json::parse_strict(as_chars(meta));
  if (!doc) return fail(std::move(doc).error());
  if (!doc->is_object()) return fail(std::string("invalid type: expected struct MlsWelcomeMetaV2"));
  MlsWelcomeMetaV2 out;
  const std::pair<const char*, std::string*> fields[] = {{"inviter_label", &out.inviter_label},
                                                         {"inviter_address", &out.inviter_address},
                                                         {"inviter_signing_pub_hex", &out.inviter_signing_pub_hex}};
  for (const auto& [key, target] : fields) {
    const json::Json* v = json::find_member(*doc, key);
    if (v == nullptr) return fail(std::string("missing field `") + key + "` in struct MlsWelcomeMetaV2");
    if (!v->is_string())
      return fail(std::string("invalid type for `") + key + "`, expected a string in struct MlsWelcomeMetaV2");
    *target = v->get<std::string>();
  }
  return out;
}

Bytes encode_welcome_v2(const MlsWelcomeMetaV2& meta, ByteView welcome) {
  const std::string text = write_welcome_meta(meta);
  return messaging::encode_control_message(messaging::kPrefixMlsWelcomeV2, as_bytes(text), welcome);
}

std::optional<std::string> own_invite_label(const shell::AppHandle& app) {
  std::string label(trim_unicode(stores::get_my_label(app)));
  if (!label.empty()) return label;
  if (auto key = stores::read_signing_public(app)) return key->substr(0, 8);
  return std::nullopt;
}

namespace {

std::string lower_ascii(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// The typed signing key must be the one the key package's leaf carries: the
// directory entry is matched against the group's leaves by it (labels of
// the member's messages, and the entry's removal with the leaf). A key
// package that does not decode is left for the add to refuse.
Status check_key_package_signer(ByteView key_package, const std::string& signing_hex) {
  auto kp = mls::from_wire<mls::KeyPackage>(key_package, "key package");
  if (!kp) return {};
  if (crypto::hex_encode(kp->leaf_node.signature_key) != signing_hex)
    return fail("member_signing_pub_hex is not the signing key of the key package");
  return {};
}

// Drops a kept welcome once it has left (the same one: a newer invitation
// may have replaced it meanwhile).
void forget_pending_welcome(shell::AppState& state, const std::string& signing, const Bytes& welcome) {
  auto guard = state.mls_bundle.lock();
  if (!guard || !**guard) return;
  auto& pending = (**guard)->pending_welcomes;
  if (auto it = pending.find(signing); it != pending.end() && it->second.welcome == welcome) pending.erase(it);
}

// Who invites, as the welcome's meta says it; an error text when the own
// address cannot be read.
Result<MlsWelcomeMetaV2> inviter_meta(const shell::AppHandle& app, const std::string& identity_label) {
  MlsWelcomeMetaV2 meta;
  meta.inviter_label = own_invite_label(app).value_or(identity_label);
  meta.inviter_signing_pub_hex = stores::read_signing_public(app).value_or("");
  auto keys = stores::keys_path(app);
  if (!keys) return fail(std::move(keys).error().message);
  auto own_address = stores::read_own_address(*keys);
  if (!own_address) return fail("read self address: " + own_address.error().message);
  meta.inviter_address = std::move(*own_address);
  return meta;
}

// Sends the welcome; nothing on success, else the command's failure text.
async::Task<std::optional<std::string>> deliver_welcome(shell::AppHandle& app, const std::string& identity_label,
                                                        const std::string& label, const std::string& address,
                                                        const Bytes& welcome, const GroupSend& send) {
  auto meta = inviter_meta(app, identity_label);
  if (!meta) co_return meta.error();
  Status sent = co_await send(app, address, encode_welcome_v2(*meta, welcome));
  if (!sent) co_return "send welcome to '" + label + "': " + sent.error();
  co_return std::nullopt;
}

// The welcome an earlier invitation of this member could not deliver, when
// the member's entry is the one that invitation made and the group has not
// moved on since; an error text when it has.
Result<std::optional<PendingWelcome>> resendable_welcome(MlsBundle& bundle, const std::string& label,
                                                         const std::string& signing) {
  auto it = bundle.pending_welcomes.find(signing);
  if (it == bundle.pending_welcomes.end() || it->second.label != label) return std::optional<PendingWelcome>{};
  auto group = load_bundle_group(bundle);
  if (!group) return fail(std::move(group).error());
  if (group->epoch() != it->second.epoch) {
    bundle.pending_welcomes.erase(it);
    return fail("welcome to '" + label + "' is out of date — remove the member and invite again");
  }
  return std::optional<PendingWelcome>(it->second);
}

}  // namespace

async::Task<Status> mls_add_member(shell::AppHandle& app, shell::AppState& state, std::string key_package_b64,
                                   std::string member_label, std::string member_address,
                                   std::string member_signing_pub_hex, GroupSend send) {
  auto key_package = decode_base64_text(trim_unicode(key_package_b64));
  if (!key_package) co_return fail("base64 decode key_package: " + key_package.error());
  const std::string label(trim_unicode(member_label));
  const std::string address(trim_unicode(member_address));
  const std::string signing = lower_ascii(std::string(trim_unicode(member_signing_pub_hex)));
  if (label.empty()) co_return fail("member_label must not be empty");
  if (!core::parse_address(address))
    co_return fail("invalid member_address — expected 'velmora:view:spend' (got " + std::to_string(address.size()) +
                   " chars)");
  if (signing.size() != 64 || !crypto::hex_decode(signing))
    co_return fail("member_signing_pub_hex must be 32 bytes hex (64 chars)");
  std::vector<MlsMemberRef> old_members;
  Bytes commit, welcome;
  std::string identity_label;
  std::string welcome_address = address;
  std::size_t directory_size = 0;
  std::optional<PendingWelcome> resend;
  std::vector<std::string> notices;
  {
    auto guard = state.mls_bundle.lock();
    if (!guard) co_return fail(std::move(guard).error());
    MlsSlot& slot = **guard;
    if (!slot) co_return fail(kNotInitializedText);
    if (directory_has_member(slot->members, label, signing)) {
      // Inviting again a member whose welcome did not get through sends
      // that welcome once more; anything else is a second invitation.
      auto pending = resendable_welcome(*slot, label, signing);
      if (!pending) co_return fail(std::move(pending).error());
      if (!*pending) co_return fail("member '" + label + "' (or that signing pubkey) already in directory");
      resend = std::move(**pending);
      identity_label = slot->identity_label;
    } else {
      if (auto signer = check_key_package_signer(*key_package, signing); !signer) co_return signer;
      old_members = slot->members;
      auto added = bundle_add_member(*slot, *key_package);
      if (!added) co_return fail(std::move(added).error());
      commit = std::move(added->first);
      welcome = std::move(added->second);
      const MlsMemberRef entry{label, address, signing};
      notices = claim_notices(make_room_for_typed(slot->members, entry), slot->claims_told);
      slot->members.push_back(entry);
      identity_label = slot->identity_label;
      directory_size = slot->members.size();
      save_bundle_directory(app, *slot);
      // Kept until the welcome is known to have left.
      if (auto group = load_bundle_group(*slot))
        slot->pending_welcomes[signing] = PendingWelcome{label, address, welcome, group->epoch()};
    }
  }
  for (const auto& text : notices) messaging::emit_error(app, text);
  if (resend) {
    auto failed = co_await deliver_welcome(app, identity_label, label, resend->address, resend->welcome, send);
    if (failed) co_return fail(std::move(*failed));
    forget_pending_welcome(state, signing, resend->welcome);
    co_return Status{};
  }
  auto failed = co_await deliver_welcome(app, identity_label, label, welcome_address, welcome, send);
  if (!failed) forget_pending_welcome(state, signing, welcome);
  // The group has moved on: the members it held before must follow, whether
  // or not the welcome got through, or they are left an epoch behind.
  co_await fan_out_to_members(app, std::move(old_members), std::move(commit), kCommitFanOutText, send);
  json::Json details = json::Json::object();
  details["member_count_after"] = directory_size + 1;
  details["member_label"] = label;
  stores::append_audit(app, "mls", "added", std::move(details));
  if (failed) co_return fail(std::move(*failed));
  co_return Status{};
}

}  // namespace halvorstine::groups
