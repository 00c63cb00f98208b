// The dispatcher called in-process, the way the window calls it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include "desktop/messaging/history.hpp"
#include "desktop/shell/dispatcher.hpp"
#include "desktop/stores/wipe.hpp"
#include "platform/base/atomic_file.hpp"
#include "tests/support/recording_app_handle.hpp"

namespace halvorstine::shell {
namespace {

using json::Json;

// tmp comes first because app's path is built from it, and members are destroyed in reverse, so
// the folder outlasts both app and state.
struct DispatcherTest : ::testing::Test {
  halvorstine::testing::TempDir tmp;
  halvorstine::testing::RecordingAppHandle app{tmp.path() / "data"};
  AppState state;
  void SetUp() override { app.attach_state(&state); }
};

// The reply writes to locals by reference and the counts are read right after the call without
// waiting, so a late reply would show up as 0 replies.
TEST_F(DispatcherTest, SyncCommandRepliesOnceBeforeReturningOnTheCallingThread) {
  int replies = 0;
  std::thread::id reply_thread;
  bool handled = dispatch_command("get_app_version", Json::object(), app, state, [&](Result<Json> r) {
    ++replies;
    reply_thread = std::this_thread::get_id();
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, "0.1.0");
  });
  EXPECT_TRUE(handled);
  EXPECT_EQ(replies, 1);
  EXPECT_EQ(reply_thread, std::this_thread::get_id());
}

// Names must match exactly: other case, a trailing space and the empty name are all refused. The
// false return is the only signal, and the caller makes the error text with unknown_command_text.
TEST_F(DispatcherTest, UnknownNameIsNotHandledAndGetsNoReply) {
  bool replied = false;
  for (const char* name : {"GET_APP_VERSION", "get_app_version ", "", "check_for_update"}) {
    EXPECT_FALSE(dispatch_command(name, Json::object(), app, state, [&](Result<Json>) { replied = true; })) << name;
  }
  EXPECT_FALSE(replied);
  EXPECT_EQ(unknown_command_text("Foo"), "Command Foo not found");
}

// The missing argument gives a fixed answer without any contact set up, and even that error must
// come from another thread.
TEST_F(DispatcherTest, AsyncCommandRepliesFromTheRuntime) {
  std::promise<std::pair<std::string, std::thread::id>> done;
  auto fut = done.get_future();
  ASSERT_TRUE(dispatch_command("typing_ping", Json::object(), app, state, [&](Result<Json> r) {
    done.set_value({r.ok() ? std::string("ok") : r.error(), std::this_thread::get_id()});
  }));
  // Waiting with a limit first turns a lost reply into a failure; get() alone would block for
  // good.
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  auto [text, thread] = fut.get();
  EXPECT_EQ(text, "invalid args `contactLabel` for command `typing_ping`: command typing_ping missing required key "
                  "contactLabel");
  EXPECT_NE(thread, std::this_thread::get_id());
}

TEST_F(DispatcherTest, PoisonedStateLockReachesTheCallerThroughTheBody) {
  try {
    // The exception leaves the scope while the guard is alive, so the lock is let go during
    // unwinding, which poisons it. The next command to take this lock has to answer with that
    // error instead of throwing or hanging.
    auto g = state.pending_unbound_sender.lock();
    throw std::runtime_error("inbox handler failed");
  } catch (const std::runtime_error&) {
  }
  std::string error;
  ASSERT_TRUE(dispatch_command("bind_last_unbound_sender", Json{{"contactLabel", "a"}}, app, state,
                               [&](Result<Json> r) { error = r.ok() ? "ok" : r.error(); }));
  EXPECT_EQ(error, "poisoned lock: another task failed inside");
}

TEST_F(DispatcherTest, FirstArgumentInTableOrderDecides) {
  std::string error;
  dispatch_command("add_contact", Json::object(), app, state, [&](Result<Json> r) { error = r.error(); });
  EXPECT_EQ(error, "invalid args `label` for command `add_contact`: command add_contact missing required key label");
  // Both values have the wrong type, yet only `label` is reported. The prefix alone is compared,
  // leaving the wording of the type error open.
  dispatch_command("add_contact", Json{{"label", 1}, {"address", 2}}, app, state,
                   [&](Result<Json> r) { error = r.error(); });
  EXPECT_EQ(error.rfind("invalid args `label` for command `add_contact`: ", 0), 0u) << error;
}

// The history commands as the window calls them: one after the other, never
// waiting for an answer before the next call.
struct HistoryDispatch : DispatcherTest {
  std::filesystem::path file = tmp.path() / "data" / "messages.json";

