/*
 * Runs the history commands against a real temporary data directory and a recording app handle.
 * The cases cover a save, load and search round trip, a blank query that answers before the file
 * is read, and a save refused after the history lock was poisoned. Full results are compared as
 * compact JSON, so the key order counts too.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <optional>

#include "desktop/messaging/commands.hpp"
#include "desktop/messaging/tests/run_task.hpp"
#include "desktop/shell/app_state.hpp"
#include "tests/support/recording_app_handle.hpp"

using namespace halvorstine;
using namespace halvorstine::messaging;
namespace fs = std::filesystem;

namespace {
using test::run_task;

// Members are built in this order: data needs tmp, and app needs data. state is declared before
// app, so it is destroyed after the handle that was given its address.
class HistoryCommands : public ::testing::Test {
 protected:
  void SetUp() override { app.attach_state(&state); }
  halvorstine::testing::TempDir tmp;
  fs::path data = tmp.path() / "data";
  shell::AppState state;
  halvorstine::testing::RecordingAppHandle app{data};
};
}  // namespace

TEST_F(HistoryCommands, SaveLoadSearchThroughTheDataDirectory) {
  auto empty = load_history_command(app);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(json::dump_compact(*empty), "[]");
  EXPECT_TRUE(fs::is_directory(data));  // the data directory is made
  EXPECT_FALSE(fs::exists(data / kMessagesFile));  // the history is not
  std::vector<IncomingMessage> list = {
      {"Hello world", "10:00:00", "Bob", true, std::nullopt, "incoming", "text"},
      {"hello again", "10:01:00", "you", true, std::nullopt, "outgoing", "text"},
  };
  ASSERT_TRUE(save_history(app, state, list).ok());
  auto loaded = load_history(app);
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(*loaded, list);
  // The query becomes "hello" and matches both records at bytes 0 to 5; the later record, index 1,
  // comes first.
  auto hits = run_task(search_messages(app, "  HELLO ", std::nullopt, std::nullopt));
  ASSERT_TRUE(hits.ok());
  EXPECT_EQ(json::dump_compact(*hits),
            R"([{"msg_idx":1,"timestamp":"10:01:00","direction":"outgoing","sender_label":"you",)"
            R"("plaintext":"hello again","kind":"text","match_ranges":[[0,5]]},)"
            R"({"msg_idx":0,"timestamp":"10:00:00","direction":"incoming","sender_label":"Bob",)"
            R"("plaintext":"Hello world","kind":"text","match_ranges":[[0,5]]}])");
  auto only_bob = run_task(search_messages(app, "hello", std::string("Bob"), 5u));
  ASSERT_TRUE(only_bob.ok());
  ASSERT_EQ(only_bob->size(), 1u);
  // msg_idx is the place in the whole history, not in the filtered hits.
  EXPECT_EQ((*only_bob)[0]["msg_idx"], 0);
}

TEST_F(HistoryCommands, BlankQueryNeverReadsTheHistory) {
  fs::create_directories(data);
  { std::ofstream(data / kMessagesFile, std::ios::binary) << "[\"\xff\"]"; }
  auto blank = run_task(search_messages(app, " \t", std::nullopt, std::nullopt));
  ASSERT_TRUE(blank.ok());
  EXPECT_EQ(json::dump_compact(*blank), "[]");
  // The byte 0xff is never valid in UTF-8, so this file exists but is refused; the blank query
  // above got its answer with the same file in place.
  auto bad = run_task(search_messages(app, "x", std::nullopt, std::nullopt));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().rfind("read " + (data / kMessagesFile).string() + ": ", 0), 0u) << bad.error();
  EXPECT_EQ(load_history_command(app).error(), bad.error());
}

TEST_F(HistoryCommands, PoisonedHistoryLockRefusesSaves) {
  try {
    auto guard = state.history_lock.lock();
    ASSERT_TRUE(guard.ok());
    // Unwinding destroys the guard while the exception is in flight, which poisons the lock.
    throw std::runtime_error("failure while holding the lock");
  } catch (const std::runtime_error&) {
  }
  auto r = save_history(app, state, {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "poisoned lock: another task failed inside");
  EXPECT_FALSE(fs::exists(data / kMessagesFile));
}
