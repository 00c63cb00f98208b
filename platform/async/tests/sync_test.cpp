#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>

#include "platform/async/mutex.hpp"
#include "platform/async/queue.hpp"
#include "platform/async/stop.hpp"
#include "platform/async/timeout.hpp"

using namespace halvorstine::async;
using namespace std::chrono_literals;

namespace {

// Polls `cond` from the test thread for up to 30 s.
template <class F>
bool eventually(F cond) {
  auto until = Clock::now() + 30s;
  while (Clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return cond();
}

Task<void> yield_once() {
  co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
}

}  // namespace

TEST(AsyncMutex, ExcludesAcrossThreadsAndSuspensions) {
  AsyncMutex mutex;
  int counter = 0;  // deliberately not atomic: the mutex guards it
  std::atomic<int> inside{0}, most_inside{0};
  constexpr int kTasks = 16;
  static constexpr int kRounds = 50;
  std::atomic<int> finished{0};
  for (int t = 0; t < kTasks; ++t) {
    // Coroutine lambdas take what they use as parameters: captures would
    // live in the closure, which is gone once spawn() returns.
    spawn([](AsyncMutex& mutex, int& counter, std::atomic<int>& inside, std::atomic<int>& most_inside,
             std::atomic<int>& finished) -> Task<void> {
      for (int r = 0; r < kRounds; ++r) {
        auto guard = co_await mutex.lock();
        int now = ++inside;
        int seen = most_inside.load();
        while (now > seen && !most_inside.compare_exchange_weak(seen, now)) {}
        int before = counter;
        co_await yield_once();  // held across a suspension on purpose
        counter = before + 1;
        --inside;
      }
      ++finished;
    }(mutex, counter, inside, most_inside, finished), log_failure("locker"));
  }
  ASSERT_TRUE(eventually([&] { return finished.load() == kTasks; }));
  EXPECT_EQ(counter, kTasks * kRounds);
  EXPECT_EQ(most_inside.load(), 1);
  EXPECT_FALSE(mutex.locked());
}

TEST(AsyncMutex, PermitGoesToTheLongestWaiterNotToANewcomer) {
  // The waiters run on a private context that only this thread drives, so
  // nothing runs between the unlock and the newcomer's try.
  boost::asio::io_context local;
  AsyncMutex mutex;
  auto holder = mutex.try_lock();
  ASSERT_TRUE(holder);
  std::vector<int> order;
  constexpr int kWaiters = 6;
  for (int i = 0; i < kWaiters; ++i) {
    spawn(local.get_executor(), [](int i, AsyncMutex& mutex, std::vector<int>& order) -> Task<void> {
      auto g = co_await mutex.lock();
      order.push_back(i);
      co_await yield_once();
    }(i, mutex, order), log_failure("waiter"));
    local.poll();  // runs the new waiter up to its wait
    ASSERT_EQ(mutex.waiting(), static_cast<std::size_t>(i + 1));
  }
  holder->unlock();
  // The permit now belongs to the first waiter, although it has not run.
  EXPECT_FALSE(mutex.try_lock().has_value());
  local.run();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
  EXPECT_FALSE(mutex.locked());
}

TEST(AsyncMutex, CancelledWaiterDoesNotSwallowThePermit) {
  AsyncMutex mutex;
  auto holder = mutex.try_lock();
  ASSERT_TRUE(holder);
  auto got = block_on(with_timeout(mutex.lock(), 30ms));
  EXPECT_FALSE(got.has_value());
  holder->unlock();
  // Were the timed-out waiter still queued, it would receive the permit and
  // nobody would ever release it.
  auto again = block_on(with_timeout(mutex.lock(), 30s));
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->owns_lock());
}

