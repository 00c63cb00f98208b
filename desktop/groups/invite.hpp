#pragma once
// Inviting a member: add it by its key package, record it in the directory,
// send it the welcome together with who invited it ("MLS-WLC2"), and send the
// commit to the members the directory held before.
#include <optional>
#include <string>

#include "desktop/groups/bundle.hpp"
#include "desktop/groups/fan_out.hpp"

namespace halvorstine::groups {

struct MlsWelcomeMetaV2 {
  std::string inviter_label;
  std::string inviter_address;
  std::string inviter_signing_pub_hex;
  bool operator==(const MlsWelcomeMetaV2&) const = default;
};

// Compact JSON, keys in the order above.
std::string write_welcome_meta(const MlsWelcomeMetaV2& meta);
// All three keys required strings; unknown keys skipped; duplicates refused.
Result<MlsWelcomeMetaV2> read_welcome_meta(ByteView meta);
// "MLS-WLC2", LEB128 meta length, meta, welcome.
Bytes encode_welcome_v2(const MlsWelcomeMetaV2& meta, ByteView welcome);

// The own label of me.json, else the first 8 hex digits of the signing key.
std::optional<std::string> own_invite_label(const shell::AppHandle& app);

// Command (asynchronous).
async::Task<Status> mls_add_member(shell::AppHandle& app, shell::AppState& state, std::string key_package_b64,
                                   std::string member_label, std::string member_address,
                                   std::string member_signing_pub_hex, GroupSend send);

}  // namespace halvorstine::groups
