// Three installations in one process: every MLS message one of them sends is
// captured at the send path and handed to the recipient's handler, as the
// inbox would after opening the envelope.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include "core/address.hpp"
#include "desktop/groups/commands.hpp"
#include "desktop/groups/tests/member_ref_printer.hpp"
#include "desktop/groups/invite.hpp"
#include "desktop/groups/membership.hpp"
#include "desktop/groups/receive.hpp"
#include "desktop/groups/tests/group_fixture.hpp"
#include "desktop/messaging/control.hpp"
#include "desktop/stores/audit_log.hpp"
#include "desktop/stores/settings.hpp"
#include "platform/crypto/codec.hpp"

namespace halvorstine::groups {
namespace {

using test::Installation;

struct Sent {
  std::string address;
  Bytes plaintext;
};

struct Recorder {
  std::mutex mutex;
  std::vector<Sent> sent;
  std::set<std::string> failing;  // addresses whose sends fail

  std::vector<Sent> take() {
    std::lock_guard<std::mutex> g(mutex);
    return std::exchange(sent, {});
  }
  // For sends that a handler leaves to a task of its own.
  std::vector<Sent> take_when(std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      {
        std::lock_guard<std::mutex> g(mutex);
        if (sent.size() >= count) return std::exchange(sent, {});
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return take();
  }
};

async::Task<Status> record_send(std::shared_ptr<Recorder> rec, std::string address, Bytes plaintext) {
  std::lock_guard<std::mutex> g(rec->mutex);
  if (rec->failing.count(address)) co_return fail("invalid recipient address '" + address + "'");
  rec->sent.push_back({std::move(address), std::move(plaintext)});
  co_return Status{};
}

GroupSend sender_of(const std::shared_ptr<Recorder>& rec) {
  return [rec](shell::AppHandle&, std::string address, Bytes plaintext) {
    return record_send(rec, std::move(address), std::move(plaintext));
  };
}

std::vector<std::pair<std::string, json::Json>> events_named(const Installation& i, const std::string& name) {
  std::vector<std::pair<std::string, json::Json>> out;
  for (auto& e : i.app.events())
    if (e.first == name) out.push_back(e);
  return out;
}

// The newest group entry of the audit log.
stores::AuditEntry last_mls_audit(const Installation& i) {
  auto r = stores::read_audit_log(i.app, 100);
  if (r)
    for (auto& e : *r)
      if (e.category == "mls") return e;
  return {};
}

GroupSender sender_key_of(const Installation& i, bool verified = true) {
  return GroupSender{crypto::hex_decode_array<32>(i.signing_hex()), verified};
}

// For handlers that are expected to send nothing: a send shows up as an
// "error" event of the fan-out.
GroupSend refuse_send() {
  return [](shell::AppHandle&, std::string, Bytes) -> async::Task<Status> {
    co_return fail(std::string("no send expected here"));
  };
}

// Hands a captured plaintext to the handler its prefix selects.
void deliver(Installation& to, const Sent& s, const GroupSender& from, GroupSend send = refuse_send()) {
  const std::string_view text = as_chars(s.plaintext);
  const ByteView body = ByteView(s.plaintext).subspan(8);
  if (text.starts_with(messaging::kPrefixMlsWelcomeV2)) handle_welcome_v2(to.app, body, from);
  else if (text.starts_with(messaging::kPrefixMlsWelcomeV1)) handle_welcome_v1(to.app, body, from);
  else if (text.starts_with(messaging::kPrefixMlsApp)) handle_mls_app_message(to.app, body, from, std::move(send));
  else FAIL() << "not a group message";
}

class GroupFlow : public ::testing::Test {
 protected:
  Installation a, b, c;
  std::shared_ptr<Recorder> rec = std::make_shared<Recorder>();

  void SetUp() override {
    ASSERT_TRUE(stores::set_my_label(a.app, "Ann").ok());
    ASSERT_TRUE(mls_init(a.app, a.state, "Ann").ok());
    ASSERT_TRUE(mls_create_group(a.app, a.state).ok());
  }

  Status add(Installation& who, const std::string& label) {
    if (!who.bundle()) {
      auto init = mls_init(who.app, who.state, label);
      if (!init) return init;
    }
    auto kp = mls_publish_key_package(who.state);
    if (!kp) return fail(kp.error());
    return async::block_on(
        mls_add_member(a.app, a.state, *kp, label, who.address(), who.signing_hex(), sender_of(rec)));
  }

