// The group commands as the page calls them: by name, with JSON arguments,
// through the command dispatcher.
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "desktop/groups/tests/group_fixture.hpp"
#include "desktop/shell/dispatcher.hpp"
#include "platform/crypto/codec.hpp"

namespace halvorstine::groups {
namespace {

using json::Json;
using test::Installation;

// The answer of a call; the asynchronous commands answer from the runtime.
Result<Json> call(Installation& i, const std::string& name, const Json& args = Json::object()) {
  // Shared with the callback, so the promise still exists if an answer arrives after this function
  // has given up waiting.
  auto answer = std::make_shared<std::promise<Result<Json>>>();
  auto future = answer->get_future();
  const bool known =
      shell::dispatch_command(name, args, i.app, i.state, [answer](Result<Json> r) { answer->set_value(std::move(r)); });
  // An unknown name is reported at once instead of being waited for.
  if (!known) return fail("unknown");
  if (shell::is_async_command(name)) {
    // The limit turns a command that never answers into a failed test instead of a run that hangs.
    if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) return fail("no answer");
  } else if (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    // A synchronous command must have answered by the time dispatch_command returns, hence the
    // wait of zero seconds above.
    return fail("no synchronous answer");
  }
  return future.get();
}

struct Case {
  const char* command;
  Json args;
  std::string expected;  // the rejection, exact; a prefix when it ends in ": "
};

// Rows run in order against the same installation, so a refused call must leave the state that
// later rows rely on. A failed ASSERT ends only this helper; the calling test goes on.
void check_rejections(Installation& i, const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    auto r = call(i, c.command, c.args);
    ASSERT_FALSE(r.ok()) << c.command << " " << json::dump_compact(c.args);
    // The prefix form is for messages that continue with a detail from a lower layer, such as the
    // reason a base64 text was refused.
    if (c.expected.ends_with(": "))
      EXPECT_EQ(r.error().rfind(c.expected, 0), 0u) << r.error();
    else
      EXPECT_EQ(r.error(), c.expected) << c.command << " " << json::dump_compact(c.args);
  }
}

TEST(GroupDispatch, RejectionsBeforeInit) {
  Installation a;
  // The rows also fix the order of the checks. A missing or mistyped argument is refused first,
  // then bad base64 such as "abc", and only the valid "aGk=" gets as far as "MLS not initialized".
  check_rejections(
      a, {
             {"mls_init", Json::object(),
              "invalid args `identityLabel` for command `mls_init`: command mls_init missing required key identityLabel"},
             {"mls_init", {{"identityLabel", 5}},
              "invalid args `identityLabel` for command `mls_init`: invalid type: integer `5`, expected a string"},
             {"mls_init", {{"identityLabel", " \t "}}, "identity_label must not be empty"},
             {"mls_create_group", Json::object(), "MLS not initialized"},
             {"mls_list_members", Json::object(), "MLS not initialized"},
             {"mls_publish_key_package", Json::object(), "MLS not initialized — call mls_init first"},
             {"mls_join_via_welcome", {{"welcomeB64", "abc"}}, "base64 decode welcome: "},
             {"mls_join_via_welcome", {{"welcomeB64", "aGk="}}, "MLS not initialized"},
             {"mls_join_via_welcome", {{"welcomeB64", nullptr}},
              "invalid args `welcomeB64` for command `mls_join_via_welcome`: invalid type: null, expected a string"},
             {"mls_decrypt", {{"wireB64", "a=bc"}}, "base64 decode wire: "},
             {"mls_decrypt", {{"wireB64", "aGk="}}, "MLS not initialized"},
             {"mls_decrypt", Json::object(),
              "invalid args `wireB64` for command `mls_decrypt`: command mls_decrypt missing required key wireB64"},
         });
  // After all those refusals the status must still be that of an untouched installation, with a
  // null label and an empty list.
  auto status = call(a, "mls_status");
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(json::dump_compact(*status),
            R"({"initialized":false,"in_group":false,"member_count":0,"identity_label":null,"members":[]})");
}

TEST(GroupDispatch, CreateListAndDecryptByName) {
  Installation a;
  // The blanks around the label are dropped: the status further down gives "Ann".
  auto init = call(a, "mls_init", {{"identityLabel", " Ann "}});
  ASSERT_TRUE(init.ok()) << init.error();
  // A command that succeeds without a value answers JSON null, not an empty object.
  EXPECT_TRUE(init->is_null());
  ASSERT_TRUE(call(a, "mls_create_group").ok());
  // The same "aGk=" now passes the initialization check: decrypting fails on the content itself,
  // while joining is refused because a group exists.
  check_rejections(a, {
                          {"mls_create_group", Json::object(), "already in a group (single-group MVP)"},
                          {"mls_decrypt", {{"wireB64", "aGk="}}, "decrypt: "},
                          {"mls_join_via_welcome", {{"welcomeB64", "aGk="}}, "already in a group (single-group MVP)"},
                      });
  auto status = call(a, "mls_status");
  EXPECT_EQ((*status)["identity_label"], "Ann");
  // The creator counts as a member, so a new group has one, and the list below holds just that
  // entry marked as self.
  EXPECT_EQ((*status)["member_count"], 1);
  auto members = call(a, "mls_list_members");
  ASSERT_TRUE(members.ok());
  ASSERT_EQ(members->size(), 1u);
  EXPECT_EQ((*members)[0]["signature_pub_hex"], a.signing_hex());
  EXPECT_EQ((*members)[0]["is_self"], true);
  // Being in a group does not stop a key package from being published.
  auto kp = call(a, "mls_publish_key_package");
  ASSERT_TRUE(kp.ok());
  ASSERT_TRUE(kp->is_string());
  EXPECT_TRUE(crypto::base64_decode(kp->get<std::string>()).has_value());
}

