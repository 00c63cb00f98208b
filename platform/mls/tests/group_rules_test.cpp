// The checks RFC 9420 asks of a member beyond the vectors: unique leaf keys
// on an Add, the tree rules on joining, bounded stored proposals, the
// application_id leaf extension in key packages, and leaf extensions listed
// in the leaf's capabilities.
#include <gtest/gtest.h>

#include "platform/crypto/keys.hpp"
#include "platform/mls/group.hpp"

namespace halvorstine::mls {
namespace {

constexpr std::uint64_t kNow = 1800000000;

struct Person {
  crypto::Ed25519Seed seed = crypto::ed25519_generate_seed();
  Bytes pub;
  Credential credential;
  std::optional<Group> group;

  explicit Person(const std::string& name) {
    auto p = crypto::ed25519_public(seed);
    pub.assign(p.begin(), p.end());
    credential.identity = to_bytes(name);
  }
  ByteView key() const { return seed.view(); }
  KeyPackageBundle key_package(const Extensions& ext = {}) const {
    return make_key_package(credential, pub, key(), kNow, ext);
  }
  // A key package leaf signed by this person, with the encryption key given.
  LeafNode leaf_with(ByteView encryption_key, const Extensions& ext = {}) const {
    LeafNode leaf = key_package(ext).key_package.leaf_node;
    leaf.encryption_key.assign(encryption_key.begin(), encryption_key.end());
    leaf.sign(key(), {}, 0);
    return leaf;
  }
};

MlsMessage over_the_wire(const MlsMessage& m) { return from_wire<MlsMessage>(to_wire(m), "message").value(); }

class TwoMembers : public ::testing::Test {
 protected:
  void SetUp() override {
    alice.group = Group::create(Bytes(16, 7), alice.credential, alice.pub, alice.key(), GroupConfig{}, kNow).value();
    auto kp = bob.key_package();
    auto out = alice.group->add_members({kp.key_package}, alice.key());
    ASSERT_TRUE(out.ok()) << out.error();
    ASSERT_TRUE(alice.group->merge_pending_commit().ok());
    auto joined = Group::join(over_the_wire(*out->welcome).welcome, kp, GroupConfig{});
    ASSERT_TRUE(joined.ok()) << joined.error();
    bob.group = std::move(*joined);
  }
  Person alice{"alice"}, bob{"bob"};
};

TEST_F(TwoMembers, AddRepeatingAMembersEncryptionKeyIsRefused) {
  // Carol's key package, properly signed by her, but with Bob's leaf key.
  Person carol("carol");
  auto kp = carol.key_package();
  kp.key_package.leaf_node = carol.leaf_with(alice.group->tree().leaf(1)->encryption_key);
  kp.key_package.sign(carol.key());
  ASSERT_TRUE(validate_key_package(kp.key_package).ok());
  auto out = alice.group->add_members({kp.key_package}, alice.key());
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error(), "add: encryption key is already in the group");
  // The same key twice in one commit is refused as well.
  Person dave("dave");
  auto twin = dave.key_package();
  auto twin2 = Person("erin").key_package();
  twin2.key_package.leaf_node.encryption_key = twin.key_package.leaf_node.encryption_key;
  EXPECT_FALSE(alice.group->add_members({twin.key_package, twin2.key_package}, alice.key()).ok());
  // A proper key package still goes in.
  EXPECT_TRUE(alice.group->add_members({Person("fay").key_package().key_package}, alice.key()).ok());
}

TEST_F(TwoMembers, ProposalsOfOneSenderAreBoundedPerEpoch) {
  // Bob's own group refuses to send more than the bound allows.
  const Bytes bob_state = bob.group->encode();
  for (std::size_t i = 0; i < kMaxProposalsPerSender; ++i) {
    auto p = bob.group->propose_update(bob.key());
    ASSERT_TRUE(p.ok()) << i << ": " << p.error();
    ASSERT_TRUE(alice.group->process(over_the_wire(*p)).ok()) << i;
  }
  auto refused_own = bob.group->propose_update(bob.key());
  ASSERT_FALSE(refused_own.ok());
  EXPECT_EQ(refused_own.error(), "too many proposals from member 1 in this epoch");
  // A sender that keeps no such bound: a copy of Bob's earlier state whose
  // handshake ratchet is moved past the proposals Alice holds.
  Group rogue = Group::decode(bob_state).value();
  for (std::size_t i = 0; i < kMaxProposalsPerSender; ++i) {
    ASSERT_TRUE(rogue.commit({}, false, bob.key()).ok());
    rogue.clear_pending_commit();
  }
  const std::size_t size_before = alice.group->encode().size();
  for (int i = 0; i < 200; ++i) {
    auto p = rogue.propose_remove(0, bob.key());
    if (!p) break;  // the rogue copy has its own bound; a fresh copy goes on
    auto r = alice.group->process(over_the_wire(*p));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "too many proposals from member 1 in this epoch");
  }
  EXPECT_EQ(alice.group->received_proposal_count(), kMaxProposalsPerSender);
  EXPECT_EQ(alice.group->encode().size(), size_before);
  // Alice's own proposals are not crowded out, and the next epoch starts
  // with an empty store.
  ASSERT_TRUE(alice.group->propose_update(alice.key()).ok());
  ASSERT_TRUE(alice.group->commit({}, false, alice.key()).ok());
  ASSERT_TRUE(alice.group->merge_pending_commit().ok());
  EXPECT_EQ(alice.group->received_proposal_count(), 0u);
}

