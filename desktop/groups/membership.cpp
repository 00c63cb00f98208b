#include "desktop/groups/membership.hpp"

#include <algorithm>
#include <iterator>

#include "desktop/groups/directory_sync.hpp"
#include "desktop/messaging/app_events.hpp"
#include "desktop/stores/audit_log.hpp"
#include "platform/crypto/codec.hpp"

namespace halvorstine::groups {
namespace fs = std::filesystem;

Result<Bytes> commit_removal(core::LoadedGroup& group, core::VelmoraMlsMember& member, std::uint32_t leaf) {
  // The commit comes back in its wire form.
  auto removed = group.remove_members({leaf});
  if (!removed) return fail("remove_members: " + removed.error().to_string());
  if (auto merged = group.merge_pending_commit(); !merged)
    return fail("merge_pending_commit: " + merged.error().to_string());
  // Persisted before anyone learns of the commit, so a restart cannot
  // bring back the epoch the others have left.
  if (auto saved = member.save_mls_state(); !saved) return fail(saved.error().to_string());
  return std::move(*removed);
}

async::Task<Status> mls_remove_member(shell::AppHandle& app, shell::AppState& state, std::string target_signing_pub_hex,
                                      GroupSend send) {
  std::string target(trim_unicode(target_signing_pub_hex));
  for (auto& c : target)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  auto target_key = crypto::hex_decode(target);
  if (target.size() != 64 || !target_key)
    co_return fail("target_signing_pub_hex must be 32 bytes hex (64 chars)");
  const std::string target_short = target.substr(0, 16);
  Bytes commit;
  std::vector<MlsMemberRef> remaining;
  std::vector<MlsMemberRef> removed_entries;
  std::vector<std::string> notices;
  std::uint32_t count = 0;
  {
    auto guard = state.mls_bundle.lock();
    if (!guard) co_return fail(std::move(guard).error());
    MlsSlot& slot = **guard;
    auto group = load_slot_group(slot);
    if (!group) co_return fail(std::move(group).error());
    const auto members = group->members();
    auto found = std::find_if(members.begin(), members.end(),
                              [&](const mls::Member& m) { return m.signature_key == *target_key; });
    if (found == members.end()) co_return fail("no member with signing pubkey " + target_short + " in current group");
    if (found->signature_key == slot->member.signature_key)
      co_return fail("cannot remove self via mls_remove_member — use mls_leave_group");
    auto removed = commit_removal(*group, slot->member, found->leaf_index);
    if (!removed) co_return fail(std::move(removed).error());
    commit = std::move(*removed);
    auto is_target = [&](const MlsMemberRef& m) { return hex_equal_ignore_case(m.signing_pub_hex, target); };
    std::copy_if(slot->members.begin(), slot->members.end(), std::back_inserter(removed_entries), is_target);
    std::erase_if(slot->members, is_target);
    if (removed_entries.empty())
      if (auto address = leaf_address(*found)) {
        // Told at the address its leaf gives, unless that claim could never
        // have had an entry (this installation's address, another's).
        auto probe = slot->members;
        take_claims(probe, {Claim{target, std::string(as_chars(found->identity)), *address}},
                    own_identity(app, *slot));
        if (const MlsMemberRef* entry = member_by_signing_key(probe, target)) removed_entries.push_back(*entry);
      }
    sync_bundle_directory(app, *slot, members, group->members(), notices);
    slot->pending_welcomes.erase(target);
    slot->member_count = group->member_count();
    save_bundle_directory(app, *slot);
    remaining = slot->members;
    count = slot->member_count;
  }
  for (const auto& text : notices) messaging::emit_error(app, text);
  // The removed member gets the commit of its own removal too: that is how
  // it learns that it is out, and it then gives up the group.
  for (auto& entry : removed_entries) remaining.push_back(std::move(entry));
  co_await fan_out_to_members(app, std::move(remaining), std::move(commit), kRemoveFanOutText, send);
  json::Json payload = json::Json::object();
  payload["signing_pub_hex"] = target;
  payload["member_count"] = count;
  app.emit("mls_member_removed", payload);
  json::Json details = json::Json::object();
  details["target_signing_pub_short"] = target_short;
  details["member_count_after"] = count;
  stores::append_audit(app, "mls", "removed", std::move(details));
  co_return Status{};
}

namespace {

// The leave proposal goes to the member that will commit it last: by then
// every other member holds the proposal, so the commit never overtakes it.
void committer_last(std::vector<MlsMemberRef>& recipients, const std::vector<mls::Member>& members,
                    std::uint32_t own_leaf) {
  auto committer = leave_committer(members, own_leaf);
  if (!committer) return;
  for (const auto& m : members) {
    if (m.leaf_index != *committer) continue;
    const std::string hex = crypto::hex_encode(m.signature_key);
    std::stable_partition(recipients.begin(), recipients.end(),
                          [&](const MlsMemberRef& e) { return !hex_equal_ignore_case(e.signing_pub_hex, hex); });
  }
}

// Deletes the member's state files and the directory file, then empties
// the slot; the caller holds the slot's lock.
void delete_local_state(const shell::AppHandle& app, MlsSlot& slot) {
  std::error_code ec;
  if (auto dir = mls_state_dir(app)) {
    fs::remove(*dir / core::kMlsStateFile, ec);
    fs::remove(*dir / core::kMlsMetaFile, ec);
  }
  if (auto path = mls_directory_path(app)) fs::remove(*path, ec);
  slot.reset();
}

}  // namespace

async::Task<Status> mls_leave_group(shell::AppHandle& app, shell::AppState& state, GroupSend send) {
  Bytes proposal;
  std::vector<MlsMemberRef> recipients;
  bool announce = true;
  {
    auto guard = state.mls_bundle.lock();
    if (!guard) co_return fail(std::move(guard).error());
    MlsSlot& slot = **guard;
    if (!slot) co_return fail(kNotInitializedText);
    auto group = load_slot_group(slot);
    if (!group || !group->active()) {
      // Nobody is left to tell: the group is gone (or there never was one);
      // leaving is only forgetting.
      announce = false;
    } else {
      auto p = group->leave_group();
      if (!p) co_return fail("leave_group: " + p.error().to_string());
      proposal = std::move(*p);
      recipients = slot->members;
      committer_last(recipients, group->members(), group->group().own_leaf());
    }
  }
  if (announce) co_await fan_out_to_members(app, std::move(recipients), std::move(proposal), kLeaveFanOutText, send);
  {
    // Deleting and emptying under one hold: no group step can write the
    // state files again in between.
    auto guard = state.mls_bundle.lock();
    if (!guard) co_return fail(std::move(guard).error());
    delete_local_state(app, **guard);
  }
  app.emit("mls_left", json::Json(nullptr));
  stores::append_audit(app, "mls", "left", json::Json::object());
  co_return Status{};
}

async::Task<Status> mls_encrypt(shell::AppHandle& app, shell::AppState& state, std::string plaintext, GroupSend send) {
  Bytes message;
  std::vector<MlsMemberRef> recipients;
  {
    auto guard = state.mls_bundle.lock();
    if (!guard) co_return fail(std::move(guard).error());
    MlsSlot& slot = **guard;
    if (!slot) co_return fail(kNotInitializedText);
    auto encrypted = bundle_encrypt(*slot, as_bytes(plaintext));
    if (!encrypted) co_return fail(std::move(encrypted).error());
    message = std::move(*encrypted);
    recipients = slot->members;
  }
  co_await fan_out_to_members(app, std::move(recipients), std::move(message), kAppFanOutText, send);
  co_return Status{};
}

}  // namespace halvorstine::groups