// The commands that send answer with their own texts; every case here is
// refused before anything is sent.
TEST(GroupDispatch, SendingCommandsRefuseWithTheirOwnTexts) {
  Installation a;
  const std::string key(64, 'a');
  // Builds the four arguments of mls_add_member under the names the page uses, so that each row
  // can spoil one of them.
  auto add = [&](const char* kp, const char* label, const std::string& address, const std::string& signing) {
    return Json{{"keyPackageB64", kp}, {"memberLabel", label}, {"memberAddress", address},
                {"memberSigningPubHex", signing}};
  };
  // Arguments are checked before the state: only rows whose arguments are all well formed reach
  // "MLS not initialized". Blanks around a value are dropped first, so " aGk= " decodes and " nope
  // " is reported as 4 chars. The key is refused both for its length, at 65 digits, and for a "g"
  // among 64.
  check_rejections(
      a, {
             {"mls_add_member", add("abc", "Bob", a.address(), key), "base64 decode key_package: "},
             {"mls_add_member", add(" aGk= ", " ", a.address(), key), "member_label must not be empty"},
             {"mls_add_member", add("aGk=", "Bob", " nope ", key),
              "invalid member_address — expected 'velmora:view:spend' (got 4 chars)"},
             {"mls_add_member", add("aGk=", "Bob", a.address(), key + "0"),
              "member_signing_pub_hex must be 32 bytes hex (64 chars)"},
             {"mls_add_member", add("aGk=", "Bob", a.address(), key), "MLS not initialized"},
             {"mls_add_member", {{"keyPackageB64", "aGk="}, {"memberLabel", "Bob"}, {"memberAddress", 1},
                                 {"memberSigningPubHex", key}},
              "invalid args `memberAddress` for command `mls_add_member`: invalid type: integer `1`, expected a string"},
             {"mls_remove_member", {{"targetSigningPubHex", key.substr(1) + "g"}},
              "target_signing_pub_hex must be 32 bytes hex (64 chars)"},
             {"mls_remove_member", {{"targetSigningPubHex", key}}, "MLS not initialized"},
             {"mls_leave_group", Json::object(), "MLS not initialized"},
             {"mls_encrypt", {{"plaintext", "hi"}}, "MLS not initialized"},
         });
  ASSERT_TRUE(call(a, "mls_init", {{"identityLabel", "Ann"}}).ok());
  // With MLS initialized the next barrier is the missing group. It comes before any look into the
  // key package, and an empty plaintext is not refused for being empty.
  check_rejections(a, {
                          {"mls_add_member", add("aGk=", "Bob", a.address(), key),
                           "not in a group — call create_group/join_via_welcome first"},
                          {"mls_remove_member", {{"targetSigningPubHex", key}}, "not in a group"},
                          {"mls_encrypt", {{"plaintext", ""}}, "not in a group — call create_group/join_via_welcome first"},
                      });
  // Without a group there is nobody to tell: leaving only forgets the local
  // state (a member whose group is gone must always be able to leave).
  auto left = call(a, "mls_leave_group");
  ASSERT_TRUE(left.ok()) << left.error();
  // Leaving removes the stored state as well as the one in memory, so a restart finds no old state
  // file to open.
  EXPECT_FALSE(std::filesystem::exists(a.data() / "mls_state" / "mls_state.bin"));
  EXPECT_EQ((*call(a, "mls_status"))["initialized"], false);
  // Leaving also undid the initialization, so both steps are needed again before a group exists.
  ASSERT_TRUE(call(a, "mls_init", {{"identityLabel", "Ann"}}).ok());
  ASSERT_TRUE(call(a, "mls_create_group").ok());
  // The key surrounded by blanks is accepted as well formed and then not found; the message quotes
  // its first 16 digits. The own key is refused with a pointer to the leave command, though it
  // does belong to a member.
  check_rejections(a, {
                          {"mls_remove_member", {{"targetSigningPubHex", " " + key + " "}},
                           "no member with signing pubkey aaaaaaaaaaaaaaaa in current group"},
                          {"mls_remove_member", {{"targetSigningPubHex", a.signing_hex()}},
                           "cannot remove self via mls_remove_member — use mls_leave_group"},
                      });
  // With nobody to send to, a group message is encrypted and answered at once.
  auto sent = call(a, "mls_encrypt", {{"plaintext", "alone"}});
  ASSERT_TRUE(sent.ok()) << sent.error();
  // Like the other commands without a value, a successful send answers null, even when nobody else
  // is in the group.
  EXPECT_TRUE(sent->is_null());
}

}  // namespace
}  // namespace halvorstine::groups
