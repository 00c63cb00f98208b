#pragma once
// A one-shot stop signal. The owner of a `StopSource` fires it once (for a
// relay client: when the client is released); every task holding a
// `StopToken` sees it at its next wait.
//
// Callbacks into foreign code go through `StopToken::call`: once `fire()`
// has returned, no such call starts, and `fire()` waits for the calls that
// are running on other threads, so an owner that fires in its destructor
// knows that no callback of its tasks runs after the destructor returned.
// (A call running on the firing thread itself, for example a callback that
// releases the client, is not waited for.)
#include <condition_variable>
#include <memory>
#include <thread>
#include <unordered_map>
#include <utility>

#include "platform/async/runtime.hpp"
#include "platform/async/wait_list.hpp"

namespace halvorstine::async {

namespace detail {
struct StopState : WaitState {
  bool fired = false;
  // Threads currently inside StopToken::call, with their nesting depth.
  std::unordered_map<std::thread::id, int> calling;
  std::condition_variable idle;
};
}  // namespace detail

class StopToken {
 public:
  StopToken() = default;
  bool stopped() const;
  // Completes once the signal has fired (at once when it already has).
  // Throws operation_aborted when the awaiting task is cancelled first.
  Task<void> wait() const;

  // Runs `f` unless the signal has fired; answers whether it ran.
  template <class F>
  bool call(F&& f) const {
    if (!state_) {
      std::forward<F>(f)();
      return true;
    }
    auto me = std::this_thread::get_id();
    {
      std::lock_guard lock(state_->mutex);
      if (state_->fired) return false;
      ++state_->calling[me];
    }
    struct Leave {
      detail::StopState* s;
      std::thread::id me;
      ~Leave() {
        std::lock_guard lock(s->mutex);
        if (--s->calling[me] == 0) s->calling.erase(me);
        s->idle.notify_all();
      }
    } leave{state_.get(), me};
    std::forward<F>(f)();
    return true;
  }

 private:
  friend class StopSource;
  explicit StopToken(std::shared_ptr<detail::StopState> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::StopState> state_;
};

class StopSource {
 public:
  StopSource();
  // Fires the signal.
  ~StopSource();
  StopSource(const StopSource&) = delete;
  StopSource& operator=(const StopSource&) = delete;

  StopToken token() const { return StopToken(state_); }
  bool stopped() const;
  // How many tasks are suspended in StopToken::wait.
  std::size_t waiting() const;
  // Fires once; later calls do nothing. Wakes every waiter and waits until
  // no `StopToken::call` runs on another thread.
  void fire();

 private:
  std::shared_ptr<detail::StopState> state_;
};

}  // namespace halvorstine::async
