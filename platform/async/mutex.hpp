#pragma once
// An asynchronous mutex: one permit, handed to waiters strictly in the order
// they asked (FIFO). Holding it suspends no thread, so it may be held across
// co_await, unlike a std::mutex.
#include <memory>
#include <optional>

#include "platform/async/runtime.hpp"
#include "platform/async/wait_list.hpp"

namespace halvorstine::async {

namespace detail {
struct MutexState : WaitState {
  bool locked = false;
};
}  // namespace detail

class AsyncMutex {
 public:
  // Releases the permit when destroyed (or at `unlock()`).
  class Guard {
   public:
    Guard(Guard&& o) noexcept : state_(std::move(o.state_)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        unlock();
        state_ = std::move(o.state_);
      }
      return *this;
    }
    ~Guard() { unlock(); }
    void unlock();
    bool owns_lock() const { return state_ != nullptr; }

   private:
    friend class AsyncMutex;
    explicit Guard(std::shared_ptr<detail::MutexState> s) : state_(std::move(s)) {}
    std::shared_ptr<detail::MutexState> state_;
  };

  AsyncMutex();
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Waits for the permit. Throws operation_aborted when the task is
  // cancelled while waiting; it then holds nothing.
  Task<Guard> lock();
  std::optional<Guard> try_lock();
  bool locked() const;
  // How many tasks wait for the permit.
  std::size_t waiting() const;

 private:
  std::shared_ptr<detail::MutexState> state_;
};

}  // namespace halvorstine::async
