#pragma once
// Collects what a subscription reports, for the integration tests.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

#include "relays/relay.hpp"

namespace halvorstine::relays::test {

using namespace std::chrono_literals;

class Collector {
 public:
  struct Stamped {
    ConnectionState state;
    std::chrono::steady_clock::time_point at;
  };

  EnvelopeHandler handler() {
    return [this](core::Envelope e) {
      std::lock_guard l(m_);
      envelopes_.push_back(std::move(e));
      cv_.notify_all();
    };
  }
  StateCallback on_state() {
    return [this](ConnectionState s) {
      std::lock_guard l(m_);
      states_.push_back({std::move(s), std::chrono::steady_clock::now()});
      cv_.notify_all();
    };
  }

  // Waits (up to `limit`) until `pred` holds over the collected values.
  bool wait(const std::function<bool(const std::vector<core::Envelope>&, const std::vector<Stamped>&)>& pred,
            std::chrono::milliseconds limit = 60s) {
    std::unique_lock l(m_);
    return cv_.wait_for(l, limit, [&] { return pred(envelopes_, states_); });
  }
  bool wait_envelopes(std::size_t n, std::chrono::milliseconds limit = 60s) {
    return wait([n](auto& e, auto&) { return e.size() >= n; }, limit);
  }
  template <class S>
  bool wait_state_count(std::size_t n, std::chrono::milliseconds limit = 60s) {
    return wait([n](auto&, auto& s) {
      std::size_t k = 0;
      for (auto& x : s) k += std::holds_alternative<S>(x.state);
      return k >= n;
    }, limit);
  }

  std::vector<core::Envelope> envelopes() {
    std::lock_guard l(m_);
    return envelopes_;
  }
  std::vector<Stamped> states() {
    std::lock_guard l(m_);
    return states_;
  }
  std::string state_text() {
    std::lock_guard l(m_);
    std::string out;
    for (auto& s : states_) out += describe(s.state) + " ";
    return out;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<core::Envelope> envelopes_;
  std::vector<Stamped> states_;
};

// Time limits small enough for tests.
inline Timings fast_timings() {
  Timings t;
  t.step_timeout = 3s;
  t.idle_timeout = 2s;
  t.backoff_second = 20ms;
  t.all_down_after = 600ms;
  return t;
}

}  // namespace halvorstine::relays::test