  // Ann invites Bob, then Carol; each welcome and commit delivered.
  void form_group_of_three() {
    ASSERT_TRUE(add(b, "Bob").ok());
    for (auto& s : rec->take()) deliver(b, s, sender_key_of(a));
    ASSERT_TRUE(add(c, "Carol").ok());
    auto sent = rec->take();
    ASSERT_EQ(sent.size(), 2u);
    deliver(c, sent[0], sender_key_of(a));
    deliver(b, sent[1], sender_key_of(a));
  }
};

TEST_F(GroupFlow, InviteSendsWelcomeWithMetaAndRecordsTheMember) {
  ASSERT_TRUE(add(b, "Bob").ok());
  auto sent = rec->take();
  ASSERT_EQ(sent.size(), 1u);  // the welcome; no earlier members get a commit
  EXPECT_EQ(sent[0].address, b.address());
  ASSERT_TRUE(as_chars(sent[0].plaintext).starts_with("MLS-WLC2"));
  auto split = messaging::split_control_message(ByteView(sent[0].plaintext).subspan(8));
  const auto& msg = std::get<messaging::ControlMessage>(split);
  EXPECT_EQ(as_chars(msg.meta), R"({"inviter_label":"Ann","inviter_address":")" + a.address() +
                                     R"(","inviter_signing_pub_hex":")" + a.signing_hex() + "\"}");

  auto dir = load_mls_directory(a.data() / kMlsDirectoryFile);
  EXPECT_EQ(dir.identity_label, "Ann");
  ASSERT_EQ(dir.members.size(), 1u);
  EXPECT_EQ(dir.members[0], (MlsMemberRef{"Bob", b.address(), b.signing_hex()}));
  auto entry = last_mls_audit(a);
  ASSERT_EQ(entry.event, "added");
  EXPECT_EQ(json::dump_compact(entry.details), R"({"member_count_after":2,"member_label":"Bob"})");

  // Bob's inbox: auto-initialised under his signing key, joined, Ann recorded.
  deliver(b, sent[0], sender_key_of(a));
  auto joined = events_named(b, "mls_joined");
  ASSERT_EQ(joined.size(), 1u) << json::dump_compact(b.app.events().at(0).second);
  EXPECT_EQ(json::dump_compact(joined[0].second), R"({"from_label":"Ann","group_member_count":2})");
  ASSERT_NE(b.bundle(), nullptr);
  EXPECT_EQ(b.bundle()->identity_label, "Bob");
  auto bdir = load_mls_directory(b.data() / kMlsDirectoryFile);
  ASSERT_EQ(bdir.members.size(), 1u);
  EXPECT_EQ(bdir.members[0], (MlsMemberRef{"Ann", a.address(), a.signing_hex(), true}));
}

TEST_F(GroupFlow, InviteArgumentChecks) {
  ASSERT_TRUE(add(b, "Bob").ok());
  rec->take();
  ASSERT_TRUE(mls_init(c.app, c.state, "Carol").ok());
  const std::string kp = *mls_publish_key_package(c.state);
  std::string upper_b = b.signing_hex();
  for (auto& ch : upper_b) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const std::string addr = c.address();
  struct Case {
    std::string kp, label, address, key, expected;
  };
  const std::vector<Case> cases = {
      {kp.substr(0, kp.size() - 1), "Carol", addr, c.signing_hex(), "base64 decode key_package: "},
      {kp, "  \t", addr, c.signing_hex(), "member_label must not be empty"},
      {kp, "Carol", " velmora:zz ", c.signing_hex(),
       "invalid member_address — expected 'velmora:view:spend' (got 10 chars)"},
      {kp, "Carol", addr, c.signing_hex().substr(1), "member_signing_pub_hex must be 32 bytes hex (64 chars)"},
      {kp, "Carol", addr, c.signing_hex() + "0", "member_signing_pub_hex must be 32 bytes hex (64 chars)"},
      {kp, "Carol", addr, std::string(63, 'a') + "g", "member_signing_pub_hex must be 32 bytes hex (64 chars)"},
      {kp, " Bob ", addr, c.signing_hex(), "member 'Bob' (or that signing pubkey) already in directory"},
      {kp, "Carol", addr, upper_b, "member 'Carol' (or that signing pubkey) already in directory"},
      {"aGk=", "Carol", addr, c.signing_hex(), "add_member: "},
  };
  for (const auto& cs : cases) {
    auto r = async::block_on(mls_add_member(a.app, a.state, cs.kp, cs.label, cs.address, cs.key, sender_of(rec)));
    ASSERT_FALSE(r.ok()) << cs.expected;
    if (cs.expected.back() == ' ')
      EXPECT_EQ(r.error().rfind(cs.expected, 0), 0u) << r.error();
    else
      EXPECT_EQ(r.error(), cs.expected);
  }
  EXPECT_TRUE(rec->take().empty());
  EXPECT_EQ(a.bundle()->members.size(), 1u);
  EXPECT_EQ(a.bundle()->member_count, 2u);
  // A label differing only in case is a different member; the address may
  // come without its prefix and is kept as given, trimmed.
  const std::string bare = addr.substr(std::string("velmora:").size());
  auto ok = async::block_on(mls_add_member(a.app, a.state, " " + kp + "\n", "bob", " " + bare + " ",
                                           c.signing_hex(), sender_of(rec)));
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(a.bundle()->members.back().address, bare);
}

TEST_F(GroupFlow, SigningKeyOtherThanTheKeyPackagesIsRefusedAndARemovedMembersEntryGoesWithItsLeaf) {
  ASSERT_TRUE(mls_init(b.app, b.state, "Bob").ok());
  ASSERT_TRUE(mls_init(c.app, c.state, "Carol").ok());
  const std::string bob_kp = *mls_publish_key_package(b.state);
  // Bob's key package with Carol's key typed beside it.
  auto r = async::block_on(
      mls_add_member(a.app, a.state, bob_kp, "Bob", b.address(), c.signing_hex(), sender_of(rec)));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "member_signing_pub_hex is not the signing key of the key package");
  EXPECT_TRUE(rec->take().empty());
  EXPECT_TRUE(a.bundle()->members.empty());
  EXPECT_EQ(a.bundle()->member_count, 1u);
  EXPECT_FALSE(std::filesystem::exists(a.data() / kMlsDirectoryFile));
  EXPECT_NE(last_mls_audit(a).event, "added");

