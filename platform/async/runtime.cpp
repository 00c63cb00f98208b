#include "platform/async/runtime.hpp"

#include <algorithm>

#include "platform/base/log.hpp"

namespace halvorstine::async {

namespace {
thread_local const Runtime* current_runtime = nullptr;
}

Runtime::Runtime(unsigned threads)
    : context_(static_cast<int>(threads)), work_(boost::asio::make_work_guard(context_)) {
  for (unsigned i = 0; i < threads; ++i) {
    workers_.emplace_back([this] {
      current_runtime = this;
      for (;;) {
        try {
          context_.run();
          return;
        } catch (...) {
          // A handler let an exception escape. spawn() catches those of
          // tasks; anything else is a bug worth a log line, and the worker
          // keeps running.
          logger("halvorstine_async")->error("runtime worker: {}", detail::describe(std::current_exception()));
        }
      }
    });
  }
}

Runtime::~Runtime() {
  work_.reset();
  context_.stop();
  for (auto& t : workers_) t.join();
}

bool Runtime::on_worker_thread() const { return current_runtime == this; }

Runtime& runtime() {
  // The workers log. Their logger is made first, so that it goes after the
  // runtime when a process ends through exit(): the runtime's end joins the
  // workers, and a worker still failing a task then logs to a live logger.
  static const auto workers_logger = logger("halvorstine_async");
  static Runtime instance(std::clamp(std::thread::hardware_concurrency(), 2u, 4u));
  return instance;
}

FailureHandler log_failure(std::string task_name) {
  return [name = std::move(task_name)](std::string_view what) {
    logger("halvorstine_async")->error("{} failed: {}", name, what);
  };
}

namespace detail {

std::string describe(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "unknown exception";
  }
}

void report(const FailureHandler& on_failure, const std::exception_ptr& e) noexcept {
  std::string what = describe(e);
  try {
    if (on_failure) {
      on_failure(what);
      return;
    }
  } catch (...) {
    what += " (and its failure handler failed: " + describe(std::current_exception()) + ")";
  }
  try {
    logger("halvorstine_async")->error("task failed: {}", what);
  } catch (...) {
  }
}

}  // namespace detail
}  // namespace halvorstine::async
