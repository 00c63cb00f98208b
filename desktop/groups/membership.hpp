#pragma once
// The group commands that change the group or speak to it and then tell
// every other member: removing a member, leaving, and group messages. The
// slot is held for the MLS step only; the sends run on copies after it.
#include <string>

#include "desktop/groups/bundle.hpp"
#include "desktop/groups/fan_out.hpp"

namespace halvorstine::groups {

async::Task<Status> mls_remove_member(shell::AppHandle& app, shell::AppState& state, std::string target_signing_pub_hex,
                                      GroupSend send);
async::Task<Status> mls_leave_group(shell::AppHandle& app, shell::AppState& state, GroupSend send);
async::Task<Status> mls_encrypt(shell::AppHandle& app, shell::AppState& state, std::string plaintext, GroupSend send);

}  // namespace halvorstine::groups
