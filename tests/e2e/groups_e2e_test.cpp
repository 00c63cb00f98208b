// Four whole installations (headless hosts) and a real Nostr relay, used as
// people use a group: Ann creates it and invites Bob and Carol (the relay
// refuses the first welcome to Carol), everyone talks, Bob invites Dave,
// Carol removes Bob, Dave leaves, and Ann restarts between two messages
// while a stray welcome from an outsider arrives before anyone initialises
// anything. Every step goes through the commands, the send path, the relay,
// the listener and the inbox. Every message must reach every other member
// exactly once, and no "error" event may appear except those the table at
// the end expects.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <set>

#include "platform/json/strict_json.hpp"
#include "tests/support/headless_installation.hpp"
#include "tests/support/peers.hpp"

namespace halvorstine {
namespace {

using json::Json;
using testing::HeadlessInstallation;

// Generous: proof of work, relay round trips and a loaded machine.
constexpr std::chrono::seconds kWait{120};

struct Member {
  std::string name;
  std::unique_ptr<HeadlessInstallation> host;
  std::string address;
  std::string signing_hex;
  // What an earlier run of this installation printed (before a restart).
  std::vector<Json> earlier_lines;

  explicit Member(std::string n, const std::filesystem::path& home = {})
      : name(std::move(n)), host(start(home)) {}