TEST(KeyPackages, ApplicationIdTravelsInTheLeafAndNeedsNoCapability) {
  Person ann("ann");
  const std::string address = "velmora:" + std::string(64, 'a') + ":" + std::string(64, 'b');
  auto kp = ann.key_package({application_id_extension(as_bytes(address))});
  // A default extension: not listed among the capabilities.
  EXPECT_TRUE(kp.key_package.leaf_node.capabilities.extensions.empty());
  EXPECT_TRUE(kp.key_package.extensions.empty());
  auto parsed = from_wire<KeyPackage>(to_wire(kp.key_package), "key package");
  ASSERT_TRUE(parsed.ok());
  ASSERT_TRUE(validate_key_package(*parsed).ok());
  ASSERT_EQ(parsed->leaf_node.extensions.size(), 1u);
  EXPECT_EQ(parsed->leaf_node.extensions[0].type, kExtApplicationId);
  // opaque<V>: the length as a two-byte variable-length integer, then the text.
  ASSERT_EQ(parsed->leaf_node.extensions[0].data.size(), 2 + address.size());
  EXPECT_EQ(parsed->leaf_node.extensions[0].data[0], 0x40 | (address.size() >> 8));
  EXPECT_EQ(parsed->leaf_node.extensions[0].data[1], address.size() & 0xff);
  EXPECT_EQ(as_chars(*application_id_of(parsed->leaf_node)), address);
  // Changing it breaks the leaf signature.
  parsed->leaf_node.extensions[0].data.back() ^= 1;
  EXPECT_FALSE(validate_key_package(*parsed).ok());

  // In a group, the leaf keeps it through the committer's own path update.
  Person bob("bob");
  auto g = Group::create(Bytes(16, 3), bob.credential, bob.pub, bob.key(), GroupConfig{}, kNow,
                         {application_id_extension(as_bytes(std::string("bob's address")))});
  ASSERT_TRUE(g.ok());
  ASSERT_TRUE(g->add_members({kp.key_package}, bob.key()).ok());
  ASSERT_TRUE(g->merge_pending_commit().ok());
  auto members = g->members();
  ASSERT_EQ(members.size(), 2u);
  EXPECT_EQ(as_chars(*members[0].application_id), "bob's address");
  EXPECT_EQ(as_chars(*members[1].application_id), address);
  EXPECT_FALSE(application_id_of(LeafNode{}).has_value());
}

