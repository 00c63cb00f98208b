/*
 * Runs several members' group states side by side and hands each one's messages to the others,
 * checking that they reach the same epoch and can read one another. A committer builds a commit
 * and merges its own pending copy, existing members process the commit message, and a newcomer
 * joins from the welcome with the bundle it made beforehand. The fixture sets up alice, bob and
 * carol at leaves 0, 1 and 2, and its tests then remove, update, replay, damage and serialize that
 * state. A last test grows a group to ten without the fixture.
 */
#include <gtest/gtest.h>

#include "platform/crypto/keys.hpp"
#include "platform/mls/group.hpp"

namespace halvorstine::mls {
namespace {

// Handed to both key package and group creation, so neither is given the wall clock.
constexpr std::uint64_t kNow = 1800000000;

struct Person {
  std::string name;
  // Declared before the constructor body runs, which derives the public key from it.
  crypto::Ed25519Seed seed = crypto::ed25519_generate_seed();
  Bytes pub;
  Credential credential;
  // Empty until the member creates or joins a group. The helpers dereference it unchecked, so they
  // may be called only after that.
  std::optional<Group> group;

  explicit Person(std::string n) : name(std::move(n)) {
    auto p = crypto::ed25519_public(seed);
    pub.assign(p.begin(), p.end());
    credential.identity = to_bytes(name);
  }
  ByteView key() const { return seed.view(); }
  // The caller has to keep the whole bundle: the adder gets only the key_package part, while
  // joining also needs the private keys beside it.
  KeyPackageBundle key_package() const { return make_key_package(credential, pub, key(), kNow); }
};

// Sends `m` to every listed person and expects each to take it.
void deliver(const MlsMessage& m, std::initializer_list<Person*> to) {
  for (auto* p : to) {
    // Each recipient parses its own copy from wire bytes, so the encoding is tested along the way.
    // A failed ASSERT leaves only this helper, and the calling test runs on.
    auto wire = to_wire(m);
    auto parsed = from_wire<MlsMessage>(wire, "message");
    ASSERT_TRUE(parsed.ok()) << parsed.error();
    auto r = p->group->process(*parsed);
    ASSERT_TRUE(r.ok()) << p->name << ": " << r.error();
  }
}

void join(Person& p, const KeyPackageBundle& kp, const CommitOutput& out) {
  ASSERT_TRUE(out.welcome.has_value());
  auto wire = to_wire(*out.welcome);
  auto parsed = from_wire<MlsMessage>(wire, "welcome");
  ASSERT_TRUE(parsed.ok());
  // No ratchet tree is passed alongside, so the welcome alone has to be enough to build the
  // newcomer's state.
  auto g = Group::join(parsed->welcome, kp, GroupConfig{});
  ASSERT_TRUE(g.ok()) << g.error();
  p.group = std::move(*g);
}

// Encrypts as one member and opens as the other, giving the plaintext, or empty bytes when opening
// fails. It uses EXPECT because gtest's ASSERT macros cannot be used in a function that returns a
// value.
Bytes say(Person& from, Person& to, const std::string& text) {
  auto m = from.group->encrypt(as_bytes(text), from.key());
  EXPECT_TRUE(m.ok());
  auto r = to.group->process(from_wire<MlsMessage>(to_wire(*m), "m").value());
  EXPECT_TRUE(r.ok()) << to.name << ": " << r.error();
  return r.ok() ? r->application_data : Bytes{};
}

class ThreeMembers : public ::testing::Test {
 protected:
  void SetUp() override {
    auto g = Group::create(Bytes(16, 0xab), alice.credential, alice.pub, alice.key(), GroupConfig{}, kNow);
    ASSERT_TRUE(g.ok()) << g.error();
    alice.group = std::move(*g);
    auto bob_kp = bob.key_package();
    auto add_bob = alice.group->add_members({bob_kp.key_package}, alice.key());
    ASSERT_TRUE(add_bob.ok()) << add_bob.error();
    // The committer does not process its own commit; merging the pending one is what moves it to
    // the new epoch.
    ASSERT_TRUE(alice.group->merge_pending_commit().ok());
    join(bob, bob_kp, *add_bob);
    auto carol_kp = carol.key_package();
    // Bob adds carol, so a member that itself came in through a welcome is shown to be able to
    // commit.
    auto add_carol = bob.group->add_members({carol_kp.key_package}, bob.key());
    ASSERT_TRUE(add_carol.ok()) << add_carol.error();
    ASSERT_TRUE(bob.group->merge_pending_commit().ok());
    // Alice was in the group when bob committed, so she needs the commit; carol was not, and gets
    // only the welcome.
    deliver(add_carol->commit, {&alice});
    join(carol, carol_kp, *add_carol);
  }
  // Alice is the reference for the comparison, so she must still be a member and up to date when
  // this is called.
  void expect_in_step(std::initializer_list<Person*> people) {
    for (auto* p : people) {
      EXPECT_EQ(p->group->epoch(), alice.group->epoch()) << p->name;
      // Equal epoch numbers alone would not reveal two members who diverged; the authenticator
      // comes from the epoch's secrets and would differ.
      EXPECT_EQ(Bytes(p->group->epoch_authenticator().begin(), p->group->epoch_authenticator().end()),
                Bytes(alice.group->epoch_authenticator().begin(), alice.group->epoch_authenticator().end()))
          << p->name;
    }
  }
  // gtest builds a new fixture for each test, so keys and groups do not carry over.
  Person alice{"alice"}, bob{"bob"}, carol{"carol"};
};

TEST_F(ThreeMembers, EveryoneAgreesAndTalksInEveryDirection) {
  expect_in_step({&bob, &carol});
  EXPECT_EQ(alice.group->member_count(), 3u);
  auto members = carol.group->members();
  ASSERT_EQ(members.size(), 3u);
  const char* names[] = {"alice", "bob", "carol"};
  for (std::uint32_t i = 0; i < 3; ++i) {
    // Leaves are filled in the order of joining.
    EXPECT_EQ(members[i].leaf_index, i);
    EXPECT_EQ(as_chars(members[i].identity), names[i]);
  }
  EXPECT_EQ(members[0].signature_key, alice.pub);
  Person* all[] = {&alice, &bob, &carol};
  // Six ordered pairs. A sender's second message goes to someone who never saw the first: carol
  // opens alice's second message with the one to bob missing, so receivers must cope with gaps.
  for (auto* from : all) {
    for (auto* to : all) {
      if (from == to) continue;
      const std::string text = from->name + " to " + to->name;
      EXPECT_EQ(as_chars(say(*from, *to, text)), text);
    }
  }
}

TEST_F(ThreeMembers, RemovedMemberCannotDecryptAndOthersContinue) {
  // Leaf 1 is bob.
  auto removal = alice.group->remove_members({1}, alice.key());
  ASSERT_TRUE(removal.ok()) << removal.error();
  EXPECT_TRUE(removal->commit.private_message.ciphertext.size() > 0);
  ASSERT_TRUE(alice.group->merge_pending_commit().ok());
  deliver(removal->commit, {&carol});
  // Bob can still open the commit, as it was sent in the epoch he belongs to. Processing succeeds
  // and reports the removal rather than failing.
  auto bob_sees = bob.group->process(removal->commit);
  ASSERT_TRUE(bob_sees.ok()) << bob_sees.error();
  EXPECT_TRUE(bob_sees->removed_self);
  EXPECT_FALSE(bob.group->active());
  expect_in_step({&carol});
  EXPECT_EQ(carol.group->member_count(), 2u);
  auto m = alice.group->encrypt(as_bytes("after bob"), alice.key());
  ASSERT_TRUE(m.ok());
  // This message belongs to the epoch after the removal, whose secrets bob never received.
  EXPECT_FALSE(bob.group->process(*m).ok());
  EXPECT_EQ(as_chars(say(carol, alice, "still here")), "still here");
}

TEST_F(ThreeMembers, SelfRemovalProposalCommittedByAnotherMember) {
  auto leave = carol.group->propose_remove_self(carol.key());
  ASSERT_TRUE(leave.ok());
  // The commit will refer to this proposal, so alice and bob both need it first; a commit naming
  // an unseen proposal is refused.
  deliver(*leave, {&alice, &bob});
  // The empty list adds no proposals of bob's own; true takes in those already received, here
  // carol's.
  auto c = bob.group->commit({}, true, bob.key());
  ASSERT_TRUE(c.ok()) << c.error();
  ASSERT_TRUE(bob.group->merge_pending_commit().ok());
  deliver(c->commit, {&alice});
  // Carol was never handed her own proposal back, so her group must have kept it when making it.
  auto carol_sees = carol.group->process(c->commit);
  ASSERT_TRUE(carol_sees.ok()) << carol_sees.error();
  EXPECT_TRUE(carol_sees->removed_self);
  expect_in_step({&bob});
  EXPECT_EQ(alice.group->member_count(), 2u);
  EXPECT_EQ(as_chars(say(alice, bob, "two of us")), "two of us");
}

TEST_F(ThreeMembers, UpdateProposalCommittedByAnotherMember) {
  // Leaf 2 is carol; her old key is kept to show later that the tree really changed.
  auto before = alice.group->tree().leaf(2)->encryption_key;
  auto upd = carol.group->propose_update(carol.key());
  ASSERT_TRUE(upd.ok());
  deliver(*upd, {&alice, &bob});
  auto c = alice.group->commit({}, true, alice.key());
  ASSERT_TRUE(c.ok()) << c.error();
  ASSERT_TRUE(alice.group->merge_pending_commit().ok());
  // Carol processes a commit that applies her own update, so she has to switch to the private key
  // made with the proposal.
  deliver(c->commit, {&bob, &carol});
  expect_in_step({&bob, &carol});
  EXPECT_NE(alice.group->tree().leaf(2)->encryption_key, before);
  EXPECT_EQ(as_chars(say(carol, bob, "updated")), "updated");
  // The next commit comes from carol and needs her new leaf key to reach her.
  auto c2 = bob.group->commit({}, false, bob.key());
  ASSERT_TRUE(c2.ok());
  ASSERT_TRUE(bob.group->merge_pending_commit().ok());
  deliver(c2->commit, {&alice, &carol});
  expect_in_step({&bob, &carol});
}

TEST_F(ThreeMembers, RefusesWhatMustBeRefused) {
  auto m = alice.group->encrypt(as_bytes("once"), alice.key());
  ASSERT_TRUE(m.ok());
  ASSERT_TRUE(bob.group->process(*m).ok());
  // The first opening used up the key of this message.
  EXPECT_FALSE(bob.group->process(*m).ok()) << "replay";
  EXPECT_FALSE(alice.group->process(*m).ok()) << "own message";
  // A message of the old epoch after a commit.
  auto old = alice.group->encrypt(as_bytes("old"), alice.key());
  auto c = bob.group->commit({}, false, bob.key());
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(bob.group->merge_pending_commit().ok());
  deliver(c->commit, {&alice, &carol});
  // Carol never saw this message, so the refusal is due to its epoch and not to a replay.
  EXPECT_FALSE(carol.group->process(*old).ok());
  // A commit referring to a proposal nobody received.
  auto unknown = carol.group->propose_remove(1, carol.key());
  ASSERT_TRUE(unknown.ok());
  // Carol's commit takes in her own proposal, which was deliberately not delivered to alice.
  auto c3 = carol.group->commit({}, true, carol.key());
  ASSERT_TRUE(c3.ok());
  EXPECT_FALSE(alice.group->process(c3->commit).ok());
  // A tampered ciphertext.
  auto t = bob.group->encrypt(as_bytes("x"), bob.key());
  // Bob and alice share an epoch at this point, so the single flipped bit is the only reason to
  // refuse.
  t->private_message.ciphertext.back() ^= 1;
  EXPECT_FALSE(alice.group->process(*t).ok());
  // Not a member's own removal.
  EXPECT_FALSE(alice.group->remove_members({0}, alice.key()).ok());
}

TEST_F(ThreeMembers, StateSurvivesEncodingAndOutOfOrderDelivery) {
  std::vector<MlsMessage> sent;
  for (int i = 0; i < 4; ++i) sent.push_back(*alice.group->encrypt(as_bytes("n" + std::to_string(i)), alice.key()));
  // Saved while all four messages are still unopened, so the restored state has to open them by
  // itself.
  auto saved = bob.group->encode();
  auto restored = Group::decode(saved);
  ASSERT_TRUE(restored.ok()) << restored.error();
  bob.group = std::move(*restored);
  // Opening message 3 first moves the ratchet past 0, 1 and 2, whose keys must be kept for the
  // late arrivals.
  for (int i : {3, 1, 0, 2}) {
    auto r = bob.group->process(sent[i]);
    ASSERT_TRUE(r.ok()) << i << ": " << r.error();
    EXPECT_EQ(as_chars(r->application_data), "n" + std::to_string(i));
  }
  // One extra byte at the end must fail, so decoding has to account for the whole input.
  saved.push_back(0);
  EXPECT_FALSE(Group::decode(saved).ok());
}

TEST_F(ThreeMembers, DamagedHandshakeAndWelcomeBytesAreRefusedWithoutHarm) {
  // Every damaged byte of a commit (framing, sender data, ciphertext) and of
  // a welcome must be refused, and the receiver's state must stay usable.
  Person dave("dave");
  auto kp = dave.key_package();
  // Each attempt on the commit decodes a new receiver from these bytes, so no attempt can
  // influence the next.
  const Bytes bob_state = bob.group->encode();
  auto out = alice.group->add_members({kp.key_package}, alice.key());
  ASSERT_TRUE(out.ok());
  const Bytes commit = to_wire(out->commit);
  const Bytes welcome = to_wire(*out->welcome);
  std::size_t refused = 0, total = 0;
  for (std::size_t i = 0; i < commit.size(); i += 3) {
    Bytes damaged = commit;
    // Stepping by 3 cycles the flipped bit through 0, 3, 6, 1, 4, 7, 2, 5, so all eight bit
    // positions get their turn.
    damaged[i] ^= static_cast<std::uint8_t>(1u << (i % 8));
    auto parsed = from_wire<MlsMessage>(damaged, "message");
    ++total;
    // Failing to parse counts as a refusal just like failing to process.
    if (!parsed) {
      ++refused;
      continue;
    }
    auto receiver = Group::decode(bob_state).value();
    refused += receiver.process(*parsed).ok() ? 0 : 1;
  }
  EXPECT_EQ(refused, total);
  for (std::size_t i = 0; i < welcome.size(); i += 5) {
    Bytes damaged = welcome;
    damaged[i] ^= 0x40;
    auto parsed = from_wire<MlsMessage>(damaged, "welcome");
    // Damage that breaks parsing or turns the message into another format leaves no welcome to
    // join from.
    if (!parsed || parsed->wire_format != kWireWelcome) continue;
    EXPECT_FALSE(Group::join(parsed->welcome, kp, GroupConfig{}).ok()) << "byte " << i;
  }
  // The undamaged ones still work.
  auto receiver = Group::decode(bob_state).value();
  // The control: the same bytes undamaged are accepted, so the refusals above came from the
  // damage.
  EXPECT_TRUE(receiver.process(from_wire<MlsMessage>(commit, "m").value()).ok());
  EXPECT_TRUE(Group::join(from_wire<MlsMessage>(welcome, "w")->welcome, kp, GroupConfig{}).ok());
}

TEST(Group, TenMembersJoinOneByOne) {
  std::vector<std::unique_ptr<Person>> people;
  people.push_back(std::make_unique<Person>("p0"));
  auto g = Group::create(Bytes(16, 1), people[0]->credential, people[0]->pub, people[0]->key(), GroupConfig{}, kNow);
  ASSERT_TRUE(g.ok());
  people[0]->group = std::move(*g);
  for (int i = 1; i < 10; ++i) {
    people.push_back(std::make_unique<Person>("p" + std::to_string(i)));
    auto kp = people.back()->key_package();
    auto& adder = *people[(i * 7) % i];
    auto out = adder.group->add_members({kp.key_package}, adder.key());
    ASSERT_TRUE(out.ok()) << out.error();
    ASSERT_TRUE(adder.group->merge_pending_commit().ok());
    // Members 0 to i-1 were there before this commit. The adder has merged it already, and the
    // newcomer at index i joins from the welcome.
    for (int j = 0; j < i; ++j)
      if (people[j].get() != &adder) deliver(out->commit, {people[j].get()});
    join(*people.back(), kp, *out);
  }
  // Remove two in the middle, then everyone still agrees.
  auto out = people[9]->group->remove_members({3, 5}, people[9]->key());
  ASSERT_TRUE(out.ok()) << out.error();
  ASSERT_TRUE(people[9]->group->merge_pending_commit().ok());
  for (int j = 0; j < 9; ++j)
    if (j != 3 && j != 5) deliver(out->commit, {people[j].get()});
  for (int j = 0; j < 10; ++j)
    if (j != 3 && j != 5) {
      // Ten less the two removed, who were not sent the commit and are left out.
      EXPECT_EQ(people[j]->group->member_count(), 8u);
      EXPECT_EQ(people[j]->group->epoch(), people[9]->group->epoch());
    }
}

}  // namespace
}  // namespace halvorstine::mls
