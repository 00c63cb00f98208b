/*
 * Checks how the data directory comes into being and how its failures are worded. ensure_data_dir
 * resolves the path through the app handle, creates what is absent and returns the path; keys_path
 * reports the same failure when that step goes wrong. Stopping background work in the attached
 * state makes resolving fail until it is resumed. Errors keep the step and its path in message and
 * the underlying reason in cause, and full() joins the two.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "desktop/shell/app_state.hpp"
#include "desktop/stores/data_dir.hpp"
#include "desktop/stores/tests/store_fixture.hpp"

namespace halvorstine::stores::test {
namespace {

namespace fs = std::filesystem;

using DataDirTest = StoreTest;

TEST_F(DataDirTest, FirstCallCreatesTheDirectoryAndItsParentsOwnerOnly) {
  // The parent has to be absent at the start, or the test would not show that missing parents are
  // created too.
  ASSERT_FALSE(fs::exists(data.parent_path()));
  auto dir = ensure_data_dir(app);
  ASSERT_TRUE(dir.ok());
  EXPECT_EQ(*dir, data);
  struct stat st;
  ASSERT_EQ(::stat(data.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(DataDirTest, ExistingDirectoryAndFilesAreKept) {
  put(file("contacts.json"), "{}");
  auto dir = ensure_data_dir(app);
  ASSERT_TRUE(dir.ok());
  EXPECT_EQ(read(file("contacts.json")), "{}");
}

TEST_F(DataDirTest, DirectoryRemovedBehindTheProgramComesBack) {
  ASSERT_TRUE(ensure_data_dir(app).ok());
  fs::remove_all(data);
  // An earlier success may not be remembered as "already created"; the disk has to be looked at
  // again.
  ASSERT_TRUE(ensure_data_dir(app).ok());
  EXPECT_TRUE(fs::is_directory(data));
}

TEST_F(DataDirTest, FileInTheWayFailsWithMkdirTextWithoutCauseInMessage) {
  // The parent is made first so that a plain file can take the directory's own name, which makes
  // the creation fail at exactly that path.
  fs::create_directories(data.parent_path());
  put(data, "not a directory");
  auto dir = ensure_data_dir(app);
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.error().message, "mkdir -p " + data.string());
  EXPECT_TRUE(dir.error().cause.has_value());
  auto keys = keys_path(app);
  ASSERT_FALSE(keys.ok());
  EXPECT_EQ(keys.error().message, "mkdir -p " + data.string());
}

TEST_F(DataDirTest, UnresolvableDirectoryAndWipeInProgressFailToResolve) {
  halvorstine::testing::RecordingAppHandle nowhere{fs::path{}};
  auto dir = ensure_data_dir(nowhere);
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.error().message, "resolve app_data_dir: unknown path");

  shell::AppState state;
  // From here on resolving a path through app depends on this state, so the stop below affects the
  // same handle that the fixture uses.
  app.attach_state(&state);
  state.stop_background_work();
  auto during = ensure_data_dir(app);
  ASSERT_FALSE(during.ok());
  EXPECT_EQ(during.error().message.rfind("resolve app_data_dir: ", 0), 0u);
  // The refusal comes before anything is created; otherwise a command running during a wipe could
  // bring the directory back.
  EXPECT_FALSE(fs::exists(data));
  state.resume_background_work();
  EXPECT_TRUE(ensure_data_dir(app).ok());
}

TEST_F(DataDirTest, TwoThreadsCreatingAtOnceBothGetThePath) {
  // Who wins the race depends on timing, hence twenty rounds. Each starts without the parent, so
  // both threads may find the same levels missing, and the loser must accept a directory that has
  // just appeared.
  for (int round = 0; round < 20; ++round) {
    fs::remove_all(data.parent_path());
    // Each thread writes its own flag, and both are joined before the flags are read, so the test
    // adds no race of its own.
    bool a = false, b = false;
    std::thread t1([&] { a = ensure_data_dir(app).ok(); });
    std::thread t2([&] { b = ensure_data_dir(app).ok(); });
    t1.join();
    t2.join();
    EXPECT_TRUE(a && b) << round;
  }
}

TEST(ContextTexts, MessagesNameTheStepAndPathAndKeepTheCauseApart) {
  auto ec = std::make_error_code(std::errc::permission_denied);
  // The first three helpers take an error code and the session ones take ready text; both end up
  // as a cause that full() appends after a colon.
  struct Case {
    ContextError err;
    std::string message;
  } cases[] = {
      {with_mkdir_context("/d", ec), "mkdir -p /d"},
      {with_write_context("/d/keys.json", ec), "writing /d/keys.json"},
      {with_read_context("/d/keys.json", ec), "reading /d/keys.json"},
      {with_load_sessions_context("/d/sessions.json", "bad"), "loading sessions from /d/sessions.json"},
      {with_save_sessions_context("/d/sessions.json", "bad"), "saving sessions to /d/sessions.json"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.err.message, c.message);
    ASSERT_TRUE(c.err.cause.has_value());
    EXPECT_EQ(c.err.full(), c.message + ": " + *c.err.cause);
  }
  // Spells out one full text, since the loop builds its expectation from the cause itself and
  // would not notice a wrong one.
  EXPECT_EQ(with_write_context("/d/k", ec).full(), "writing /d/k: Permission denied");
}

}  // namespace
}  // namespace halvorstine::stores::test