  // With the key package's own key the same invitation goes through; once
  // Ann removes Bob, no one keeps an entry for him or sends him anything.
  form_group_of_three();
  ASSERT_TRUE(async::block_on(mls_remove_member(a.app, a.state, b.signing_hex(), sender_of(rec))).ok());
  for (auto& s : rec->take())
    if (s.address == c.address()) deliver(c, s, sender_key_of(a));
  for (Installation* i : {&a, &c}) {
    EXPECT_FALSE(find_member_by_signing_key(i->bundle()->members, b.signing_hex()));
    EXPECT_FALSE(find_member_by_signing_key(load_mls_directory(i->data() / kMlsDirectoryFile).members,
                                            b.signing_hex()));
    ASSERT_TRUE(async::block_on(mls_encrypt(i->app, i->state, "after Bob", sender_of(rec))).ok());
    for (const auto& s : rec->take()) EXPECT_NE(s.address, b.address());
  }
}

TEST_F(GroupFlow, FailedWelcomeStillMovesTheOthersOnAndCanBeSentAgain) {
  ASSERT_TRUE(add(b, "Bob").ok());
  for (auto& s : rec->take()) deliver(b, s, sender_key_of(a));
  ASSERT_TRUE(mls_init(c.app, c.state, "Carol").ok());
  rec->failing.insert(c.address());
  auto r = add(c, "Carol");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "send welcome to 'Carol': invalid recipient address '" + c.address() + "'");
  EXPECT_EQ(a.bundle()->members.size(), 2u);
  EXPECT_EQ(a.bundle()->member_count, 3u);
  EXPECT_EQ(last_mls_audit(a).event, "added");
  // The old member still gets the commit: the group has moved on.
  auto sent = rec->take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].address, b.address());
  deliver(b, sent[0], sender_key_of(a));
  EXPECT_EQ(events_named(b, "mls_epoch").back().second["member_count"], 3);

  // Inviting Carol again sends the same welcome, and nothing else.
  rec->failing.clear();
  ASSERT_TRUE(add(c, "Carol").ok());
  sent = rec->take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].address, c.address());
  deliver(c, sent[0], sender_key_of(a));
  ASSERT_EQ(events_named(c, "mls_joined").size(), 1u);
  EXPECT_EQ(events_named(c, "mls_joined")[0].second["group_member_count"], 3);
  ASSERT_TRUE(async::block_on(mls_encrypt(c.app, c.state, "made it", sender_of(rec))).ok());
  sent = rec->take();
  ASSERT_EQ(sent.size(), 2u);  // Ann and Bob
  deliver(a, sent[0], sender_key_of(c));
  deliver(b, sent[1], sender_key_of(c));
  EXPECT_EQ(events_named(a, "mls_message").back().second["plaintext"], "made it");
  EXPECT_EQ(events_named(b, "mls_message").back().second["plaintext"], "made it");
  // Delivered once: a further invitation is a second one.
  EXPECT_EQ(add(c, "Carol").error(), "member 'Carol' (or that signing pubkey) already in directory");

  // A welcome that the group has since moved past is not sent again.
  Installation d;
  ASSERT_TRUE(mls_init(d.app, d.state, "Dan").ok());
  rec->failing.insert(d.address());
  ASSERT_FALSE(add(d, "Dan").ok());
  rec->take();
  ASSERT_TRUE(async::block_on(mls_remove_member(a.app, a.state, b.signing_hex(), sender_of(rec))).ok());
  rec->failing.clear();
  EXPECT_EQ(add(d, "Dan").error(), "welcome to 'Dan' is out of date — remove the member and invite again");
}

