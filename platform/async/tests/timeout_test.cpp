/*
 * Checks how the timeout and stop wrappers end: with the inner task's value, with nothing, or with
 * its exception. The coroutines run on the runtime while `block_on` holds the calling thread until
 * the answer is there. Each race is lopsided, milliseconds against 30 s or an hour, so a slow
 * machine does not change the winner. The 60 s bounds tell a wait that was cut from one that sat
 * out its hour.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

#include "platform/async/timeout.hpp"

using namespace halvorstine::async;
using namespace std::chrono_literals;

namespace {

// Sleeps for `d`, then answers `v`; records whether it was cut short.
Task<int> slow_value(Duration d, int v, std::atomic<bool>* cut = nullptr) {
  try {
    co_await sleep_for(d);
  } catch (const boost::system::system_error&) {
    // `sleep_for` reports cancellation as a system_error. Rethrowing keeps a cut task from going
    // on to answer `v`.
    if (cut) *cut = true;
    throw;
  }
  co_return v;
}

}  // namespace

TEST(WithTimeout, AnswersTheValueOrNothing) {
  struct Case { Duration work; Duration limit; std::optional<int> expected; };
  for (auto c : {Case{0ms, 30s, 5}, Case{5ms, 30s, 5}, Case{1h, 20ms, std::nullopt}}) {
    auto start = Clock::now();
    auto r = block_on(with_timeout(slow_value(c.work, 5), c.limit));
    EXPECT_EQ(r, c.expected);
    EXPECT_LT(Clock::now() - start, 60s);
  }
}

TEST(WithTimeout, CancelsTheSlowTaskBeforeAnswering) {
  std::atomic<bool> cut{false};
  auto r = block_on(with_timeout(slow_value(1h, 1, &cut), 10ms));
  EXPECT_FALSE(r.has_value());
  // Read with no further wait, so this holds only if the task's catch block ran before the wrapper
  // answered.
  EXPECT_TRUE(cut.load()) << "the inner task must have ended when the wrapper answers";
}

TEST(WithTimeout, PassesTheTasksExceptionThroughAtOnce) {
  auto start = Clock::now();
  // `capture` stores this exception as an ordinary outcome, so the race ends after about 1 ms;
  // thrown into the race itself, it would leave the hour-long sleep to decide.
  auto failing = []() -> Task<int> {
    co_await sleep_for(1ms);
    throw std::runtime_error("refused");
  };
  try {
    (void)block_on(with_timeout(failing(), 1h));
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "refused");
  }
  // A failure ends the wait; it must not sit out the hour.
  EXPECT_LT(Clock::now() - start, 60s);
}

TEST(WithTimeout, VoidTasksAnswerWhetherTheyFinished) {
  EXPECT_TRUE(block_on(with_timeout(sleep_for(1ms), 30s)));
  EXPECT_FALSE(block_on(with_timeout(sleep_for(1h), 10ms)));
}

TEST(UnlessStopped, EndsTheTaskWhenTheSignalFires) {
  StopSource source;
  std::atomic<bool> started{false}, cut{false};
  auto task = [](std::atomic<bool>& started, std::atomic<bool>& cut) -> Task<int> {
    started = true;
    co_return co_await slow_value(1h, 1, &cut);
  };
  auto fut = std::async(std::launch::async,
                        [&] { return block_on(unless_stopped(source.token(), task(started, cut))); });
  // The signal must find the task running: fired before it began, it would
  // start nothing at all, and there would be nothing to cut.
  auto until = Clock::now() + 30s;
  while (!started.load() && Clock::now() < until) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(started.load());
  EXPECT_EQ(fut.wait_for(0ms), std::future_status::timeout);
  source.fire();
  ASSERT_EQ(fut.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(fut.get(), std::nullopt);
  EXPECT_TRUE(cut.load());
}

TEST(UnlessStopped, FinishedTaskAnswersAndFiredSignalStartsNothing) {
  StopSource source;
  EXPECT_EQ(block_on(unless_stopped(source.token(), slow_value(1ms, 9))), std::optional<int>(9));
  source.fire();
  std::atomic<bool> started{false};
  // Calling `probe()` only creates a suspended coroutine; its body, and so the flag, waits for the
  // first await.
  auto probe = [&]() -> Task<int> {
    started = true;
    co_return 1;
  };
  EXPECT_EQ(block_on(unless_stopped(source.token(), probe())), std::nullopt);
  EXPECT_FALSE(started.load());
}

TEST(UnlessStopped, NestsWithATimeout) {
  StopSource source;
  // The inner limit ends after 10 ms with an empty optional, which the outer wrapper passes on as
  // a finished task's value.
  auto r = block_on(unless_stopped(source.token(), with_timeout(slow_value(1h, 1), 10ms)));
  ASSERT_TRUE(r.has_value());         // not stopped ...
  EXPECT_FALSE(r->has_value());       // ... but timed out
}

TEST(SleepFor, SleepsAtLeastTheDuration) {
  auto start = Clock::now();
  block_on(sleep_for(30ms));
  EXPECT_GE(Clock::now() - start, 30ms);
}
