// The update commands against a release endpoint on 127.0.0.1 over HTTPS,
// with packages signed by minisign at test time.
#include <gtest/gtest.h>

#include <atomic>

#include "desktop/shell/tests/update_fixtures.hpp"
#include "desktop/shell/updater/update_commands.hpp"
#include "desktop/shell/updater/updater.hpp"

using namespace halvorstine;
using namespace halvorstine::shell;
using namespace halvorstine::shell::testing;

namespace {

// What the endpoint template in settings() expands to for target linux-test and version 0.1.0. The
// three have to change together, or manifests are published where nobody asks for them.
const std::string kRelease = "/halvorstine/linux-test/0.1.0";

// GoogleTest builds a new fixture for each test, so every test starts with its own server, keys,
// old program and an exit count of 0. `work` is declared before the keys because they write their
// files into it. An exit_code of -1 means the exit callback has not run.
struct UpdateTest : ::testing::Test {
  UpdateServer server;
  TempDir work;
  MinisignKey key{work.path(), "release"};
  MinisignKey other{work.path(), "other"};
  fs::path installed = work.path() / "bin" / "halvorstine";
  int exits = 0, exit_code = -1;

  void SetUp() override { write_text(installed, "version 0.1.0 program"); }

  // `prefix` goes between the server address and the release path, so a test can aim at a place
  // where nothing has been published.
  UpdaterSettings settings(const std::string& prefix = "") {
    UpdaterSettings s;
    s.endpoint = server.base() + prefix + "/halvorstine/{{target}}/{{current_version}}";
    s.public_key = key.encoded();
    s.current_version = "0.1.0";
    s.target = "linux-test";
    s.install_path = installed;
    return s;
  }

  // Publishes `body` as version `version`, signed by `signer`.
  std::string publish(const std::string& version, const std::string& body, const MinisignKey& signer,
                      const json::Json& notes = "Fixes", bool legacy = false) {
    fs::path file = work.path() / ("halvorstine-" + version);
    write_text(file, body);
    // The quoting in sign() carries the tab through the shell unchanged.
    std::string sig = signer.sign(file, legacy, "timestamp:1700000000\tfile:halvorstine-" + version);
    server.put("/packages/halvorstine-" + version, body);
    json::Json m = json::Json::object();
    m["version"] = version;
    m["notes"] = notes;
    m["url"] = server.base() + "/packages/halvorstine-" + version;
    m["signature"] = sig;
    // Replaces any earlier manifest, so the version published last is the one offered.
    server.put(kRelease, json::dump_pretty(m));
    return sig;
  }

  Result<json::Json> install() {
    // Records the request to exit and lets the test go on, so it can check how often and with what
    // code the updater asked.
    return install_update(settings(), [this](int code) {
      ++exits;
      exit_code = code;
    });
  }
};

}  // namespace

TEST_F(UpdateTest, NoUpdate) {
  // 204, and a manifest whose version is not newer, both mean no update.
  server.put_status(kRelease, 204);
  auto r = check_for_updates(settings());
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(json::dump_compact(*r), R"({"available":false,"version":null,"release_notes":null})");
  // Installing makes its own check first. What is a normal answer for the check is an error for
  // the install.
  auto i = install();
  ASSERT_FALSE(i.ok());
  EXPECT_EQ(i.error(), "no update available");

  // Removes the forced 204, so that the manifest published next is what gets answered.
  std::filesystem::remove(server.local(kRelease + ".status"));
  // Equal to the current version in settings(), the boundary case: only a strictly newer version
  // counts as an update.
  publish("0.1.0", "same version", key);
  r = check_for_updates(settings());
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(json::dump_compact(*r), R"({"available":false,"version":null,"release_notes":null})");
  EXPECT_EQ(read_text(installed), "version 0.1.0 program");
  EXPECT_EQ(exits, 0);
}

