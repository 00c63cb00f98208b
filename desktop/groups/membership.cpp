#include "desktop/groups/membership.hpp"

#include <algorithm>

#include "desktop/stores/audit_log.hpp"
#include "platform/crypto/codec.hpp"

namespace halvorstine::groups {
namespace fs = std::filesystem;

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
    // The commit comes back in its wire form.
    auto removed = group->remove_members({found->leaf_index});
    if (!removed) co_return fail("remove_members: " + removed.error().to_string());
    if (auto merged = group->merge_pending_commit(); !merged)
      co_return fail("merge_pending_commit: " + merged.error().to_string());
    commit = std::move(*removed);
    // Persisted before anyone learns of the commit, so a restart cannot
    // bring back the epoch the others have left.
    if (auto saved = slot->member.save_mls_state(); !saved) co_return fail(saved.error().to_string());
    std::erase_if(slot->members, [&](const MlsMemberRef& m) { return hex_equal_ignore_case(m.signing_pub_hex, target); });
    slot->member_count = group->member_count();
    if (auto path = mls_directory_path(app)) (void)save_mls_directory(*path, slot->identity_label, slot->members);
    remaining = slot->members;
    count = slot->member_count;
  }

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

async::Task<Status> mls_leave_group(shell::AppHandle& app, shell::AppState& state, GroupSend send) {
  Bytes proposal;
  std::vector<MlsMemberRef> recipients;
  {
    auto guard = state.mls_bundle.lock();
    if (!guard) co_return fail(std::move(guard).error());
    MlsSlot& slot = **guard;
    auto group = load_slot_group(slot);
    if (!group) co_return fail(std::move(group).error());
    auto p = group->leave_group();
    if (!p) co_return fail("leave_group: " + p.error().to_string());
    proposal = std::move(*p);
    recipients = slot->members;
  }

  co_await fan_out_to_members(app, std::move(recipients), std::move(proposal), kLeaveFanOutText, send);

  {
    // Deleting and emptying under one hold: no group step can write the
    // state files again in between.
    auto guard = state.mls_bundle.lock();
    if (!guard) co_return fail(std::move(guard).error());
    std::error_code ec;
    if (auto dir = mls_state_dir(app)) {
      fs::remove(*dir / core::kMlsStateFile, ec);
      fs::remove(*dir / core::kMlsMetaFile, ec);
    }
    if (auto path = mls_directory_path(app)) fs::remove(*path, ec);
    (**guard).reset();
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
