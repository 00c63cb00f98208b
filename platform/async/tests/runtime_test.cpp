#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "platform/async/runtime.hpp"
#include "platform/async/timeout.hpp"
#include "platform/base/log.hpp"

using namespace halvorstine::async;
using namespace std::chrono_literals;

// A process that ends through exit() tears down what it made in the reverse
// order. Here a worker logs after everything made after the runtime is gone,
// the loggers included when they came later; it must still find its logger.
[[noreturn]] void end_while_a_worker_logs() {
  static std::promise<void> go;
  static std::promise<void> logged;
  spawn([]() -> Task<void> {
          go.get_future().wait_for(30s);
          halvorstine::logger("halvorstine_async")->error("logged while the process ends");
          logged.set_value();
          co_return;
        }(),
        log_failure("late logger"));
  // Runs as the process ends, before the runtime and what came before it go.
  std::atexit([] {
    go.set_value();
    logged.get_future().wait_for(30s);
  });
  (void)halvorstine::logger("another part of the program");
  std::exit(0);
}

TEST(RuntimeDeathTest, AWorkerLoggingWhileTheProcessEndsFindsItsLogger) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(end_while_a_worker_logs(), ::testing::ExitedWithCode(0), "");
}

TEST(Runtime, OneSmallPoolMadeOnFirstUse) {
  Runtime& a = runtime();
  EXPECT_EQ(&a, &runtime());
  EXPECT_GE(a.threads(), 2u);
  EXPECT_LE(a.threads(), 4u);
  EXPECT_FALSE(a.on_worker_thread());
  bool inside = block_on([]() -> Task<bool> { co_return runtime().on_worker_thread(); }());
  EXPECT_TRUE(inside);
}

TEST(Runtime, TasksRunOnSeveralWorkerThreadsAtOnce) {
  // Two tasks that each wait for the other can only finish when the pool
  // really runs them in parallel.
  std::atomic<int> arrived{0};
  std::promise<void> done_a, done_b;
  auto meet = [&](std::promise<void>& done) -> Task<void> {
    ++arrived;
    auto until = Clock::now() + 30s;
    while (arrived.load() < 2 && Clock::now() < until) std::this_thread::yield();
    done.set_value();
    co_return;
  };
  spawn(meet(done_a), log_failure("a"));
  spawn(meet(done_b), log_failure("b"));
  done_a.get_future().get();
  done_b.get_future().get();
  EXPECT_EQ(arrived.load(), 2);
}

TEST(Spawn, FailureReachesTheHandlerWithItsText) {
  struct Case { std::function<Task<void>()> task; std::string expected; };
  std::vector<Case> cases{
      {[]() -> Task<void> { throw std::runtime_error("disk on fire"); co_return; }, "disk on fire"},
      {[]() -> Task<void> {
         co_await sleep_for(1ms);
         throw std::logic_error("after a wait");
       }, "after a wait"},
      {[]() -> Task<void> { throw 42; co_return; }, "unknown exception"},
  };
  for (auto& c : cases) {
    std::promise<std::string> got;
    spawn(c.task(), [&](std::string_view what) { got.set_value(std::string(what)); });
    auto fut = got.get_future();
    ASSERT_EQ(fut.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(fut.get(), c.expected);
  }
}

TEST(Spawn, SuccessfulTaskCallsNoHandler) {
  // On a context that only this thread runs: when run() returns, the task
  // and whatever its ending called have finished.
  boost::asio::io_context local;
  bool ran = false, failed = false;
  spawn(local.get_executor(), [](bool& ran) -> Task<void> { ran = true; co_return; }(ran),
        [&](std::string_view) { failed = true; });
  local.run();
  EXPECT_TRUE(ran);
  EXPECT_FALSE(failed);
}

TEST(Spawn, AThrowingFailureHandlerDoesNotTakeDownTheRuntime) {
  spawn([]() -> Task<void> { throw std::runtime_error("x"); co_return; }(),
        [](std::string_view) { throw std::runtime_error("handler broke"); });
  int v = block_on([]() -> Task<int> { co_await sleep_for(5ms); co_return 7; }());
  EXPECT_EQ(v, 7);
}

TEST(BlockOn, PassesValuesAndExceptions) {
  EXPECT_EQ(block_on([]() -> Task<std::string> { co_return "x"; }()), "x");
  EXPECT_THROW(block_on([]() -> Task<int> { throw std::runtime_error("no"); co_return 1; }()), std::runtime_error);
}
