/*
 * Exercises write_file_atomic and read_whole_file on real files and then looks at what is left on
 * disk: the target's content and mode, the step and temporary path in the error, and stray names
 * beside the target. Failures and sudden death are injected through a write hook that the writer
 * calls after its steps, so the hook must be cleared before the next ordinary write. Several tests
 * repeat their cases under both temporary-name policies, unique and fixed, because the two leave
 * different things behind.
 */
#include "platform/base/atomic_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <vector>

#include "platform/base/testing/temp_dir.hpp"

namespace halvorstine {
namespace {

namespace fs = std::filesystem;

struct AtomicFileTest : ::testing::Test {
  testing::TempDir tmp;
  // Built from tmp, so tmp must stay declared above it. It is a subdirectory so that files put
  // directly in tmp, such as outside.txt, do not show up in others().
  fs::path data = tmp / "data";

  void SetUp() override { fs::create_directories(data); }
  // Runs even when a fatal assertion ends the test body early, so a hook cannot leak into the next
  // test.
  void TearDown() override { set_write_hook_for_testing(nullptr); }

  fs::path file(const char* name) const { return data / name; }
  // A failed read becomes a marker string that no test writes as content, so it shows up as a
  // plain mismatch in EXPECT_EQ.
  std::string read(const fs::path& p) const {
    auto r = read_whole_file(p);
    return r ? *r : std::string("<unreadable>");
  }
  // Uses the writer under test with default options, so it must not be called while a failing hook
  // is set. A failed ASSERT returns from put alone; the calling test carries on.
  void put(const fs::path& p, std::string_view text) const {
    fs::create_directories(p.parent_path());
    ASSERT_TRUE(write_file_atomic(p, text).ok());
  }
  // Every name in the data directory but `keep`.
  std::vector<std::string> others(const char* keep) const {
    // Directory order is unspecified, which does not matter while callers compare the result with
    // an empty list.
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(data))
      if (e.path().filename() != keep) names.push_back(e.path().filename());
    return names;
  }
  // lstat describes a link itself and not what it points to. A failed call gives 0, which matches
  // none of the modes the tests expect.
  static unsigned mode_of(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }
};

// The fixed name swaps the target's extension for .tmp: mls_state.bin is written through
// mls_state.tmp, and blocked.json through blocked.tmp.
AtomicWriteOptions fixed_name() {
  AtomicWriteOptions o;
  o.temp_name = TempName::kFixed;
  return o;
}

TEST_F(AtomicFileTest, ReplacesContentWithTheModeAskedForAndLeavesNoTemporaryFile) {
  struct Case {
    const char* name;
    AtomicWriteOptions options;
    unsigned mode;
  } cases[] = {
      {"unique.json", {}, 0600},
      {"fixed.bin", fixed_name(), 0600},
      {"public.json", {.mode = 0644}, 0644},
      {"unsynced.json", {.sync = false}, 0600},
  };
  // Under this mask a plain create with 0644 would give 0644 & ~077 = 0600, so public.json passes
  // only if the writer sets the mode explicitly.
  const mode_t old_umask = ::umask(077);  // the mode must not depend on it
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto target = file(c.name);
    // The old file is given mode 0604, which no case expects, so a matching mode must come from
    // the new file and not from the one it replaced.
    put(target, "old");
    ::chmod(target.c_str(), 0604);
    ASSERT_TRUE(write_file_atomic(target, "new content", c.options).ok());
    EXPECT_EQ(read(target), "new content");
    EXPECT_EQ(mode_of(target), c.mode);
    EXPECT_EQ(others(c.name), std::vector<std::string>{});
    // A target left behind would count as a stray name in the next case's others() check.
    fs::remove(target);
  }
  ::umask(old_umask);
}

TEST_F(AtomicFileTest, FixedTemporaryNameIsReusedAndNeverFollowedThroughALink) {
  auto target = file("mls_state.bin");
  // A stale temporary file with a wide mode is emptied and reused.
  put(file("mls_state.tmp"), "stale stale stale");
  ::chmod(file("mls_state.tmp").c_str(), 0644);
  ASSERT_TRUE(write_file_atomic(target, as_bytes("new"), fixed_name()).ok());
  // The stale file held 17 bytes. Without truncation the target would read "newle stale stale".
  EXPECT_EQ(read(target), "new");
  EXPECT_FALSE(fs::exists(file("mls_state.tmp")));

  // A link at the temporary name is refused: nothing is written through it.
  auto outside = tmp / "outside.txt";
  put(outside, "precious");
  fs::create_symlink(outside, file("mls_state.tmp"));
  auto r = write_file_atomic(target, as_bytes("newer"), fixed_name());
  ASSERT_FALSE(r.ok());
  // The refusal comes when the temporary file is opened, before content is written, so both the
  // linked file and the target keep what they had.
  EXPECT_EQ(r.error().step, AtomicWriteError::Step::kCreate);
  EXPECT_EQ(r.error().temp, file("mls_state.tmp"));
  EXPECT_EQ(read(outside), "precious");
  EXPECT_EQ(read(target), "new");
}

