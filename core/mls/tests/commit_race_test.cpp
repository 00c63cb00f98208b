// Races of commits: two members commit in the same epoch before either hears
// of the other's commit, and their commits reach the others in different
// orders. Every member must end in the line of the commit with the lower
// hash, whatever it took first, and the author of the other commit gets back
// what it was for.
#include <gtest/gtest.h>

#include <map>
#include <memory>

#include "core/mls/mls_member.hpp"
#include "platform/base/testing/temp_dir.hpp"

namespace halvorstine::core {
namespace {
namespace fs = std::filesystem;

struct Peer {
  std::string name;
  std::unique_ptr<VelmoraMlsMember> member;

  LoadedGroup group() {
    auto g = member->load_group(*member->group_id);
    EXPECT_TRUE(g.ok()) << name << ": " << g.error().to_string();
    return std::move(g).value();
  }
  // The storage as it is, to come back to.
  std::map<Bytes, SecretBytes> snapshot() const {
    std::map<Bytes, SecretBytes> out;
    member->provider->for_each([&](ByteView k, ByteView v) { out.emplace(Bytes(k.begin(), k.end()), SecretBytes(v)); });
    return out;
  }
  void restore(const std::map<Bytes, SecretBytes>& snap) {
    std::map<Bytes, SecretBytes> copy;
    for (const auto& [k, v] : snap) copy.emplace(k, v.clone());
    member->provider->replace_all(std::move(copy));
  }
  Received receive(ByteView wire) {
    auto r = group().receive(wire);
    EXPECT_TRUE(r.ok()) << name << ": " << r.error().to_string();
    return r.ok() ? std::move(*r) : Received{};
  }
  Bytes authenticator() {
    auto g = group();
    return Bytes(g.group().epoch_authenticator().begin(), g.group().epoch_authenticator().end());
  }
};

class CommitRace : public ::testing::Test {
 protected:
  halvorstine::testing::TempDir tmp;
  std::map<std::string, std::unique_ptr<Peer>> peers;

  Peer& peer(const std::string& name) {
    auto& p = peers[name];
    if (!p) {
      auto m = VelmoraMlsMember::new_with_storage_dir(name, tmp.path() / name);
      EXPECT_TRUE(m.ok());
      p = std::make_unique<Peer>(Peer{name, std::make_unique<VelmoraMlsMember>(std::move(*m))});
    }
    return *p;
  }

  // Ann creates the group and adds the others one by one; everyone follows.
  void form(const std::vector<std::string>& names) {
    Peer& ann = peer(names[0]);
    ASSERT_TRUE(ann.member->create_group().ok());
    std::vector<std::string> in = {names[0]};
    for (std::size_t i = 1; i < names.size(); ++i) {
      Peer& joiner = peer(names[i]);
      auto added = ann.group().add_member(*joiner.member->publish_key_package());
      ASSERT_TRUE(added.ok()) << added.error().to_string();
      for (std::size_t j = 1; j < in.size(); ++j) ASSERT_EQ(peer(in[j]).receive(added->first).arrival, Arrival::kTaken);
      ASSERT_TRUE(joiner.member->join_via_welcome(added->second).ok());
      in.push_back(names[i]);
    }
  }

