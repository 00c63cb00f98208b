/*
 * Reconciles the directory with a group's membership in two steps: entries of lost members are
 * erased, then the claims found in the present leaves go to take_claims, together with this
 * installation's own identity. leaf_address decides both which members make a claim and which may
 * commit a departure. The bundle version adds the user notices.
 */
#include "desktop/groups/directory_sync.hpp"

#include <algorithm>

#include "core/address.hpp"
#include "desktop/stores/data_dir.hpp"
#include "desktop/stores/keyfile.hpp"
#include "desktop/stores/settings.hpp"
#include "platform/crypto/codec.hpp"
#include "platform/json/strict_json.hpp"

namespace halvorstine::groups {

namespace {

// Case is ignored because directory keys may be stored in either letter case.
bool has_key(const std::vector<mls::Member>& members, const std::string& key_hex) {
  return std::any_of(members.begin(), members.end(), [&](const mls::Member& m) {
    return hex_equal_ignore_case(crypto::hex_encode(m.signature_key), key_hex);
  });
}

}  // namespace

// The text is returned as the leaf carries it, not in canonical form.
std::optional<std::string> leaf_address(const mls::Member& member) {
  if (!member.application_id) return std::nullopt;
  std::string text(as_chars(*member.application_id));
  if (!json::is_valid_utf8(text) || !core::parse_address(text)) return std::nullopt;
  return text;
}

ClaimsTaken sync_directory(std::vector<MlsMemberRef>& directory, const std::vector<mls::Member>& before,
                           const std::vector<mls::Member>& after, const OwnIdentity& own,
                           const std::vector<Claim>& first) {
  const std::size_t size_before = directory.size();
  // Members the group lost: their entries go.
  std::erase_if(directory, [&](const MlsMemberRef& e) {
    // With A and B before and only A after, B's entry goes; an entry for C, found in neither list,
    // stays.
    return has_key(before, e.signing_pub_hex) && !has_key(after, e.signing_pub_hex);
  });
  // What the members the group holds say of themselves.
  std::vector<Claim> claims = first;
  // Walks all present members, not just the new ones, so a claim not taken earlier is offered
  // again on every sync.
  for (const auto& m : after) {
    std::string key_hex = crypto::hex_encode(m.signature_key);
    // Plain equality is enough, as both texts come from hex_encode.
    if (key_hex == own.key_hex) continue;
    auto address = leaf_address(m);
    if (!address) continue;
    claims.push_back(Claim{std::move(key_hex), std::string(as_chars(m.identity)), std::move(*address)});
  }
  ClaimsTaken taken = take_claims(directory, claims, own);
  // The size comparison catches erased entries. One erased and one added would cancel out, so
  // take_claims must report its own changes.
  taken.changed = taken.changed || directory.size() != size_before;
  return taken;
}

OwnIdentity own_identity(const shell::AppHandle& app, const MlsBundle& bundle) {
  OwnIdentity own;
  own.key_hex = crypto::hex_encode(bundle.member.signature_key);
  // If the key file or address cannot be read, the address stays unset and the key and labels
  // still identify this installation.
  if (auto keys = stores::keys_path(app))
    if (auto address = stores::read_own_address(*keys)) own.address = core::canonical_address(*address);
  own.labels.push_back(bundle.identity_label);
  if (std::string mine(trim_unicode(stores::get_my_label(app))); !mine.empty()) own.labels.push_back(std::move(mine));
  return own;
}

// The result covers the directory only; new notices alone do not make it true.
bool sync_bundle_directory(const shell::AppHandle& app, MlsBundle& bundle, const std::vector<mls::Member>& before,
                           const std::vector<mls::Member>& after, std::vector<std::string>& notices,
                           const std::vector<Claim>& first) {
  ClaimsTaken taken = sync_directory(bundle.members, before, after, own_identity(app, bundle), first);
  for (auto& text : claim_notices(taken.refused, bundle.claims_told)) notices.push_back(std::move(text));
  return taken.changed;
}

// Relies on the list being in leaf order, so the first match is the lowest. If leaf 0 has no
// address and leaves 1 and 3 do, leaf 3 commits for leaver 1, and leaf 1 for leaver 3.
std::optional<std::uint32_t> leave_committer(const std::vector<mls::Member>& members, std::uint32_t leaver) {
  for (const auto& m : members)
    if (m.leaf_index != leaver && leaf_address(m)) return m.leaf_index;
  return std::nullopt;
}

}  // namespace halvorstine::groups