  static std::unique_ptr<HeadlessInstallation> start(const std::filesystem::path& home) {
    HeadlessInstallation::Options options;
    options.home = home;
    return std::make_unique<HeadlessInstallation>(options);
  }
  Json must(const std::string& cmd, const Json& args = Json::object()) {
    auto r = host->call(cmd, args, kWait);
    if (!r) ADD_FAILURE() << name << " " << cmd << ": " << r.error();
    return r ? *r : Json();
  }
  Json event(const std::string& event_name) {
    auto e = host->wait_for_event(event_name, kWait);
    if (!e) ADD_FAILURE() << name << ": no event " << event_name;
    return e.value_or(Json());
  }
  void listen(const std::string& relay) {
    must("start_listener", {{"relayUrl", relay}});
    auto connected = host->wait_for_event_matching(
        "connection", [](const Json& e) { return e.is_object() && e.value("status", "") == "connected"; }, kWait);
    ASSERT_TRUE(connected.has_value()) << name << ": listener never connected";
  }
  void restart(const std::string& relay) {
    auto lines = host->other_lines();
    earlier_lines.insert(earlier_lines.end(), lines.begin(), lines.end());
    const std::filesystem::path home = host->home();
    host->stop();
    host = start(home);
    listen(relay);
  }
  // Every payload of that event, over all runs of this installation.
  std::vector<Json> all(const std::string& event_name) const {
    std::vector<Json> out;
    auto lines = earlier_lines;
    auto now = host->other_lines();
    lines.insert(lines.end(), now.begin(), now.end());
    for (const auto& line : lines)
      if (const Json* ev = json::find_member(line, "event"); ev && *ev == event_name) out.push_back(line["payload"]);
    return out;
  }
};

void set_up(Member& m, const std::string& relay) {
  m.must("generate_identity");
  m.address = m.must("get_address").get<std::string>();
  std::ifstream in(m.host->data_dir() / "keys.json");
  auto keys = json::parse_strict(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
  ASSERT_TRUE(keys.ok());
  m.signing_hex = (*keys)["signing_public"].get<std::string>();
  m.must("set_my_label", {{"label", m.name}});
  m.must("set_relays", {{"urls", Json::array({relay})}});
  m.must("mls_init", {{"identityLabel", m.name}});
}

Json invitation(const Member& joiner, const std::string& key_package) {
  return {{"keyPackageB64", key_package},
          {"memberLabel", joiner.name},
          {"memberAddress", joiner.address},
          {"memberSigningPubHex", joiner.signing_hex}};
}

Result<Json> add(Member& inviter, Member& joiner) {
  const std::string kp = joiner.must("mls_publish_key_package").get<std::string>();
  return inviter.host->call("mls_add_member", invitation(joiner, kp), kWait);
}

// `text` from `from`, received by each of `to` as one "mls_message".
void say(Member& from, const std::string& text, std::initializer_list<Member*> to) {
  from.must("mls_encrypt", {{"plaintext", text}});
  for (Member* m : to) {
    Json msg = m->event("mls_message");
    EXPECT_EQ(msg["from_label"], from.name) << m->name << " got " << json::dump_compact(msg);
    EXPECT_EQ(msg["plaintext"], text) << m->name;
  }
}

// The members of the group as the group knows them (keys, self excluded)
// and as the directory knows them must be the same people.
void expect_directory_matches_group(Member& m, const std::set<std::string>& others) {
  std::set<std::string> group;
  const Json listed = m.must("mls_list_members");
  for (const auto& info : listed)
    if (!info["is_self"].get<bool>()) group.insert(info["signature_pub_hex"].get<std::string>());
  std::set<std::string> directory;
  const Json status = m.must("mls_status");
  for (const auto& entry : status["members"]) directory.insert(entry["signing_pub_hex"].get<std::string>());
  EXPECT_EQ(group, others) << m.name;
  EXPECT_EQ(directory, others) << m.name;
}

TEST(GroupsEndToEnd, FourMembersThroughInvitesRemovalLeavingAndARestart) {
  testing::TempDir scratch;
  const std::string refuse = (scratch.path() / "refuse").string();
  testing::RelayOptions options;
  options.refuse_file = refuse;
  auto relay = testing::RelayPeer::start(options);
  const std::string url = relay.url();

  testing::TempDir ann_home;
  Member ann("Ann", ann_home.path()), bob("Bob"), carol("Carol"), dave("Dave"), eve("Eve");
  for (Member* m : {&ann, &bob, &carol, &dave, &eve}) set_up(*m, url);
  for (Member* m : {&ann, &bob, &carol, &dave}) m->listen(url);

  ann.must("mls_create_group");
  ASSERT_TRUE(add(ann, bob).ok());
  Json joined = bob.event("mls_joined");
  EXPECT_EQ(joined["from_label"], "Ann");
  EXPECT_EQ(joined["group_member_count"], 2);

  // The relay refuses the welcome to Carol: Ann hears of it, Bob still gets
  // the commit, and inviting Carol again delivers the welcome.
  { std::ofstream(refuse) << 1; }
  auto refused = add(ann, carol);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().rfind("send welcome to 'Carol': relay publish: ", 0), 0u) << refused.error();
  EXPECT_EQ(bob.event("mls_epoch")["member_count"], 3);
  const std::string carol_kp = carol.must("mls_publish_key_package").get<std::string>();
  ASSERT_TRUE(ann.host->call("mls_add_member", invitation(carol, carol_kp), kWait).ok());
  joined = carol.event("mls_joined");
  EXPECT_EQ(joined["from_label"], "Ann");
  EXPECT_EQ(joined["group_member_count"], 3);

  // Everyone reaches everyone.
  say(ann, "hello from Ann", {&bob, &carol});
  say(bob, "Bob here", {&ann, &carol});
  say(carol, "Carol here", {&ann, &bob});

  // Bob invites Dave: the commit reaches Ann and Carol alike.
  ASSERT_TRUE(add(bob, dave).ok());
  joined = dave.event("mls_joined");
  EXPECT_EQ(joined["from_label"], "Bob");
  EXPECT_EQ(joined["group_member_count"], 4);
  EXPECT_EQ(ann.event("mls_epoch")["member_count"], 4);
  EXPECT_EQ(carol.event("mls_epoch")["member_count"], 4);
  say(dave, "Dave here", {&ann, &bob, &carol});
  say(carol, "welcome Dave", {&ann, &bob, &dave});
  // A key package of Ann's that an outsider will use later.
  const std::string ann_spare_kp = ann.must("mls_publish_key_package").get<std::string>();

  // Carol removes Bob; Bob learns it and ends without a group.
  carol.must("mls_remove_member", {{"targetSigningPubHex", bob.signing_hex}});
  EXPECT_EQ(carol.event("mls_member_removed")["member_count"], 3);
  EXPECT_EQ(ann.event("mls_epoch")["member_count"], 3);
  EXPECT_EQ(dave.event("mls_epoch")["member_count"], 3);
  Json told = bob.event("mls_member_removed");
  EXPECT_EQ(told["signing_pub_hex"], bob.signing_hex);
  EXPECT_EQ(told["member_count"], 3);
  say(dave, "without Bob", {&ann, &carol});

  // Dave leaves; Ann, in the lowest leaf, commits it and Carol follows.
  dave.must("mls_leave_group");
  EXPECT_TRUE(dave.event("mls_left").is_null());
  EXPECT_EQ(carol.event("mls_epoch")["member_count"], 3);  // the proposal
  EXPECT_EQ(ann.event("mls_epoch")["member_count"], 2);    // her own commit
  EXPECT_EQ(carol.event("mls_epoch")["member_count"], 2);  // Ann's commit

  // Ann restarts between two messages, and before anyone initialises
  // anything a stray welcome from an outsider's group reaches her.
  say(ann, "before the restart", {&carol});
  ann.restart(url);
  eve.must("mls_create_group");
  ASSERT_TRUE(eve.host->call("mls_add_member", invitation(ann, ann_spare_kp), kWait).ok());
  auto stray = ann.host->wait_for_event("error", kWait);
  ASSERT_TRUE(stray.has_value());
  EXPECT_EQ(*stray, "MLS join_via_welcome: already in a group (single-group MVP)");
  say(carol, "welcome back", {&ann});
  say(ann, "after the restart", {&carol});

  // The end: the two who are left agree on the membership; the removed and
  // the departed member have no group.
  expect_directory_matches_group(ann, {carol.signing_hex});
  expect_directory_matches_group(carol, {ann.signing_hex});
  EXPECT_EQ(ann.must("mls_status")["identity_label"], "Ann");
  EXPECT_EQ(bob.must("mls_status")["in_group"], false);
  EXPECT_EQ(dave.must("mls_status")["initialized"], false);

  // Every message reached every other member exactly once.
  auto received = [](const Member& m) {
    std::multiset<std::string> out;
    for (const auto& msg : m.all("mls_message"))
      out.insert(msg["from_label"].get<std::string>() + ": " + msg["plaintext"].get<std::string>());
    return out;
  };
  using Set = std::multiset<std::string>;
  EXPECT_EQ(received(ann), (Set{"Bob: Bob here", "Carol: Carol here", "Dave: Dave here", "Carol: welcome Dave",
                                "Dave: without Bob", "Carol: welcome back"}));
  EXPECT_EQ(received(bob), (Set{"Ann: hello from Ann", "Carol: Carol here", "Dave: Dave here", "Carol: welcome Dave"}));
  EXPECT_EQ(received(carol), (Set{"Ann: hello from Ann", "Bob: Bob here", "Dave: Dave here", "Dave: without Bob",
                                  "Ann: before the restart", "Ann: after the restart"}));
  EXPECT_EQ(received(dave), (Set{"Carol: welcome Dave"}));

  // No error anywhere but the stray welcome.
  const std::map<std::string, std::vector<Json>> expected_errors{
      {"Ann", {Json("MLS join_via_welcome: already in a group (single-group MVP)")}},
      {"Bob", {}},
      {"Carol", {}},
      {"Dave", {}},
      {"Eve", {}},
  };
  for (const Member* m : {&ann, &bob, &carol, &dave, &eve})
    EXPECT_EQ(m->all("error"), expected_errors.at(m->name)) << m->name;
}

}  // namespace
}  // namespace halvorstine