  std::uint32_t leaf_of(const std::string& name) {
    Peer& me = peer(name);
    for (const auto& m : peer("Ann").group().members())
      if (m.signature_key == me.member->signature_key) return m.leaf_index;
    ADD_FAILURE() << name << " is not in Ann's group";
    return 0;
  }
};

// Makes a commit again (from the storage as it was before) until its hash
// is on the wished side of `other`'s.
template <class Make>
Bytes commit_that(Peer& author, ByteView other, bool should_win, Make make) {
  const auto before = author.snapshot();
  for (int attempt = 0; attempt < 64; ++attempt) {
    Bytes commit = make();
    if (commit_wins(commit_hash(commit), commit_hash(other)) == should_win) return commit;
    author.restore(before);
  }
  ADD_FAILURE() << "no commit of the wished order in 64 attempts";
  return {};
}

// Ann adds Dan while Bob removes Carol. Eve takes Ann's commit first and
// Carol Bob's; Ann and Bob each hear of the other's commit after their own.
// For either winner every member ends in its line, the author of the losing
// commit gets its note back, and after the losing author does again what it
// meant to do, everyone is in one epoch and every message is read by all.
TEST_F(CommitRace, TwoCommitsForOneEpochEndInTheSameLineWhateverTheOrder) {
  for (bool adding_wins : {true, false}) {
    SCOPED_TRACE(adding_wins ? "the add wins" : "the removal wins");
    peers.clear();
    ASSERT_NO_FATAL_FAILURE(form({"Ann", "Bob", "Carol", "Eve"}));
    Peer &ann = peer("Ann"), &bob = peer("Bob"), &carol = peer("Carol"), &eve = peer("Eve"), &dan = peer("Dan");
    const std::uint64_t epoch = ann.group().epoch();
    const Bytes dan_kp = *dan.member->publish_key_package();

    Bytes remove_carol;
    {
      // A removal stays pending until merged, in the same step.
      auto g = bob.group();
      auto removal = g.remove_members({leaf_of("Carol")}, to_bytes("remove Carol"));
      ASSERT_TRUE(removal.ok());
      ASSERT_TRUE(g.merge_pending_commit().ok());
      remove_carol = *removal;
    }
    Bytes welcome_dan;
    const Bytes add_dan = commit_that(ann, remove_carol, adding_wins, [&] {
      auto out = ann.group().add_member(dan_kp, to_bytes("add Dan"));
      EXPECT_TRUE(out.ok());
      welcome_dan = out->second;
      return out->first;
    });
    ASSERT_TRUE(dan.member->join_via_welcome(welcome_dan).ok());

    // Eve: the add first, then the removal.
    EXPECT_EQ(eve.receive(add_dan).arrival, Arrival::kTaken);
    Received eve_second = eve.receive(remove_carol);
    EXPECT_EQ(eve_second.arrival, adding_wins ? Arrival::kPassedOver : Arrival::kWentBack);
    EXPECT_TRUE(eve_second.dropped_notes.empty());
    // Carol: her removal first, then the add.
    Received carol_first = carol.receive(remove_carol);
    EXPECT_EQ(carol_first.arrival, Arrival::kTaken);
    EXPECT_TRUE(carol_first.message.removed_self);
    EXPECT_FALSE(carol.group().active());
    EXPECT_EQ(carol.receive(add_dan).arrival, adding_wins ? Arrival::kWentBack : Arrival::kPassedOver);
    EXPECT_EQ(carol.group().active(), adding_wins);
    // The two authors.
    Received at_ann = ann.receive(remove_carol);
    Received at_bob = bob.receive(add_dan);
    EXPECT_EQ(at_ann.arrival, adding_wins ? Arrival::kPassedOver : Arrival::kWentBack);
    EXPECT_EQ(at_bob.arrival, adding_wins ? Arrival::kWentBack : Arrival::kPassedOver);
    const auto& notes = adding_wins ? at_bob.dropped_notes : at_ann.dropped_notes;
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(as_chars(notes[0]), adding_wins ? "remove Carol" : "add Dan");
    // A copy of a commit already taken is no news.
    EXPECT_EQ(eve.receive(adding_wins ? add_dan : remove_carol).arrival, Arrival::kAlreadyTaken);

    std::vector<Peer*> line = {&ann, &bob, &eve};
    if (adding_wins) line.push_back(&carol);
    for (Peer* p : line) {
      EXPECT_EQ(p->group().epoch(), epoch + 1) << p->name;
      EXPECT_EQ(p->authenticator(), ann.authenticator()) << p->name;
    }

    // The loser's author does again what it meant to.
    if (adding_wins) {
      auto g = bob.group();
      std::uint32_t carol_leaf = 0;
      for (const auto& m : g.members())
        if (m.signature_key == carol.member->signature_key) carol_leaf = m.leaf_index;
      auto again = g.commit_changes({}, {carol_leaf}, to_bytes("remove Carol"));
      ASSERT_TRUE(again.ok()) << again.error().to_string();
      for (Peer* p : {&ann, &eve, &dan}) EXPECT_EQ(p->receive(again->commit).arrival, Arrival::kTaken) << p->name;
      Received out = carol.receive(again->commit);
      EXPECT_TRUE(out.message.removed_self);
    } else {
      // Dan joined the line that lost; the same key package brings him
      // into the winner's.
      auto again = ann.group().commit_changes({dan_kp}, {}, to_bytes("add Dan"));
      ASSERT_TRUE(again.ok()) << again.error().to_string();
      ASSERT_TRUE(again->welcome.has_value());
      for (Peer* p : {&bob, &eve}) EXPECT_EQ(p->receive(again->commit).arrival, Arrival::kTaken) << p->name;
      auto rejoined = dan.member->rejoin_via_welcome(*again->welcome);
      ASSERT_TRUE(rejoined.ok()) << rejoined.error().to_string();
      EXPECT_EQ(*rejoined, Rejoin::kTaken);
      EXPECT_EQ(*dan.member->rejoin_via_welcome(*again->welcome), Rejoin::kAlreadyThere);
      EXPECT_EQ(*dan.member->rejoin_via_welcome(welcome_dan), Rejoin::kAlreadyThere);
    }
    std::vector<Peer*> all = {&ann, &bob, &eve, &dan};
    for (Peer* p : all) {
      EXPECT_EQ(p->group().epoch(), epoch + 2) << p->name;
      EXPECT_EQ(p->group().member_count(), 4u) << p->name;
      EXPECT_EQ(p->authenticator(), ann.authenticator()) << p->name;
    }
    for (Peer* from : all) {
      const Bytes wire = *from->group().encrypt(to_bytes("from " + from->name));
      for (Peer* to : all) {
        if (to == from) continue;
        auto got = to->group().decrypt(wire);
        ASSERT_TRUE(got.ok()) << from->name << " -> " << to->name << ": " << got.error().to_string();
        EXPECT_EQ(as_chars(**got), "from " + from->name);
      }
    }
  }
}

// A member whose line went on by another commit before the race was settled
// goes back over both, and gets the notes of both of its commits.
TEST_F(CommitRace, GoingBackDropsEveryLaterEpochOfTheLosingLine) {
  ASSERT_NO_FATAL_FAILURE(form({"Ann", "Bob", "Carol", "Eve"}));
  Peer &ann = peer("Ann"), &bob = peer("Bob"), &eve = peer("Eve");
  const std::uint64_t epoch = ann.group().epoch();
  auto first = bob.group().commit_changes({}, {leaf_of("Carol")}, to_bytes("one"));
  ASSERT_TRUE(first.ok());
  const Bytes winner = commit_that(ann, first->commit, true, [&] {
    auto out = ann.group().commit_changes({}, {leaf_of("Eve")}, to_bytes("Ann's"));
    EXPECT_TRUE(out.ok());
    return out->commit;
  });
  auto second = bob.group().commit_changes({*peer("Dan").member->publish_key_package()}, {}, to_bytes("two"));
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(bob.group().epoch(), epoch + 2);
  // Messages of Bob's line are not readable in Ann's, and wait.
  EXPECT_EQ(ann.receive(first->commit).arrival, Arrival::kPassedOver);
  EXPECT_EQ(ann.receive(second->commit).arrival, Arrival::kNotYet);
  const Bytes bobs_line = *bob.group().encrypt(to_bytes("in Bob's line"));
  EXPECT_EQ(ann.receive(bobs_line).arrival, Arrival::kNotYet);

  Received back = bob.receive(winner);
  EXPECT_EQ(back.arrival, Arrival::kWentBack);
  ASSERT_EQ(back.dropped_notes.size(), 2u);
  EXPECT_EQ(as_chars(back.dropped_notes[0]), "one");
  EXPECT_EQ(as_chars(back.dropped_notes[1]), "two");
  EXPECT_EQ(bob.group().epoch(), epoch + 1);
  EXPECT_EQ(bob.authenticator(), ann.authenticator());
  // Eve was removed by the winner: she learns it from it.
  EXPECT_TRUE(eve.receive(winner).message.removed_self);
}

TEST_F(CommitRace, LateProposalsFutureMessagesAndTheLimitsOfTheHistory) {
  ASSERT_NO_FATAL_FAILURE(form({"Ann", "Bob", "Carol"}));
  Peer &ann = peer("Ann"), &bob = peer("Bob"), &carol = peer("Carol");
  const std::uint64_t epoch = ann.group().epoch();
  // Carol asks to leave while Ann commits something else: Bob reads the
  // request although his group has moved on.
  const Bytes leave = *carol.group().leave_group();
  auto update = ann.group().commit_changes({}, {}, std::nullopt);
  ASSERT_TRUE(update.ok());
  // Ann's message of the next epoch reaches Bob before her commit does.
  const Bytes early = *ann.group().encrypt(to_bytes("early"));
  EXPECT_EQ(bob.receive(early).arrival, Arrival::kNotYet);
  EXPECT_EQ(bob.receive(update->commit).arrival, Arrival::kTaken);
  Received late = bob.receive(leave);
  EXPECT_EQ(late.arrival, Arrival::kLate);
  EXPECT_EQ(late.message.proposal_type, mls::kProposalRemove);
  EXPECT_EQ(late.message.proposal_removed, late.message.sender_leaf);
  EXPECT_EQ(late.message.sender_signature_key, carol.member->signature_key);
  Received now = bob.receive(early);
  EXPECT_EQ(now.arrival, Arrival::kTaken);
  EXPECT_EQ(as_chars(*now.message.application_data), "early");

  // An application message of an epoch left is not read.
  const Bytes old_text = *carol.group().encrypt(to_bytes("old"));
  auto refused = bob.group().receive(old_text);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().to_string(),
            "MLS operation failed: process_message: message is from epoch " + std::to_string(epoch) +
                ", the group is at " + std::to_string(epoch + 1));

