/*
 * Checks that read_page_call turns text into a command and arguments, and that CallReader hands
 * calls over in the order they arrived. MainLoop takes the place of the program's loop: the reader
 * posts work to it, and run_until runs that work on the test's thread. A small call with none
 * ahead is handled inside arrived, while a large one and those behind it reach their handler
 * through the loop. The handlers thus touch the test's variables on one thread only.
 */
#include "platform/webview/call_reader.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace halvorstine::webview {
namespace {

using json::Json;

// The main loop of these tests: the test's own thread runs what is handed
// to it, in order.
class MainLoop {
 public:
  void post(std::function<void()> fn) {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(fn));
    }
    ready_.notify_one();
  }
  // Runs queued functions until `done` holds (a safety limit only).
  template <class Pred>
  bool run_until(Pred done) {
    // One deadline for the whole run, not for each function; false means that the queue was still
    // empty then.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
      std::unique_lock lock(mutex_);
      if (!ready_.wait_until(lock, deadline, [&] { return !queue_.empty(); })) return false;
      auto fn = std::move(queue_.front());
      queue_.pop_front();
      // Unlocked before the call, since a function that posts another would otherwise lock the
      // same mutex twice.
      lock.unlock();
      fn();
    }
    return true;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> queue_;
};

// The text is longer than the padding by the fixed JSON around it, so a padding above
// kReadAtOnceLimit is enough to make the call large.
std::string call_text(const std::string& cmd, std::size_t padding = 0) {
  return R"({"cmd":")" + cmd + R"(","args":{"pad":")" + std::string(padding, 'x') + R"("}})";
}

TEST(PageCalls, ReadsTheCallOrNothing) {
  auto call = read_page_call(R"({"cmd":"save_history","args":{"messages":[]},"other":1})");
  ASSERT_TRUE(call);
  EXPECT_EQ(call->command, "save_history");
  EXPECT_EQ(call->args, Json::parse(R"({"messages":[]})"));
  auto no_args = read_page_call(R"({"cmd":"get_app_version"})");
  ASSERT_TRUE(no_args);
  EXPECT_EQ(no_args->args, Json::object());
  // In turn: empty text, a list, a bare string, a command that is no string, none at all, a key
  // given twice, text after the object and a byte that is not UTF-8.
  for (const char* text : {"", "[]", R"("cmd")", R"({"cmd":5})", R"({"args":{}})", R"({"cmd":"a","cmd":"b"})",
                           R"({"cmd":"a"} x)", "{\"cmd\":\"\xff\"}"}) {
    EXPECT_FALSE(read_page_call(text)) << text;
  }
}

TEST(PageCalls, ReachTheHandlerInTheOrderTheyArrivedLargeOnesOffTheCallingThread) {
  MainLoop loop;
  std::vector<std::string> handled;
  {
    CallReader reader([&](std::function<void()> fn) { loop.post(std::move(fn)); });
    auto record = [&](std::optional<PageCall> call) { handled.push_back(call ? call->command : "<no call>"); };
    const std::size_t large = CallReader::kReadAtOnceLimit + 1;

    reader.arrived(CallText(call_text("first")), record);
    EXPECT_EQ(handled, std::vector<std::string>{"first"}) << "a small call with none ahead is read at once";

    reader.arrived(CallText(call_text("large-1", 4 * large)), record);
    EXPECT_EQ(handled.size(), 1u) << "a large call is not read on the calling thread";
    // Calls behind a large one wait for it, small or large, calls or not.
    reader.arrived(CallText(call_text("small-behind")), record);
    reader.arrived(CallText(std::string("no call at all")), record);
    reader.arrived(CallText(call_text("large-2", large)), record);
    reader.arrived(CallText(call_text("small-last")), record);
    // Handlers behind the large call wait for the loop, which does not run before run_until, so
    // the count holds however fast the reading goes.
    EXPECT_EQ(handled.size(), 1u);
    ASSERT_TRUE(loop.run_until([&] { return handled.size() == 6; }));
    EXPECT_EQ(handled, (std::vector<std::string>{"first", "large-1", "small-behind", "<no call>", "large-2",
                                                 "small-last"}));
    // With nothing ahead any more, a small call is read at once again.
    reader.arrived(CallText(call_text("again")), record);
    EXPECT_EQ(handled.back(), "again");
  }
}

TEST(PageCalls, ArgumentsArriveWhole) {
  MainLoop loop;
  std::optional<PageCall> got;
  bool called = false;
  CallReader reader([&](std::function<void()> fn) { loop.post(std::move(fn)); });
  const std::string pad(3 * CallReader::kReadAtOnceLimit, 'x');
  reader.arrived(CallText(call_text("save_history", pad.size())), [&](std::optional<PageCall> call) {
    got = std::move(call);
    called = true;
  });
  ASSERT_TRUE(loop.run_until([&] { return called; }));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->args["pad"], pad);

  // A call that came in parts is joined where it is read.
  const std::string whole = call_text("in_parts", pad.size());
  std::vector<std::string> pieces;
  // Pieces of 1000 characters, the last one maybe shorter, cut without regard to the JSON; no
  // piece need be valid alone.
  for (std::size_t at = 0; at < whole.size(); at += 1000) pieces.push_back(whole.substr(at, 1000));
  called = false;
  reader.arrived(CallText(std::move(pieces)), [&](std::optional<PageCall> call) {
    got = std::move(call);
    called = true;
  });
  ASSERT_TRUE(loop.run_until([&] { return called; }));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->command, "in_parts");
  EXPECT_EQ(got->args["pad"], pad);
}

}  // namespace
}  // namespace halvorstine::webview
