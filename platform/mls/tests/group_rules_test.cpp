// The checks RFC 9420 asks of a member beyond the vectors: unique leaf keys
// on an Add, the tree rules on joining, stored proposals bounded by what a
// valid group needs, the application_id leaf extension in key packages, and
// leaf extensions listed in the leaf's capabilities.
#include <gtest/gtest.h>

#include "platform/crypto/keys.hpp"
#include "platform/mls/group.hpp"
#include "platform/mls/tests/rule_breaker.hpp"
#include "platform/mls/tests/vectors.hpp"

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
  // Nor may it repeat the key of a parent node.
  const ParentNode* root = alice.group->tree().parent_node(1);
  ASSERT_NE(root, nullptr);
  Person gus("gus");
  auto kg = gus.key_package();
  kg.key_package.leaf_node = gus.leaf_with(root->encryption_key);
  kg.key_package.sign(gus.key());
  EXPECT_EQ(alice.group->add_members({kg.key_package}, alice.key()).error(),
            "add: encryption key is already in the group");
  // A proper key package still goes in.
  EXPECT_TRUE(alice.group->add_members({Person("fay").key_package().key_package}, alice.key()).ok());
}

// Ann, Bob and Mal, where Mal breaks the rules. Ann's commit that added the
// other two gave the parent node above Ann and Bob a key, which Mal's own
// commits leave in place.
class AnnBobAndMal : public ::testing::Test {
 protected:
  void SetUp() override {
    ann.group = Group::create(Bytes(16, 6), ann.credential, ann.pub, ann.key(), GroupConfig{}, kNow).value();
    auto kb = bob.key_package(), km = mal.key_package();
    auto out = ann.group->add_members({kb.key_package, km.key_package}, ann.key());
    ASSERT_TRUE(out.ok()) << out.error();
    ASSERT_TRUE(ann.group->merge_pending_commit().ok());
    bob.group = Group::join(over_the_wire(*out->welcome).welcome, kb, GroupConfig{}).value();
    mal.group = Group::join(over_the_wire(*out->welcome).welcome, km, GroupConfig{}).value();
    ASSERT_EQ(mal.group->own_leaf(), 2u);
    ASSERT_NE(ann.group->tree().parent_node(1), nullptr);
  }
  // What the honest members' groups are, to show that a refused message
  // left them as they were.
  struct Snapshot {
    std::uint64_t epoch;
    Bytes tree_hash, authenticator;
    std::size_t proposals;
    bool operator==(const Snapshot&) const = default;
  };
  static Snapshot snapshot(const Group& g) {
    return {g.epoch(), g.tree().tree_hash(), Bytes(g.epoch_authenticator().begin(), g.epoch_authenticator().end()),
            g.received_proposal_count()};
  }
  // The keys Mal may try to take: Ann's leaf, the parent node above Ann and
  // Bob, and Mal's own leaf as it is.
  Bytes ann_leaf_key() const { return ann.group->tree().leaf(0)->encryption_key; }
  Bytes parent_key() const { return ann.group->tree().parent_node(1)->encryption_key; }
  Bytes mal_leaf_key() const { return ann.group->tree().leaf(2)->encryption_key; }
  Person ann{"ann"}, bob{"bob"}, mal{"mal"};
};

TEST_F(AnnBobAndMal, ACommitWhosePathRepeatsAnEncryptionKeyIsRefusedAndChangesNothing) {
  struct Case {
    const char* name;
    Bytes key;
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {"another member's leaf key", ann_leaf_key(), "commit: node 4 repeats an encryption key of another node"},
      {"a parent node's key", parent_key(), "commit: node 4 repeats an encryption key of another node"},
      {"the committer's own leaf key", mal_leaf_key(), "update path keeps the committer's encryption key"},
  };
  for (const auto& c : cases) {
    auto commit = RuleBreaker::commit_with_leaf(*mal.group, mal.key(), RuleBreaker::claiming(c.key));
    ASSERT_TRUE(commit.ok()) << c.name << ": " << commit.error();
    for (Person* honest : {&ann, &bob}) {
      const Snapshot before = snapshot(*honest->group);
      auto r = honest->group->process(over_the_wire(commit->commit));
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error(), c.refusal) << c.name;
      EXPECT_EQ(snapshot(*honest->group), before) << c.name;
    }
  }
  // The honest members go on together, and a new member can still join.
  auto dan = Person("dan");
  auto kd = dan.key_package();
  auto added = ann.group->add_members({kd.key_package}, ann.key());
  ASSERT_TRUE(added.ok()) << added.error();
  ASSERT_TRUE(ann.group->merge_pending_commit().ok());
  auto followed = bob.group->process(over_the_wire(added->commit));
  ASSERT_TRUE(followed.ok()) << followed.error();
  EXPECT_EQ(snapshot(*bob.group), snapshot(*ann.group));
  auto joined = Group::join(over_the_wire(*added->welcome).welcome, kd, GroupConfig{});
  ASSERT_TRUE(joined.ok()) << joined.error();
}

