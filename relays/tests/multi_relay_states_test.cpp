// The multi-relay's combined state as its caller sees it, driven by relays
// whose states the test sets.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>

#include "relays/multi_relay.hpp"
#include "relays/tests/collector.hpp"

using namespace halvorstine;
using namespace halvorstine::relays;
using namespace halvorstine::relays::test;

namespace {

// A relay that reports whatever state the test gives it.
class StateDrivenRelay final : public Relay {
 public:
  const std::string& name() const override { return name_; }
  Task<Status> publish(core::Envelope) override { co_return fail("not a real relay"); }
  Task<RelayHealth> probe() override { co_return RelayHealth{}; }
  Task<Status> subscribe_with_state(EnvelopeHandler, StateCallback on_state) override {
    std::lock_guard l(m_);
    on_state_ = std::move(on_state);
    subscribed_.notify_all();
    co_return Status{};
  }

  bool wait_subscribed() {
    std::unique_lock l(m_);
    return subscribed_.wait_for(l, 60s, [&] { return on_state_ != nullptr; });
  }
  void report(const ConnectionState& s) {
    StateCallback cb;
    {
      std::lock_guard l(m_);
      cb = on_state_;
    }
    cb(s);
  }

 private:
  std::string name_ = "state-driven";
  std::mutex m_;
  std::condition_variable subscribed_;
  StateCallback on_state_;
};

// One multi-relay over one state-driven relay, with what its caller saw.
struct Watched {
  std::shared_ptr<StateDrivenRelay> relay = std::make_shared<StateDrivenRelay>();
  Collector got;
  std::unique_ptr<MultiRelay> multi;
};

TEST(MultiRelayStates, EveryChangeOfKindReachesTheCallerOnceAndInOrder) {
  // The combined state is decided again every all_down_after / 10 (10 ms
  // here) when nothing else happens. Each relay's reports come about that
  // far apart, so that many arrive just as such a recheck is due: none of
  // them may get lost between the two. Several subscriptions run at once to
  // meet that moment more often.
  Timings timings;
  timings.all_down_after = 100ms;
  constexpr int kSubscriptions = 16;
  constexpr int kFlips = 400;
  std::vector<Watched> watched(kSubscriptions);
  for (auto& w : watched) {
    w.multi = std::make_unique<MultiRelay>("multi:1", std::vector<std::shared_ptr<Relay>>{w.relay}, timings);
    ASSERT_TRUE(async::block_on(w.multi->subscribe_with_state(w.got.handler(), w.got.on_state())).ok());
    ASSERT_TRUE(w.relay->wait_subscribed());
  }
  std::vector<std::thread> drivers;
  for (int k = 0; k < kSubscriptions; ++k) {
    drivers.emplace_back([&relay = *watched[k].relay, seed = 20261217 + k] {
      std::mt19937 rng(seed);
      std::uniform_int_distribution<int> gap_us(9000, 11000);
      for (int i = 0; i < kFlips; ++i) {
        if (i % 2 == 0) {
          relay.report(Connected{});
        } else {
          relay.report(Reconnecting{1, 2});
        }
        std::this_thread::sleep_for(std::chrono::microseconds(gap_us(rng)));
      }
      // Down: the last change comes from a recheck alone, once the relay has
      // been down long enough.
      relay.report(Disconnected{"gone"});
    });
  }
  for (auto& d : drivers) d.join();
  for (auto& w : watched) {
    ASSERT_TRUE(w.got.wait_state_count<Disconnected>(1)) << w.got.state_text();
    w.multi.reset();
  }

  for (auto& w : watched) {
    auto states = w.got.states();
    ASSERT_EQ(states.size(), static_cast<std::size_t>(kFlips) + 3) << w.got.state_text();
    EXPECT_EQ(states.front().state, ConnectionState(Connecting{}));
    for (int i = 0; i < kFlips; ++i) {
      const auto& expected = i % 2 == 0 ? ConnectionState(Connected{}) : ConnectionState(Reconnecting{0, 0});
      ASSERT_EQ(states[i + 1].state, expected) << "report " << i + 1 << " of " << w.got.state_text();
    }
    // One relay down is not yet every relay down for long enough.
    EXPECT_EQ(states[kFlips + 1].state, ConnectionState(Connecting{}));
    EXPECT_EQ(states.back().state, ConnectionState(Disconnected{"all underlying relays down >30s"}));
  }
}

}  // namespace