TEST_F(AtomicFileTest, ReplacesASymbolicLinkInsteadOfWritingThroughIt) {
  auto outside = tmp / "outside.txt";
  put(outside, "precious");
  fs::create_symlink(outside, file("store.json"));
  // A rename acts on the directory entry, so it replaces the link and leaves the file it pointed
  // to alone.
  ASSERT_TRUE(write_file_atomic(file("store.json"), "mine").ok());
  EXPECT_EQ(read(outside), "precious");
  EXPECT_FALSE(fs::is_symlink(file("store.json")));
  EXPECT_EQ(read(file("store.json")), "mine");
}

TEST_F(AtomicFileTest, FailureAtEachStepKeepsTheOldContentAndRemovesTheTemporaryFile) {
  using Step = AtomicWriteError::Step;
  // hooked is the point where the hook makes the write fail, and reported is the step the error
  // must name. The temporary file already exists at these three points, so cleanup is tested in
  // each case.
  struct Case {
    WriteStep hooked;
    Step reported;
  } cases[] = {{WriteStep::kTempCreated, Step::kCreate},
               {WriteStep::kContentWritten, Step::kWrite},
               {WriteStep::kSynced, Step::kSync}};
  for (auto options : {AtomicWriteOptions{}, fixed_name()}) {
    for (auto c : cases) {
      SCOPED_TRACE(static_cast<int>(c.hooked));
      auto target = file("store.json");
      put(target, "old");
      // An empty error code lets the write go on, so it stops only at the step under test.
      set_write_hook_for_testing([c](WriteStep s, const fs::path&) {
        return s == c.hooked ? std::make_error_code(std::errc::no_space_on_device) : std::error_code{};
      });
      auto r = write_file_atomic(target, "new", options);
      // Must come before the next put, which goes through the same writer and would fail at the
      // hooked step.
      set_write_hook_for_testing(nullptr);
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().code, std::errc::no_space_on_device);
      EXPECT_EQ(r.error().code.message(), "No space left on device");
      EXPECT_EQ(r.error().step, c.reported);
      // The temporary file has to sit beside the target, because a rename is atomic only within
      // one file system.
      EXPECT_EQ(r.error().temp.parent_path(), data);
      EXPECT_EQ(read(target), "old");
      EXPECT_EQ(others("store.json"), std::vector<std::string>{});
    }
  }
}

// The content is written in full before the rename meets the directory, so this covers cleanup
// after the last step fails. Renaming a file onto a directory gives EISDIR.
TEST_F(AtomicFileTest, ADirectoryInTheWayFailsTheRenameAndNamesTheTemporaryFile) {
  fs::create_directories(file("blocked.json"));
  auto r = write_file_atomic(file("blocked.json"), "x", fixed_name());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().step, AtomicWriteError::Step::kRename);
  EXPECT_EQ(r.error().temp, file("blocked.tmp"));
  EXPECT_EQ(r.error().code, std::errc::is_a_directory);
  EXPECT_FALSE(fs::exists(file("blocked.tmp")));
  EXPECT_TRUE(fs::is_directory(file("blocked.json")));
}

TEST_F(AtomicFileTest, CreateOnlyNeverReplacesAnExistingEntry) {
  for (auto policy : {TempName::kUnique, TempName::kFixed}) {
    AtomicWriteOptions create{.temp_name = policy, .replace = false};
    auto target = file("keys.json");
    // Clears the file left by the first policy's pass; on that first pass there is nothing to
    // remove, which is not an error.
    fs::remove(target);
    ASSERT_TRUE(write_file_atomic(target, "first", create).ok());
    EXPECT_EQ(read(target), "first");
    auto again = write_file_atomic(target, "second", create);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().code, std::errc::file_exists);
    // The existing entry is noticed when the finished file is put in place, not beforehand, so the
    // step is kRename and the temporary file must still be cleaned up.
    EXPECT_EQ(again.error().step, AtomicWriteError::Step::kRename);
    EXPECT_EQ(read(target), "first");
    EXPECT_EQ(others("keys.json"), std::vector<std::string>{});
  }
}

