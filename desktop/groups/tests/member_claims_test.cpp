/*
 * Checks how labels are normalised, how the addresses and names that members claim enter a
 * directory, how an entry typed by the user pushes claimed ones aside, and how refusals are
 * reported. The tables for claims and typed entries work on a fresh copy of a directory per case:
 * the function under test changes that copy in place, and the whole vector is compared, order
 * included. Small numbers stand for identities, so key(5) or address_of(9) gives the same text
 * wherever it appears, and expected labels can be built from the same helpers.
 */
#include <gtest/gtest.h>

#include "core/address.hpp"
#include "desktop/groups/member_claims.hpp"
#include "desktop/groups/tests/member_ref_printer.hpp"
#include "platform/crypto/codec.hpp"
#include "platform/crypto/keys.hpp"

namespace halvorstine::groups {
namespace {

// A valid address whose keys are the public keys of secrets filled with `c`.
std::string public_hex(std::uint8_t fill) {
  ByteArray<32> secret;
  secret.fill(fill);
  return crypto::hex_encode(crypto::x25519_public(SecretArray<32>(secret)));
}
// Joins the public keys of the secrets c and c + 1, so neighbouring numbers share a key:
// address_of(1) ends with the key that address_of(2) begins with. Callers that need addresses with
// no key in common must leave a gap, as 9 and 11 do.
std::string address_of(std::uint8_t c) {
  return "velmora:" + public_hex(c) + ":" + public_hex(static_cast<std::uint8_t>(c + 1));
}
// The cast to unsigned char is needed because std::toupper is undefined for negative values other
// than EOF, which a plain char may hold.
std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}
// The same address as others write it: upper-case hex, no prefix, a blank
// behind it.
std::string upper_hex(const std::string& a) { return "velmora:" + upper(a.substr(8)); }
// The 8 is the length of "velmora:"; what remains is the two hex keys with the colon between them.
std::string bare(const std::string& a) { return a.substr(8); }
std::string trailing_blank(const std::string& a) { return a + " "; }

std::string key(std::uint8_t k) { return crypto::hex_encode(Bytes(32, k)); }
// The first 8 hex digits, the form in which a key appears in marked labels and notices: key(5)
// gives "05050505".
std::string short_key(std::uint8_t k) { return key(k).substr(0, 8); }
// Leaves the fourth field at its default, which is what sets a typed entry apart from one built by
// claimed().
MlsMemberRef typed(const std::string& label, const std::string& address, std::uint8_t k) {
  return {label, address, key(k)};
}
MlsMemberRef claimed(const std::string& label, const std::string& address, std::uint8_t k) {
  return {label, address, key(k), true};
}

TEST(ClaimedLabels, AreNormalisedBeforeTheyAreComparedOrShown) {
  struct Case {
    std::string name, text, expected;
  };
  // Characters that draw nothing are dropped, while line breaks, tabs and wide or no-break spaces
  // count as blanks: runs shrink to one and those at the ends go. Of a terminal sequence just the
  // control byte goes, so "[31m" stays as text. Input that is not valid UTF-8 yields an empty
  // label, not its readable part.
  const std::vector<Case> cases = {
      {"plain", "Bob", "Bob"},
      {"a zero-width space", "Bo\u200Bb\u200B", "Bob"},
      {"a zero-width joiner and a byte order mark", "\uFEFFB\u200Dob", "Bob"},
      {"a right-to-left override", "\u202EboB", "boB"},
      {"a soft hyphen and a word joiner", "B\u00ADo\u2060b", "Bob"},
      {"control characters", "B\x1b[31mob\x07\x7f", "B[31mob"},
      {"a line break and tabs", "Bob\n\tBuilder", "Bob Builder"},
      {"blanks around and no-break spaces inside", "  Bob\u00A0\u00A0Smith\u3000", "Bob Smith"},
      {"a blank that draws nothing", "\u2800Bob", "Bob"},
      {"a variation selector", "Bob\uFE0F", "Bob"},
      {"umlauts stay", "J\u00FCrgen M\u00FCller", "J\u00FCrgen M\u00FCller"},
      {"nothing visible", "\u200B \u200C\t", ""},
      {"not UTF-8", std::string("Bo\xff", 3), ""},
      {"cut after 64 characters", std::string(70, 'x'), std::string(64, 'x')},
  };
  for (const auto& c : cases) EXPECT_EQ(normalise_label(c.text), c.expected) << c.name;
  // The limit counts characters, not bytes: 63 x and one two-byte letter make 64 characters in 65
  // bytes, and the second such letter is cut whole.
  EXPECT_EQ(normalise_label(std::string(63, 'x') + "\u00FC\u00FC"), std::string(63, 'x') + "\u00FC");
  EXPECT_TRUE(same_label("Bob", "bob\u200B "));
  EXPECT_TRUE(same_label(" Bob", "Bob"));
  EXPECT_FALSE(same_label("Bob", "Bobby"));
  // Case is ignored, but accents are not folded away.
  EXPECT_FALSE(same_label("B\u00F6b", "Bob"));
}

// Each hostile claim a member can make of its address or its label, taken
// into a directory that knows Bob (typed at an invitation) and Dan (learnt
// from his leaf), at an installation whose own address is address_of(1)
// and whose labels are "Carol" and "Caro".
TEST(Claims, HostileClaimsAreRefusedOrMarked) {
  const std::string own_address = address_of(1), bob = address_of(2), dan = address_of(4), outsider = address_of(9);
  // The own address is passed in canonical form, while the claims below spell it in several ways.
  const OwnIdentity own{key(1), core::canonical_address(own_address), {"Carol", "Caro"}};
  const std::vector<MlsMemberRef> start = {typed("Bob", bob, 2), claimed("Dan", dan, 4)};
  struct Case {
    const char* name;
    std::vector<Claim> claims;
    std::vector<MlsMemberRef> added;       // entries after the start's
    // An empty holder means the claim named this installation's own address; otherwise it is the
    // label of the entry that has the address.
    std::vector<RefusedClaim> refused;
  };
  // A clash of addresses refuses the claim and adds no entry; a clash of labels adds the entry
  // with a mark made from its own key, so "Bob" from key(5) becomes "Bob (05050505)". Copying that
  // mark from key(6) gives "Bob (05050505) (06060606)". Text that is no address is passed over
  // without a refusal, and a label with nothing visible becomes "?" and the short key.
  const std::vector<Case> cases = {
      // Addresses.
      {"the own address", {{key(5), "Mal", own_address}}, {}, {{key(5), "Mal", ""}}},
      {"the own address in upper-case hex", {{key(5), "Mal", upper_hex(own_address)}}, {}, {{key(5), "Mal", ""}}},
      {"the own address without its prefix", {{key(5), "Mal", bare(own_address)}}, {}, {{key(5), "Mal", ""}}},
      {"the own address with a blank behind", {{key(5), "Mal", trailing_blank(own_address)}}, {}, {{key(5), "Mal", ""}}},
      {"a typed member's address", {{key(5), "Mal", bob}}, {}, {{key(5), "Mal", "Bob"}}},
      {"a typed member's address in upper-case hex", {{key(5), "Mal", upper_hex(bob)}}, {}, {{key(5), "Mal", "Bob"}}},
      {"a typed member's address without prefix", {{key(5), "Mal", bare(bob)}}, {}, {{key(5), "Mal", "Bob"}}},
      {"a claimed member's address with a blank", {{key(5), "Mal", trailing_blank(dan)}}, {}, {{key(5), "Mal", "Dan"}}},
      {"an address another claim of the batch took first",
       {{key(5), "Eve", outsider}, {key(6), "Mal", upper_hex(outsider)}},
       {claimed("Eve", outsider, 5)},
       {{key(6), "Mal", "Eve"}}},
      {"a free address in another spelling is kept in its one text",
       {{key(5), "Eve", upper_hex(outsider) + " "}}, {claimed("Eve", outsider, 5)}, {}},
      {"a member with an entry keeps it, whatever it claims now", {{key(2), "Bobby", outsider}}, {}, {}},
      {"no address", {{key(5), "Mal", "velmora:zz:zz"}}, {}, {}},
      // Labels.
      {"a typed member's label", {{key(5), "Bob", outsider}}, {claimed("Bob (" + short_key(5) + ")", outsider, 5)}, {}},
      {"a label that differs in case only", {{key(5), "bob", outsider}}, {claimed("bob (" + short_key(5) + ")", outsider, 5)}, {}},
      {"a look-alike with a zero-width space",
       {{key(5), "Bob\u200B", outsider}}, {claimed("Bob (" + short_key(5) + ")", outsider, 5)}, {}},
      {"a look-alike with a right-to-left mark and blanks",
       {{key(5), " \u200FDan ", outsider}}, {claimed("Dan (" + short_key(5) + ")", outsider, 5)}, {}},
      {"the own MLS label", {{key(5), "Carol", outsider}}, {claimed("Carol (" + short_key(5) + ")", outsider, 5)}, {}},
      {"the user's own label", {{key(5), "caro", outsider}}, {claimed("caro (" + short_key(5) + ")", outsider, 5)}, {}},
      {"a name two claims of one batch give: both marked",
       {{key(5), "Zed", outsider}, {key(6), "Zed\u200B", address_of(11)}},
       {claimed("Zed (" + short_key(5) + ")", outsider, 5), claimed("Zed (" + short_key(6) + ")", address_of(11), 6)},
       {}},
      {"a name that copies a mark is marked itself",
       {{key(5), "Bob", outsider}, {key(6), "Bob (" + short_key(5) + ")", address_of(11)}},
       {claimed("Bob (" + short_key(5) + ")", outsider, 5),
        claimed("Bob (" + short_key(5) + ") (" + short_key(6) + ")", address_of(11), 6)},
       {}},
      {"the name of a member without an entry",
       {{key(5), "?" + short_key(2), outsider}},
       {claimed("?" + short_key(2) + " (" + short_key(5) + ")", outsider, 5)},
       {}},
      {"control characters and an empty name",
       {{key(5), "M\x1b[2Jal\n", outsider}, {key(6), "\u200B", address_of(11)}},
       {claimed("M[2Jal", outsider, 5), claimed("?" + short_key(6), address_of(11), 6)},
       {}},
  };
  for (const auto& c : cases) {
    auto directory = start;
    const ClaimsTaken taken = take_claims(directory, c.claims, own);
    auto expected = start;
    // New entries are expected behind the existing ones, in the order of their claims.
    expected.insert(expected.end(), c.added.begin(), c.added.end());
    EXPECT_EQ(directory, expected) << c.name;
    // A refusal by itself does not count as a change; an added entry does.
    EXPECT_EQ(taken.changed, !c.added.empty()) << c.name;
    // ASSERT, not EXPECT: the loop below indexes taken.refused by the expected count and would
    // read past its end if fewer came back.
    ASSERT_EQ(taken.refused.size(), c.refused.size()) << c.name;
    for (std::size_t i = 0; i < c.refused.size(); ++i) {
      EXPECT_EQ(taken.refused[i].key_hex, c.refused[i].key_hex) << c.name;
      EXPECT_EQ(taken.refused[i].label, c.refused[i].label) << c.name;
      EXPECT_EQ(taken.refused[i].holder, c.refused[i].holder) << c.name;
    }
  }
}

TEST(Claims, WhatTheUserTypesBeatsWhatAMemberClaimed) {
  const std::string bob = address_of(2), dan = address_of(4), erin = address_of(6);
  struct Case {
    const char* name;
    std::vector<MlsMemberRef> directory;
    // The entry the user is about to add; it is absent from the expected directories, since
    // make_room_for_typed clears the way but does not insert it.
    MlsMemberRef typed_entry;
    std::vector<MlsMemberRef> expected;
    std::vector<std::string> refused_keys;
  };
  // Claimed entries give way and typed ones stay. A claimed entry with the typed address is
  // removed and its key reported; one that shares just the label stays, renamed to "Erin
  // (05050505)", with nothing reported. Rivalry is judged between different keys, so the claimed
  // entry of key(6) is untouched when key(6) itself is typed.
  const std::vector<Case> cases = {
      {"a claimed entry with the typed address loses it",
       {typed("Bob", bob, 2), claimed("Mal", upper_hex(erin), 5)},
       typed("Erin", erin, 6),
       {typed("Bob", bob, 2)},
       {key(5)}},
      {"the typed address in another spelling than the claim",
       {claimed("Mal", erin, 5)},
       typed("Erin", " " + bare(erin), 6),
       {},
       {key(5)}},
      {"a claimed entry with the typed label is marked",
       {claimed("Erin", dan, 5)},
       typed("erin", erin, 6),
       {claimed("Erin (" + short_key(5) + ")", dan, 5)},
       {}},
      {"a typed entry keeps its address and label",
       {typed("Erin", erin, 5)},
       typed("Erin", erin, 6),
       {typed("Erin", erin, 5)},
       {}},
      {"the member's own claimed entry is not its rival",
       {claimed("Erin", erin, 6)},
       typed("Erin", erin, 6),
       {claimed("Erin", erin, 6)},
       {}},
  };
  for (const auto& c : cases) {
    auto directory = c.directory;
    auto refused = make_room_for_typed(directory, c.typed_entry);
    EXPECT_EQ(directory, c.expected) << c.name;
    std::vector<std::string> keys;
    for (const auto& r : refused) keys.push_back(r.key_hex);
    EXPECT_EQ(keys, c.refused_keys) << c.name;
  }
}

TEST(Claims, TheUserIsToldOncePerMember) {
  // Carries the memory between calls: the same set goes into all three below, so their order
  // matters.
  std::set<std::string> told;
  // The empty holder leads to the wording about this installation's own address, the holder "Bob"
  // to the one that names him.
  const std::vector<RefusedClaim> refused = {{key(5), "Mal", ""}, {key(6), "Eve", "Bob"}};
  EXPECT_EQ(claim_notices(refused, told),
            (std::vector<std::string>{
                "MLS member 'Mal' (" + short_key(5) +
                    ") gives this installation's own address as its own: no group traffic is sent to it from here",
                "MLS member 'Eve' (" + short_key(6) +
                    ") gives the address of 'Bob' as its own: no group traffic is sent to it from here"}));
  EXPECT_TRUE(claim_notices(refused, told).empty());
  // Of these two, key(5) was reported by the first call, so just key(7) gives a notice.
  EXPECT_EQ(claim_notices({{key(7), "Ida", ""}, {key(5), "Mal", ""}}, told).size(), 1u);
}

}  // namespace
}  // namespace halvorstine::groups
