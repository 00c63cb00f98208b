#pragma once
// The group commands that stay on this machine: status, creating the group,
// the member list, key packages, and joining or processing messages given as
// Base64 text. Each holds the MLS slot only for its local work.
#include <string_view>

#include "desktop/groups/bundle.hpp"
#include "platform/json/strict_json.hpp"

namespace halvorstine::groups {


// Fails only on a poisoned slot.
Result<json::Json> mls_status(shell::AppState& state);
Status mls_create_group(const shell::AppHandle& app, shell::AppState& state);
Result<json::Json> mls_list_members(shell::AppState& state);
Result<std::string> mls_publish_key_package(shell::AppState& state);
// Both keep the directory in step with the group (members the join or a
// processed commit brought or took away), as received traffic does.
Status mls_join_via_welcome(const shell::AppHandle& app, shell::AppState& state, std::string_view welcome_b64);
Result<json::Json> mls_decrypt(const shell::AppHandle& app, shell::AppState& state, std::string_view wire_b64);

// One element of mls_list_members for a group member.
json::Json member_info(const mls::Member& member, ByteView own_signature_key,
                       const std::vector<MlsMemberRef>& directory);

}  // namespace halvorstine::groups