  // Only the newest epochs are kept: a commit for an epoch further back is
  // refused for good.
  const std::uint64_t start = bob.group().epoch();
  for (std::size_t i = 0; i < kRetainedEpochs + 1; ++i) {
    auto c = bob.group().commit_changes({}, {}, std::nullopt);
    ASSERT_TRUE(c.ok());
  }
  EXPECT_EQ(bob.group().oldest_kept_epoch(), start + 1);
  auto too_old = ann.group().commit_changes({}, {}, std::nullopt);  // Ann is still at `start`
  ASSERT_TRUE(too_old.ok());
  auto gone = bob.group().receive(too_old->commit);
  ASSERT_FALSE(gone.ok());
  EXPECT_NE(gone.error().to_string().find("message is from epoch " + std::to_string(start)), std::string::npos);
}

TEST_F(CommitRace, JoinedKeyPackageIsKeptOnlyWhileARaceCouldReachBack) {
  ASSERT_NO_FATAL_FAILURE(form({"Ann", "Bob"}));
  Peer &ann = peer("Ann"), &bob = peer("Bob");
  auto count_key_packages = [&] {
    std::size_t n = 0;
    const Bytes prefix = to_bytes("key_package:");
    bob.member->provider->for_each([&](ByteView k, ByteView) {
      if (k.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), k.begin())) ++n;
    });
    return n;
  };
  EXPECT_EQ(count_key_packages(), 1u);
  for (std::size_t i = 0; i < kRetainedEpochs; ++i) {
    auto c = ann.group().commit_changes({}, {}, std::nullopt);
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(count_key_packages(), 1u) << i;
    ASSERT_EQ(bob.receive(c->commit).arrival, Arrival::kTaken);
  }
  EXPECT_EQ(count_key_packages(), 0u);

  // A welcome into another group is not taken over the group Bob is in.
  Peer& xena = peer("Xena");
  ASSERT_TRUE(xena.member->create_group().ok());
  auto other = xena.group().add_member(*bob.member->publish_key_package());
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(*bob.member->rejoin_via_welcome(other->second), Rejoin::kOtherGroup);
  EXPECT_EQ(bob.member->group_id, ann.member->group_id);
}