TEST_F(UpdateTest, NewerVersionIsOfferedAndInstalled) {
  // The body is 300022 bytes, so the comparison after the install covers a long download and not
  // just a few bytes.
  std::string body = "version 0.2.0 program " + std::string(300000, 'b');
  publish("0.2.0", body, key, "Faster start");
  auto r = check_for_updates(settings());
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(json::dump_compact(*r), R"({"available":true,"version":"0.2.0","release_notes":"Faster start"})");

  auto i = install();
  ASSERT_TRUE(i.ok()) << i.error();
  EXPECT_TRUE(i->is_null());
  EXPECT_EQ(read_text(installed), body);
  // write_text creates the old program without execute permission, so the bit found here was set
  // by the install.
  EXPECT_EQ(fs::status(installed).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
  EXPECT_EQ(exits, 1);
  EXPECT_EQ(exit_code, 0);
}

TEST_F(UpdateTest, LegacySignatureAndMissingNotes) {
  // Passing nullptr writes the notes as JSON null; the key stays in the manifest.
  publish("1.0.0", "legacy signed", key, nullptr, /*legacy=*/true);
  auto r = check_for_updates(settings());
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(json::dump_compact(*r), R"({"available":true,"version":"1.0.0","release_notes":null})");
  auto i = install();
  ASSERT_TRUE(i.ok()) << i.error();
  EXPECT_EQ(read_text(installed), "legacy signed");
}

TEST_F(UpdateTest, TamperedPackageOrWrongKeyIsRefused) {
  struct Case {
    const char* what;
    bool wrong_key;
    bool tamper;
    std::string error;
  } cases[] = {
      {"tampered package", false, true, "install failed: signature: verification failed"},
      {"signed by another key", true, false, "install failed: signature: made with a different key"},
  };
  for (const auto& c : cases) {
    // Published anew in each round, because the round before may have left a tampered package at
    // the same path.
    publish("0.3.0", "genuine package", c.wrong_key ? other : key);
    // Same length as the signed text with only the last letter changed, so a size check would not
    // catch it. The manifest keeps the signature of the genuine package.
    if (c.tamper) server.put("/packages/halvorstine-0.3.0", "genuine packagf");
    auto i = install();
    ASSERT_FALSE(i.ok()) << c.what;
    EXPECT_EQ(i.error(), c.error) << c.what;
    // A refused package must neither touch the installed program nor ask the application to exit.
    EXPECT_EQ(read_text(installed), "version 0.1.0 program") << c.what;
    EXPECT_EQ(exits, 0) << c.what;
    // Nothing is left beside the executable.
    int entries = 0;
    for ([[maybe_unused]] auto& e : fs::directory_iterator(installed.parent_path())) ++entries;
    EXPECT_EQ(entries, 1) << c.what;
  }
}

TEST_F(UpdateTest, DownloadThroughRedirectAndFailedDownload) {
  publish("0.4.0", "redirected", key);
  // Starts from the manifest that publish wrote and changes only the URL. The signature covers the
  // package and not its address, so it still holds through the redirect.
  json::Json m = *json::parse_strict(read_text(server.local(kRelease)));
  m["url"] = server.base() + "/redirect/packages/halvorstine-0.4.0";
  server.put(kRelease, json::dump_compact(m));
  auto i = install();
  ASSERT_TRUE(i.ok()) << i.error();
  EXPECT_EQ(read_text(installed), "redirected");

  // The signature left in the manifest belongs to 0.4.0 but does not matter: the download fails
  // before there is anything to verify. 0.5.0 still counts as newer because settings() keeps
  // reporting 0.1.0, whatever has been installed.
  m["version"] = "0.5.0";
  m["url"] = server.base() + "/packages/missing";
  server.put(kRelease, json::dump_compact(m));
  i = install();
  ASSERT_FALSE(i.ok());
  EXPECT_EQ(i.error(), "install failed: download: HTTP 404");
}

TEST_F(UpdateTest, CheckFailures) {
  server.put(kRelease, "{not json");
  auto r = check_for_updates(settings());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "update check failed: manifest: not a JSON object");

  server.put(kRelease, R"({"version": "0.2", "url": "x", "signature": "y"})");
  EXPECT_EQ(check_for_updates(settings()).error(), "update check failed: manifest: invalid version");
  server.put(kRelease, R"({"version": "0.2.0", "signature": "y"})");
  EXPECT_EQ(check_for_updates(settings()).error(), "update check failed: manifest: missing url");

  // A 404 from the endpoint is a failed check; it is not read as "no update", as a 204 is.
  EXPECT_EQ(check_for_updates(settings("/nowhere")).error(), "update check failed: endpoint answered HTTP 404");

  // Nothing listens on the port any more.
  UpdaterSettings closed = settings();
  closed.endpoint = "https://127.0.0.1:1/halvorstine/{{target}}/{{current_version}}";
  auto c = check_for_updates(closed);
  ASSERT_FALSE(c.ok());
  // Only the prefix is compared, since the text after it comes from the system.
  EXPECT_EQ(c.error().rfind("update check failed: connect 127.0.0.1:1: ", 0), 0u) << c.error();
  EXPECT_EQ(install_update(closed, [](int) {}).error().rfind("update check failed: ", 0), 0u);

  UpdaterSettings bad_key = settings();
  // Gets past the Base64 step and fails on the key line inside, as the expected message shows.
  bad_key.public_key = "bm90IGEga2V5";
  EXPECT_EQ(check_for_updates(bad_key).error(), "updater init: public key: malformed key line");
  EXPECT_EQ(install_update(bad_key, [](int) {}).error(), "updater init: public key: malformed key line");

  // Plain http to a host other than this machine is refused.
  UpdaterSettings plain = settings();
  // target_of refuses this before any name is looked up, so the test needs no network.
  plain.endpoint = "http://updates.example/halvorstine/{{target}}/{{current_version}}";
  EXPECT_EQ(check_for_updates(plain).error(), "update check failed: plain http is refused for updates.example");
}

