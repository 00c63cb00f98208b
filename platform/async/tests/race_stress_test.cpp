// Races whose two sides end at the same moment, many at once, on the real
// worker pool. The loser of a race is cancelled while it may be finishing on
// another worker; a race that does not keep the two apart reads freed
// coroutine frames and timers, which the sanitizer build reports. The checks
// below also hold the wrappers to their word: the inner task has ended when
// the wrapper answers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "platform/async/stop.hpp"
#include "platform/async/strand.hpp"
#include "platform/async/timeout.hpp"

using namespace halvorstine::async;
using namespace std::chrono_literals;

namespace {

// Counts the tasks that run and those whose wrapper answered before they ended.
struct Tally {
  std::atomic<int> running{0};
  std::atomic<int> answered_early{0};
  std::atomic<int> finished{0};
  std::atomic<int> cut{0};
  std::atomic<int> workers_done{0};
};

// The life of one inner task, as its wrapper must leave it: never started
// (the race was decided first) or ended, and nothing started afterwards.
struct Life {
  std::atomic<bool> started{false};
  std::atomic<bool> ended{false};
  std::atomic<bool> answered{false};
};

// Sleeps `d` and marks, on every way out, that it has ended.
Task<int> sleeper(Duration d, std::shared_ptr<Life> life, std::shared_ptr<Tally> tally) {
  struct Leave {
    std::shared_ptr<Life> life;
    std::shared_ptr<Tally> tally;
    ~Leave() {
      life->ended.store(true);
      --tally->running;
    }
  } leave{life, tally};
  ++tally->running;
  life->started.store(true);
  if (life->answered.load()) ++tally->answered_early;
  co_await sleep_for(d);
  co_return 7;
}

// Fires `source` after `d`, from whichever worker takes the timer.
Task<void> fire_after(Duration d, std::shared_ptr<StopSource> source) {
  co_await sleep_for(d);
  source->fire();
}

void record(Tally& tally, bool finished, Life& life) {
  life.answered.store(true);
  if (life.started.load() && !life.ended.load()) ++tally.answered_early;
  ++(finished ? tally.finished : tally.cut);
}

// One worker's share: rounds of the four kinds of race, the two sides of
// each due at the same instant.
Task<void> racer(int seed, int rounds, std::shared_ptr<Tally> tally) {
  for (int r = 0; r < rounds; ++r) {
    Duration d = ((seed + r) % 3) * 100us;  // 0 to 200 µs, varied against the kinds
    auto life = std::make_shared<Life>();
    switch ((seed + r) % 4) {
      case 0: {  // a timer against the limit
        auto racing = with_timeout(sleeper(d, life, tally), d);
        auto answer = co_await std::move(racing);
        record(*tally, answer.has_value(), *life);
        break;
      }
      case 1: {  // a timer against a signal fired on another worker
        auto source = std::make_shared<StopSource>();
        spawn(executor(), fire_after(d, source), log_failure("stress firer"));
        auto racing = unless_stopped(source->token(), sleeper(d, life, tally));
        auto answer = co_await std::move(racing);
        record(*tally, answer.has_value(), *life);
        break;
      }
      case 2: {  // a task on a strand of its own, cancelled as it answers
        auto crossing = run_on(boost::asio::make_strand(executor()), sleeper(d, life, tally));
        auto racing = with_timeout(std::move(crossing), d);
        auto answer = co_await std::move(racing);
        record(*tally, answer.has_value(), *life);
        break;
      }
      default: {  // a race inside a race: the outer one cancels the inner one
        auto source = std::make_shared<StopSource>();
        spawn(executor(), fire_after(d, source), log_failure("stress firer"));
        auto inner = unless_stopped(source->token(), sleeper(d, life, tally));
        auto racing = with_timeout(std::move(inner), d);
        auto answer = co_await std::move(racing);
        record(*tally, answer.has_value() && answer->has_value(), *life);
        break;
      }
    }
  }
  ++tally->workers_done;
}

}  // namespace

TEST(RaceStress, BothSidesEndingTogetherOnThePoolStaySound) {
  // Far more races in flight than workers, so that the two sides of a race
  // often complete on two workers at once.
  constexpr int kWorkers = 64;
  constexpr int kRounds = 60;
  auto tally = std::make_shared<Tally>();
  auto start = Clock::now();
  for (int w = 0; w < kWorkers; ++w) spawn(executor(), racer(w, kRounds, tally), log_failure("stress racer"));
  auto until = start + 120s;
  while (tally->workers_done.load() < kWorkers && Clock::now() < until) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(tally->workers_done.load(), kWorkers) << "the races did not all end";
  EXPECT_EQ(tally->finished.load() + tally->cut.load(), kWorkers * kRounds);
  EXPECT_EQ(tally->answered_early.load(), 0) << "a wrapper answered while its inner task still ran";
  EXPECT_EQ(tally->running.load(), 0);
  std::printf("%d races in %lld ms on %zu workers: %d finished, %d cut\n", kWorkers * kRounds,
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count()),
              runtime().threads(), tally->finished.load(), tally->cut.load());
}
