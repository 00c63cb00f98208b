/*
 * Checks the JSON, the error texts and the audit entries that the group commands produce. An
 * Installation starts with an empty slot, and each test takes it as far through init, create and
 * join as it needs, because the commands refuse steps taken too early. Key packages, welcomes and
 * messages pass between installations as base64 text. Adding a member is done with
 * bundle_add_member on the bundle in the slot, so no sending is involved.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "desktop/groups/commands.hpp"
#include "desktop/groups/tests/group_fixture.hpp"
#include "desktop/stores/audit_log.hpp"
#include "platform/crypto/codec.hpp"

namespace halvorstine::groups {
namespace {

using test::Installation;

// The group's audit entries, oldest first.
std::vector<stores::AuditEntry> audit(Installation& i) {
  // Looks at no more than 100 entries and puts each match in front of the earlier ones, which
  // turns the log's order round. A failed read gives an empty list, the same as a log without
  // group entries.
  auto r = stores::read_audit_log(i.app, 100);
  std::vector<stores::AuditEntry> out;
  if (r)
    for (auto& e : *r)
      if (e.category == "mls") out.insert(out.begin(), e);
  return out;
}

// The throw unwinds past the living guard, which poisons the lock; catching it here lets the test
// go on with the poisoned slot.
void poison(shell::AppState& state) {
  try {
    auto g = state.mls_bundle.lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
}

TEST(GroupCommands, StatusBeforeAndAfterCreate) {
  Installation a;
  auto empty = mls_status(a.state);
  // An empty slot is a valid state to ask about, so status succeeds where creating a group is
  // refused. Comparing the whole text also fixes the order of the keys.
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(json::dump_compact(*empty),
            R"({"initialized":false,"in_group":false,"member_count":0,"identity_label":null,"members":[]})");

  auto not_init = mls_create_group(a.app, a.state);
  ASSERT_FALSE(not_init.ok());
  EXPECT_EQ(not_init.error(), "MLS not initialized");
  // A refused command leaves no trace in the audit log; the second create further down is held to
  // the same rule.
  EXPECT_TRUE(audit(a).empty());

  ASSERT_TRUE(mls_init(a.app, a.state, "Ann").ok());
  auto s1 = mls_status(a.state);
  EXPECT_EQ(json::dump_compact(*s1),
            R"({"initialized":true,"in_group":false,"member_count":0,"identity_label":"Ann","members":[]})");
  ASSERT_TRUE(mls_create_group(a.app, a.state).ok());
  auto s2 = mls_status(a.state);
  EXPECT_EQ((*s2)["in_group"], true);
  EXPECT_EQ((*s2)["member_count"], 1);
  auto entries = audit(a);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].category, "mls");
  EXPECT_EQ(entries[0].event, "created");
  EXPECT_EQ(entries[0].details, json::Json::object());

  auto again = mls_create_group(a.app, a.state);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), "already in a group (single-group MVP)");
  EXPECT_EQ(audit(a).size(), 1u);
}

TEST(GroupCommands, StatusListsTheDirectoryCompact) {
  Installation a;
  ASSERT_TRUE(mls_init(a.app, a.state, "Ann").ok());
  // The entry goes straight into the directory and no group exists, so this shows that status
  // lists the directory as it stands, in a group or not.
  a.bundle()->members.push_back({"Bob", "velmora:1:2", "ab"});
  auto s = mls_status(a.state);
  EXPECT_EQ(json::dump_compact((*s)["members"]), R"([{"label":"Bob","address":"velmora:1:2","signing_pub_hex":"ab"}])");
}

TEST(GroupCommands, ListMembersMapsTheDirectory) {
  Installation a;
  ASSERT_TRUE(mls_init(a.app, a.state, "Ann").ok());
  auto none = mls_list_members(a.state);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), "not in a group");
  ASSERT_TRUE(mls_create_group(a.app, a.state).ok());
  auto list = mls_list_members(a.state);
  ASSERT_TRUE(list.ok()) << list.error();
  const std::string own = a.signing_hex();
  EXPECT_EQ(json::dump_compact(*list), R"([{"credential_label":"Ann","signature_pub_hex":")" + own +
                                           R"(","is_self":true,"mapped_contact_label":null}])");
  std::string upper = own;
  // The cast matters because toupper is undefined for negative values, which a plain char may
  // hold.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  a.bundle()->members.push_back({"Other", "velmora:1:2", std::string(64, 'f')});
  a.bundle()->members.push_back({"Me", "velmora:1:2", upper});
  a.bundle()->members.push_back({"Me again", "velmora:1:2", own});
  auto mapped = mls_list_members(a.state);
  // "Other" has a different key, "Me" has the right one in capitals and "Me again" has it exactly.
  // The result "Me" shows that case is ignored and that the first match wins.
  EXPECT_EQ((*mapped)[0]["mapped_contact_label"], "Me");
}

TEST(GroupCommands, MemberInfoOfAnIdentityThatIsNoUtf8) {
  mls::Member m;
  // The byte 0xff cannot occur in UTF-8, so the identity is unusable as a label and the key's
  // first 8 hex digits take its place: 32 bytes of ab give "?abababab".
  m.identity = {0xff, 0xfe, 'x'};
  m.signature_key = Bytes(32, 0xab);
  auto info = member_info(m, Bytes(32, 0x01), {});
  EXPECT_EQ(info["credential_label"], "?abababab");
  EXPECT_EQ(info["is_self"], false);
  m.signature_key = Bytes(3, 0xcd);  // shorter than 8 hex digits is shown whole
  EXPECT_EQ(member_info(m, Bytes(32, 0x01), {})["credential_label"], "?cdcdcd");
}

TEST(GroupCommands, KeyPackageNeedsInitOnly) {
  Installation a;
  auto before = mls_publish_key_package(a.state);
  ASSERT_FALSE(before.ok());
  EXPECT_EQ(before.error(), "MLS not initialized — call mls_init first");
  ASSERT_TRUE(mls_init(a.app, a.state, "Ann").ok());
  auto kp = mls_publish_key_package(a.state);
  ASSERT_TRUE(kp.ok()) << kp.error();
  EXPECT_TRUE(crypto::base64_decode(*kp).has_value());
  // Being in a group does not stop a member from publishing a further key package.
  ASSERT_TRUE(mls_create_group(a.app, a.state).ok());
  EXPECT_TRUE(mls_publish_key_package(a.state).ok());
}

TEST(GroupCommands, Base64ArgumentsAreCheckedFirst) {
  Installation a;  // not initialised: the decoding still comes first
  struct Case {
    const char* text;
    bool decodes;
  };
  // The first lacks its padding and the second has a character outside the alphabet. The last
  // shows that white space around the text is trimmed before decoding.
  const Case cases[] = {{"aGk", false}, {"a*k=", false}, {"aGk=", true}, {"  \n aGk= \t", true}};
  for (const auto& c : cases) {
    auto j = mls_join_via_welcome(a.app, a.state, c.text);
    auto d = mls_decrypt(a.app, a.state, c.text);
    ASSERT_FALSE(j.ok());
    ASSERT_FALSE(d.ok());
    // Since the slot is empty, both commands fail in every case, and the error text tells whether
    // the decoding or the slot check stopped them.
    if (c.decodes) {
      EXPECT_EQ(j.error(), "MLS not initialized") << c.text;
      EXPECT_EQ(d.error(), "MLS not initialized") << c.text;
    } else {
      EXPECT_EQ(j.error().rfind("base64 decode welcome: ", 0), 0u) << j.error();
      EXPECT_EQ(d.error().rfind("base64 decode wire: ", 0), 0u) << d.error();
    }
  }
}

TEST(GroupCommands, JoinDecryptThroughBase64) {
  Installation a, b;
  ASSERT_TRUE(mls_init(a.app, a.state, "Ann").ok());
  ASSERT_TRUE(mls_init(b.app, b.state, "Bob").ok());
  ASSERT_TRUE(mls_create_group(a.app, a.state).ok());
  auto kp = mls_publish_key_package(b.state);
  ASSERT_TRUE(kp.ok());
  auto app_message = bundle_encrypt(*a.bundle(), as_bytes(std::string_view("x")));
  ASSERT_TRUE(app_message.ok());
  // A well-formed group message of the wrong kind. This failure and the next must leave Bob
  // without a group, or the real welcome below would be refused.
  auto not_welcome = mls_join_via_welcome(b.app, b.state, crypto::base64_encode(*app_message));
  ASSERT_FALSE(not_welcome.ok());
  EXPECT_EQ(not_welcome.error(), "join_via_welcome: wire message was not a Welcome");
  auto not_message = mls_join_via_welcome(b.app, b.state, *kp);
  ASSERT_FALSE(not_message.ok());
  EXPECT_EQ(not_message.error().rfind("join_via_welcome: ", 0), 0u);

  auto added = bundle_add_member(*a.bundle(), *crypto::base64_decode(*kp));
  ASSERT_TRUE(added.ok());
  // The line break and the space around the welcome must not disturb the decoding.
  ASSERT_TRUE(mls_join_via_welcome(b.app, b.state, "\n" + crypto::base64_encode(added->second) + " ").ok());
  EXPECT_EQ((*mls_status(b.state))["member_count"], 2);
  // The inviter is found in the tree the join verified, with the address its leaf carries.
  ASSERT_EQ(b.bundle()->members.size(), 1u);
  EXPECT_EQ(b.bundle()->members[0].address, a.address());
  EXPECT_EQ(load_mls_directory(b.data() / kMlsDirectoryFile).members, b.bundle()->members);

  const Bytes bad_utf8 = {'o', 'k', 0xff, '!'};
  auto wire = bundle_encrypt(*a.bundle(), bad_utf8);
  ASSERT_TRUE(wire.ok());
  auto d = mls_decrypt(b.app, b.state, crypto::base64_encode(*wire));
  ASSERT_TRUE(d.ok()) << d.error();
  // The byte ff has become the replacement character, ef bf bd in UTF-8. The literal is not a raw
  // one because it needs these escapes, and the last of them ends at the exclamation mark, which
  // is no hex digit.
  EXPECT_EQ(json::dump_compact(*d), "{\"plaintext\":\"ok\xef\xbf\xbd!\",\"control_only\":false}");

  Installation c;
  ASSERT_TRUE(mls_init(c.app, c.state, "Carol").ok());
  auto kc = mls_publish_key_package(c.state);
  auto added_c = bundle_add_member(*a.bundle(), *crypto::base64_decode(*kc));
  ASSERT_TRUE(added_c.ok());
  auto commit = mls_decrypt(b.app, b.state, crypto::base64_encode(added_c->first));
  ASSERT_TRUE(commit.ok()) << commit.error();
  EXPECT_EQ(json::dump_compact(*commit), R"({"plaintext":null,"control_only":true})");
  // Carol has not joined with her welcome, yet Bob counts 3, because the count follows the commit
  // he has just processed.
  EXPECT_EQ((*mls_status(b.state))["member_count"], 3);

  // Bob's group has already moved past the epoch this commit belongs to, so the same bytes are
  // refused the second time.
  auto twice = mls_decrypt(b.app, b.state, crypto::base64_encode(added_c->first));
  ASSERT_FALSE(twice.ok());
  EXPECT_EQ(twice.error().rfind("decrypt: ", 0), 0u) << twice.error();
}

TEST(GroupCommands, PoisonedSlotRejectsEveryCommand) {
  Installation a;
  poison(a.state);
  const std::string text = "poisoned lock: another task failed inside";
  EXPECT_EQ(mls_status(a.state).error(), text);
  EXPECT_EQ(mls_create_group(a.app, a.state).error(), text);
  EXPECT_EQ(mls_list_members(a.state).error(), text);
  EXPECT_EQ(mls_publish_key_package(a.state).error(), text);
  // "aGk=" is valid base64, so this call and the next get past the decoding and reach the lock.
  EXPECT_EQ(mls_join_via_welcome(a.app, a.state, "aGk=").error(), text);
  EXPECT_EQ(mls_decrypt(a.app, a.state, "aGk=").error(), text);
}

}  // namespace
}  // namespace halvorstine::groups
