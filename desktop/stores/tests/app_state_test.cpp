/*
 * Checks how a mutex behaves after a holder has failed by exception, and how AppState stops and
 * resumes background work. The mutex tests share a helper that throws while it holds the lock and
 * swallows the exception, so the test can go on to look at the mutex. The AppState tests register
 * callbacks that count or log their runs, and compare the totals after each stop and resume.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "desktop/shell/app_state.hpp"

namespace halvorstine::shell {
namespace {

// The guard is destroyed while the exception unwinds the try block, and that release is what
// poisons the mutex.
template <class T>
void fail_while_holding(PoisonableMutex<T>& m) {
  try {
    auto g = m.lock();
    ASSERT_TRUE(g.ok());
    throw std::runtime_error("holder fails");
  } catch (const std::runtime_error&) {
  }
}

TEST(PoisonableMutex, HolderThatFailsPoisonsForTheRestOfTheRun) {
  PoisonableMutex<int> m{1};
  { **m.lock() = 2; }
  EXPECT_EQ(**m.lock(), 2);
  fail_while_holding(m);
  EXPECT_TRUE(m.is_poisoned());
  // Asking repeatedly shows that a refused lock does not clear the poison.
  for (int i = 0; i < 3; ++i) {
    auto g = m.lock();
    ASSERT_FALSE(g.ok());
    EXPECT_EQ(g.error(), "poisoned lock: another task failed inside");
  }
}

// The guard is both taken and released during unwinding. A release that merely asked whether some
// exception is in flight would poison here; only one thrown since the lock was taken may count.
TEST(PoisonableMutex, GuardTakenDuringUnwindingIsNotPoisonedByThatException) {
  PoisonableMutex<int> m{0};
  struct Cleanup {
    PoisonableMutex<int>* m;
    ~Cleanup() { **m->lock() = 7; }  // locks and releases while an exception is in flight
  };
  try {
    Cleanup c{&m};
    throw std::runtime_error("elsewhere");
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE(m.lock().ok());
  EXPECT_EQ(**m.lock(), 7);
}

TEST(PoisonableMutex, PoisonFromAnotherThreadIsSeenHere) {
  PoisonableMutex<Unit> history;
  std::thread t([&] { fail_while_holding(history); });
  t.join();
  EXPECT_FALSE(history.lock().ok());
}

TEST(AppState, StartValues) {
  AppState s;
  EXPECT_EQ(**s.connection_status.lock(), "");
  EXPECT_EQ(**s.mls_bundle.lock(), nullptr);
  EXPECT_EQ(**s.listener_phase.lock(), AppState::ListenerPhase::kNotStarted);
  EXPECT_FALSE((**s.pending_unbound_sender.lock()).has_value());
  EXPECT_TRUE(s.history_lock.lock().ok());
  EXPECT_FALSE(s.shutting_down());
}

TEST(AppState, FieldsPoisonIndependently) {
  AppState s;
  fail_while_holding(s.history_lock);
  EXPECT_FALSE(s.history_lock.lock().ok());
  EXPECT_TRUE(s.connection_status.lock().ok());
  EXPECT_TRUE(s.listener_phase.lock().ok());
}

TEST(AppState, StoppersRunOnceThenRegistrationIsRefusedUntilResumed) {
  AppState s;
  std::atomic<int> runs{0};
  auto a = s.register_stopper([&] { ++runs; });
  auto b = s.register_stopper([&] { runs += 10; });
  auto c = s.register_stopper([&] { runs += 100; });
  ASSERT_TRUE(a && b && c);
  s.unregister_stopper(*b);
  s.stop_background_work();
  // 1 from the first stopper and 100 from the third; the 10 is absent because the second was
  // unregistered.
  EXPECT_EQ(runs, 101);
  EXPECT_TRUE(s.shutting_down());
  EXPECT_FALSE(s.register_stopper([] {}).has_value());
  // The stoppers were used up by the first stop, so the total stays at 101.
  s.stop_background_work();
  EXPECT_EQ(runs, 101);
  s.resume_background_work();
  EXPECT_TRUE(s.register_stopper([] {}).has_value());
}

// After a wipe that failed, the work that the wipe stopped starts again,
// once; work that ended by itself before the wipe, or that registered after
// it, is not started by it.
TEST(AppState, ResumeStartsAgainOnlyTheWorkThatWasStopped) {
  AppState s;
  std::vector<std::string> log;
  auto a = s.register_stopper([&] { log.push_back("stop a"); }, [&] { log.push_back("resume a"); });
  auto gone = s.register_stopper([&] { log.push_back("stop gone"); }, [&] { log.push_back("resume gone"); });
  auto b = s.register_stopper([&] { log.push_back("stop b"); });  // nothing to start again
  ASSERT_TRUE(a && gone && b);
  s.unregister_stopper(*gone);
  s.stop_background_work();
  EXPECT_EQ(log, (std::vector<std::string>{"stop a", "stop b"}));
  s.resume_background_work();
  EXPECT_FALSE(s.shutting_down());
  // "resume b" does not appear because b was registered without a resume callback.
  EXPECT_EQ(log, (std::vector<std::string>{"stop a", "stop b", "resume a"}));
  // Resuming again starts nothing more; a later stop finds only what
  // registered since.
  s.resume_background_work();
  auto c = s.register_stopper([&] { log.push_back("stop c"); }, [&] { log.push_back("resume c"); });
  ASSERT_TRUE(c);
  s.stop_background_work();
  s.resume_background_work();
  // The second round adds only c, which shows that a was not kept for another stop or resume.
  EXPECT_EQ(log, (std::vector<std::string>{"stop a", "stop b", "resume a", "stop c", "resume c"}));
}

}  // namespace
}  // namespace halvorstine::shell
