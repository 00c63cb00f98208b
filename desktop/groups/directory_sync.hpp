#pragma once
// Keeping the member directory in step with the group's real membership.
//
// Every installation puts its messenger address into the application_id
// extension of its own leaf (key packages and the leaf of a group it
// creates). The ratchet tree that the group has verified therefore tells
// each member how to reach every other member that carries an address:
// after a join and after every processed commit, members that the group
// gained are appended to the directory and entries of members that the
// group lost are dropped. Entries whose key never was in the tree (members
// whose leaves carry no address, known only through an invitation) are left
// as they are.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "desktop/groups/directory.hpp"
#include "platform/mls/group.hpp"

namespace halvorstine::groups {

// The address a leaf carries, when its application_id is an address text.
std::optional<std::string> leaf_address(const mls::Member& member);

// Brings `directory` in step with the change from `before` to `after` (the
// group's members, in leaf order); `own_key` is this member's signature key,
// which never gets an entry. True when the directory changed.
bool sync_directory(std::vector<MlsMemberRef>& directory, const std::vector<mls::Member>& before,
                    const std::vector<mls::Member>& after, ByteView own_key);

// Which member commits the departure of `leaver`: the one in the lowest
// leaf, other than the leaver's, whose leaf carries an address (members
// without one follow no such rule). Every member computes the same answer
// from the same tree. Nothing when no such member is left.
std::optional<std::uint32_t> leave_committer(const std::vector<mls::Member>& members, std::uint32_t leaver);

}  // namespace halvorstine::groups