TEST_F(GroupFlow, WholeLifeOfTheGroup) {
  // Bob joins.
  ASSERT_TRUE(add(b, "Bob").ok());
  for (auto& s : rec->take()) deliver(b, s, sender_key_of(a));
  // Carol joins; Bob gets the commit.
  ASSERT_TRUE(add(c, "Carol").ok());
  auto sent = rec->take();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].address, c.address());
  EXPECT_EQ(sent[1].address, b.address());
  EXPECT_TRUE(as_chars(sent[1].plaintext).starts_with("MLS-APP1"));
  deliver(c, sent[0], sender_key_of(a));
  deliver(b, sent[1], sender_key_of(a));
  auto epoch = events_named(b, "mls_epoch");
  ASSERT_EQ(epoch.size(), 1u);
  EXPECT_EQ(json::dump_compact(epoch[0].second), R"({"member_count":3})");
  // Every member can reach every other: the inviter from the welcome, the
  // rest from the addresses the group's leaves carry; each as that member
  // claims it. Ann typed hers.
  const MlsMemberRef ann{"Ann", a.address(), a.signing_hex(), true};
  const MlsMemberRef bob{"Bob", b.address(), b.signing_hex(), true};
  const MlsMemberRef carol{"Carol", c.address(), c.signing_hex(), true};
  const MlsMemberRef bob_typed{"Bob", b.address(), b.signing_hex()};
  EXPECT_EQ(b.bundle()->members, (std::vector<MlsMemberRef>{ann, carol}));
  EXPECT_EQ(c.bundle()->members, (std::vector<MlsMemberRef>{ann, bob}));
  EXPECT_EQ(load_mls_directory(b.data() / kMlsDirectoryFile).members, b.bundle()->members);

  // Ann writes; Bob and Carol read it, named after Ann's directory entry.
  b.app.set_focused(false);
  ASSERT_TRUE(async::block_on(mls_encrypt(a.app, a.state, "hello all", sender_of(rec))).ok());
  sent = rec->take();
  ASSERT_EQ(sent.size(), 2u);
  deliver(b, sent[0], sender_key_of(a));
  deliver(c, sent[1], sender_key_of(a));
  for (Installation* i : {&b, &c}) {
    auto m = events_named(*i, "mls_message");
    ASSERT_EQ(m.size(), 1u) << json::dump_compact(i->app.events().back().second);
    EXPECT_EQ(m[0].second["from_label"], "Ann");
    EXPECT_EQ(m[0].second["plaintext"], "hello all");
    EXPECT_EQ(m[0].second["member_count"], 3);
    EXPECT_EQ(m[0].second["ts"].get<std::string>().size(), 8u);
  }
  ASSERT_EQ(b.app.notifications().size(), 1u);
  EXPECT_EQ(b.app.notifications()[0], (std::pair<std::string, std::string>{"Group: Ann", "hello all"}));
  EXPECT_TRUE(c.app.notifications().empty());  // Carol's window is in front

  // Bob answers, and it reaches everyone, Carol included.
  ASSERT_TRUE(async::block_on(mls_encrypt(b.app, b.state, "hi all", sender_of(rec))).ok());
  sent = rec->take();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].address, a.address());
  EXPECT_EQ(sent[1].address, c.address());
  deliver(a, sent[0], sender_key_of(b));
  deliver(c, sent[1], sender_key_of(b));
  EXPECT_EQ(events_named(a, "mls_message").back().second["from_label"], "Bob");
  EXPECT_EQ(events_named(c, "mls_message").back().second["from_label"], "Bob");

  // Ann removes Carol (key given in upper case with blanks). Bob gets the
  // commit, and Carol the commit of her own removal.
  std::string target = c.signing_hex();
  for (auto& ch : target) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  ASSERT_TRUE(async::block_on(mls_remove_member(a.app, a.state, "  " + target + " ", sender_of(rec))).ok());
  sent = rec->take();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].address, b.address());
  EXPECT_EQ(sent[1].address, c.address());
  auto removed = events_named(a, "mls_member_removed");
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(json::dump_compact(removed[0].second),
            R"({"signing_pub_hex":")" + c.signing_hex() + R"(","member_count":2})");
  EXPECT_EQ(load_mls_directory(a.data() / kMlsDirectoryFile).members, (std::vector<MlsMemberRef>{bob_typed}));
  EXPECT_EQ(last_mls_audit(a).event, "removed");
  EXPECT_EQ(json::dump_compact(last_mls_audit(a).details),
            R"({"member_count_after":2,"target_signing_pub_short":")" + c.signing_hex().substr(0, 16) + "\"}");
  deliver(b, sent[0], sender_key_of(a));
  EXPECT_EQ(events_named(b, "mls_epoch").back().second["member_count"], 2);
  EXPECT_EQ(b.bundle()->members, (std::vector<MlsMemberRef>{ann}));
  // Carol learns it and gives the group up.
  deliver(c, sent[1], sender_key_of(a));
  auto told = events_named(c, "mls_member_removed");
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(json::dump_compact(told[0].second), R"({"signing_pub_hex":")" + c.signing_hex() + R"(","member_count":2})");
  EXPECT_EQ((*mls_status(c.state))["in_group"], false);
  EXPECT_TRUE(c.bundle()->members.empty());
  EXPECT_TRUE(load_mls_directory(c.data() / kMlsDirectoryFile).members.empty());

  // What Ann sends now goes to Bob only; a stray copy that still reaches
  // Carol is reported once, and the next one not at all.
  ASSERT_TRUE(async::block_on(mls_encrypt(a.app, a.state, "without carol", sender_of(rec))).ok());
  sent = rec->take();
  ASSERT_EQ(sent.size(), 1u);
  deliver(b, sent[0], sender_key_of(a));
  EXPECT_EQ(events_named(b, "mls_message").back().second["plaintext"], "without carol");
  deliver(c, sent[0], sender_key_of(a));
  deliver(c, sent[0], sender_key_of(a));
  auto errors = events_named(c, "error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].second, "MLS decrypt: not in a group — call create_group/join_via_welcome first");
  // Carol is free to start a group of her own.
  EXPECT_TRUE(mls_create_group(c.app, c.state).ok());

  // After a restart Ann's group is at the new epoch with the short directory.
  {
    Installation* ann_installation = &a;
    auto dir = mls_state_dir(ann_installation->app);
    auto reopened = open_mls_bundle("Ann", *dir);
    ASSERT_TRUE(reopened.ok());
    EXPECT_EQ(reopened->member_count, 2u);
  }

  // Bob leaves: Ann gets the proposal, Bob's files go, his slot empties.
  ASSERT_TRUE(async::block_on(mls_leave_group(b.app, b.state, sender_of(rec))).ok());
  sent = rec->take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].address, a.address());
  EXPECT_EQ(events_named(b, "mls_left").size(), 1u);
  EXPECT_TRUE(events_named(b, "mls_left")[0].second.is_null());
  EXPECT_EQ(b.bundle(), nullptr);
  EXPECT_FALSE(std::filesystem::exists(b.data() / "mls_state" / "mls_state.bin"));
  EXPECT_FALSE(std::filesystem::exists(b.data() / "mls_state" / "mls_meta.json"));
  EXPECT_FALSE(std::filesystem::exists(b.data() / kMlsDirectoryFile));
  auto after = async::block_on(mls_encrypt(b.app, b.state, "x", sender_of(rec)));
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.error(), "MLS not initialized");
  // Ann, the only one left, commits Bob's departure herself.
  deliver(a, sent[0], sender_key_of(b), sender_of(rec));
  EXPECT_EQ(events_named(a, "mls_epoch").back().second["member_count"], 1);
  EXPECT_EQ(a.bundle()->member_count, 1u);
  EXPECT_TRUE(a.bundle()->members.empty());
}

