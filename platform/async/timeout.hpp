#pragma once
// Time limits and stop-aware waits for tasks.
//
//   co_await sleep_for(2s);                          // throws when cancelled
//   auto r = co_await with_timeout(step(), 15s);     // nothing on timeout
//   auto r = co_await unless_stopped(stop, step());  // nothing once stopped
//
// When the limit or the stop comes first, the inner task is cancelled
// (terminal cancellation) and awaited before the wrapper answers, so nothing
// it owns outlives the wrapper. An exception of the inner task passes
// through the wrapper unchanged.
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "platform/async/runtime.hpp"
#include "platform/async/stop.hpp"
#include "platform/async/strand.hpp"

namespace halvorstine::async {

// Sleeps on the current task's executor. Throws operation_aborted when the
// task is cancelled.
inline Task<void> sleep_for(Duration d) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
  auto [ec] = co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  if (ec) throw boost::system::system_error(ec);
}

namespace detail {

struct Done {};
// The outcome of a task, so that a race never sees an exception (the
// operators of Asio wait for the first *successful* branch).
template <class T>
struct Outcome {
  std::optional<std::conditional_t<std::is_void_v<T>, Done, T>> value;
  std::exception_ptr error;
};

template <class T>
Task<Outcome<T>> capture(Task<T> task) {
  Outcome<T> out;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      out.value.emplace();
    } else {
      out.value.emplace(co_await std::move(task));
    }
  } catch (...) {
    out.error = std::current_exception();
  }
  co_return out;
}

inline Task<void> quiet_sleep(Duration d) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
  co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
}

inline Task<void> quiet_stop_wait(StopToken stop) {
  try {
    auto waiting = stop.wait();
    co_await std::move(waiting);
  } catch (...) {
  }
}

template <class T>
using Answer = std::conditional_t<std::is_void_v<T>, bool, std::optional<T>>;

template <class T>
Answer<T> finish(Outcome<T>& out) {
  if (out.error) std::rethrow_exception(out.error);
  if constexpr (std::is_void_v<T>) {
    return true;
  } else {
    return std::move(*out.value);
  }
}

template <class T>
Answer<T> nothing() {
  if constexpr (std::is_void_v<T>) {
    return false;
  } else {
    return std::nullopt;
  }
}

// The race itself: the task's answer when it ends first, nothing when
// `other` does. Both sides run on the executor of the calling task.
template <class T>
Task<Answer<T>> race_on_this_executor(Task<T> task, Task<void> other) {
  using namespace boost::asio::experimental::awaitable_operators;
  // Named first: g++ 12 may destroy class temporaries of a co_await
  // expression twice.
  auto work = capture(std::move(task));
  auto race = std::move(work) || std::move(other);
  auto r = co_await std::move(race);
  if (r.index() == 1) co_return nothing<T>();
  co_return finish(std::get<0>(r));
}

// Runs `task` against `other`: the task's answer when it ends first,
// nothing when `other` does (the task is then cancelled and awaited).
//
// The race runs on a strand of its own. When one side ends, the race
// cancels the other; on the worker pool that request could otherwise reach
// the other side while a second worker is completing it and freeing its
// frame and timer. On one strand the two never overlap.
template <class T>
Task<Answer<T>> first_or_nothing(Task<T> task, Task<void> other) {
  auto here = co_await boost::asio::this_coro::executor;
  auto race = race_on_this_executor(std::move(task), std::move(other));
  auto crossing = run_on(boost::asio::make_strand(here), std::move(race));
  co_return co_await std::move(crossing);
}

}  // namespace detail

// Runs `task` for at most `limit`. Answers its value (for a void task:
// true), or nothing (false) when the limit came first.
template <class T>
Task<detail::Answer<T>> with_timeout(Task<T> task, Duration limit) {
  auto race = detail::first_or_nothing(std::move(task), detail::quiet_sleep(limit));
  co_return co_await std::move(race);
}

// Runs `task` unless and until `stop` fires. Answers its value (for a void
// task: true), or nothing (false) when the signal fired first; a task is not
// started at all when the signal has already fired.
template <class T>
Task<detail::Answer<T>> unless_stopped(StopToken stop, Task<T> task) {
  if (stop.stopped()) co_return detail::nothing<T>();
  auto race = detail::first_or_nothing(std::move(task), detail::quiet_stop_wait(std::move(stop)));
  co_return co_await std::move(race);
}

}  // namespace halvorstine::async