TEST_F(UpdateTest, UntrustedCertificateIsRefused) {
  publish("0.2.0", "x", key);
  const char* saved = std::getenv("SSL_CERT_FILE");
  // Copied into a string because the setenv below may invalidate the pointer that getenv returned.
  std::string ca = saved ? saved : "";
  // A trust store without the test CA.
  write_text(work.path() / "empty.pem", "");
  // Takes effect at once, as http_get builds a new TLS context and loads the default trust paths
  // on every call.
  setenv("SSL_CERT_FILE", (work.path() / "empty.pem").c_str(), 1);
  auto r = check_for_updates(settings());
  // Restored ahead of the assertions, since a failing ASSERT leaves the test and would keep the
  // empty store in place for later ones.
  setenv("SSL_CERT_FILE", ca.c_str(), 1);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("update check failed: TLS handshake with 127.0.0.1: ", 0), 0u) << r.error();
  // The same request works again with the test CA back, so the trust store alone caused the
  // refusal.
  EXPECT_TRUE(check_for_updates(settings()).ok());
}

namespace {
// Only what the update commands use of the application: exit.
struct ExitRecorder final : AppHandle {
  // Atomic so that exit() may be called from a thread other than the test's.
  std::atomic<int> exits{0};
  void emit(std::string_view, const json::Json&) override {}
  void show_notification(std::string_view, std::string_view) override {}
  bool main_window_visible_and_focused() const override { return false; }
  std::filesystem::path app_data_dir() const override { return {}; }
  std::optional<std::filesystem::path> downloads_dir() const override { return std::nullopt; }
  std::optional<std::filesystem::path> home_dir() const override { return std::nullopt; }
  Status open_with_system(const std::filesystem::path&) override { return {}; }
  void exit(int) override { ++exits; }
};
}  // namespace

TEST_F(UpdateTest, CommandsRunAsRuntimeTasksWithTheSettingsOfTheEnvironment) {
  // The settings come from the environment, the target from this machine and
  // the install path is this test's own executable: only a refused install
  // is tried here.
  auto env = updater_settings_from_environment();
  // Uses the target found for this machine, since the commands fill the same value into the
  // endpoint template.
  std::string release = "/halvorstine/" + env.target + "/0.1.0";
  fs::path file = work.path() / "pkg";
  write_text(file, "signed body");
  json::Json m = json::Json::object();
  m["version"] = "0.9.0";
  m["notes"] = nullptr;
  m["url"] = server.base() + "/packages/pkg";
  // Signs "signed body" while the server hands out "tampered body". The install must fail, or it
  // would overwrite the running test executable.
  m["signature"] = key.sign(file);
  server.put(release, json::dump_compact(m));
  server.put("/packages/pkg", "tampered body");
  setenv("HALVORSTINE_UPDATE_ENDPOINT", (server.base() + "/halvorstine/{{target}}/{{current_version}}").c_str(), 1);
  setenv("HALVORSTINE_UPDATE_PUBKEY", key.encoded().c_str(), 1);
  ExitRecorder app;
  using Answer = std::optional<Result<json::Json>>;
  // The lambda's captures live in the closure and not in the coroutine. The closure is a temporary
  // that lasts until the end of this statement, and block_on returns before that.
  Answer checked = async::block_on([&]() -> async::Task<Answer> { co_return co_await check_for_updates_task(app); }());
  Answer installed = async::block_on([&]() -> async::Task<Answer> { co_return co_await install_update_task(app); }());
  // Unset before the first assertion, so a failure cannot leak the settings into other tests, and
  // so the check of the defaults at the end sees a clean environment.
  unsetenv("HALVORSTINE_UPDATE_ENDPOINT");
  unsetenv("HALVORSTINE_UPDATE_PUBKEY");
  // An answer is an optional around a result, so both layers are checked before `**checked`
  // reaches the JSON.
  ASSERT_TRUE(checked && installed);
  ASSERT_TRUE(checked->ok()) << checked->error();
  EXPECT_EQ(json::dump_compact(**checked), R"({"available":true,"version":"0.9.0","release_notes":null})");
  ASSERT_FALSE(installed->ok());
  EXPECT_EQ(installed->error(), "install failed: signature: verification failed");
  EXPECT_EQ(app.exits.load(), 0);
  // Without the settings, the built-in endpoint and key are used.
  auto defaults = updater_settings_from_environment();
  EXPECT_EQ(defaults.endpoint, kUpdateEndpoint);
  EXPECT_EQ(defaults.public_key, kUpdatePublicKey);
}