  // rows(2, "one") gives the plaintexts "one 0" and "one 1", so tag and count together tell one
  // list from another.
  static Json rows(int count, const std::string& tag) {
    Json list = Json::array();
    for (int i = 0; i < count; ++i)
      list.push_back({{"plaintext", tag + " " + std::to_string(i)}, {"timestamp", "12:00:00"},
                      {"sender_label", "bob"}, {"sig_ok", true}});
    return list;
  }
  // Takes the result without checking it, so pass only well-formed lists. Comparing records rather
  // than JSON keeps key order and layout out of the checks.
  static std::vector<messaging::IncomingMessage> records(const Json& list) {
    return *messaging::read_incoming_messages(list);
  }
  // The hook captures locals of the test body by reference, so it must not outlive the test, even
  // one that failed halfway.
  void TearDown() override { set_write_hook_for_testing(nullptr); }
};

TEST_F(HistoryDispatch, SavesRunInCallOrderAndEachAnswersOnceItsFileIsInPlace) {
  // The first list is far larger than the others: were the saves run side
  // by side, it would be written last and stay in the file.
  std::vector<Json> lists = {rows(20000, "first")};
  // The sizes run 2, 3, 1, 2 and so on, with a tag of their own, so the file's content shows which
  // save wrote it last.
  for (int k = 1; k <= 30; ++k) lists.push_back(rows(1 + k % 3, "save " + std::to_string(k)));

  const auto caller = std::this_thread::get_id();
  std::mutex mutex;
  std::vector<std::size_t> answered;
  std::vector<std::string> faults;
  std::promise<void> all_answered;
  for (std::size_t k = 0; k < lists.size(); ++k) {
    // `k` is captured by value because the loop has moved on when the reply comes. `lists` is
    // captured by reference and must not change from here on.
    ASSERT_TRUE(dispatch_command("save_history", Json{{"messages", lists[k]}}, app, state, [&, k](Result<Json> r) {
      // What the file holds when the answer comes: this save's list.
      auto in_file = messaging::load_history_file(file);
      std::lock_guard lock(mutex);
      // Problems are collected under the mutex and checked at the end on the test's own thread.
      if (std::this_thread::get_id() == caller) faults.push_back("save " + std::to_string(k) + " ran on the caller's thread");
      if (!r.ok()) faults.push_back("save " + std::to_string(k) + ": " + r.error());
      if (!in_file.ok() || *in_file != records(lists[k]))
        faults.push_back("save " + std::to_string(k) + " answered before its list was in the file");
      answered.push_back(k);
      // A promise can be set only once, so only the reply that completes the count does it.
      if (answered.size() == lists.size()) all_answered.set_value();
    }));
  }
  ASSERT_EQ(all_answered.get_future().wait_for(std::chrono::seconds(120)), std::future_status::ready);
  std::vector<std::size_t> in_order(lists.size());
  for (std::size_t k = 0; k < in_order.size(); ++k) in_order[k] = k;
  EXPECT_EQ(answered, in_order);
  // The streamed text is evaluated only when the check fails, so front() is not called on an empty
  // vector.
  EXPECT_TRUE(faults.empty()) << faults.front();
  EXPECT_EQ(*messaging::load_history_file(file), records(lists.back()));
}

TEST_F(HistoryDispatch, LoadAnswersAfterTheSavesBeforeItAsJsonText) {
  // The lists differ in length and tag, so an answer from before the second save could not pass as
  // the right one.
  const Json first = rows(3, "one"), last = rows(2, "two");
  dispatch_command("save_history", Json{{"messages", first}}, app, state, [](Result<Json>) {});
  dispatch_command("save_history", Json{{"messages", last}}, app, state, [](Result<Json>) {});
  // The window's way: the answer as the text the page gets.
  std::promise<std::string> text;
  // The Reply holds two callbacks, one for values and one for text. The value callback also fills
  // the promise, so an answer by the wrong way fails the comparison instead of running into the
  // timeout.
  ASSERT_TRUE(dispatch_command("load_history", Json::object(), app, state,
                               Reply([&](Result<Json> r) { text.set_value("not as text: " + (r ? r->dump() : r.error())); },
                                     [&](JsonText json_text) { text.set_value(std::move(json_text.text)); })));
  auto answer = text.get_future();
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(answer.get(), messaging::write_compact(records(last)));
  // A caller that takes values only gets the same answer parsed.
  std::promise<Result<Json>> value;
  dispatch_command("load_history", Json::object(), app, state, [&](Result<Json> r) { value.set_value(std::move(r)); });
  auto parsed = value.get_future();
  ASSERT_EQ(parsed.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  auto got = parsed.get();
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(*got, messaging::to_json(records(last)));
  // save_history answers later and yet is no async command: the history commands take turns in
  // call order, which is_async_command does not cover.
  EXPECT_TRUE(answers_later("load_history") && answers_later("save_history") && answers_later("send_message"));
  EXPECT_FALSE(answers_later("get_app_version") || is_async_command("save_history"));
}

// The `plaintext` is a number, so reading the records fails. That must happen in the save's turn
// and before the file is touched.
TEST_F(HistoryDispatch, ArgumentErrorsOfASaveAnswerFromItsTurnAndWriteNothing) {
  std::promise<std::pair<Result<Json>, std::thread::id>> done;
  dispatch_command("save_history", Json{{"messages", {{{"plaintext", 1}}}}}, app, state,
                   [&](Result<Json> r) { done.set_value({std::move(r), std::this_thread::get_id()}); });
  auto r = done.get_future();
  ASSERT_EQ(r.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  auto [result, thread] = r.get();
  EXPECT_NE(thread, std::this_thread::get_id()) << "the records were read on the caller's thread";
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().rfind("invalid args `messages` for command `save_history`: ", 0), 0u) << result.error();
  EXPECT_FALSE(std::filesystem::exists(file));
}

// Wiping the data waits for a save under way: the save must not put
// messages.json back between the wipe's removal of the files and of their
// folder.
TEST_F(HistoryDispatch, WipeWaitsForTheSaveUnderWay) {
  // `entered` tells the test that the save has reached the hook, and `release` lets it go on.
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> held{false};
  set_write_hook_for_testing([&](WriteStep step, const std::filesystem::path& target) -> std::error_code {
    // exchange returns the old value, so only the first write of messages.json stops here and
    // later ones pass. The empty error code lets the write carry on.
    if (step == WriteStep::kContentWritten && target.filename() == "messages.json" && !held.exchange(true)) {
      entered.set_value();
      released.wait();
    }
    return {};
  });
  std::mutex mutex;
  std::vector<std::string> events;
  auto note = [&](std::string e) {
    std::lock_guard lock(mutex);
    events.push_back(std::move(e));
  };
  std::promise<void> saved;
  dispatch_command("save_history", Json{{"messages", rows(2, "held")}}, app, state, [&](Result<Json> r) {
    note(r ? "save answered" : "save failed: " + r.error());
    saved.set_value();
  });
  // From here the save is surely in the middle of its write, so the wipe below cannot simply get
  // in first.
  entered.get_future().wait();
  // Needs a thread of its own, because the wipe blocks until this thread releases the save.
  auto wiped = std::async(std::launch::async, [&] {
    auto r = stores::wipe_all_data(app);
    note(r ? "wiped" : "wipe failed: " + r.error());
  });
  // A wipe that did not wait would be done by now.
  EXPECT_EQ(wiped.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout);
  release.set_value();
  wiped.get();
  saved.get_future().get();
  // The save's answer must be noted before the wipe finishes, so the order of the entries is part
  // of the check.
  EXPECT_EQ(events, (std::vector<std::string>{"save answered", "wiped"}));
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / "data"));
  // The wipe ends by asking the application to exit; the recording handle keeps the code and the
  // test runs on.
  EXPECT_EQ(app.exit_code(), 0);
}

}  // namespace
}  // namespace halvorstine::shell
