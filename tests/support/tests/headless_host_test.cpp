// The command dispatcher reached through the headless host, as the
// end-to-end tests reach it: every command by name, the argument checks with
// their exact texts, and whole installations side by side.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <set>

#include "desktop/shell/dispatcher.hpp"
#include "tests/support/headless_installation.hpp"

namespace halvorstine::testing {
namespace {

namespace fs = std::filesystem;
using json::Json;

// The page's commands, as the interface and other callers use them.
const std::vector<std::string> kCommands = {
    "generate_identity", "get_address", "address_qr_svg", "export_keyfile", "import_keyfile", "list_contacts",
    "add_contact", "bind_last_unbound_sender", "read_audit_log", "export_audit_log", "set_my_label", "get_my_label",
    "list_relays", "set_relays", "get_privacy_config", "set_privacy_config", "is_onboarded", "mark_onboarded",
    "wipe_all_data", "get_app_version", "start_listener", "restart_listener", "get_connection_status", "listener_relays",
    "send_message", "typing_ping", "mark_read", "search_messages", "load_history", "save_history", "send_file",
    "open_downloads_folder", "mls_init", "mls_status", "mls_create_group", "mls_publish_key_package",
    "mls_join_via_welcome", "mls_list_members", "mls_decrypt", "mls_add_member", "mls_remove_member",
    "mls_leave_group", "mls_encrypt"};

// The mode test compares both ways: a listed name must report async, and any other name in
// kCommands must report not async. A command that changes mode has to be moved in or out of this
// set as well.
const std::set<std::string> kAsync = {"start_listener", "restart_listener", "listener_relays", "send_message", "typing_ping",
                                      "mark_read", "search_messages", "send_file", "mls_add_member",
                                      "mls_remove_member", "mls_leave_group", "mls_encrypt"};

// An empty inner leaves the text ending in ": ", as in "invalid args `limit` for command
// `read_audit_log`: ". The table test takes that ending as a sign to match by prefix.
std::string invalid(const std::string& key, const std::string& cmd, const std::string& inner) {
  return "invalid args `" + key + "` for command `" + cmd + "`: " + inner;
}
// For "urls" and "set_relays" this gives "invalid args `urls` for command `set_relays`: command
// set_relays missing required key urls".
std::string missing(const std::string& key, const std::string& cmd) {
  return invalid(key, cmd, "command " + cmd + " missing required key " + key);
}

TEST(Dispatcher, TableHoldsEveryCommandOnceWithItsMode) {
  auto names = shell::command_names();
  // The set drops repeated names, so a smaller size than the vector means some command is in the
  // table twice.
  std::set<std::string> unique(names.begin(), names.end());
  EXPECT_EQ(unique.size(), names.size());
  for (const auto& name : kCommands) {
    EXPECT_TRUE(unique.count(name)) << name;
    EXPECT_EQ(shell::is_async_command(name), kAsync.count(name) > 0) << name;
  }
  EXPECT_FALSE(shell::is_async_command("nope"));
}

TEST(HeadlessHost, EveryCommandIsReachableByName) {
  HeadlessInstallation host;
  for (const auto& name : shell::command_names()) {
    // A wipe ends the host process, so every name after it in the loop would go unanswered.
    if (name == "wipe_all_data" || name == "install_update" || name == "check_for_updates") continue;
    // With an empty argument object many commands fail on a missing key. That still proves the
    // name was found, so only a not-found text or a "no answer" error fails the test.
    auto r = host.call(name, Json::object());
    if (!r.ok()) {
      EXPECT_NE(r.error(), "Command " + name + " not found") << name;
      EXPECT_EQ(r.error().rfind("no answer", 0), std::string::npos) << name << ": " << r.error();
    }
  }
  EXPECT_EQ(*host.call("get_app_version"), "0.1.0");
  // Command names are matched with their case, and the error repeats the name as the caller
  // spelled it.
  auto unknown = host.call("Get_App_Version");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error(), "Command Get_App_Version not found");
  EXPECT_EQ(host.stop(), 0);
}

TEST(HeadlessHost, ArgumentChecksRejectWithExactTextsBeforeTheBodyRuns) {
  HeadlessInstallation host;
  // The cases cover absent keys, wrong types and out-of-range numbers. 4294967296 is 2^32, one
  // more than an unsigned 32-bit value can hold. A null label is refused as an invalid value, not
  // reported as a missing key. The cfg object with mode and proxy_addr is turned down for lacking
  // proxy_kind.
  struct Case {
    std::string cmd;
    Json args;
    std::string error;  // exact, or a prefix when it ends in ": "
  } cases[] = {
      {"set_relays", Json::object(), missing("urls", "set_relays")},
      {"add_contact", {{"address", "velmora:x"}}, missing("label", "add_contact")},
      {"add_contact", {{"label", "a"}}, missing("address", "add_contact")},
      {"bind_last_unbound_sender", Json::object(), missing("contactLabel", "bind_last_unbound_sender")},
      {"import_keyfile", Json::object(), missing("jsonText", "import_keyfile")},
      {"set_privacy_config", Json::object(), missing("cfg", "set_privacy_config")},
      {"read_audit_log", {{"limit", -1}}, invalid("limit", "read_audit_log", "")},
      {"read_audit_log", {{"limit", 1.5}}, invalid("limit", "read_audit_log", "")},
      {"read_audit_log", {{"limit", 4294967296LL}}, invalid("limit", "read_audit_log", "")},
      {"read_audit_log", {{"limit", "5"}}, invalid("limit", "read_audit_log", "")},
      {"set_my_label", {{"label", 5}}, invalid("label", "set_my_label", "")},
      {"set_my_label", {{"label", nullptr}}, invalid("label", "set_my_label", "")},
      {"set_relays", {{"urls", {"wss://a", 5}}}, invalid("urls", "set_relays", "")},
      {"set_relays", {{"urls", "wss://a"}}, invalid("urls", "set_relays", "")},
      {"set_privacy_config", {{"cfg", {{"mode", "DailyUse"}, {"proxy_addr", "h:1"}}}},
       invalid("cfg", "set_privacy_config", "")},
      {"start_listener", {{"relayUrl", 5}}, invalid("relayUrl", "start_listener", "")},
      {"send_message", {{"contactLabel", "a"}}, missing("body", "send_message")},
      {"mark_read", {{"contactLabel", "a"}}, missing("msgId", "mark_read")},
      {"search_messages", {{"query", "q"}, {"limit", -3}}, invalid("limit", "search_messages", "")},
      {"search_messages", {{"query", "q"}, {"senderFilter", 1}}, invalid("senderFilter", "search_messages", "")},
      {"save_history", {{"messages", {{{"plaintext", 1}}}}}, invalid("messages", "save_history", "")},
      {"mls_init", Json::object(), missing("identityLabel", "mls_init")},
      {"mls_add_member", {{"keyPackageB64", "a"}, {"memberLabel", "b"}, {"memberAddress", "c"}},
       missing("memberSigningPubHex", "mls_add_member")},
      {"mls_remove_member", Json::object(), missing("targetSigningPubHex", "mls_remove_member")},
      {"mls_encrypt", Json::object(), missing("plaintext", "mls_encrypt")},
  };
  for (const auto& c : cases) {
    auto r = host.call(c.cmd, c.args);
    ASSERT_FALSE(r.ok()) << c.cmd << " " << c.args.dump();
    // The size test comes first because size() is unsigned: a text shorter than two characters
    // would wrap the subtraction, and substr would throw.
    if (c.error.size() >= 2 && c.error.substr(c.error.size() - 2) == ": ") {
      EXPECT_EQ(r.error().rfind(c.error, 0), 0u) << r.error();
      // The prefix alone is not enough; at least one character of explanation has to follow it,
      // though its wording is left open.
      EXPECT_GT(r.error().size(), c.error.size()) << "no inner text: " << r.error();
    } else {
      EXPECT_EQ(r.error(), c.error);
    }
  }
  // Nothing was written by the rejected calls.
  EXPECT_FALSE(fs::exists(host.data_dir() / "relays.json"));
  // When they succeed, set_relays, add_contact and set_privacy_config each leave an audit entry,
  // so a log file here would mean that a command body had run.
  EXPECT_FALSE(fs::exists(host.data_dir() / "audit.log"));
  EXPECT_FALSE(fs::exists(host.data_dir() / "privacy.json"));
}

TEST(HeadlessHost, OptionalArgumentsAbsentOrNullAndExtraKeysIgnored) {
  HeadlessInstallation host;
  // This puts exactly one entry in the log. Each payload below must return that same entry, which
  // also shows that reading the log adds nothing to it.
  ASSERT_TRUE(host.call("mark_onboarded").ok());
  for (const Json& args : {Json::object(), Json{{"limit", nullptr}}, Json{{"other", true}}, Json(nullptr)}) {
    auto r = host.call("read_audit_log", args);
    ASSERT_TRUE(r.ok()) << args.dump() << ": " << r.error();
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ((*r)[0]["event"], "onboarded");
  }
  // Zero is a real limit that yields an empty list; it does not mean "no limit", as an absent or
  // null value does.
  auto limited = host.call("read_audit_log", {{"limit", 0}});
  ASSERT_TRUE(limited.ok());
  EXPECT_TRUE(limited->empty());
  // Commands with injected arguments only ignore any payload.
  EXPECT_EQ(*host.call("is_onboarded", {{"junk", 1}}), true);
}

TEST(HeadlessHost, RawBytePayloadIsIgnoredOrRejectedPerCommand) {
  HeadlessInstallation host;
  // The request is written as a raw line because it carries "bytes" in place of an argument
  // object. The id is picked by hand, and await uses it to find the reply.
  host.send_line(R"({"id":1,"cmd":"get_app_version","bytes":"AAEC"})");
  EXPECT_EQ(*host.await(1), "0.1.0");
  host.send_line(R"({"id":2,"cmd":"set_my_label","bytes":"AAEC"})");
  auto r = host.await(2);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), invalid("label", "set_my_label",
                               "command set_my_label expected a value for key label but the IPC call used a bytes "
                               "payload"));
  // Although limit is optional and may be absent or null in an object, a bytes payload is still an
  // error for it. Only the start of the text is compared.
  host.send_line(R"({"id":3,"cmd":"read_audit_log","bytes":""})");
  auto audit = host.await(3);
  ASSERT_FALSE(audit.ok());
  EXPECT_EQ(audit.error().rfind(invalid("limit", "read_audit_log", "command read_audit_log expected"), 0), 0u);
}