// A leftover is swept when its name is a dot, the target's name, ".tmp-" and a six-character
// suffix, and it is old enough. The cases put the age limit between 1 and 60 minutes; "toolong1"
// has eight characters and so stays.
TEST_F(AtomicFileTest, AbandonedTemporaryFilesOfTheTargetAreRemovedYoungOnesKept) {
  struct Case {
    const char* name;
    std::chrono::minutes age;
    bool removed;
  } cases[] = {
      {".keys.json.tmp-abc123", std::chrono::minutes(60), true},
      {".keys.json.tmp-def456", std::chrono::minutes(1), false},       // a writer may still run
      {".contacts.json.tmp-abc123", std::chrono::minutes(60), false},  // another file's
      {".keys.json.tmp-toolong1", std::chrono::minutes(60), false},    // not made by us
      {"keys.json.bak", std::chrono::minutes(60), false},
  };
  for (const auto& c : cases) {
    put(file(c.name), "old secret");
    // Moves the modification time back so that the file looks old without waiting.
    fs::last_write_time(file(c.name), fs::file_time_type::clock::now() - c.age);
  }
  ASSERT_TRUE(write_file_atomic(file("keys.json"), "new").ok());
  for (const auto& c : cases) EXPECT_EQ(fs::exists(file(c.name)), !c.removed) << c.name;
}

TEST_F(AtomicFileTest, MissingDirectoryIsReportedWithTheSystemError) {
  for (auto options : {AtomicWriteOptions{}, fixed_name()}) {
    // The writer does not create missing parents, so opening the temporary file fails under either
    // name policy.
    auto r = write_file_atomic(data / "nope" / "store.json", "x", options);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, std::errc::no_such_file_or_directory);
    EXPECT_EQ(r.error().step, AtomicWriteError::Step::kCreate);
  }
}

TEST_F(AtomicFileTest, ProcessKilledDuringTheWriteLeavesOldOrNewNeverAMixture) {
  // The texts differ in both letter and length, so a truncated or mixed file equals neither.
  const std::string old_text(100000, 'o');
  const std::string new_text(200000, 'n');
  struct Case {
    WriteStep step;
    // True only for the point after the rename; until then the target's name still refers to the
    // old file.
    bool expect_new;
  } cases[] = {{WriteStep::kTempCreated, false},
               {WriteStep::kContentWritten, false},
               {WriteStep::kSynced, false},
               {WriteStep::kRenamed, true}};
  for (auto options : {AtomicWriteOptions{}, fixed_name()}) {
    for (auto c : cases) {
      auto target = file("store.json");
      put(target, old_text);
      pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        // Set in the child after the fork, so the parent's hook stays unset and its later writes
        // run normally.
        set_write_hook_for_testing([c](WriteStep s, const fs::path&) {
          // SIGKILL cannot be caught and runs no destructors, so the temporary file stays behind
          // as it would after a crash.
          if (s == c.step) ::raise(SIGKILL);
          return std::error_code{};
        });
        (void)write_file_atomic(target, new_text, options);
        ::_exit(0);  // not reached: the hook killed the process
      }
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      // A child that reached _exit(0) was not signalled, which would mean the hook never saw this
      // step.
      ASSERT_TRUE(WIFSIGNALED(status)) << static_cast<int>(c.step);
      EXPECT_EQ(WTERMSIG(status), SIGKILL);
      EXPECT_EQ(read(target), c.expect_new ? new_text : old_text) << static_cast<int>(c.step);
    }
    // The next write after a killed one still succeeds (a stale fixed
    // temporary file is reused).
    ASSERT_TRUE(write_file_atomic(file("store.json"), "after", options).ok());
    EXPECT_EQ(read(file("store.json")), "after");
  }
}

TEST(ReadWholeFile, ReadsEverythingOrGivesTheSystemError) {
  testing::TempDir tmp;
  std::string big(100000, 'x');
  // The distinct ending shows that the last bytes of the 100003 are read too.
  big += "end";
  ASSERT_TRUE(write_file_atomic(tmp / "big", big).ok());
  auto whole = read_whole_file(tmp / "big");
  ASSERT_TRUE(whole.ok());
  EXPECT_EQ(*whole, big);

  auto missing = read_whole_file("/nonexistent/halvorstine/file");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
}

}  // namespace
}  // namespace halvorstine
