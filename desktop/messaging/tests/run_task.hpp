#pragma once
#include <optional>
#include <utility>

#include "platform/async/runtime.hpp"

namespace halvorstine::messaging::test {

// Runs a task on the runtime and waits for its value from a test thread
// (results have no empty state, so they cannot travel through a future).
template <class T>
T run_task(async::Task<T> task) {
  auto out = async::block_on([](async::Task<T> t) -> async::Task<std::optional<T>> {
    co_return co_await std::move(t);
  }(std::move(task)));
  return std::move(*out);
}

}  // namespace halvorstine::messaging::test
