/*
 * Checks how the relay list, the privacy settings, the user's own label and the onboarding marker
 * are written to and read back from a data directory. Tests plant file contents or call the
 * setters, then compare the reader's answer, the exact bytes on disk and the audit log. The
 * commands' readers answer defaults for missing or damaged files, while the relay client readers
 * return an error when a file cannot be read. Setters are expected to leave neither a changed
 * store nor an audit entry when they fail.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "desktop/shell/app_state.hpp"
#include "desktop/stores/audit_log.hpp"
#include "desktop/stores/settings.hpp"
#include "desktop/stores/tests/store_fixture.hpp"

namespace halvorstine::stores::test {
namespace {

namespace fs = std::filesystem;
using json::Json;

// The base fixture only names the data directory, so it is created here before a test plants a
// file or a directory in it.
struct SettingsTest : StoreTest {
  void SetUp() override { ASSERT_TRUE(ensure_data_dir(app).ok()); }
  // A log that cannot be read counts as empty, so tests that index into the result assert its size
  // first.
  std::vector<AuditEntry> audit() { return read_audit_log(app, std::nullopt).value_or({}); }
};

// Compared byte for byte: two-space indent, one URL per line and no newline at the end. It has to
// change together with the built-in list.
const std::string kDefaultRelaysText =
    "[\n  \"wss://relay.damus.io\",\n  \"wss://nos.lol\",\n  \"wss://relay.nostr.band\"\n]";

TEST_F(SettingsTest, RelayListFaultsGiveTheDefaultsAndWriteThemBack) {
  struct Case {
    const char* name;
    std::optional<std::string> content;  // nothing: no file
  } cases[] = {
      {"missing", std::nullopt},         {"empty array", "[]"},
      {"object", R"({"a":"wss://x"})"},   {"number among texts", R"(["wss://a", 5])"},
      {"not json", "[\"wss://a\""},       {"trailing text", R"(["wss://a"] x)"},
  };
  for (const auto& c : cases) {
    // The previous case left the written-back defaults in the file, so it is removed to let a case
    // without content start from no file at all.
    fs::remove(file("relays.json"));
    if (c.content) put(file("relays.json"), *c.content);
    EXPECT_EQ(list_relays(app), default_relays()) << c.name;
    EXPECT_EQ(read(file("relays.json")), kDefaultRelaysText) << c.name;
  }
  EXPECT_EQ(default_relays().size(), 3u);
  for (const auto& r : default_relays()) EXPECT_EQ(r.rfind("wss://", 0), 0u);
}

TEST_F(SettingsTest, StoredRelayListIsAnsweredAsStored) {
  // The reader hands back stored text unchanged: the spaces around the first URL survive.
  put(file("relays.json"), R"([" wss://a.example ", "ws://b:7000/x"])");
  EXPECT_EQ(list_relays(app), (std::vector<std::string>{" wss://a.example ", "ws://b:7000/x"}));
}

TEST_F(SettingsTest, SetRelaysChecksInOrderAndWritesNothingOnFailure) {
  // This call supplies both the file content and the single audit entry that the failing calls
  // below must leave as they are.
  ASSERT_TRUE(set_relays(app, {"wss://keep.example"}).ok());
  std::string before = read(file("relays.json"));
  struct Case {
    std::vector<std::string> urls;
    std::string error;
  } cases[] = {
      {{}, "relay list must not be empty"},
      {{"   "}, "relay URL must not be empty"},
      {{"WSS://a.example"}, "relay 'WSS://a.example' must start with ws:// or wss://"},
      {{"https://a.example"}, "relay 'https://a.example' must start with ws:// or wss://"},
      {{"wss:/a.example"}, "relay 'wss:/a.example' must start with ws:// or wss://"},
      {{"wss://"}, "relay 'wss://' is missing a host"},
      {{" wss://:443 "}, "relay ' wss://:443 ' is missing a host"},
      {{"ws:///path"}, "relay 'ws:///path' is missing a host"},
      {{"wss://ok.example", " ftp://bad ", "alsobad"}, "relay ' ftp://bad ' must start with ws:// or wss://"},
      {{"wss://ok.example", ""}, "relay URL must not be empty"},
  };
  for (const auto& c : cases) {
    auto r = set_relays(app, c.urls);
    ASSERT_FALSE(r.ok()) << c.error;
    EXPECT_EQ(r.error(), c.error);
  }
  EXPECT_EQ(read(file("relays.json")), before);
  // The one entry is from the setup call; the rejected lists added none.
  EXPECT_EQ(audit().size(), 1u);
}

TEST_F(SettingsTest, SetRelaysStoresEntriesUntrimmedAndAuditsTheCount) {
  // Spaces are ignored by the validation yet kept in the file, so what is read back still carries
  // them and a user of the list has to cope with that.
  ASSERT_TRUE(set_relays(app, {" wss://host.example:8443/path "}).ok());
  EXPECT_EQ(read(file("relays.json")), "[\n  \" wss://host.example:8443/path \"\n]");
  EXPECT_EQ(list_relays(app), (std::vector<std::string>{" wss://host.example:8443/path "}));
  auto entries = audit();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].category, "relay");
  EXPECT_EQ(entries[0].event, "changed");
  // The audit entry records how many relays were set, not their URLs.
  EXPECT_EQ(entries[0].details, Json::parse(R"({"count":1})"));
}

// The row "Stealth", empty address, "I2P" is wrong in all three fields and gets the mode error,
// which fixes the mode as the first check. Names are matched exactly, so "tor" is refused where
// "Tor" is accepted.
TEST(PrivacyValidation, ChecksModeThenKindThenAddress) {
  struct Case {
    PrivacyConfigDto dto;
    std::string error;  // empty: valid
  } cases[] = {
      {{"dailyuse", "127.0.0.1:9050", "Tor"}, "unknown privacy mode 'dailyuse'"},
      {{"DailyUse", "127.0.0.1:9050", "tor"}, "unknown proxy kind 'tor'"},
      {{"Stealth", "", "I2P"}, "unknown privacy mode 'Stealth'"},
      {{"DailyUse", "   ", "Tor"}, "proxy_addr must not be empty"},
      {{"MaximumStealth", "", "Nym"}, "proxy_addr must not be empty"},
      {{"MaximumStealth", " 127.0.0.1:1080 ", "Nym"}, ""},
  };
  for (const auto& c : cases) {
    auto r = validate_privacy_config(c.dto);
    // The expected values below belong to the single valid row. A second valid row with other
    // values would need its own expectations in the table.
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok());
      EXPECT_EQ(r->mode, core::PrivacyMode::MaximumStealth);
      EXPECT_EQ(r->proxy_kind, core::ProxyKind::Nym);
      // Validation trims the address, unlike the stored form, which keeps its spaces.
      EXPECT_EQ(r->proxy_addr, "127.0.0.1:1080");
    } else {
      ASSERT_FALSE(r.ok()) << c.error;
      EXPECT_EQ(r.error(), c.error);
    }
  }
  EXPECT_EQ(default_privacy_dto(), (PrivacyConfigDto{"DailyUse", "127.0.0.1:9050", "Tor"}));
}

// Loading accepts an object or an array in the order mode, address, kind, and checks shape rather
// than meaning: mode "x" is returned as it stands. An unknown key is ignored, but a missing field,
// a repeated key, a non-text value or trailing text gives the complete defaults, never a mix of
// file and default values.
TEST_F(SettingsTest, PrivacyFileFormsAndFaults) {
  struct Case {
    const char* content;
    PrivacyConfigDto expected;
  } cases[] = {
      {R"(["MaximumStealth","h:1","Nym"])", {"MaximumStealth", "h:1", "Nym"}},
      {R"({"proxy_kind":"Nym","mode":"x","proxy_addr":"a","other":1})", {"x", "a", "Nym"}},
      {R"({"mode":"MaximumStealth","proxy_addr":"h:1"})", default_privacy_dto()},
      {R"({"mode":"MaximumStealth","proxy_addr":"h:1","proxy_kind":"Nym"} x)", default_privacy_dto()},
      {R"({"mode":"a","mode":"b","proxy_addr":"h:1","proxy_kind":"Nym"})", default_privacy_dto()},
      {R"(["a","b"])", default_privacy_dto()},
      {R"({"mode":1,"proxy_addr":"h:1","proxy_kind":"Nym"})", default_privacy_dto()},
  };
  for (const auto& c : cases) {
    put(file("privacy.json"), c.content);
    EXPECT_EQ(load_privacy_config(app), c.expected) << c.content;
  }
  fs::remove(file("privacy.json"));
  EXPECT_EQ(load_privacy_config(app), default_privacy_dto());
  EXPECT_FALSE(fs::exists(file("privacy.json")));  // the reader writes nothing
}

TEST_F(SettingsTest, SetPrivacyStoresAsGivenAndAuditsTheMode) {
  // The address is valid once trimmed, yet it is stored with its spaces.
  ASSERT_TRUE(set_privacy_config(app, {"MaximumStealth", " 127.0.0.1:9150 ", "Tor"}).ok());
  EXPECT_EQ(read(file("privacy.json")),
            "{\n  \"mode\": \"MaximumStealth\",\n  \"proxy_addr\": \" 127.0.0.1:9150 \",\n  \"proxy_kind\": \"Tor\"\n}");
  EXPECT_EQ(load_privacy_config(app), (PrivacyConfigDto{"MaximumStealth", " 127.0.0.1:9150 ", "Tor"}));
  // The refused kind must leave the earlier settings in place, which the mode read back and the
  // single audit entry below confirm.
  auto bad = set_privacy_config(app, {"DailyUse", "x", "nym"});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "unknown proxy kind 'nym'");
  EXPECT_EQ(load_privacy_config(app).mode, "MaximumStealth");
  auto entries = audit();
  ASSERT_EQ(entries.size(), 1u);
  // Only the mode goes into the audit log; the proxy address stays out of it.
  EXPECT_EQ(entries[0].details, Json::parse(R"({"mode":"MaximumStealth"})"));
}

TEST(PrivacyDto, FromConfigAndJsonForms) {
  // The config lists address, kind, mode, while the DTO lists mode, address, kind, so the
  // initializers cannot be swapped over unchanged.
  core::PrivacyConfig cfg{" a ", core::ProxyKind::Nym, core::PrivacyMode::MaximumStealth};
  EXPECT_EQ(privacy_dto_from_config(cfg), (PrivacyConfigDto{"MaximumStealth", " a ", "Nym"}));
  EXPECT_FALSE(privacy_dto_from_json(Json::parse(R"({"mode":"a","proxy_addr":"b"})")).ok());
  EXPECT_FALSE(privacy_dto_from_json(Json::parse(R"("DailyUse")")).ok());
  EXPECT_FALSE(privacy_dto_from_json(Json::parse(R"(["a","b",3])")).ok());
  // Three texts of any content pass here; whether they name a known mode or kind is left to
  // validate_privacy_config.
  EXPECT_TRUE(privacy_dto_from_json(Json::parse(R"(["a","b","c"])")).ok());
}

TEST_F(SettingsTest, OwnLabelTrimmedOnWriteAndReadAsStored) {
  ASSERT_TRUE(set_my_label(app, "  Ada  ").ok());
  EXPECT_EQ(read(file("me.json")), "{\n  \"label\": \"Ada\"\n}");
  EXPECT_EQ(get_my_label(app), "Ada");
  // A label of nothing but whitespace is accepted and trimmed to an empty one, which is how a
  // label can be cleared.
  ASSERT_TRUE(set_my_label(app, " \t ").ok());
  EXPECT_EQ(get_my_label(app), "");
  // Neither label change above leaves a trace in the audit log.
  EXPECT_TRUE(audit().empty());
  struct Case {
    const char* content;
    const char* label;
  } cases[] = {
      {R"({})", ""},          {R"([])", ""},          {R"(["Bo"])", "Bo"},
      {R"({"label":" x "})", " x "}, {R"({"label":5})", ""}, {R"(["a","b"])", ""},
      {"not json", ""},       {R"({"label":"a"} x)", ""},
  };
  // Trimming happens on writing only, so a planted " x " comes back with its spaces. An array
  // counts as a label only with exactly one element: ["Bo"] gives "Bo", ["a","b"] gives an empty
  // label.
  for (const auto& c : cases) {
    put(file("me.json"), c.content);
    EXPECT_EQ(get_my_label(app), c.label) << c.content;
  }
}

TEST_F(SettingsTest, OnboardingMarker) {
  EXPECT_FALSE(is_onboarded(app));
  ASSERT_TRUE(mark_onboarded(app).ok());
  // Marking again succeeds and is audited again, hence the two entries expected below.
  ASSERT_TRUE(mark_onboarded(app).ok());
  EXPECT_TRUE(is_onboarded(app));
  EXPECT_EQ(read(file("onboarded")), "1");
  auto entries = audit();
  ASSERT_EQ(entries.size(), 2u);
  for (const auto& e : entries) {
    EXPECT_EQ(e.category + "/" + e.event, "data/onboarded");
    EXPECT_EQ(e.details, Json::object());
  }
  fs::remove(file("onboarded"));
  fs::create_directory(file("onboarded"));  // any entry counts
  EXPECT_TRUE(is_onboarded(app));
  auto r = mark_onboarded(app);  // cannot replace a directory with the marker
  ASSERT_FALSE(r.ok());
  // Only the start of the message is compared, because the system's own cause follows the colon.
  EXPECT_EQ(r.error().rfind("write " + file("onboarded").string() + ": ", 0), 0u) << r.error();
}

TEST_F(SettingsTest, WriteFailuresNameTheFileAndWriteNoAuditEntry) {
  // A directory where the store belongs makes the rename fail, also for root.
  for (const char* name : {"relays.json", "privacy.json", "me.json"}) fs::create_directory(file(name));
  struct Case {
    const char* name;
    // The setters run while the table is being built, so all three have already failed before the
    // first assertion.
    Result<void> result;
  } cases[] = {
      {"relays.json", set_relays(app, {"wss://a.example"})},
      {"privacy.json", set_privacy_config(app, default_privacy_dto())},
      {"me.json", set_my_label(app, "x")},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.result.ok()) << c.name;
    EXPECT_EQ(c.result.error(), "writing " + file(c.name).string());
  }
  // An entry may be written only after the store itself was replaced, so three failed writes leave
  // none.
  EXPECT_TRUE(audit().empty());
}

TEST_F(SettingsTest, DataDirectoryFailureReachesTheWriters) {
  // An empty path stands for a data directory that could not be determined. Writers pass that
  // error on, whereas the readers fall back to their defaults.
  halvorstine::testing::RecordingAppHandle nowhere{fs::path{}};
  EXPECT_EQ(set_relays(nowhere, {"wss://a"}).error(), "resolve app_data_dir: unknown path");
  EXPECT_EQ(set_my_label(nowhere, "a").error(), "resolve app_data_dir: unknown path");
  EXPECT_EQ(mark_onboarded(nowhere).error(), "resolve app_data_dir: unknown path");
  EXPECT_EQ(list_relays(nowhere), default_relays());
  EXPECT_EQ(load_privacy_config(nowhere), default_privacy_dto());
  EXPECT_EQ(get_my_label(nowhere), "");
  EXPECT_FALSE(is_onboarded(nowhere));
}

// The readers behind every relay client: the defaults where the settings
// commands give them (no file, a list that is empty or no list), an error
// where the settings could not be read at all. Root cannot read a folder as
// a file either.
TEST_F(SettingsTest, RelayClientReadersFailWhereTheSettingsCannotBeRead) {
  shell::AppState state;
  app.attach_state(&state);
  EXPECT_EQ(*read_relay_list(app), default_relays());
  // Like list_relays, this reader writes the defaults back when there is no file.
  EXPECT_EQ(read(file("relays.json")), kDefaultRelaysText);
  EXPECT_EQ(*read_privacy_config(app), default_privacy_dto());
  put(file("relays.json"), "[]");
  EXPECT_EQ(*read_relay_list(app), default_relays());
  // Readable but incomplete content still counts as defaults, not as an error.
  put(file("privacy.json"), R"({"mode":"MaximumStealth"})");
  EXPECT_EQ(*read_privacy_config(app), default_privacy_dto());
  ASSERT_TRUE(set_relays(app, {"ws://127.0.0.1:1"}).ok());
  ASSERT_TRUE(set_privacy_config(app, {"MaximumStealth", "127.0.0.1:9050", "Tor"}).ok());
  EXPECT_EQ(*read_relay_list(app), std::vector<std::string>{"ws://127.0.0.1:1"});
  EXPECT_EQ(read_privacy_config(app)->mode, "MaximumStealth");

  // Each file in turn is swapped for a directory of the same name, which makes reading it fail.
  // Only the reader of that file may report an error; the other must still succeed.
  for (const char* name : {"relays.json", "privacy.json"}) {
    fs::path aside = tmp.path() / "aside";
    fs::rename(file(name), aside);
    fs::create_directory(file(name));
    auto relays = read_relay_list(app);
    auto privacy = read_privacy_config(app);
    bool is_relays = std::string(name) == "relays.json";
    EXPECT_EQ(relays.ok(), !is_relays) << name;
    EXPECT_EQ(privacy.ok(), is_relays) << name;
    const auto& error = is_relays ? relays.error() : privacy.error();
    EXPECT_EQ(error.message, "reading " + file(name).string());
    // The commands keep their defaults.
    if (is_relays) EXPECT_EQ(list_relays(app), default_relays());
    else EXPECT_EQ(load_privacy_config(app), default_privacy_dto());
    // The directory has to go first, since a file cannot be renamed over a directory. Restoring
    // the file also keeps the next round and the checks after the loop independent of this one.
    fs::remove(file(name));
    fs::rename(aside, file(name));
  }

  // While the data is being wiped nothing resolves.
  state.stop_background_work();
  EXPECT_EQ(read_relay_list(app).error().message, "resolve app_data_dir: the data is being wiped");
  EXPECT_EQ(read_privacy_config(app).error().message, "resolve app_data_dir: the data is being wiped");
  // Resolving works again only after this call, so the last read shows that the refusal is not
  // permanent.
  state.resume_background_work();
  EXPECT_TRUE(read_relay_list(app).ok());
}

TEST(DefaultRelays, TheEnvironmentCanNameOthers) {
  const auto built_in = default_relays();
  ASSERT_EQ(::setenv("HALVORSTINE_DEFAULT_RELAYS", " ws://127.0.0.1:7,ws://127.0.0.1:8  wss://x ", 1), 0);
  // Commas and spaces both separate entries, and runs of them produce no empty ones.
  EXPECT_EQ(default_relays(), (std::vector<std::string>{"ws://127.0.0.1:7", "ws://127.0.0.1:8", "wss://x"}));
  // A value made up of separators names no relay and therefore counts as unset.
  ASSERT_EQ(::setenv("HALVORSTINE_DEFAULT_RELAYS", " , ", 1), 0);
  EXPECT_EQ(default_relays(), built_in);
  ::unsetenv("HALVORSTINE_DEFAULT_RELAYS");
  EXPECT_EQ(default_relays(), built_in);
}

}  // namespace
}  // namespace halvorstine::stores::test
