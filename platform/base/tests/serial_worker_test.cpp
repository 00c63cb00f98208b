/*
 * Checks that SerialWorker runs jobs singly and in order, drains its queue on close and on
 * destruction, and honours time limits. A gate holds the first job so that the tests control when
 * the queue starts to move, and generous 60-second limits keep slow machines from failing.
 */
#include "platform/base/serial_worker.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace halvorstine {
namespace {

using namespace std::chrono_literals;

// A gate that holds a job until the test opens it.
class Gate {
 public:
  // May be called once per gate; a second set_value throws.
  void open() { opened_.set_value(); }
  void pass() { gate_.wait(); }

 private:
  std::promise<void> opened_;
  // Must stay below opened_, whose future it takes while the gate is constructed.
  std::shared_future<void> gate_ = opened_.get_future().share();
};

TEST(SerialWorker, RunsJobsOneAfterTheOtherInTheOrderGivenOffTheCallersThread) {
  SerialWorker worker("test-order");
  Gate gate;
  std::mutex mutex;
  std::vector<int> order;
  std::atomic<int> running{0}, most_at_once{0};
  // The first job is held, so that every later one is queued behind it.
  worker.post([&] { gate.pass(); });
  for (int i = 0; i < 200; ++i) {
    worker.post([&, i] {
      int now = ++running;
      // If two jobs overlapped, now would be 2 and the final check would fail.
      if (now > most_at_once) most_at_once = now;
      EXPECT_TRUE(worker.on_worker_thread());
      {
        std::lock_guard lock(mutex);
        order.push_back(i);
      }
      --running;
    });
  }
  EXPECT_FALSE(worker.on_worker_thread());
  gate.open();
  ASSERT_TRUE(worker.wait_idle(60s));
  std::vector<int> expected(200);
  for (int i = 0; i < 200; ++i) expected[static_cast<std::size_t>(i)] = i;
  EXPECT_EQ(order, expected);
  EXPECT_EQ(most_at_once, 1);
}

TEST(SerialWorker, CloseRunsWhatWasQueuedAndRefusesTheRest) {
  SerialWorker worker("test-close");
  Gate gate;
  std::atomic<int> ran{0};
  worker.post([&] { gate.pass(); });
  for (int i = 0; i < 5; ++i) worker.post([&] { ++ran; });
  // close blocks this thread while the first job waits at the gate, so another thread has to open
  // it.
  std::thread opener([&] { gate.open(); });
  EXPECT_TRUE(worker.close(60s));
  opener.join();
  EXPECT_EQ(ran, 5);
  EXPECT_FALSE(worker.post([&] { ++ran; }));
  EXPECT_TRUE(worker.wait_idle(1s));
  EXPECT_EQ(ran, 5);
}

TEST(SerialWorker, EndingRunsTheQueuedJobsFirst) {
  std::atomic<int> ran{0};
  // The gate and the counter outlive the worker, whose destructor still runs jobs that refer to
  // them.
  Gate gate;
  {
    SerialWorker worker("test-end");
    worker.post([&] { gate.pass(); });
    for (int i = 0; i < 5; ++i) worker.post([&] { ++ran; });
    gate.open();
  }
  EXPECT_EQ(ran, 5);
}

TEST(SerialWorker, CloseGivesUpAtItsLimit) {
  SerialWorker worker("test-limit");
  Gate gate;
  worker.post([&] { gate.pass(); });
  EXPECT_FALSE(worker.close(10ms));  // the held job has not run
  gate.open();
  // The held job still finishes after close gave up. Waiting here matters because the gate is
  // destroyed before the worker.
  EXPECT_TRUE(worker.wait_idle(60s));
}

}  // namespace
}  // namespace halvorstine
