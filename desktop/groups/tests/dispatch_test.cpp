// The group commands as the page calls them: by name, with JSON arguments,
// through the command dispatcher.
#include <gtest/gtest.h>

#include "desktop/groups/tests/group_fixture.hpp"
#include "desktop/shell/dispatcher.hpp"
#include "platform/crypto/codec.hpp"

namespace halvorstine::groups {
namespace {

using json::Json;
using test::Installation;

Result<Json> call(Installation& i, const std::string& name, const Json& args = Json::object()) {
  std::optional<Result<Json>> answer;
  const bool known = shell::dispatch_command(name, args, i.app, i.state, [&](Result<Json> r) { answer = std::move(r); });
  if (!known) return fail("unknown");
  if (!answer) return fail("no synchronous answer");
  return std::move(*answer);
}

struct Case {
  const char* command;
  Json args;
  std::string expected;  // the rejection, exact; a prefix when it ends in ": "
};

void check_rejections(Installation& i, const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    auto r = call(i, c.command, c.args);
    ASSERT_FALSE(r.ok()) << c.command << " " << json::dump_compact(c.args);
    if (c.expected.ends_with(": "))
      EXPECT_EQ(r.error().rfind(c.expected, 0), 0u) << r.error();
    else
      EXPECT_EQ(r.error(), c.expected) << c.command << " " << json::dump_compact(c.args);
  }
}

TEST(GroupDispatch, RejectionsBeforeInit) {
  Installation a;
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
  auto status = call(a, "mls_status");
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(json::dump_compact(*status),
            R"({"initialized":false,"in_group":false,"member_count":0,"identity_label":null,"members":[]})");
}

TEST(GroupDispatch, CreateListAndDecryptByName) {
  Installation a;
  auto init = call(a, "mls_init", {{"identityLabel", " Ann "}});
  ASSERT_TRUE(init.ok()) << init.error();
  EXPECT_TRUE(init->is_null());
  ASSERT_TRUE(call(a, "mls_create_group").ok());
  check_rejections(a, {
                          {"mls_create_group", Json::object(), "already in a group (single-group MVP)"},
                          {"mls_decrypt", {{"wireB64", "aGk="}}, "decrypt: "},
                          {"mls_join_via_welcome", {{"welcomeB64", "aGk="}}, "already in a group (single-group MVP)"},
                      });
  auto status = call(a, "mls_status");
  EXPECT_EQ((*status)["identity_label"], "Ann");
  EXPECT_EQ((*status)["member_count"], 1);
  auto members = call(a, "mls_list_members");
  ASSERT_TRUE(members.ok());
  ASSERT_EQ(members->size(), 1u);
  EXPECT_EQ((*members)[0]["signature_pub_hex"], a.signing_hex());
  EXPECT_EQ((*members)[0]["is_self"], true);
  auto kp = call(a, "mls_publish_key_package");
  ASSERT_TRUE(kp.ok());
  ASSERT_TRUE(kp->is_string());
  EXPECT_TRUE(crypto::base64_decode(kp->get<std::string>()).has_value());
}

}  // namespace
}  // namespace halvorstine::groups