TEST(Queue, KeepsOrderAndDrainsBeforeReportingClosed) {
  Queue<int> q;
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(q.push(i));
  q.close();
  EXPECT_FALSE(q.push(99));
  std::vector<int> got = block_on([](Queue<int> q) -> Task<std::vector<int>> {
    std::vector<int> out;
    while (auto v = co_await q.pop()) out.push_back(*v);
    co_return out;
  }(q));
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(Queue, PopWaitsForPushAndCloseWakesWaiters) {
  Queue<std::string> q;
  auto first = std::async(std::launch::async, [&] { return block_on(q.pop()); });
  // Only a pop that is already waiting shows that push wakes it.
  ASSERT_TRUE(eventually([&] { return q.waiting() == 1; }));
  EXPECT_EQ(first.wait_for(0ms), std::future_status::timeout);
  q.push("hello");
  ASSERT_EQ(first.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(first.get(), std::optional<std::string>("hello"));

  auto second = std::async(std::launch::async, [&] { return block_on(q.pop()); });
  ASSERT_TRUE(eventually([&] { return q.waiting() == 1; }));
  EXPECT_EQ(second.wait_for(0ms), std::future_status::timeout);
  q.close();
  ASSERT_EQ(second.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(second.get(), std::nullopt);
}

TEST(Queue, NoBoundAndNoLossWithManyProducers) {
  Queue<int> q;
  constexpr int kProducers = 8, kEach = 20000;  // far past any channel buffer
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p)
    producers.emplace_back([&, p] {
      for (int i = 0; i < kEach; ++i) q.push(p * kEach + i);
    });
  std::atomic<long long> sum{0};
  std::atomic<int> count{0};
  auto consumer = std::async(std::launch::async, [&] {
    block_on([&]() -> Task<void> {
      while (auto v = co_await q.pop()) {
        sum += *v;
        ++count;
      }
    }());
  });
  for (auto& t : producers) t.join();
  q.close();
  ASSERT_EQ(consumer.wait_for(60s), std::future_status::ready);
  long long n = kProducers * kEach;
  EXPECT_EQ(count.load(), n);
  EXPECT_EQ(sum.load(), n * (n - 1) / 2);
}

TEST(Queue, TimedOutPopLosesNothing) {
  Queue<int> q;
  for (int round = 0; round < 50; ++round) {
    auto r = block_on(with_timeout(q.pop(), 1ms));
    if (r) {
      ADD_FAILURE() << "pop answered from an empty queue";
      break;
    }
  }
  q.push(7);
  auto r = block_on(with_timeout(q.pop(), 30s));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, std::optional<int>(7));
  EXPECT_EQ(q.size(), 0u);
}

TEST(Stop, WaitersWakeOnFireAndLateWaitersDoNotWait) {
  StopSource source;
  auto token = source.token();
  EXPECT_FALSE(token.stopped());
  std::vector<std::future<void>> waiting;
  for (int i = 0; i < 4; ++i)
    waiting.push_back(std::async(std::launch::async, [token] { block_on(token.wait()); }));
  // Every waiter is suspended before the signal fires, so the fire is what
  // wakes them.
  ASSERT_TRUE(eventually([&] { return source.waiting() == 4; }));
  for (auto& w : waiting) EXPECT_EQ(w.wait_for(0ms), std::future_status::timeout);
  source.fire();
  for (auto& w : waiting) EXPECT_EQ(w.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(token.stopped());
  EXPECT_TRUE(block_on(with_timeout(token.wait(), 30s)));
  source.fire();  // a second fire changes nothing
  EXPECT_TRUE(source.stopped());
}

TEST(Stop, DestroyingTheSourceFires) {
  StopToken token;
  {
    StopSource source;
    token = source.token();
  }
  EXPECT_TRUE(token.stopped());
}

TEST(Stop, NoCallStartsAfterFireReturns) {
  StopSource source;
  auto token = source.token();
  int calls = 0;
  EXPECT_TRUE(token.call([&] { ++calls; }));
  source.fire();
  EXPECT_FALSE(token.call([&] { ++calls; }));
  EXPECT_EQ(calls, 1);
}

TEST(Stop, FireWaitsForACallRunningOnAnotherThread) {
  auto source = std::make_unique<StopSource>();
  auto token = source->token();
  std::atomic<bool> entered{false}, finished{false};
  std::thread caller([&] {
    token.call([&] {
      entered = true;
      std::this_thread::sleep_for(200ms);
      finished = true;
    });
  });
  ASSERT_TRUE(eventually([&] { return entered.load(); }));
  source.reset();  // fires in the destructor
  EXPECT_TRUE(finished.load()) << "the source was gone while its callback still ran";
  caller.join();
}

TEST(Stop, FireFromInsideACallDoesNotDeadlock) {
  auto source = std::make_unique<StopSource>();
  auto token = source->token();
  bool after = false;
  token.call([&] {
    source.reset();  // a callback that releases its owner
    after = true;
  });
  EXPECT_TRUE(after);
  EXPECT_TRUE(token.stopped());
}