// A member that leaves is committed out by the member in the lowest other
// leaf; the proposal reaches that member last, and its commit reaches the
// rest.
TEST_F(GroupFlow, DepartureIsCommittedByTheLowestOtherLeaf) {
  ASSERT_NO_FATAL_FAILURE(form_group_of_three());
  std::vector<Sent> sent;

  // Ann (leaf 0) leaves: Bob (leaf 1) is the committer, so Carol gets the
  // proposal first.
  ASSERT_TRUE(async::block_on(mls_leave_group(a.app, a.state, sender_of(rec))).ok());
  sent = rec->take();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].address, c.address());
  EXPECT_EQ(sent[1].address, b.address());
  deliver(c, sent[0], sender_key_of(a));
  EXPECT_EQ(events_named(c, "mls_epoch").back().second["member_count"], 3);  // only the proposal
  deliver(b, sent[1], sender_key_of(a), sender_of(rec));
  EXPECT_EQ(events_named(b, "mls_epoch").back().second["member_count"], 2);
  EXPECT_EQ(b.bundle()->members, (std::vector<MlsMemberRef>{{"Carol", c.address(), c.signing_hex(), true}}));
  auto commit = rec->take_when(1);
  ASSERT_EQ(commit.size(), 1u);
  EXPECT_EQ(commit[0].address, c.address());
  deliver(c, commit[0], sender_key_of(b));
  EXPECT_EQ(events_named(c, "mls_epoch").back().second["member_count"], 2);
  EXPECT_EQ(c.bundle()->members, (std::vector<MlsMemberRef>{{"Bob", b.address(), b.signing_hex(), true}}));
  EXPECT_TRUE(events_named(b, "error").empty());
  EXPECT_TRUE(events_named(c, "error").empty());
  // The two that are left still talk.
  ASSERT_TRUE(async::block_on(mls_encrypt(c.app, c.state, "just us", sender_of(rec))).ok());
  sent = rec->take();
  ASSERT_EQ(sent.size(), 1u);
  deliver(b, sent[0], sender_key_of(c));
  EXPECT_EQ(events_named(b, "mls_message").back().second["plaintext"], "just us");
}

