#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>

#include "desktop/shell/app_state.hpp"
#include "desktop/stores/audit_log.hpp"
#include "desktop/stores/settings.hpp"
#include "desktop/stores/tests/store_fixture.hpp"
#include "desktop/stores/wipe.hpp"
#include "platform/base/testing/resource_limits.hpp"

namespace halvorstine::stores::test {
namespace {

namespace fs = std::filesystem;

struct WipeTest : StoreTest {
  shell::AppState state;
  void SetUp() override { app.attach_state(&state); }
};

TEST_F(WipeTest, RemovesEverythingStopsBackgroundWorkFirstAndExitsZero) {
  ASSERT_TRUE(mark_onboarded(app).ok());
  put(file("keys.json"), "{}");
  put(data / "mls_state" / "mls_state.bin", "x");
  std::atomic<bool> dir_present_when_stopped{false};
  auto id = state.register_stopper([&] { dir_present_when_stopped = fs::exists(data); });
  ASSERT_TRUE(id.has_value());
  ASSERT_TRUE(wipe_all_data(app).ok());
  EXPECT_TRUE(dir_present_when_stopped);
  EXPECT_FALSE(fs::exists(data));
  EXPECT_EQ(app.exit_code(), 0);
  // Nothing new may start and no straggler can bring the directory back.
  EXPECT_FALSE(state.register_stopper([] {}).has_value());
  EXPECT_FALSE(ensure_data_dir(app).ok());
  EXPECT_FALSE(fs::exists(data));
}

TEST_F(WipeTest, MissingDirectoryExitsZero) {
  ASSERT_TRUE(wipe_all_data(app).ok());  // the audit entry makes it; the wipe removes it
  EXPECT_EQ(app.exit_code(), 0);
  EXPECT_FALSE(fs::exists(data));
}

TEST_F(WipeTest, SymbolicLinksAreRemovedNotFollowed) {
  auto outside = tmp.path() / "outside";
  put(outside / "precious.txt", "keep me");
  ASSERT_TRUE(ensure_data_dir(app).ok());
  fs::create_directory_symlink(outside, data / "link-to-dir");
  fs::create_symlink(outside / "precious.txt", data / "link-to-file");
  put(data / "sub" / "f", "x");
  fs::create_directory_symlink(outside, data / "sub" / "nested-link");
  ASSERT_TRUE(wipe_all_data(app).ok());
  EXPECT_FALSE(fs::exists(data));
  EXPECT_EQ(read(outside / "precious.txt"), "keep me");
}

TEST_F(WipeTest, DataDirectoryThatIsALinkLosesTheLinkOnly) {
  auto real = tmp.path() / "real";
  put(real / "keys.json", "{}");
  fs::create_directories(data.parent_path());
  fs::create_directory_symlink(real, data);
  ASSERT_TRUE(remove_tree_nofollow(data).ok());
  EXPECT_FALSE(fs::exists(fs::symlink_status(data)));
  EXPECT_TRUE(fs::exists(real / "keys.json"));
}

TEST_F(WipeTest, FailedRemovalRejectsKeepsRunningAndResumes) {
  int stops = 0, resumes = 0;
  ASSERT_TRUE(state.register_stopper([&] { ++stops; }, [&] { ++resumes; }).has_value());

  // No directory can be named: nothing is stopped, nothing removed.
  halvorstine::testing::RecordingAppHandle nowhere{fs::path{}};
  nowhere.attach_state(&state);
  auto r = wipe_all_data(nowhere);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "resolve app_data_dir: unknown path");
  EXPECT_FALSE(nowhere.exit_code().has_value());
  EXPECT_FALSE(state.shutting_down());
  EXPECT_EQ(stops, 0);

  // A removal that fails whoever runs it: the tree is nested deeper than
  // the files this process may still open.
  put(file("keys.json"), "{}");
  fs::path deep = data;
  for (int i = 0; i < 64; ++i) deep /= "d";
  fs::create_directories(deep);
  Result<void> r2 = fail("not run");
  {
    halvorstine::testing::OpenFileLimit limit(8);
    ASSERT_TRUE(limit.ok());
    r2 = wipe_all_data(app);
  }
  ASSERT_FALSE(r2.ok());
  EXPECT_EQ(r2.error(), "remove " + data.string() + ": Too many open files");
  EXPECT_FALSE(app.exit_code().has_value());
  EXPECT_FALSE(state.shutting_down());
  // What the wipe stopped runs again, once.
  EXPECT_EQ(stops, 1);
  EXPECT_EQ(resumes, 1);
  EXPECT_TRUE(ensure_data_dir(app).ok());
  EXPECT_TRUE(state.register_stopper([] {}).has_value());
}

// An entry the system refuses to remove (as an immutable file or folder
// is refused, to root too) is reported with that cause, not with what a
// second attempt on it answered; every other entry is still removed.
TEST_F(WipeTest, RefusedEntryIsReportedWithItsOwnCauseAndTheRestIsRemoved) {
  for (const char* refused : {"keys.json", "mls_state"}) {
    put(file("keys.json"), "{}");
    put(file("contacts.json"), "{}");
    put(data / "mls_state" / "mls_state.bin", "x");
    set_remove_hook_for_testing([&](const fs::path& entry) {
      return entry == file(refused) ? std::error_code(EPERM, std::system_category()) : std::error_code{};
    });
    auto r = wipe_all_data(app);
    set_remove_hook_for_testing(nullptr);
    ASSERT_FALSE(r.ok()) << refused;
    EXPECT_EQ(r.error(), "remove " + data.string() + ": Operation not permitted") << refused;
    EXPECT_FALSE(app.exit_code().has_value());
    EXPECT_TRUE(fs::exists(file(refused))) << refused;
    EXPECT_FALSE(fs::exists(file("contacts.json"))) << refused;
    EXPECT_FALSE(fs::exists(data / "mls_state" / "mls_state.bin")) << refused;
  }
}

TEST(RemoveTree, MissingPathIsAnError) {
  auto r = remove_tree_nofollow("/nonexistent/halvorstine/dir");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), std::errc::no_such_file_or_directory);
}

}  // namespace
}  // namespace halvorstine::stores::test