TEST(HeadlessHost, BadLinesAreAnsweredAndTheHostGoesOn) {
  HeadlessInstallation host;
  host.send_line("{not json");
  host.send_line(R"({"cmd":"get_app_version"})");
  host.send_line(R"([1,2])");
  // This call is sent after the three bad lines, so its answer shows the host survived them, and
  // their replies are expected to be in before other_lines is read.
  EXPECT_EQ(*host.call("get_app_version"), "0.1.0");
  auto lines = host.other_lines();
  ASSERT_EQ(lines.size(), 3u);
  for (const auto& l : lines) {
    // None of the three lines offers an id to echo, so the replies carry null and cannot be
    // matched to a request.
    EXPECT_TRUE(l["id"].is_null());
    EXPECT_EQ(l["err"].get<std::string>().rfind("bad request: ", 0), 0u);
  }
}

TEST(HeadlessHost, IdentityContactsAndSettingsThroughCommands) {
  HeadlessInstallation host;
  EXPECT_EQ(host.call("get_address").error(), "no identity yet — call generate_identity");
  auto info = host.call("generate_identity");
  ASSERT_TRUE(info.ok()) << info.error();
  EXPECT_EQ(*host.call("get_address"), (*info)["address"]);
  EXPECT_EQ(host.call("generate_identity").error(), "identity already exists; refusing to overwrite");
  auto svg = host.call("address_qr_svg");
  ASSERT_TRUE(svg.ok());
  EXPECT_NE(svg->get<std::string>().find("viewBox=\"0 0 57 57\""), std::string::npos);
  EXPECT_EQ(*host.call("export_keyfile"), (host.data_dir() / "keys.json").string());

  // A second host runs beside the first with its own identity and contacts; the contact added to
  // one must not show up in the other.
  HeadlessInstallation peer;
  auto peer_info = peer.call("generate_identity");
  ASSERT_TRUE(peer_info.ok());
  EXPECT_NE((*peer_info)["address"], (*info)["address"]);
  EXPECT_TRUE(host.call("add_contact", {{"label", "peer"}, {"address", (*peer_info)["address"]}})->is_null());
  // dump() returns the address already quoted and escaped, so it can be joined straight into the
  // JSON text.
  EXPECT_EQ(*host.call("list_contacts"),
            Json::parse(R"([{"label":"peer","address":)" + (*peer_info)["address"].dump() + "}]"));
  EXPECT_TRUE(peer.call("list_contacts")->empty());
  EXPECT_EQ(host.call("bind_last_unbound_sender", {{"contactLabel", "peer"}}).error(),
            "no unbound sender pending — wait for an incoming sealed message tagged ?<hex>");

  EXPECT_EQ(host.call("list_relays")->size(), 3u);
  // Setting relays replaces the list instead of extending it: the three initial entries become
  // one.
  EXPECT_TRUE(host.call("set_relays", {{"urls", {"ws://127.0.0.1:1"}}})->is_null());
  EXPECT_EQ(*host.call("list_relays"), Json::parse(R"(["ws://127.0.0.1:1"])"));
  EXPECT_EQ(*host.call("get_privacy_config"),
            Json::parse(R"({"mode":"DailyUse","proxy_addr":"127.0.0.1:9050","proxy_kind":"Tor"})"));
  // The config is also accepted as an array, read by position as mode, proxy_addr and proxy_kind.
  EXPECT_TRUE(host.call("set_privacy_config",
                        {{"cfg", Json::parse(R"(["MaximumStealth","127.0.0.1:9150","Nym"])")}})->is_null());
  EXPECT_EQ((*host.call("get_privacy_config"))["mode"], "MaximumStealth");
  // Surrounding blanks are trimmed before the label is stored, so "  Ada " reads back as "Ada".
  EXPECT_TRUE(host.call("set_my_label", {{"label", "  Ada "}})->is_null());
  EXPECT_EQ(*host.call("get_my_label"), "Ada");
  EXPECT_EQ(*host.call("is_onboarded"), false);

  auto log = host.call("read_audit_log", {{"limit", 10}});
  ASSERT_TRUE(log.ok());
  std::vector<std::string> events;
  for (const auto& e : *log) events.push_back(e["category"].get<std::string>() + "/" + e["event"].get<std::string>());
  // Entries come newest first: identity, contact, relay, privacy is the order of the calls, and
  // the list is its reverse. The refused second generate_identity, the failed bind and the label
  // change leave no entry. The limit of 10 is above the four entries, so nothing is cut off.
  EXPECT_EQ(events, (std::vector<std::string>{"privacy/changed", "relay/changed", "contact/added", "identity/created"}));
}

TEST(HeadlessHost, ImportedKeyFileGivesThatAddress) {
  HeadlessInstallation a;
  ASSERT_TRUE(a.call("generate_identity").ok());
  std::ifstream in(a.data_dir() / "keys.json");
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  std::string keys((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  HeadlessInstallation b;
  EXPECT_TRUE(b.call("import_keyfile", {{"jsonText", keys}})->is_null());
  EXPECT_EQ(*b.call("get_address"), *a.call("get_address"));
}

TEST(HeadlessHost, WipeRemovesTheDataAndEndsTheProcessWithZero) {
  HeadlessInstallation host;
  ASSERT_TRUE(host.call("generate_identity").ok());
  ASSERT_TRUE(host.call("mark_onboarded").ok());
  ASSERT_TRUE(fs::exists(host.data_dir() / "keys.json"));
  // The request is sent without waiting for a reply, since the outcome to check is the process
  // ending; wait_exit then makes it certain that the wipe is over before the directory is
  // examined.
  host.send("wipe_all_data");
  EXPECT_EQ(host.wait_exit(), 0);
  EXPECT_FALSE(fs::exists(host.data_dir()));
  auto lines = host.other_lines();
  // This has to stop the test on an empty list, because back() on an empty vector is undefined.
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), Json::parse(R"({"exit":0})"));
}

TEST(HeadlessHost, AsyncArgumentErrorsAnswerFromTheTaskAndEndOfInputWaitsForThem) {
  HeadlessInstallation host;
  std::vector<std::int64_t> ids;
  // All eight requests go out before any reply is awaited, so several can be pending at once.
  // Waiting by id makes the order of the answers irrelevant, and the error text is the same as for
  // a command that is not async.
  for (int i = 0; i < 8; ++i) ids.push_back(host.send("send_message", {{"contactLabel", "x"}}));
  for (auto id : ids) {
    auto r = host.await(id);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), missing("body", "send_message"));
  }
  EXPECT_EQ(host.stop(), 0);
}

}  // namespace
}  // namespace halvorstine::testing