// A group message is labelled by the member the group authenticated, not by
// whoever sealed the envelope that carried it.
TEST_F(GroupFlow, MessageIsLabelledByItsAuthorNotItsCarrier) {
  ASSERT_NO_FATAL_FAILURE(form_group_of_three());
  std::vector<Sent> sent;
  ASSERT_TRUE(async::block_on(mls_encrypt(b.app, b.state, "from bob", sender_of(rec))).ok());
  sent = rec->take();
  ASSERT_EQ(sent.size(), 2u);
  deliver(c, sent[1], sender_key_of(a));  // passed on by Ann
  auto m = events_named(c, "mls_message");
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].second["from_label"], "Bob");
}

// What a member's leaf says of it is its claim: Mal's leaf gives Carol's
// own address (spelled another way) and a look-alike of Bob's name, Dan's
// leaf gives Bob's name. Carol neither sends to herself nor lets anyone
// pass for Bob, and is told of Mal once.
TEST_F(GroupFlow, ClaimsOfTheTreeNeverTakeTheOwnAddressOrAnotherMembersName) {
  ASSERT_NO_FATAL_FAILURE(form_group_of_three());
  Installation m, d;
  ASSERT_TRUE(mls_init(m.app, m.state, "Bob\u200B").ok());
  std::string carol_spelled = c.address().substr(std::string("velmora:").size()) + " ";
  for (auto& ch : carol_spelled) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  m.bundle()->member.application_id = to_bytes(carol_spelled);
  ASSERT_TRUE(mls_init(d.app, d.state, "Bob").ok());

  // Ann invites Mal, then Dan; every message goes where it is addressed.
  auto deliver_all = [&](const GroupSender& from) {
    for (const auto& s : rec->take())
      for (Installation* i : {&b, &c, &m, &d})
        if (s.address == i->address()) deliver(*i, s, from);
  };
  ASSERT_TRUE(add(m, "Mal").ok());
  deliver_all(sender_key_of(a));
  ASSERT_TRUE(add(d, "Dan").ok());
  deliver_all(sender_key_of(a));
  EXPECT_EQ(c.bundle()->member_count, 5u);

  // Carol: no entry gives her own address, Bob keeps his name, Dan's claim
  // of it is marked, and Mal has no entry at all.
  const std::string mal8 = m.signing_hex().substr(0, 8), dan8 = d.signing_hex().substr(0, 8);
  std::vector<std::string> labels;
  for (const auto& e : c.bundle()->members) {
    EXPECT_NE(core::canonical_address(e.address), core::canonical_address(c.address())) << e.label;
    EXPECT_FALSE(hex_equal_ignore_case(e.signing_pub_hex, m.signing_hex())) << e.label;
    labels.push_back(e.label);
  }
  EXPECT_EQ(labels, (std::vector<std::string>{"Ann", "Bob", "Bob (" + dan8 + ")"}));
  // Told once, although Dan's commit showed Mal's claim again.
  auto errors = events_named(c, "error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].second, "MLS member 'Bob' (" + mal8 +
                                  ") gives this installation's own address as its own: no group traffic is sent to it "
                                  "from here");
  // At Bob's, Mal's claim is of Carol's address, which Bob has for Carol.
  auto bob_errors = events_named(b, "error");
  ASSERT_EQ(bob_errors.size(), 1u);
  EXPECT_EQ(bob_errors[0].second, "MLS member 'Bob' (" + mal8 +
                                      ") gives the address of 'Carol' as its own: no group traffic is sent to it from "
                                      "here");

  // Carol's message goes once to each of Ann, Bob and Dan, never to herself.
  ASSERT_TRUE(async::block_on(mls_encrypt(c.app, c.state, "from carol", sender_of(rec))).ok());
  std::vector<std::string> to;
  for (const auto& s : rec->take()) to.push_back(s.address);
  EXPECT_EQ(to, (std::vector<std::string>{a.address(), b.address(), d.address()}));

  // Mal's and Dan's messages reach Carol under names no one can mistake for
  // Bob's.
  for (Installation* author : {&m, &d}) {
    ASSERT_TRUE(async::block_on(mls_encrypt(author->app, author->state, "hi", sender_of(rec))).ok());
    auto sent = rec->take();
    ASSERT_FALSE(sent.empty());
    deliver(c, sent[0], sender_key_of(a));
  }
  auto messages = events_named(c, "mls_message");
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].second["from_label"], "?" + mal8);
  EXPECT_EQ(messages[1].second["from_label"], "Bob (" + dan8 + ")");
}

