// A crash in the middle of writing a store (the process killed between the
// steps of the write) leaves the old content or the new one, never a broken
// file, and the readers see a complete store.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <functional>

#include "desktop/shell/app_state.hpp"
#include "desktop/stores/contacts.hpp"
#include "desktop/stores/keyfile.hpp"
#include "desktop/stores/settings.hpp"
#include "desktop/stores/tests/store_fixture.hpp"
#include "desktop/stores/tests/test_keys.hpp"
#include "platform/crypto/codec.hpp"
#include "platform/crypto/random.hpp"

namespace halvorstine::stores::test {
namespace {

namespace fs = std::filesystem;
using json::Json;

// One way of writing a store. The parent process runs write_old undisturbed to prepare the file,
// then a forked child runs write_new and is killed partway.
struct StoreWriter {
  // Shown in failure traces, but also compared in the test to pick out the signing key upgrade, so
  // renaming that row changes what it tests.
  const char* name;
  const char* file;
  std::function<void(shell::AppHandle&)> write_old;  // may leave no file
  // Results are discarded here because the child is expected to die before the call returns.
  std::function<void(shell::AppHandle&)> write_new;
};

// Builds a key file from random bytes; the public values are not derived from the private ones.
// The identity pair and the other private keys are base64, while the view, spend and signing
// public keys are hex. Without the signing pair it has the older form that loading upgrades.
Json key_doc(bool with_signing) {
  Json d = Json::object();
  for (const char* k : {"identity_private", "identity_public", "view_private", "spend_private"})
    d[k] = crypto::base64_encode(crypto::os_random_bytes(32));
  for (const char* k : {"view_public", "spend_public"}) d[k] = crypto::hex_encode(crypto::os_random_bytes(32));
  if (with_signing) {
    d["signing_private"] = crypto::base64_encode(crypto::os_random_bytes(32));
    d["signing_public"] = crypto::hex_encode(crypto::os_random_bytes(32));
  }
  return d;
}

// The same file can appear in several rows, since each code path that replaces it needs its own
// crash check. Rows with an empty write_old cover a first write, where the old state is no file.
std::vector<StoreWriter> writers() {
  return {
      {"keys.json by generate_identity", "keys.json", [](shell::AppHandle&) {},
       [](shell::AppHandle& a) { (void)generate_identity(a); }},
      {"keys.json by import_keyfile", "keys.json",
       [](shell::AppHandle& a) { ASSERT_TRUE(import_keyfile(a, key_doc(true).dump()).ok()); },
       [](shell::AppHandle& a) { (void)import_keyfile(a, key_doc(true).dump()); }},
      {"keys.json by the signing key upgrade", "keys.json",
       [](shell::AppHandle& a) { ASSERT_TRUE(import_keyfile(a, key_doc(true).dump()).ok()); },
       [](shell::AppHandle& a) {
         // The old file lacks the signing key, so loading it rewrites it.
         (void)load_secret_keys(*keys_path(a));
       }},
      {"contacts.json", "contacts.json",
       [](shell::AppHandle& a) { ASSERT_TRUE(add_contact(a, "old", fresh_address()).ok()); },
       [](shell::AppHandle& a) { (void)add_contact(a, "new", fresh_address()); }},
      {"relays.json", "relays.json", [](shell::AppHandle& a) { ASSERT_TRUE(set_relays(a, {"wss://old"}).ok()); },
       [](shell::AppHandle& a) { (void)set_relays(a, {"wss://new1", "wss://new2"}); }},
      {"relays.json default write-back", "relays.json", [](shell::AppHandle&) {},
       [](shell::AppHandle& a) { (void)list_relays(a); }},
      {"privacy.json", "privacy.json",
       [](shell::AppHandle& a) { ASSERT_TRUE(set_privacy_config(a, {"DailyUse", "127.0.0.1:9050", "Tor"}).ok()); },
       [](shell::AppHandle& a) { (void)set_privacy_config(a, {"MaximumStealth", "127.0.0.1:9150", "Nym"}); }},
      {"me.json", "me.json", [](shell::AppHandle& a) { ASSERT_TRUE(set_my_label(a, "old").ok()); },
       [](shell::AppHandle& a) { (void)set_my_label(a, "new"); }},
      {"onboarded", "onboarded", [](shell::AppHandle&) {}, [](shell::AppHandle& a) { (void)mark_onboarded(a); }},
  };
}

using StoreCrashTest = StoreTest;

// Runs every writer against each of the four steps. A kill before the rename must leave the old
// state, and a kill after it must show the new content.
TEST_F(StoreCrashTest, KilledWriterLeavesOldOrNewContent) {
  for (const auto& w : writers()) {
    for (auto step : {WriteStep::kTempCreated, WriteStep::kContentWritten, WriteStep::kSynced, WriteStep::kRenamed}) {
      SCOPED_TRACE(std::string(w.name) + " step " + std::to_string(static_cast<int>(step)));
      // Starting from an empty directory keeps a file renamed into place in one round from passing
      // as old content in the next.
      fs::remove_all(data);
      ASSERT_TRUE(ensure_data_dir(app).ok());
      // This row needs a file without the signing pair, so one is planted directly instead of
      // calling write_old. With a complete file, loading would have nothing to upgrade.
      if (std::string(w.name) == "keys.json by the signing key upgrade") {
        Json d = key_doc(false);
        put(file("keys.json"), d.dump());
      } else {
        w.write_old(app);
      }
      const fs::path target = file(w.file);
      const bool had_old = fs::exists(target);
      // With no old file this is empty, so the comparison after the rename then requires the new
      // file to have some content.
      const std::string old_content = had_old ? read(target) : "";

      // The child gets its own copy of the process memory, so the hook installed there never
      // affects the writes the parent makes for later rounds.
      pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        // SIGKILL cannot be caught, so no destructor or cleanup code runs in the child, just as in
        // a real crash.
        set_write_hook_for_testing([step](WriteStep s, const fs::path& p) {
          // Only the store under test: the audit log is appended, not replaced.
          if (s == step) ::raise(SIGKILL);
          (void)p;
          // An empty error code lets the write go on to its next step, which is how the later
          // steps are reached.
          return std::error_code{};
        });
        w.write_new(app);
        ::_exit(0);
      }
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      // A child that exits normally never reached the chosen step, and the checks below would then
      // prove nothing about a crash.
      ASSERT_TRUE(WIFSIGNALED(status)) << "the writer was not interrupted";

      if (step != WriteStep::kRenamed) {
        // Killed before the rename: the old store, byte for byte.
        EXPECT_EQ(fs::exists(target), had_old);
        // Where there was no old file, its continued absence is the whole check.
        if (had_old) {
          EXPECT_EQ(read(target), old_content);
        }
      } else {
        ASSERT_TRUE(fs::exists(target));
        EXPECT_NE(read(target), old_content);
      }
      // Whatever is there reads as a complete store.
      if (fs::exists(target) && std::string(w.file) != "onboarded") {
        auto parsed = json::parse_strict(read(target));
        EXPECT_TRUE(parsed.ok()) << read(target);
      }
      // The marker is compared with its exact text rather than parsed, and it may rightly be
      // absent when the kill came before the rename.
      if (std::string(w.file) == "onboarded" && fs::exists(target)) {
        EXPECT_EQ(read(target), "1");
      }
    }
  }
}

}  // namespace
}  // namespace halvorstine::stores::test
