/*
 * Feeds directories and lists of group leaves to sync_directory and checks what comes back. Each
 * table row gives a starting directory with the leaves before and after a change; the run edits a
 * copy of that directory, then compares the entries, the changed flag and the number of refused
 * claims. A separate test checks which leaf leave_committer picks when a member goes.
 */
#include <gtest/gtest.h>

#include "desktop/groups/directory_sync.hpp"
#include "desktop/groups/tests/member_ref_printer.hpp"
#include "platform/crypto/codec.hpp"

namespace halvorstine::groups {
namespace {

// One character stands for one person: '2' gives "velmora:", 64 twos, a colon and 64 twos again.
std::string address_of(char c) { return "velmora:" + std::string(64, c) + ":" + std::string(64, c); }

// A group member in `leaf` whose key is 32 bytes of `k`, with the address
// text `address` in its leaf (none when empty).
mls::Member member(std::uint32_t leaf, std::uint8_t k, const std::string& name, const std::string& address = {}) {
  // The address starts unset, so a member without one has no application_id at all, not an empty
  // one.
  mls::Member m{leaf, to_bytes(name), Bytes(32, k), std::nullopt};
  if (!address.empty()) m.application_id = to_bytes(address);
  return m;
}
// hex(0x03) is "03" repeated 32 times, the text form of the key that member() builds from the same
// byte.
std::string hex(std::uint8_t k) { return crypto::hex_encode(Bytes(32, k)); }
MlsMemberRef entry(const std::string& label, const std::string& address, std::uint8_t k) {
  return {label, address, hex(k)};
}
// An entry learnt from what the member claims of itself.
MlsMemberRef learnt(const std::string& label, const std::string& address, std::uint8_t k) {
  return {label, address, hex(k), true};
}

TEST(DirectorySync, Table) {
  const auto own = member(0, 0x01, "Me", address_of('1'));
  const OwnIdentity own_identity{hex(0x01), address_of('1'), {"Me"}};
  struct Case {
    const char* name;
    std::vector<MlsMemberRef> directory;
    // An empty before list is how a row expresses a join.
    std::vector<mls::Member> before, after;
    // Order counts: entries that were kept come first, learnt ones follow in leaf order.
    std::vector<MlsMemberRef> expected;
    // Only claims that clash with a known or the own address count here; "not an address" is
    // passed over without being counted.
    std::size_t refused = 0;
  };
  const std::vector<Case> cases = {
      {"a join finds everyone who carries an address, never itself",
       {},
       {},
       {own, member(1, 0x02, "Bob", address_of('2')), member(2, 0x03, "Old"), member(3, 0x04, "Dan", address_of('4'))},
       {learnt("Bob", address_of('2'), 0x02), learnt("Dan", address_of('4'), 0x04)}},
      {"the inviter already known keeps its entry",
       {entry("Ann from the welcome", address_of('2'), 0x02)},
       {},
       {own, member(1, 0x02, "Ann", address_of('2'))},
       {entry("Ann from the welcome", address_of('2'), 0x02)}},
      {"a known address is not entered twice under another key",
       {entry("Bob", address_of('2'), 0x09)},
       {},
       {own, member(1, 0x02, "Bob", address_of('2'))},
       {entry("Bob", address_of('2'), 0x09)},
       1},
      {"a removed member's entries go, entries never in the tree stay",
       {entry("Bob", address_of('2'), 0x02), entry("Bob again", "elsewhere", 0x02), entry("Parts", address_of('7'), 0x07)},
       {own, member(1, 0x02, "Bob", address_of('2')), member(2, 0x03, "Cat", address_of('3'))},
       {own, member(2, 0x03, "Cat", address_of('3'))},
       {entry("Parts", address_of('7'), 0x07), learnt("Cat", address_of('3'), 0x03)}},
      {"a label in use gets the key's first hex digits",
       {entry("Bob", address_of('2'), 0x02)},
       {own, member(1, 0x02, "Bob", address_of('2'))},
       {own, member(1, 0x02, "Bob", address_of('2')), member(2, 0x03, "Bob", address_of('3'))},
       {entry("Bob", address_of('2'), 0x02), learnt("Bob (03030303)", address_of('3'), 0x03)}},
      {"no address, a bad address, or a credential that is no text",
       {},
       {},
       {own, member(1, 0x02, "Bob", "not an address"), member(2, 0x03, std::string("\xff\xfe", 2), address_of('3'))},
       {learnt("?03030303", address_of('3'), 0x03)}},
      {"a leaf that gives the own address stays out",
       {},
       {},
       {own, member(1, 0x05, "Mal", std::string(64, '1') + ":" + std::string(64, '1') + " ")},
       {},
       1},
  };
  for (const auto& c : cases) {
    // sync_directory edits its argument, and the untouched row is still needed below to work out
    // whether anything changed.
    auto directory = c.directory;
    const ClaimsTaken taken = sync_directory(directory, c.before, c.after, own_identity);
    EXPECT_EQ(directory, c.expected) << c.name;
    // A refused claim alone is no change: the row with Bob's known address under another key
    // expects false here.
    EXPECT_EQ(taken.changed, c.directory != c.expected) << c.name;
    EXPECT_EQ(taken.refused.size(), c.refused) << c.name;
  }
}

TEST(DirectorySync, LeaveCommitterIsTheLowestOtherLeafWithAnAddress) {
  // Leaf 0 carries no address, so it can't be chosen although it is the lowest.
  const std::vector<mls::Member> members{member(0, 0x01, "A"), member(2, 0x02, "B", address_of('2')),
                                         member(5, 0x03, "C", address_of('3'))};
  EXPECT_EQ(leave_committer(members, 2), 5u);
  EXPECT_EQ(leave_committer(members, 5), 2u);
  EXPECT_EQ(leave_committer(members, 0), 2u);
  // With no address in any leaf there is nobody to choose, and the answer is empty.
  EXPECT_EQ(leave_committer({member(0, 0x01, "A"), member(1, 0x02, "B")}, 0), std::nullopt);
}

}  // namespace
}  // namespace halvorstine::groups
