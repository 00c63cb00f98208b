#pragma once
// Keeping the member directory in step with the group's real membership.
//
// Every installation puts its messenger address into the application_id
// extension of its own leaf (key packages and the leaf of a group it
// creates). The ratchet tree that the group has verified therefore tells
// each member how every other member says it can be reached: after a join
// and after every processed commit, members that the group gained are
// appended to the directory as their claims allow (member_claims.hpp), and
// entries of members that the group lost are dropped. Entries whose key
// never was in the tree (members whose leaves carry no address, known only
// through an invitation) are left as they are.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "desktop/groups/bundle.hpp"
#include "desktop/groups/member_claims.hpp"
#include "platform/mls/group.hpp"

namespace halvorstine::groups {

// The address a leaf carries, when its application_id is an address text.
std::optional<std::string> leaf_address(const mls::Member& member);

// Brings `directory` in step with the change from `before` to `after` (the
// group's members, in leaf order): entries of members the group lost go,
// and the claims of the members it holds (after `first`, such as a
// welcome's inviter) are taken as take_claims says; this member, `own`,
// never gets an entry.
ClaimsTaken sync_directory(std::vector<MlsMemberRef>& directory, const std::vector<mls::Member>& before,
                           const std::vector<mls::Member>& after, const OwnIdentity& own,
                           const std::vector<Claim>& first = {});

// This installation as claims may not take it: the bundle's signature key,
// the own address and the bundle's and the user's own labels.
OwnIdentity own_identity(const shell::AppHandle& app, const MlsBundle& bundle);

// sync_directory on the bundle's directory. The texts that tell the user of
// claims refused for the first time are appended to `notices`, to be emitted
// once the slot's lock is released. True when the directory changed.
bool sync_bundle_directory(const shell::AppHandle& app, MlsBundle& bundle, const std::vector<mls::Member>& before,
                           const std::vector<mls::Member>& after, std::vector<std::string>& notices,
                           const std::vector<Claim>& first = {});

// Which member commits the departure of `leaver`: the one in the lowest
// leaf, other than the leaver's, whose leaf carries an address (members
// without one follow no such rule). Every member computes the same answer
// from the same tree. Nothing when no such member is left.
std::optional<std::uint32_t> leave_committer(const std::vector<mls::Member>& members, std::uint32_t leaver);

}  // namespace halvorstine::groups
