#pragma once
// The asynchronous runtime: one Boost.Asio io_context run by a small pool of
// worker threads, made on first use and kept for the whole run. Tasks are
// C++20 coroutines (`Task<T>` = boost::asio::awaitable<T>).
//
// Every task is started through `spawn`, which hands a failure (an escaping
// exception) to a handler; nothing is swallowed silently.
#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace halvorstine::async {

template <class T = void>
using Task = boost::asio::awaitable<T>;
using Executor = boost::asio::any_io_executor;
using Clock = std::chrono::steady_clock;
using Duration = Clock::duration;

class Runtime {
 public:
  explicit Runtime(unsigned threads);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  Executor executor() { return context_.get_executor(); }
  boost::asio::io_context& context() { return context_; }
  std::size_t threads() const { return workers_.size(); }
  // True on one of this runtime's worker threads.
  bool on_worker_thread() const;

 private:
  boost::asio::io_context context_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> workers_;
};

// The process-wide runtime, started on first use (2 to 4 worker threads).
Runtime& runtime();
inline Executor executor() { return runtime().executor(); }

// Called with the text of a task's escaping exception.
using FailureHandler = std::function<void(std::string_view what)>;

// Logs the failure at error level on the "halvorstine_async" logger, naming
// the task.
FailureHandler log_failure(std::string task_name);

namespace detail {
std::string describe(const std::exception_ptr& e);
void report(const FailureHandler& on_failure, const std::exception_ptr& e) noexcept;
}  // namespace detail

// Starts `task` on `ex` without waiting for it. When the task ends with an
// exception, `on_failure` receives its text.
inline void spawn(Executor ex, Task<void> task, FailureHandler on_failure) {
  boost::asio::co_spawn(std::move(ex), std::move(task),
                        [h = std::move(on_failure)](std::exception_ptr e) {
                          if (e) detail::report(h, e);
                        });
}
inline void spawn(Task<void> task, FailureHandler on_failure) {
  spawn(executor(), std::move(task), std::move(on_failure));
}

// Runs `task` on the runtime and waits for it from an outside thread (a test,
// a synchronous caller). Must not be called from a worker thread: it would
// hold one of the threads that the task may need. Rethrows the task's
// exception.
template <class T>
T block_on(Task<T> task) {
  auto fut = boost::asio::co_spawn(executor(), std::move(task), boost::asio::use_future);
  return fut.get();
}

}  // namespace halvorstine::async
