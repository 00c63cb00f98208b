#pragma once
// An unbounded first-in, first-out queue between tasks. `push` never waits;
// `pop` waits for the next value and answers nothing once the queue is
// closed and drained. Copies of a `Queue` share the same queue.
#include <deque>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "platform/async/runtime.hpp"
#include "platform/async/wait_list.hpp"

namespace halvorstine::async {

template <class T>
class Queue {
 public:
  Queue() : state_(std::make_shared<State>()) {}

  // Appends `value`; answers false (and drops it) when the queue is closed.
  bool push(T value) {
    detail::WakeHandler h;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->closed) return false;
      state_->items.push_back(std::move(value));
      if (!state_->waiters.empty()) h = detail::take_first(*state_);
    }
    if (h) detail::complete(std::move(h), {});
    return true;
  }

  std::optional<T> try_pop() {
    std::lock_guard lock(state_->mutex);
    return take(*state_);
  }

  // The next value, or nothing when the queue is closed and empty. Throws
  // operation_aborted when the task is cancelled while waiting.
  Task<std::optional<T>> pop() {
    for (;;) {
      {
        std::lock_guard lock(state_->mutex);
        if (!state_->items.empty() || state_->closed) co_return take(*state_);
      }
      auto waiting = detail::wait_until(state_, [](State& s) { return !s.items.empty() || s.closed; });
      auto ec = co_await std::move(waiting);
      if (ec) throw boost::system::system_error(ec);
      // Woken, but cancelled before this task ran again: leave the value to
      // the next waiter rather than consume it for a task that is going.
      auto cs = co_await boost::asio::this_coro::cancellation_state;
      if (cs.cancelled() != boost::asio::cancellation_type::none) {
        pass_on();
        throw boost::system::system_error(boost::asio::error::operation_aborted);
      }
    }
  }

  // No value is accepted after this; values already queued can still be
  // popped. Wakes every waiting `pop`.
  void close() {
    std::list<detail::Waiter> woken;
    {
      std::lock_guard lock(state_->mutex);
      state_->closed = true;
      woken.swap(state_->waiters);
    }
    for (auto& w : woken) detail::complete(std::move(w.handler), {});
  }

  bool closed() const {
    std::lock_guard lock(state_->mutex);
    return state_->closed;
  }
  std::size_t size() const {
    std::lock_guard lock(state_->mutex);
    return state_->items.size();
  }
  // How many pops are suspended, waiting for a value.
  std::size_t waiting() const {
    std::lock_guard lock(state_->mutex);
    return state_->waiters.size();
  }

 private:
  struct State : detail::WaitState {
    std::deque<T> items;
    bool closed = false;
  };
  void pass_on() {
    detail::WakeHandler h;
    {
      std::lock_guard lock(state_->mutex);
      if ((!state_->items.empty() || state_->closed) && !state_->waiters.empty())
        h = detail::take_first(*state_);
    }
    if (h) detail::complete(std::move(h), {});
  }
  static std::optional<T> take(State& s) {
    if (s.items.empty()) return std::nullopt;
    std::optional<T> v(std::move(s.items.front()));
    s.items.pop_front();
    return v;
  }
  std::shared_ptr<State> state_;
};

}  // namespace halvorstine::async