TEST_F(AnnBobAndMal, AnUpdateThatRepeatsAnEncryptionKeyIsRefusedWhenItArrives) {
  // Bob's honest update of this epoch, whose new key Mal may also try.
  const auto bob_keys = hpke::generate_key_pair();
  auto bob_update = RuleBreaker::propose_update_with(*bob.group, bob.key(), bob_keys);
  ASSERT_TRUE(bob_update.ok());
  ASSERT_TRUE(ann.group->process(over_the_wire(*bob_update)).ok());
  struct Case {
    const char* name;
    Bytes key;
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {"another member's leaf key", ann_leaf_key(), "proposal repeats an encryption key of the group"},
      {"a parent node's key", parent_key(), "proposal repeats an encryption key of the group"},
      {"the leaf's own key", mal_leaf_key(), "update keeps the leaf's encryption key"},
      {"the key of another update of this epoch", Bytes(bob_keys.public_key.begin(), bob_keys.public_key.end()),
       "proposal repeats an encryption key proposed in this epoch"},
  };
  for (const auto& c : cases) {
    auto update = RuleBreaker::propose_update_with(*mal.group, mal.key(), RuleBreaker::claiming(c.key));
    ASSERT_TRUE(update.ok()) << c.name << ": " << update.error();
    const Snapshot before = snapshot(*ann.group);
    auto r = ann.group->process(over_the_wire(*update));
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error(), c.refusal) << c.name;
    EXPECT_EQ(snapshot(*ann.group), before) << c.name;
  }
  // Bob's proposal is still the only one kept, and Ann's commit of it goes
  // through at Bob's.
  EXPECT_EQ(ann.group->received_proposal_count(), 1u);
  auto commit = ann.group->commit({}, true, ann.key());
  ASSERT_TRUE(commit.ok()) << commit.error();
  ASSERT_TRUE(ann.group->merge_pending_commit().ok());
  auto r = bob.group->process(over_the_wire(commit->commit));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(snapshot(*bob.group), snapshot(*ann.group));
}

