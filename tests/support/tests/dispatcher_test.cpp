// The dispatcher called in-process, the way the window calls it.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include "desktop/shell/dispatcher.hpp"
#include "tests/support/recording_app_handle.hpp"

namespace halvorstine::shell {
namespace {

using json::Json;

struct DispatcherTest : ::testing::Test {
  halvorstine::testing::TempDir tmp;
  halvorstine::testing::RecordingAppHandle app{tmp.path() / "data"};
  AppState state;
  void SetUp() override { app.attach_state(&state); }
};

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

TEST_F(DispatcherTest, UnknownNameIsNotHandledAndGetsNoReply) {
  bool replied = false;
  for (const char* name : {"GET_APP_VERSION", "get_app_version ", "", "check_for_update"}) {
    EXPECT_FALSE(dispatch_command(name, Json::object(), app, state, [&](Result<Json>) { replied = true; })) << name;
  }
  EXPECT_FALSE(replied);
  EXPECT_EQ(unknown_command_text("Foo"), "Command Foo not found");
}

TEST_F(DispatcherTest, AsyncCommandRepliesFromTheRuntime) {
  std::promise<std::pair<std::string, std::thread::id>> done;
  auto fut = done.get_future();
  ASSERT_TRUE(dispatch_command("typing_ping", Json::object(), app, state, [&](Result<Json> r) {
    done.set_value({r.ok() ? std::string("ok") : r.error(), std::this_thread::get_id()});
  }));
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  auto [text, thread] = fut.get();
  EXPECT_EQ(text, "invalid args `contactLabel` for command `typing_ping`: command typing_ping missing required key "
                  "contactLabel");
  EXPECT_NE(thread, std::this_thread::get_id());
}

TEST_F(DispatcherTest, PoisonedStateLockReachesTheCallerThroughTheBody) {
  try {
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
  dispatch_command("add_contact", Json{{"label", 1}, {"address", 2}}, app, state,
                   [&](Result<Json> r) { error = r.error(); });
  EXPECT_EQ(error.rfind("invalid args `label` for command `add_contact`: ", 0), 0u) << error;
}

}  // namespace
}  // namespace halvorstine::shell
