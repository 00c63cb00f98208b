#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include "desktop/stores/atomic_file.hpp"
#include "desktop/stores/tests/store_fixture.hpp"

namespace halvorstine::stores::test {
namespace {

namespace fs = std::filesystem;

struct AtomicFileTest : StoreTest {
  void SetUp() override { fs::create_directories(data); }
  void TearDown() override { set_write_hook_for_testing(nullptr); }
  std::vector<std::string> leftovers() const {
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(data))
      if (e.path().filename().string().find(".tmp-") != std::string::npos) names.push_back(e.path().filename());
    return names;
  }
};

TEST_F(AtomicFileTest, ReplacesContentWithPrivateModeAndLeavesNoTemporaryFile) {
  auto target = file("store.json");
  put(target, "old");
  ::chmod(target.c_str(), 0644);
  ASSERT_TRUE(write_file_atomic(target, "new content").ok());
  EXPECT_EQ(read(target), "new content");
  struct stat st;
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(AtomicFileTest, ReplacesASymbolicLinkInsteadOfWritingThroughIt) {
  auto outside = tmp.path() / "outside.txt";
  put(outside, "precious");
  fs::create_symlink(outside, file("store.json"));
  ASSERT_TRUE(write_file_atomic(file("store.json"), "mine").ok());
  EXPECT_EQ(read(outside), "precious");
  EXPECT_FALSE(fs::is_symlink(file("store.json")));
  EXPECT_EQ(read(file("store.json")), "mine");
}

TEST_F(AtomicFileTest, FailureAtEachStepKeepsTheOldContentAndRemovesTheTemporaryFile) {
  for (auto step : {WriteStep::kTempCreated, WriteStep::kContentWritten, WriteStep::kSynced}) {
    auto target = file("store.json");
    put(target, "old");
    set_write_hook_for_testing([step](WriteStep s, const fs::path&) {
      return s == step ? std::make_error_code(std::errc::no_space_on_device) : std::error_code{};
    });
    auto r = write_file_atomic(target, "new");
    set_write_hook_for_testing(nullptr);
    ASSERT_FALSE(r.ok()) << static_cast<int>(step);
    EXPECT_EQ(error_text(r.error()), "No space left on device");
    EXPECT_EQ(read(target), "old");
    EXPECT_TRUE(leftovers().empty());
  }
}

TEST_F(AtomicFileTest, CreateOnlyNeverReplacesAnExistingEntry) {
  auto target = file("keys.json");
  ASSERT_TRUE(create_file_atomic(target, "first").ok());
  EXPECT_EQ(read(target), "first");
  auto again = create_file_atomic(target, "second");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), std::errc::file_exists);
  EXPECT_EQ(read(target), "first");
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(AtomicFileTest, AbandonedTemporaryFilesOfTheStoreAreRemovedYoungOnesKept) {
  struct Case {
    const char* name;
    std::chrono::minutes age;
    bool removed;
  } cases[] = {
      {".keys.json.tmp-abc123", std::chrono::minutes(60), true},
      {".keys.json.tmp-def456", std::chrono::minutes(1), false},    // a writer may still run
      {".contacts.json.tmp-abc123", std::chrono::minutes(60), false},  // another store's
      {".keys.json.tmp-toolong1", std::chrono::minutes(60), false},  // not made by us
      {"keys.json.bak", std::chrono::minutes(60), false},
  };
  for (const auto& c : cases) {
    put(file(c.name), "old secret");
    fs::last_write_time(file(c.name), fs::file_time_type::clock::now() - c.age);
  }
  ASSERT_TRUE(write_file_atomic(file("keys.json"), "new").ok());
  for (const auto& c : cases) EXPECT_EQ(fs::exists(file(c.name)), !c.removed) << c.name;
}

TEST_F(AtomicFileTest, MissingDirectoryIsReportedWithTheSystemError) {
  auto r = write_file_atomic(data / "nope" / "store.json", "x");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), std::errc::no_such_file_or_directory);
}

TEST_F(AtomicFileTest, ProcessKilledDuringTheWriteLeavesOldOrNewNeverAMixture) {
  const std::string old_text(100000, 'o');
  const std::string new_text(200000, 'n');
  struct Case {
    WriteStep step;
    bool expect_new;
  } cases[] = {{WriteStep::kTempCreated, false},
               {WriteStep::kContentWritten, false},
               {WriteStep::kSynced, false},
               {WriteStep::kRenamed, true}};
  for (auto c : cases) {
    auto target = file("store.json");
    put(target, old_text);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      set_write_hook_for_testing([c](WriteStep s, const fs::path&) {
        if (s == c.step) ::raise(SIGKILL);
        return std::error_code{};
      });
      (void)write_file_atomic(target, new_text);
      ::_exit(0);  // not reached: the hook killed the process
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << static_cast<int>(c.step);
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
    EXPECT_EQ(read(target), c.expect_new ? new_text : old_text) << static_cast<int>(c.step);
  }
}

TEST(ReadWholeFile, MissingFileGivesNoSuchFile) {
  auto r = read_whole_file("/nonexistent/halvorstine/file");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), std::errc::no_such_file_or_directory);
}

TEST(DisplayPath, InvalidUtf8BecomesReplacementCharacter) {
  EXPECT_EQ(display_path("/tmp/a\xff" "b"), "/tmp/a\xEF\xBF\xBD" "b");
  EXPECT_EQ(display_path("/tmp/plain"), "/tmp/plain");
}

}  // namespace
}  // namespace halvorstine::stores::test