TEST_F(GroupFlow, RemoveAndLeaveChecks) {
  const std::string text64 = "target_signing_pub_hex must be 32 bytes hex (64 chars)";
  for (const std::string& bad : {std::string(63, 'a'), std::string(65, 'a'), std::string(63, 'a') + "x"}) {
    auto r = async::block_on(mls_remove_member(a.app, a.state, bad, sender_of(rec)));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), text64);
  }
  auto self = async::block_on(mls_remove_member(a.app, a.state, a.signing_hex(), sender_of(rec)));
  EXPECT_EQ(self.error(), "cannot remove self via mls_remove_member — use mls_leave_group");
  const std::string stranger(64, 'e');
  a.bundle()->members.push_back({"Eve", c.address(), stranger});
  auto absent = async::block_on(mls_remove_member(a.app, a.state, stranger, sender_of(rec)));
  EXPECT_EQ(absent.error(), "no member with signing pubkey eeeeeeeeeeeeeeee in current group");
  EXPECT_TRUE(rec->take().empty());

  Installation d;
  auto uninit = async::block_on(mls_leave_group(d.app, d.state, sender_of(rec)));
  EXPECT_EQ(uninit.error(), "MLS not initialized");
  ASSERT_TRUE(mls_init(d.app, d.state, "Dan").ok());
  EXPECT_EQ(async::block_on(mls_remove_member(d.app, d.state, stranger, sender_of(rec))).error(), "not in a group");
  EXPECT_EQ(async::block_on(mls_encrypt(d.app, d.state, "x", sender_of(rec))).error(),
            "not in a group — call create_group/join_via_welcome first");
  // Without a group, leaving tells nobody and only forgets the local state.
  auto nogroup = async::block_on(mls_leave_group(d.app, d.state, sender_of(rec)));
  ASSERT_TRUE(nogroup.ok()) << nogroup.error();
  EXPECT_FALSE(std::filesystem::exists(d.data() / "mls_state" / "mls_state.bin"));
  EXPECT_EQ(d.bundle(), nullptr);
  EXPECT_EQ(events_named(d, "mls_left").size(), 1u);
  EXPECT_TRUE(rec->take().empty());
}

