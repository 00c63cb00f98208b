#pragma once
// What a member says of itself — the address in its leaf's application_id,
// the label of its credential, the inviter's details in a welcome — is that
// member's claim, not a fact. These are the rules by which the directory
// takes claims in: addresses are compared in their one canonical text,
// labels are shown normalised, a claim never takes this installation's
// address or label nor another entry's address, and what the user typed at
// an invitation beats what any member claims.
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/groups/directory.hpp"

namespace halvorstine::groups {

// A label as it is compared and shown: valid UTF-8 with every control,
// zero-width and other invisible character dropped, each run of white space
// one blank, no blank at either end, at most kMaxClaimedLabel characters.
// Empty when nothing visible is left.
inline constexpr std::size_t kMaxClaimedLabel = 64;
std::string normalise_label(std::string_view text);
// Whether two labels look the same: equal once normalised, ASCII letters
// compared without case.
bool same_label(std::string_view a, std::string_view b);

// This installation, as no claim may take it.
struct OwnIdentity {
  std::string key_hex;                 // lower-case hex of the own signature key
  std::optional<std::string> address;  // canonical
  std::vector<std::string> labels;     // the MLS label and the user's own label
};

// One member's claim: its key (lower-case hex), and the label and address
// it gives for itself.
struct Claim {
  std::string key_hex;
  std::string label;
  std::string address;
};

// A claim whose address was refused: the member stays in the group but gets
// no directory entry, so nothing is sent to it.
struct RefusedClaim {
  std::string key_hex;
  std::string label;   // normalised, as it would have been shown
  std::string holder;  // the label of the entry that has the address; empty: this installation's
};

// Takes `claims` into `directory`, in order: a member that already has an
// entry keeps it; an address that is no address gives no entry; one equal to
// the own address or to another entry's is refused. An accepted claim enters
// with its canonical address and its normalised label, marked with the first
// digits of its key when that label is the own one, another entry's, or one
// that another claim of the same batch also gives (the one who had a name
// first keeps it; claims that arrive together are all marked). True in
// `changed` when the directory changed.
struct ClaimsTaken {
  bool changed = false;
  std::vector<RefusedClaim> refused;
};
ClaimsTaken take_claims(std::vector<MlsMemberRef>& directory, const std::vector<Claim>& claims,
                        const OwnIdentity& own);

// Room for an entry the user types at an invitation: entries that only
// claimed its address lose it (and leave the directory), entries that only
// claimed its label are marked. Gives the claims thus refused.
std::vector<RefusedClaim> make_room_for_typed(std::vector<MlsMemberRef>& directory, const MlsMemberRef& typed);

// The texts that tell the user of refused claims, once per member: keys
// already in `told` are skipped, the others are added to it.
std::vector<std::string> claim_notices(const std::vector<RefusedClaim>& refused, std::set<std::string>& told);

}  // namespace halvorstine::groups