TEST(KeyPackages, LeafExtensionsOtherThanTheDefaultOnesMustBeListedInTheCapabilities) {
  Person ann("ann");
  const Extension unknown{0xf0a1, {1, 2, 3}};
  struct Case {
    const char* name;
    Extensions extensions;
    std::vector<std::uint16_t> listed;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"application_id, not listed", {application_id_extension(as_bytes(std::string("x")))}, {}, true},
      {"external_senders, not listed", {Extension{kExtExternalSenders, {}}}, {}, true},
      {"an unknown type, listed", {unknown}, {0xf0a1}, true},
      {"an unknown type, not listed", {unknown}, {}, false},
      {"an unknown type, another listed", {unknown}, {0xf0a2}, false},
      {"the first non-default type, not listed", {Extension{6, {}}}, {}, false},
  };
  for (const auto& c : cases) {
    auto kp = ann.key_package(c.extensions).key_package;
    kp.leaf_node.capabilities.extensions = c.listed;
    kp.leaf_node.sign(ann.key(), {}, 0);
    kp.sign(ann.key());
    auto v = validate_key_package(kp);
    EXPECT_EQ(v.ok(), c.valid) << c.name;
    if (!c.valid && !v.ok()) {
      EXPECT_EQ(v.error(), "key package leaf carries an extension its capabilities do not list");
    }
    // A group adds it only when it is valid.
    Person carl("carl");
    auto g = Group::create(Bytes(16, 4), carl.credential, carl.pub, carl.key(), GroupConfig{}, kNow);
    ASSERT_TRUE(g.ok());
    EXPECT_EQ(g->add_members({kp}, carl.key()).ok(), c.valid) << c.name;
  }

  // A group whose creator carries such an extension in its own leaf: the
  // member it invites refuses the tree of the welcome.
  Person bob("bob");
  auto g = Group::create(Bytes(16, 5), bob.credential, bob.pub, bob.key(), GroupConfig{}, kNow, {unknown});
  ASSERT_TRUE(g.ok());
  auto kp = ann.key_package();
  auto out = g->add_members({kp.key_package}, bob.key());
  ASSERT_TRUE(out.ok()) << out.error();
  auto joined = Group::join(over_the_wire(*out->welcome).welcome, kp, GroupConfig{});
  ASSERT_FALSE(joined.ok());
  EXPECT_NE(joined.error().find("leaf 0 carries an extension its capabilities do not list"), std::string::npos)
      << joined.error();
}

// Hand-made trees of key-package leaves (their signatures hold without a
// group id) for the rules a joiner checks; each breaks one rule.
TEST(TreeRules, JoinerRefusesTreesThatBreakTheRules) {
  Person a("a"), b("b"), c("c"), d("d");
  auto key = [](std::uint8_t fill) { return Bytes(32, fill); };
  auto leaf = [](const Person& p, Bytes enc) -> OptionalNode { return Node{p.leaf_with(enc)}; };
  auto parent = [](Bytes enc, std::vector<std::uint32_t> unmerged) -> OptionalNode {
    return Node{ParentNode{std::move(enc), {}, std::move(unmerged)}};
  };
  struct Case {
    const char* name;
    std::vector<OptionalNode> nodes;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"two leaves with one encryption key",
       {leaf(a, key(1)), std::nullopt, leaf(b, key(1))},
       "node 2 repeats an encryption key of another node"},
      {"a parent with a leaf's encryption key",
       {leaf(a, key(1)), parent(key(2), {}), leaf(b, key(2))},
       "node 2 repeats an encryption key of another node"},
      {"a leaf with an extension its capabilities do not list",
       {leaf(a, key(1)), std::nullopt, Node{b.leaf_with(key(2), {Extension{0xf0a1, {}}})}},
       "leaf 1 carries an extension its capabilities do not list"},
      {"two leaves with one signature key",
       {leaf(a, key(1)), std::nullopt, leaf(a, key(2))},
       "leaf 1 repeats another member's signature key"},
      {"an unmerged leaf missing below",
       {leaf(a, key(1)), std::nullopt, leaf(b, key(2)), parent(key(3), {3}), leaf(c, key(4)), parent(key(5), {}),
        leaf(d, key(6))},
       "parent node 5 lacks unmerged leaf 3 that parent node 3 lists"},
  };
  for (const auto& c : cases) {
    auto tree = RatchetTree::from_nodes(c.nodes);
    ASSERT_TRUE(tree.ok()) << c.name;
    auto v = tree->validate(Bytes(16, 9));
    ASSERT_FALSE(v.ok()) << c.name;
    EXPECT_EQ(v.error(), c.error) << c.name;
  }
  // Listed on every node between, the unmerged leaf passes that rule (the
  // parent hashes of this made-up tree are what fails then).
  auto fine = RatchetTree::from_nodes({leaf(a, key(1)), std::nullopt, leaf(b, key(2)), parent(key(3), {3}),
                                       leaf(c, key(4)), parent(key(5), {3}), leaf(d, key(6))});
  ASSERT_TRUE(fine.ok());
  EXPECT_EQ(fine->validate(Bytes(16, 9)).error(), "parent hashes do not verify");
}

}  // namespace
}  // namespace halvorstine::mls
