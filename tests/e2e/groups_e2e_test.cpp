// Three whole installations (headless hosts) and a real Nostr relay: a group
// is created, two members are invited, messages travel both ways, one member
// is removed (and can no longer be read) and another leaves. Every step goes through the commands, the
// send path, the relay, the listener and the inbox.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <set>
#include <memory>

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
  std::unique_ptr<HeadlessInstallation> host = std::make_unique<HeadlessInstallation>();
  std::string address;
  std::string signing_hex;

  Json must(const std::string& cmd, const Json& args = Json::object()) {
    auto r = host->call(cmd, args, kWait);
    if (!r) ADD_FAILURE() << cmd << ": " << r.error();
    return r ? *r : Json();
  }
  Json event(const std::string& name) {
    auto e = host->wait_for_event(name, kWait);
    if (!e) ADD_FAILURE() << "no event " << name;
    return e.value_or(Json());
  }
};

void set_up(Member& m, const std::string& relay, const std::string& label) {
  m.must("generate_identity");
  m.address = m.must("get_address").get<std::string>();
  auto keys = json::parse_strict([&] {
    std::ifstream in(m.host->data_dir() / "keys.json");
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }());
  ASSERT_TRUE(keys.ok());
  m.signing_hex = (*keys)["signing_public"].get<std::string>();
  m.must("set_my_label", {{"label", label}});
  m.must("set_relays", {{"urls", Json::array({relay})}});
  m.must("start_listener", {{"relayUrl", relay}});
  m.must("mls_init", {{"identityLabel", label}});
}

void add(Member& inviter, Member& joiner, const std::string& label) {
  const std::string kp = joiner.must("mls_publish_key_package").get<std::string>();
  inviter.must("mls_add_member", {{"keyPackageB64", kp},
                                  {"memberLabel", label},
                                  {"memberAddress", joiner.address},
                                  {"memberSigningPubHex", joiner.signing_hex}});
}

TEST(GroupsEndToEnd, CreateInviteTalkRemoveLeave) {
  auto relay = testing::RelayPeer::start();
  Member ann, bob, carol;
  set_up(ann, relay.url(), "Ann");
  set_up(bob, relay.url(), "Bob");
  set_up(carol, relay.url(), "Carol");
  // Each listener is subscribed before anything is sent to it.
  for (Member* m : {&ann, &bob, &carol}) {
    auto connected = m->host->wait_for_event_matching(
        "connection", [](const Json& e) { return e.is_object() && e.value("status", "") == "connected"; }, kWait);
    ASSERT_TRUE(connected.has_value()) << "listener never connected";
  }

  ann.must("mls_create_group");
  add(ann, bob, "Bob");
  Json joined = bob.event("mls_joined");
  EXPECT_EQ(joined["from_label"], "Ann");
  EXPECT_EQ(joined["group_member_count"], 2);

  add(ann, carol, "Carol");
  EXPECT_EQ(carol.event("mls_joined")["group_member_count"], 3);
  EXPECT_EQ(bob.event("mls_epoch")["member_count"], 3);

  ann.must("mls_encrypt", {{"plaintext", "hello from Ann"}});
  for (Member* m : {&bob, &carol}) {
    Json msg = m->event("mls_message");
    EXPECT_EQ(msg["from_label"], "Ann");
    EXPECT_EQ(msg["plaintext"], "hello from Ann");
    EXPECT_EQ(msg["member_count"], 3);
  }
  bob.must("mls_encrypt", {{"plaintext", "Bob here"}});
  carol.must("mls_encrypt", {{"plaintext", "Carol here"}});
  std::set<std::string> got;
  for (int i = 0; i < 2; ++i) {
    Json msg = ann.event("mls_message");
    got.insert(msg["from_label"].get<std::string>() + ": " + msg["plaintext"].get<std::string>());
  }
  EXPECT_EQ(got, (std::set<std::string>{"Bob: Bob here", "Carol: Carol here"}));

  auto members = ann.must("mls_list_members");
  ASSERT_EQ(members.size(), 3u);

  ann.must("mls_remove_member", {{"targetSigningPubHex", carol.signing_hex}});
  Json removed = ann.event("mls_member_removed");
  EXPECT_EQ(removed["signing_pub_hex"], carol.signing_hex);
  EXPECT_EQ(removed["member_count"], 2);
  EXPECT_EQ(bob.event("mls_epoch")["member_count"], 2);

  // The removed member is no longer among the recipients.
  ann.must("mls_encrypt", {{"plaintext", "without Carol"}});
  EXPECT_EQ(bob.event("mls_message")["plaintext"], "without Carol");
  // Carol is not told and still writes to the group she knew: her message
  // belongs to an epoch the group has left, and Ann cannot read it.
  carol.must("mls_encrypt", {{"plaintext", "still there?"}});
  auto refused = ann.host->wait_for_event_matching(
      "error", [](const Json& e) { return e.is_string() && e.get<std::string>().starts_with("MLS decrypt: "); },
      kWait);
  EXPECT_TRUE(refused.has_value()) << "a removed member's message was not refused";

  bob.must("mls_leave_group");
  EXPECT_TRUE(bob.event("mls_left").is_null());
  EXPECT_EQ(ann.event("mls_epoch")["member_count"], 2);
  EXPECT_EQ(bob.must("mls_status")["initialized"], false);
}

}  // namespace
}  // namespace halvorstine
