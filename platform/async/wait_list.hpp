#pragma once
// The one waiting mechanism under the mutex, the queue and the stop signal:
// a list of suspended coroutines behind a std::mutex. A waiter either gets
// woken by its owner (success) or cancelled through the awaiting
// coroutine's cancellation slot (operation_aborted); whichever comes first
// takes its handler out of the list, so each handler completes exactly once.
// Completions are posted to the waiter's own executor, never run inline
// under the lock.
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "platform/async/runtime.hpp"

namespace halvorstine::async::detail {

// A suspended coroutine's completion handler, type-erased. Completing it
// posts the handler to its own associated executor.
class WakeHandler {
 public:
  WakeHandler() = default;
  template <class Handler>
  explicit WakeHandler(Handler h) : impl_(std::make_unique<Impl<Handler>>(std::move(h))) {}
  explicit operator bool() const { return impl_ != nullptr; }
  void complete(boost::system::error_code ec) && {
    auto impl = std::move(impl_);
    impl->post(ec);
  }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void post(boost::system::error_code ec) = 0;
  };
  template <class Handler>
  struct Impl : Base {
    explicit Impl(Handler h) : handler(std::move(h)) {}
    void post(boost::system::error_code ec) override {
      auto ex = boost::asio::get_associated_executor(handler);
      boost::asio::post(ex, [h = std::move(handler), ec]() mutable { std::move(h)(ec); });
    }
    Handler handler;
  };
  std::unique_ptr<Base> impl_;
};

struct Waiter {
  std::uint64_t id;
  WakeHandler handler;
};

// Base of every waitable object's shared state.
struct WaitState {
  std::mutex mutex;
  std::list<Waiter> waiters;
  std::uint64_t next_id = 1;
};

inline void complete(WakeHandler handler, boost::system::error_code ec) { std::move(handler).complete(ec); }

// Takes the first waiter out of the list (under the caller's lock).
inline WakeHandler take_first(WaitState& s) {
  WakeHandler h = std::move(s.waiters.front().handler);
  s.waiters.pop_front();
  return h;
}

struct Canceller {
  // Spelled out: the asio slot constructs it from arguments, which clang 14
  // does not do for aggregates.
  Canceller(std::weak_ptr<WaitState> s, std::uint64_t i) : state(std::move(s)), id(i) {}
  std::weak_ptr<WaitState> state;
  std::uint64_t id;
  void operator()(boost::asio::cancellation_type_t) {
    auto s = state.lock();
    if (!s) return;
    WakeHandler h;
    {
      std::lock_guard lock(s->mutex);
      for (auto it = s->waiters.begin(); it != s->waiters.end(); ++it) {
        if (it->id == id) {
          h = std::move(it->handler);
          s->waiters.erase(it);
          break;
        }
      }
    }
    if (h) complete(std::move(h), boost::asio::error::operation_aborted);
  }
};

// Suspends until woken. `ready` runs under the state's lock first: when it
// answers true the wait completes at once (posted), otherwise the waiter
// joins the back of the list. Completes with operation_aborted when the
// awaiting coroutine is cancelled while in the list.
template <class State, class Ready>
Task<boost::system::error_code> wait_until(std::shared_ptr<State> state, Ready ready) {
  auto initiate = [state, ready = std::move(ready)](auto handler) mutable {
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    std::unique_lock lock(state->mutex);
    if (ready(*state)) {
      lock.unlock();
      complete(WakeHandler(std::move(handler)), {});
      return;
    }
    std::uint64_t id = state->next_id++;
    if (slot.is_connected())
      slot.template emplace<Canceller>(std::weak_ptr<WaitState>(state), id);
    state->waiters.push_back(Waiter{id, WakeHandler(std::move(handler))});
  };
  auto token = boost::asio::as_tuple(boost::asio::use_awaitable);
  auto op = boost::asio::async_initiate<decltype(token), void(boost::system::error_code)>(std::move(initiate), token);
  auto [ec] = co_await std::move(op);
  co_return ec;
}

}  // namespace halvorstine::async::detail
