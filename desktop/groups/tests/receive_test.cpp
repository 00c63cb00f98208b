/*
 * Feeds welcomes and group messages straight to the receive handlers and checks what they leave
 * behind: events, the bundle in memory and the directory file. The Welcomes fixture has an inviter
 * create a group and add an invitee, and keeps the welcome bytes that the tests wrap with meta and
 * deliver. Outcomes are read back from the installation's event list and bundle. Table-driven
 * cases use a fresh Installation per round, because one that has joined refuses a second welcome.
 */
#include <gtest/gtest.h>

#include "desktop/groups/commands.hpp"
#include "desktop/groups/tests/member_ref_printer.hpp"
#include "desktop/groups/invite.hpp"
#include "desktop/groups/receive.hpp"
#include "desktop/groups/tests/group_fixture.hpp"
#include "desktop/messaging/control.hpp"
#include "platform/crypto/codec.hpp"

namespace halvorstine::groups {
namespace {

using test::Installation;

std::vector<json::Json> events_named(const Installation& i, const std::string& name) {
  std::vector<json::Json> out;
  for (auto& e : i.app.events())
    if (e.first == name) out.push_back(e.second);
  return out;
}

GroupSend no_send() {
  return [](shell::AppHandle&, std::string, Bytes) -> async::Task<Status> {
    // ADD_FAILURE only records the failure, so control reaches co_return; a fatal assertion uses a
    // plain return, which a coroutine cannot contain.
    ADD_FAILURE() << "nothing should be sent";
    co_return Status{};
  };
}

std::string upper(std::string s) {
  // std::toupper is undefined for negative values, so each char passes through unsigned char
  // first.
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

TEST(SenderLabel, Table) {
  ByteArray<32> key{};
  key.fill(0xab);
  const std::string hex = crypto::hex_encode(key);
  // Both entries hold the same key, the first in capitals: getting "Ann" below takes a comparison
  // that ignores case and a search that stops at the first match.
  const std::vector<MlsMemberRef> dir{{"Ann", "a", upper(hex)}, {"Ann2", "a", hex}};
  EXPECT_EQ(mls_sender_label({std::nullopt, true}, dir), "INBOX");
  EXPECT_EQ(mls_sender_label({key, false}, dir), "INBOX!");
  EXPECT_EQ(mls_sender_label({key, true}, dir), "Ann");
  // With no match the label is "?" and the first eight hex digits, which are four key bytes of
  // 0xab.
  EXPECT_EQ(mls_sender_label({key, true}, {}), "?abababab");
}

// An inviter with a group and an invitee whose key package it added.
class Welcomes : public ::testing::Test {
 protected:
  Installation inviter, invitee;
  Bytes welcome;

  void SetUp() override {
    ASSERT_TRUE(mls_init(inviter.app, inviter.state, "Ann").ok());
    ASSERT_TRUE(mls_create_group(inviter.app, inviter.state).ok());
    // The group has two members before a test body runs, although the invitee has not yet joined
    // on its own side.
    welcome = invite(invitee);
  }
  // Opens the invitee's member the way an arriving welcome would, so that
  // its key package is stored under the member the handler will open.
  Bytes invite(Installation& who) {
    // The slot lives only for this call, so the installation's own state stays uninitialised and
    // the handler has to open the member itself.
    MlsSlot slot;
    if (auto r = mls_auto_init(who.app, slot); !r) throw std::runtime_error(r.error());
    auto kp = slot->member.publish_key_package();
    // This changes the inviter's own bundle, so every call adds one more member to the same group.
    auto out = bundle_add_member(*inviter.bundle(), *kp);
    if (!out) throw std::runtime_error(out.error());
    return out->second;
  }
  MlsWelcomeMetaV2 meta(std::string key) const { return {"Ann", inviter.address(), std::move(key)}; }
  GroupSender from_inviter(bool verified = true) const {
    return {crypto::hex_decode_array<32>(inviter.signing_hex()), verified};
  }
  void deliver_v2(const MlsWelcomeMetaV2& m, const GroupSender& s) {
    Bytes msg = encode_welcome_v2(m, welcome);
    // The handler takes the body without its tag, so the eight bytes of "MLS-WLC2" are cut off.
    handle_welcome_v2(invitee.app, ByteView(msg).subspan(8), s);
  }
};

TEST_F(Welcomes, BoundInviterIsRecordedOnce) {
  // The key arrives in capitals, yet the entry expected below has the inviter's usual spelling.
  deliver_v2(meta(upper(inviter.signing_hex())), from_inviter());
  auto joined = events_named(invitee, "mls_joined");
  ASSERT_EQ(joined.size(), 1u);
  EXPECT_EQ(json::dump_compact(joined[0]), R"({"from_label":"Ann","group_member_count":2})");
  auto b = invitee.bundle();
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->identity_label, invitee.signing_hex());
  // The count of 2 in the event includes the invitee; the members list leaves it out and so holds
  // one entry.
  ASSERT_EQ(b->members.size(), 1u);
  EXPECT_EQ(b->members[0], (MlsMemberRef{"Ann", inviter.address(), inviter.signing_hex(), true}));
  auto file = load_mls_directory(invitee.data() / kMlsDirectoryFile);
  EXPECT_EQ(file.identity_label, invitee.signing_hex());
  EXPECT_EQ(file.members, b->members);

  // A second welcome while in the group: refused, directory unchanged.
  deliver_v2(meta(inviter.signing_hex()), from_inviter());
  // The event list covers both deliveries, so a single error also shows that the first one raised
  // none.
  auto errors = events_named(invitee, "error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], "MLS join_via_welcome: already in a group (single-group MVP)");
  EXPECT_EQ(invitee.bundle()->members.size(), 1u);
}

// The welcome's meta is not believed without a bound sender, but the group
// itself names the inviter: its leaf carries its address, so the joiner can
// reach it either way.
TEST_F(Welcomes, UnboundSendersJoinAndReachTheInviterThroughTheTree) {
  // Needed only for its signing key, which belongs to nobody in the group.
  Installation other;
  struct Case {
    const char* name;
    GroupSender sender;
    std::string label;
  };
  const std::string other_hex = other.signing_hex();
  const std::vector<Case> cases = {
      {"no sender block", {std::nullopt, true}, "INBOX"},
      {"failed signature", from_inviter(false), "INBOX!"},
      {"another verified key", {crypto::hex_decode_array<32>(other_hex), true}, "?" + other_hex.substr(0, 8)},
  };
  // The group grows with each round. The first newcomer is the third member, after Ann and the
  // fixture's invitee, so it has 2 entries and a member_count of 3; the later rounds give 3 and 4,
  // then 4 and 5.
  for (const auto& c : cases) {
    Installation fresh;
    welcome = invite(fresh);
    Bytes msg = encode_welcome_v2(meta(inviter.signing_hex()), welcome);
    handle_welcome_v2(fresh.app, ByteView(msg).subspan(8), c.sender);
    auto joined = events_named(fresh, "mls_joined");
    ASSERT_EQ(joined.size(), 1u) << c.name;
    EXPECT_EQ(joined[0]["from_label"], c.label) << c.name;
    // Ann first; the members invited before this one follow.
    const auto& members = fresh.bundle()->members;
    ASSERT_EQ(members.size() + 1, fresh.bundle()->member_count) << c.name;
    EXPECT_EQ(members[0], (MlsMemberRef{"Ann", inviter.address(), inviter.signing_hex(), true})) << c.name;
    EXPECT_EQ(load_mls_directory(fresh.data() / kMlsDirectoryFile).members, fresh.bundle()->members) << c.name;
  }
}

TEST_F(Welcomes, BareWelcomeJoins) {
  handle_welcome_v1(invitee.app, welcome, from_inviter());
  auto joined = events_named(invitee, "mls_joined");
  ASSERT_EQ(joined.size(), 1u);
  // A bare welcome carries no meta, so the event shows only the start of the key, while the
  // directory checked below names Ann for that same key.
  EXPECT_EQ(joined[0]["from_label"], "?" + inviter.signing_hex().substr(0, 8));
  EXPECT_EQ(joined[0]["group_member_count"], 2);
  EXPECT_EQ(invitee.bundle()->members, (std::vector<MlsMemberRef>{{"Ann", inviter.address(), inviter.signing_hex(), true}}));
}

TEST_F(Welcomes, DecodeFailures) {
  const std::string good_meta = write_welcome_meta(meta(inviter.signing_hex()));
  struct Case {
    const char* name;
    Bytes body;
    std::string expected;  // exact, or a prefix when it ends in ": "
  };
  // A length of zero leaves an empty meta, which is not valid JSON.
  const Bytes zero_len = concat({Bytes{0x00}, welcome});
  // 0x32 is 50, and the 4 bytes named in the expected error include the length byte itself.
  Bytes long_len = {0x32, '{', '}', 'x'};
  // The high bit of 0x80 announces a further length byte, so neither ten of them nor the single
  // one below completes a number.
  Bytes endless(10, 0x80);
  Bytes cut = {0x80};
  MlsWelcomeMetaV2 bad_addr = meta(inviter.signing_hex());
  bad_addr.inviter_address = "velmora:nope";
  Bytes bad_addr_msg = encode_welcome_v2(bad_addr, welcome);
  // Assembled by hand because the fields of MlsWelcomeMetaV2 are strings and cannot express a
  // null.
  Bytes null_field = messaging::encode_control_message(
      "MLS-WLC2", as_bytes(std::string(R"({"inviter_label":null,"inviter_address":"a","inviter_signing_pub_hex":"b"})")),
      welcome);
  const std::vector<Case> cases = {
      {"length zero", zero_len, "MLS-WLC2 decode: meta JSON: "},
      {"length beyond body", long_len, "MLS-WLC2 decode: meta_len 50 exceeds body of 4 bytes"},
      {"length never ends", endless, "MLS-WLC2 decode: truncated meta length"},
      {"body ends in length", cut, "MLS-WLC2 decode: truncated meta length"},
      {"null field", Bytes(null_field.begin() + 8, null_field.end()), "MLS-WLC2 decode: meta JSON: "},
      {"bad inviter address", Bytes(bad_addr_msg.begin() + 8, bad_addr_msg.end()),
       "MLS-WLC2 inviter_address malformed: 'velmora:nope'"},
  };
  for (const auto& c : cases) {
    Installation fresh;
    handle_welcome_v2(fresh.app, c.body, from_inviter());
    auto errors = events_named(fresh, "error");
    ASSERT_EQ(errors.size(), 1u) << c.name;
    const std::string text = errors[0].get<std::string>();
    // The JSON parser's own wording follows such a prefix and is left open; rfind from position 0
    // can match only at the start.
    if (c.expected.ends_with(": "))
      EXPECT_EQ(text.rfind(c.expected, 0), 0u) << c.name << ": " << text;
    else
      EXPECT_EQ(text, c.expected) << c.name;
    EXPECT_EQ(fresh.bundle(), nullptr) << c.name;  // never initialised
    EXPECT_EQ(fresh.app.events().size(), 1u) << c.name;
  }
}

TEST_F(Welcomes, GroupMessageBeforeInitAndPoisonedSlot) {
  // The body is a welcome and not a group message, but the missing bundle is what gets reported,
  // so that check comes first.
  handle_mls_app_message(invitee.app, welcome, from_inviter(), no_send());
  auto errors = events_named(invitee, "error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], "MLS app-msg received but bundle not initialized — wait for a Welcome first");

  try {
    // The guard is destroyed while the exception unwinds, which leaves the slot poisoned for later
    // locks.
    auto g = invitee.state.mls_bundle.lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  const auto before = invitee.app.events().size();
  Bytes msg = encode_welcome_v2(meta(inviter.signing_hex()), welcome);
  handle_welcome_v2(invitee.app, ByteView(msg).subspan(8), from_inviter());
  handle_welcome_v1(invitee.app, welcome, from_inviter());
  handle_mls_app_message(invitee.app, welcome, from_inviter(), no_send());
  // On a poisoned slot all three handlers give up silently, without even an error event.
  EXPECT_EQ(invitee.app.events().size(), before);
}

TEST_F(Welcomes, WelcomeMetaReader) {
  // Field order does not matter and the unknown "x" is skipped. "a" and "k" pass as they are, so
  // the reader checks neither address nor key format.
  auto ok = read_welcome_meta(as_bytes(std::string(
      R"({"inviter_signing_pub_hex":"k","x":1,"inviter_address":"a","inviter_label":"L"})")));
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, (MlsWelcomeMetaV2{"L", "a", "k"}));
  // In turn: a missing field, a repeated one, a wrong type, JSON that is not an object, and empty
  // input.
  for (const char* bad : {R"({"inviter_label":"L","inviter_address":"a"})",
                          R"({"inviter_label":"L","inviter_label":"M","inviter_address":"a","inviter_signing_pub_hex":"k"})",
                          R"({"inviter_label":1,"inviter_address":"a","inviter_signing_pub_hex":"k"})", "[]", ""}) {
    auto r = read_welcome_meta(as_bytes(std::string(bad)));
    EXPECT_FALSE(r.ok()) << bad;
  }
  EXPECT_NE(read_welcome_meta(as_bytes(std::string(R"({"inviter_label":"L"})"))).error().find("struct MlsWelcomeMetaV2"),
            std::string::npos);
}

}  // namespace
}  // namespace halvorstine::groups