TEST(EpochHistoryRecord, KeepsTheNewestEpochsWithinItsBoundsAndRoundTrips) {
  EpochHistory h;
  h.joined = JoinedWith{to_bytes("ref"), 3};
  for (std::uint64_t e = 3; e < 3 + kRetainedEpochs + 2; ++e)
    h.retire(RetiredEpoch{e, SecretBytes(to_bytes("state " + std::to_string(e))), commit_hash(to_bytes("c")),
                          e % 2 ? std::optional<Bytes>(to_bytes("note " + std::to_string(e))) : std::nullopt});
  EXPECT_EQ(h.size(), kRetainedEpochs);
  EXPECT_EQ(h.oldest(), 5u);
  auto back = EpochHistory::decode(h.encode().view());
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(back->size(), kRetainedEpochs);
  ASSERT_TRUE(back->joined.has_value());
  EXPECT_EQ(back->joined->epoch, 3u);
  ASSERT_NE(back->find(7), nullptr);
  EXPECT_EQ(as_chars(back->find(7)->state.view()), "state 7");
  auto notes = back->drop_from(9);
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(as_chars(notes[0]), "note 9");
  EXPECT_EQ(as_chars(notes[1]), "note 11");
  EXPECT_EQ(back->find(9), nullptr);
  // A gap starts the record afresh.
  back->retire(RetiredEpoch{20, SecretBytes(to_bytes("s")), {}, std::nullopt});
  EXPECT_EQ(back->size(), 1u);

  // One state larger than the byte bound is not kept at all.
  EpochHistory big;
  big.retire(RetiredEpoch{1, SecretBytes(Bytes(kRetainedStateBytes + 1, 7)), {}, std::nullopt});
  EXPECT_TRUE(big.empty());
  // A record that claims more than is ever kept is refused.
  for (const char* damaged : {"\x02", "\x01\x00\x00\x00\x00\x09"}) {
    auto r = EpochHistory::decode(as_bytes(std::string_view(damaged, damaged[0] == 2 ? 1 : 6)));
    EXPECT_FALSE(r.ok());
  }
  EXPECT_TRUE(commit_wins(Bytes{1, 2}, Bytes{1, 3}));
  EXPECT_FALSE(commit_wins(Bytes{1, 3}, Bytes{1, 2}));
}

}  // namespace
}  // namespace halvorstine::core