TEST_F(GroupFlow, RemovalDropsEveryEntryOfTheKeyAndNoOther) {
  ASSERT_TRUE(add(b, "Bob").ok());
  ASSERT_TRUE(add(c, "Carol").ok());
  rec->take();
  std::string upper = c.signing_hex();
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  a.bundle()->members.push_back({"Carol again", "velmora-elsewhere", upper});
  ASSERT_TRUE(async::block_on(mls_remove_member(a.app, a.state, c.signing_hex(), sender_of(rec))).ok());
  ASSERT_EQ(a.bundle()->members.size(), 1u);
  EXPECT_EQ(a.bundle()->members[0].label, "Bob");
  // Bob gets the commit; both of Carol's entries get the commit of her removal.
  auto sent = rec->take();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].address, b.address());
  EXPECT_EQ(sent[1].address, c.address());
  EXPECT_EQ(sent[2].address, "velmora-elsewhere");

  // A member of the group that the directory does not know is removed all
  // the same; the commit goes to every entry (and to the address the
  // removed member's leaf carries) and the file is rewritten.
  Installation d;
  ASSERT_TRUE(mls_init(d.app, d.state, "Dan").ok());
  auto kp = d.bundle()->member.publish_key_package();
  ASSERT_TRUE(bundle_add_member(*a.bundle(), *kp).ok());
  ASSERT_EQ(a.bundle()->member_count, 3u);
  ASSERT_TRUE(async::block_on(mls_remove_member(a.app, a.state, d.signing_hex(), sender_of(rec))).ok());
  EXPECT_EQ(a.bundle()->member_count, 2u);
  sent = rec->take();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].address, d.address());
  EXPECT_EQ(load_mls_directory(a.data() / kMlsDirectoryFile).members, a.bundle()->members);
}

TEST_F(GroupFlow, PoisonedSlotRejectsTheSendingCommands) {
  try {
    auto g = a.state.mls_bundle.lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  const std::string text = "poisoned lock: another task failed inside";
  ASSERT_TRUE(mls_init(b.app, b.state, "Bob").ok());
  auto kp = *mls_publish_key_package(b.state);
  EXPECT_EQ(async::block_on(mls_add_member(a.app, a.state, kp, "Bob", b.address(), b.signing_hex(), sender_of(rec)))
                .error(),
            text);
  EXPECT_EQ(async::block_on(mls_remove_member(a.app, a.state, b.signing_hex(), sender_of(rec))).error(), text);
  EXPECT_EQ(async::block_on(mls_leave_group(a.app, a.state, sender_of(rec))).error(), text);
  EXPECT_EQ(async::block_on(mls_encrypt(a.app, a.state, "x", sender_of(rec))).error(), text);
  EXPECT_TRUE(rec->take().empty());
  EXPECT_TRUE(std::filesystem::exists(a.data() / "mls_state" / "mls_state.bin"));
}

TEST_F(GroupFlow, FanOutReportsEachFailedSendAndGoesOn) {
  std::vector<MlsMemberRef> members{{"One", "addr-1", "k1"}, {"Two", "addr-2", "k2"}, {"Three", "addr-3", "k3"},
                                    {"Three again", "addr-3", "k4"}};
  rec->failing.insert("addr-2");
  async::block_on(fan_out_to_members(a.app, members, to_bytes("wire"), kAppFanOutText, sender_of(rec)));
  auto sent = rec->take();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].address, "addr-1");
  EXPECT_EQ(sent[1].address, "addr-3");
  EXPECT_EQ(sent[2].address, "addr-3");
  EXPECT_EQ(as_chars(sent[0].plaintext), "MLS-APP1wire");
  auto errors = events_named(a, "error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].second, "MLS app-msg to 'Two' failed: invalid recipient address 'addr-2'");

  async::block_on(fan_out_to_members(a.app, {}, to_bytes("wire"), kAppFanOutText, sender_of(rec)));
  EXPECT_TRUE(rec->take().empty());
  EXPECT_EQ(events_named(a, "error").size(), 1u);
}

TEST_F(GroupFlow, EncryptWithEmptyDirectoryStillAdvances) {
  auto r = async::block_on(mls_encrypt(a.app, a.state, "", sender_of(rec)));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(rec->take().empty());
}

TEST_F(GroupFlow, LeaveWithEmptyDirectoryAndMissingFiles) {
  auto dir = mls_state_dir(a.app);
  std::filesystem::remove(*dir / "mls_state.bin");
  ASSERT_TRUE(async::block_on(mls_leave_group(a.app, a.state, sender_of(rec))).ok());
  EXPECT_TRUE(rec->take().empty());
  EXPECT_EQ(a.bundle(), nullptr);
  EXPECT_FALSE(std::filesystem::exists(*dir / "mls_meta.json"));
  EXPECT_EQ(events_named(a, "mls_left").size(), 1u);
  EXPECT_EQ(last_mls_audit(a).event, "left");
}

}  // namespace
}  // namespace halvorstine::groups
