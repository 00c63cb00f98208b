#pragma once
// The group commands that change the group or speak to it and then tell
// every other member: removing a member, leaving, and group messages. The
// slot is held for the MLS step only; the sends run on copies after it.
#include <string>

#include "desktop/groups/bundle.hpp"
#include "desktop/groups/fan_out.hpp"

namespace halvorstine::groups {

// A commit of this member removing the member in `leaf`, merged and
// persisted before anyone learns of it; its wire form. Errors
// "remove_members: {}", "merge_pending_commit: {}", "commit ser: {}" and the
// state save's own text.
Result<Bytes> commit_removal(core::LoadedGroup& group, core::VelmoraMlsMember& member, std::uint32_t leaf);

async::Task<Status> mls_remove_member(shell::AppHandle& app, shell::AppState& state, std::string target_signing_pub_hex,
                                      GroupSend send);
// A member whose group is gone (removed, never joined, or a stored group
// that no longer loads) still leaves: its local state is deleted.
async::Task<Status> mls_leave_group(shell::AppHandle& app, shell::AppState& state, GroupSend send);
async::Task<Status> mls_encrypt(shell::AppHandle& app, shell::AppState& state, std::string plaintext, GroupSend send);

}  // namespace halvorstine::groups
