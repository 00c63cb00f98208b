#pragma once
// Running a task on a strand and waiting for it from another executor.
//
//   auto r = co_await run_on(boost::asio::make_strand(executor()), step());
//
// The worker pool runs handlers on several threads at once. Asio's
// cancellation slots are not thread-safe: a request must be emitted by the
// same serialised context that runs the operation it cancels, or it can
// reach an operation (a timer, a coroutine frame) that another thread is
// completing and freeing at that very moment. A task on a strand is
// serialised with itself; `run_on` carries the caller's cancellation over to
// it by posting the request to the strand, and drops requests that arrive
// once the task has ended.
//
// (co_spawn with use_awaitable does not do for this: it forwards a request
// to the task's executor holding only a pointer to its own handler, which
// the caller frees once the task has answered, so a request that crosses
// the task's answer reads freed memory.)
#include <exception>
#include <memory>
#include <type_traits>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/async/runtime.hpp"

namespace halvorstine::async {

using Strand = boost::asio::strand<Executor>;

namespace detail {

// What a caller and its task on a strand share. `signal` and `ended` are
// used on the strand only, once the task has been started.
struct Crossing {
  explicit Crossing(Strand s) : strand(std::move(s)) {}
  Strand strand;
  boost::asio::cancellation_signal signal;
  bool ended = false;
};

// Sits in the caller's cancellation slot and passes each request on to the
// task, on the task's strand.
struct PassOnCancellation {
  // A constructor of its own: the slot builds it with parentheses, which
  // older compilers do not accept for an aggregate.
  explicit PassOnCancellation(std::shared_ptr<Crossing> c) : crossing(std::move(c)) {}
  std::shared_ptr<Crossing> crossing;
  void operator()(boost::asio::cancellation_type_t type) const {
    boost::asio::post(crossing->strand, [c = crossing, type] {
      if (!c->ended) c->signal.emit(type);
    });
  }
};

// Runs on the strand when the task has ended: closes the door to further
// requests, then hands the answer to the caller on the caller's executor.
// It has no executor of its own, so the task's end is reported on the strand.
template <class Handler>
struct HandBack {
  std::shared_ptr<Crossing> crossing;
  Handler handler;

  template <class... Values>
  void operator()(std::exception_ptr error, Values... values) {
    crossing->ended = true;
    auto caller = boost::asio::get_associated_executor(handler, crossing->strand);
    boost::asio::dispatch(caller, [h = std::move(handler), error, ... v = std::move(values)]() mutable {
      std::move(h)(error, std::move(v)...);
    });
  }
};

template <class T>
struct StartOnStrand {
  template <class Handler>
  void operator()(Handler handler, Strand strand, Task<T> task) const {
    auto crossing = std::make_shared<Crossing>(std::move(strand));
    auto caller_slot = boost::asio::get_associated_cancellation_slot(handler);
    boost::asio::co_spawn(crossing->strand, std::move(task),
                          boost::asio::bind_cancellation_slot(crossing->signal.slot(),
                                                              HandBack<Handler>{crossing, std::move(handler)}));
    if (caller_slot.is_connected()) caller_slot.template emplace<PassOnCancellation>(crossing);
  }
};

template <class T>
using AnswerSignature = std::conditional_t<std::is_void_v<T>, void(std::exception_ptr), void(std::exception_ptr, T)>;

}  // namespace detail

// Runs `task` on `strand` and waits for it: its value, or its exception
// rethrown, back on the caller's executor. Cancelling the caller cancels the
// task, on the strand.
template <class T>
Task<T> run_on(Strand strand, Task<T> task) {
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, detail::AnswerSignature<T>>(
      detail::StartOnStrand<T>{}, boost::asio::use_awaitable, std::move(strand), std::move(task));
}

}  // namespace halvorstine::async