TEST_F(TwoMembers, ProposalsOfOneSenderAreBoundedPerEpoch) {
  // Bob's own group refuses to send more than the bound allows.
  const Bytes bob_state = bob.group->encode();
  for (std::size_t i = 0; i < kMaxProposalsPerSender; ++i) {
    auto p = bob.group->propose_remove(0, bob.key());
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
  for (int i = 0; i < 20; ++i) {
    auto p = rogue.propose_remove(0, bob.key());
    ASSERT_TRUE(p.ok()) << p.error();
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

// The largest proposal message of the passive-client vectors, in bytes.
std::size_t largest_vector_proposal() {
  std::size_t largest = 0;
  for (const auto& file : testing::vector_files("passive-client-"))
    for (const auto& c : testing::load_vectors(file))
      for (const auto& epoch : c["epochs"])
        for (const auto& p : epoch["proposals"]) largest = std::max(largest, testing::hex(p).size());
  return largest;
}

// A key package of a new member whose Add proposal takes at least `bytes`:
// its credential is padded to that size.
KeyPackageBundle padded_key_package(std::size_t index, std::size_t bytes) {
  Person p("member " + std::to_string(index));
  p.credential.identity.resize(std::max(p.credential.identity.size(), bytes), '.');
  return p.key_package();
}

TEST(ProposalBounds, AnEpochOfThirtyProposalsFromOneMemberOfTheVectorsLargestSizeIsCommitted) {
  const std::size_t largest = largest_vector_proposal();
  ASSERT_GT(largest, 400u);  // the vectors' add proposals
  Person ann("ann"), bob("bob"), cat("cat");
  ann.group = Group::create(Bytes(16, 8), ann.credential, ann.pub, ann.key(), GroupConfig{}, kNow).value();
  auto kb = bob.key_package(), kc = cat.key_package();
  auto added = ann.group->add_members({kb.key_package, kc.key_package}, ann.key());
  ASSERT_TRUE(added.ok()) << added.error();
  ASSERT_TRUE(ann.group->merge_pending_commit().ok());
  bob.group = Group::join(over_the_wire(*added->welcome).welcome, kb, GroupConfig{}).value();
  cat.group = Group::join(over_the_wire(*added->welcome).welcome, kc, GroupConfig{}).value();

  // Bob proposes thirty new members in one epoch; Ann and Cat keep them all.
  constexpr std::size_t kProposals = 30;
  std::vector<KeyPackageBundle> invited;
  for (std::size_t i = 0; i < kProposals; ++i) {
    invited.push_back(padded_key_package(i, largest));
    auto p = bob.group->propose_add(invited.back().key_package, bob.key());
    ASSERT_TRUE(p.ok()) << i << ": " << p.error();
    const auto wire = over_the_wire(*p);
    ASSERT_GE(to_wire(wire).size(), largest);
    for (Person* other : {&ann, &cat}) {
      auto r = other->group->process(wire);
      ASSERT_TRUE(r.ok()) << i << ": " << r.error();
    }
  }
  EXPECT_EQ(ann.group->received_proposal_count(), kProposals);
  EXPECT_EQ(cat.group->received_proposal_count(), kProposals);

  // Ann commits them by reference; Bob and Cat follow into the same epoch,
  // and every one of the thirty can join.
  auto commit = ann.group->commit({}, true, ann.key());
  ASSERT_TRUE(commit.ok()) << commit.error();
  ASSERT_TRUE(ann.group->merge_pending_commit().ok());
  for (Person* other : {&bob, &cat}) {
    auto r = other->group->process(over_the_wire(commit->commit));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(other->group->epoch(), ann.group->epoch());
    EXPECT_EQ(Bytes(other->group->epoch_authenticator().begin(), other->group->epoch_authenticator().end()),
              Bytes(ann.group->epoch_authenticator().begin(), ann.group->epoch_authenticator().end()));
  }
  EXPECT_EQ(ann.group->member_count(), 3 + kProposals);
  for (const auto& kp : invited) {
    auto joined = Group::join(over_the_wire(*commit->welcome).welcome, kp, GroupConfig{});
    ASSERT_TRUE(joined.ok()) << joined.error();
    EXPECT_EQ(joined->epoch(), ann.group->epoch());
  }
}

// Members of one group, each a sender of proposals, and a receiver (leaf 0)
// that keeps what they send within the bounds.
struct Flood {
  std::vector<Person> people;
  explicit Flood(std::size_t members) {
    for (std::size_t i = 0; i < members; ++i) people.emplace_back("p" + std::to_string(i));
    auto& first = people[0];
    first.group = Group::create(Bytes(16, 9), first.credential, first.pub, first.key(), GroupConfig{}, kNow).value();
    std::vector<KeyPackageBundle> kps;
    std::vector<KeyPackage> packages;
    for (std::size_t i = 1; i < members; ++i) {
      kps.push_back(people[i].key_package());
      packages.push_back(kps.back().key_package);
    }
    auto out = first.group->add_members(packages, first.key()).value();
    if (!first.group->merge_pending_commit().ok()) throw std::runtime_error("merge");
    for (std::size_t i = 1; i < members; ++i)
      people[i].group = Group::join(over_the_wire(*out.welcome).welcome, kps[i - 1], GroupConfig{}).value();
  }
};

TEST(ProposalBounds, AnEpochKeepsWhatItsBoundsAllowPerSenderAndInAll) {
  struct Case {
    const char* name;
    std::size_t senders;
    std::size_t padding;  // 0: removal proposals of a few bytes; else adds of about that size
    const char* refusal;
    std::size_t count_bound;  // the count that the store reaches and does not pass
    std::size_t byte_bound;   // or the bytes it stays within
  };
  // A single sender is stopped by its own group, which keeps the bound it
  // expects of the others; several are stopped by the receiver.
  const std::vector<Case> cases = {
      {"count per sender", 1, 0, "too many proposals from member 1 in this epoch", kMaxProposalsPerSender, 0},
      {"count of the epoch", 5, 0, "too many proposals in this epoch", kMaxProposalsPerEpoch, 0},
      {"bytes per sender", 1, 20000, "too many proposals from member 1 in this epoch", 0, kMaxProposalBytesPerSender},
      {"bytes of the epoch", 5, 20000, "too many proposals in this epoch", 0, kMaxProposalBytesPerEpoch},
  };
  std::size_t package = 0;
  for (const auto& c : cases) {
    Flood flood(c.senders + 1);
    Group& receiver = *flood.people[0].group;
    std::size_t kept = 0, kept_bytes = 0, refused_bytes = 0;
    std::optional<std::string> refused;
    for (std::size_t s = 1; s <= c.senders && !refused; ++s) {
      Person& sender = flood.people[s];
      for (;;) {
        Proposal proposal;
        proposal.type = c.padding == 0 ? kProposalRemove : kProposalAdd;
        if (c.padding != 0) proposal.add = padded_key_package(package++, c.padding).key_package;
        const std::size_t bytes = to_wire(proposal).size();
        auto p = c.padding == 0 ? sender.group->propose_remove(0, sender.key())
                                : sender.group->propose_add(proposal.add, sender.key());
        if (!p) {
          // The sender's own bound: its turn ends.
          EXPECT_EQ(p.error(), "too many proposals from member " + std::to_string(s) + " in this epoch") << c.name;
          if (c.senders == 1) refused = p.error(), refused_bytes = bytes;
          break;
        }
        auto r = receiver.process(over_the_wire(*p));
        if (!r) {
          refused = r.error(), refused_bytes = bytes;
          break;
        }
        ++kept;
        kept_bytes += bytes;
      }
    }
    ASSERT_TRUE(refused.has_value()) << c.name;
    EXPECT_EQ(*refused, c.refusal) << c.name;
    EXPECT_EQ(receiver.received_proposal_count(), kept) << c.name;
    if (c.count_bound) {
      EXPECT_EQ(kept, c.count_bound) << c.name;
    } else {
      EXPECT_LE(kept_bytes, c.byte_bound) << c.name;
      EXPECT_GT(kept_bytes + refused_bytes, c.byte_bound) << c.name;
    }
  }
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
