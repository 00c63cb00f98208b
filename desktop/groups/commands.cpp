/*
 * Runs the local group commands, each under the slot's lock for as long as it reads or changes the
 * bundle. Status accepts an empty slot, while the other commands turn it into an error before they
 * touch the member. Joining and decrypting decode their Base64 first, then let the bundle step
 * change the group, and finally pass the membership to sync_directory and write the directory file
 * while the lock is still held.
 */
#include "desktop/groups/commands.hpp"

#include "desktop/groups/directory_sync.hpp"
#include "desktop/stores/audit_log.hpp"
#include "platform/crypto/codec.hpp"

namespace halvorstine::groups {

// An empty slot is a valid answer here: both flags false, a count of 0, a null label and an empty
// list. The count is the group's size and the list is the directory, so the two need not agree.
Result<json::Json> mls_status(shell::AppState& state) {
  auto guard = state.mls_bundle.lock();
  if (!guard) return fail(std::move(guard).error());
  json::Json out = json::Json::object();
  const MlsSlot& slot = **guard;
  out["initialized"] = slot != nullptr;
  out["in_group"] = slot != nullptr && slot->group_id.has_value();
  out["member_count"] = slot ? slot->member_count : 0u;
  out["identity_label"] = slot ? json::Json(slot->identity_label) : json::Json(nullptr);
  json::Json members = json::Json::array();
  if (slot)
    for (const auto& m : slot->members) members.push_back(m.to_json());
  out["members"] = std::move(members);
  return out;
}

// The inner block ends the lock's life before the audit entry is written.
Status mls_create_group(const shell::AppHandle& app, shell::AppState& state) {
  {
    auto guard = state.mls_bundle.lock();
    if (!guard) return fail(std::move(guard).error());
    MlsSlot& slot = **guard;
    if (!slot) return fail(kNotInitializedText);
    if (slot->group_id) return fail(kAlreadyInGroupText);
    auto g = slot->member.create_group();
    if (!g) return fail("create_group: " + g.error().to_string());
    // Set only once the group exists, so a failed creation leaves the bundle outside any group. Id
    // and count change under one lock, so mls_status cannot see one without the other.
    slot->group_id = g->group_id_bytes();
    slot->member_count = g->member_count();
  }
  stores::append_audit(app, "mls", "created", json::Json::object());
  return {};
}

json::Json member_info(const mls::Member& member, ByteView own_signature_key,
                       const std::vector<MlsMemberRef>& directory) {
  const std::string hex = crypto::hex_encode(member.signature_key);
  json::Json info = json::Json::object();
  const std::string_view identity = as_chars(member.identity);
  // The identity is raw bytes, but a JSON string needs valid UTF-8. With a bad identity and a key
  // starting a1b2c3d4e5, the label becomes "?a1b2c3d4".
  info["credential_label"] = json::is_valid_utf8(identity) ? std::string(identity) : "?" + hex.substr(0, 8);
  info["signature_pub_hex"] = hex;
  // The sizes are compared first because std::equal reads as many bytes from the second key as the
  // first one has.
  info["is_self"] = ByteView(member.signature_key).size() == own_signature_key.size() &&
                    std::equal(member.signature_key.begin(), member.signature_key.end(), own_signature_key.begin());
  const MlsMemberRef* mapped = member_by_signing_key(directory, hex);
  info["mapped_contact_label"] = mapped ? json::Json(mapped->label) : json::Json(nullptr);
  return info;
}

Result<json::Json> mls_list_members(shell::AppState& state) {
  auto guard = state.mls_bundle.lock();
  if (!guard) return fail(std::move(guard).error());
  MlsSlot& slot = **guard;
  // Fails on an empty slot, which is why the loop below can dereference it without a check of its
  // own.
  auto g = load_slot_group(slot);
  if (!g) return fail(std::move(g).error());
  json::Json list = json::Json::array();
  for (const auto& m : g->members()) list.push_back(member_info(m, slot->member.signature_key, slot->members));
  return list;
}

// Needs a filled slot but no group, so a member can hand out a key package before it has joined
// anything.
Result<std::string> mls_publish_key_package(shell::AppState& state) {
  auto guard = state.mls_bundle.lock();
  if (!guard) return fail(std::move(guard).error());
  MlsSlot& slot = **guard;
  if (!slot) return fail("MLS not initialized — call mls_init first");
  auto kp = slot->member.publish_key_package();
  if (!kp) return fail("publish_key_package: " + kp.error().to_string());
  return crypto::base64_encode(*kp);
}

// The sync gets an empty "before" list, so a join drops no directory entry and can only take
// claims from the joined group's members.
Status mls_join_via_welcome(const shell::AppHandle& app, shell::AppState& state, std::string_view welcome_b64) {
  auto welcome = decode_base64_text(trim_unicode(welcome_b64));
  if (!welcome) return fail("base64 decode welcome: " + welcome.error());
  auto guard = state.mls_bundle.lock();
  if (!guard) return fail(std::move(guard).error());
  MlsSlot& slot = **guard;
  if (!slot) return fail(kNotInitializedText);
  if (auto joined = bundle_join(*slot, *welcome); !joined) return joined;
  // A local command tells no one: refused claims are told when the inbox
  // next meets them.
  if (sync_directory(slot->members, {}, bundle_members(*slot), own_identity(app, *slot)).changed)
    save_bundle_directory(app, *slot);
  return {};
}

Result<json::Json> mls_decrypt(const shell::AppHandle& app, shell::AppState& state, std::string_view wire_b64) {
  auto wire = decode_base64_text(trim_unicode(wire_b64));
  if (!wire) return fail("base64 decode wire: " + wire.error());
  auto guard = state.mls_bundle.lock();
  if (!guard) return fail(std::move(guard).error());
  MlsSlot& slot = **guard;
  if (!slot) return fail(kNotInitializedText);
  auto processed = bundle_process(*slot, *wire);
  if (!processed) return fail(std::move(processed).error());
  // After a removal bundle_process has already emptied the directory, so the sync is skipped and
  // the empty list is saved at once. Otherwise the file is written only when the sync changed
  // something.
  if (processed->message.removed_self ||
      sync_directory(slot->members, processed->before, processed->after, own_identity(app, *slot)).changed)
    save_bundle_directory(app, *slot);
  const auto& out = processed->message.application_data;
  json::Json result = json::Json::object();
  // Tests for presence, not length: an empty application message gives "" with control_only false,
  // while a message without application data gives null and true.
  if (out) {
    result["plaintext"] = json::utf8_lossy(as_chars(*out));
    result["control_only"] = false;
  } else {
    result["plaintext"] = nullptr;
    result["control_only"] = true;
  }
  return result;
}

}  // namespace halvorstine::groups
