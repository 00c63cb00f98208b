/*
 * Carries a one-time stop signal from a source to the tasks waiting on its tokens, through a
 * shared state guarded by its mutex. Firing sets a flag that nothing here clears, takes the
 * waiters out under the lock and resumes them once it is released.
 */
#include "platform/async/stop.hpp"

#include <boost/system/system_error.hpp>

namespace halvorstine::async {

bool StopToken::stopped() const {
  if (!state_) return false;
  std::lock_guard lock(state_->mutex);
  return state_->fired;
}

Task<void> StopToken::wait() const {
  if (!state_) {
    // A token without a source never fires: wait until cancelled.
    auto never = std::make_shared<detail::StopState>();
    auto waiting = detail::wait_until(never, [](detail::StopState&) { return false; });
    auto ec = co_await std::move(waiting);
    throw boost::system::system_error(ec);
  }
  auto waiting = detail::wait_until(state_, [](detail::StopState& s) { return s.fired; });
  auto ec = co_await std::move(waiting);
  if (ec) throw boost::system::system_error(ec);
}

StopSource::StopSource() : state_(std::make_shared<detail::StopState>()) {}

// Destruction counts as a stop, and can block as `fire()` does.
StopSource::~StopSource() { fire(); }

bool StopSource::stopped() const {
  std::lock_guard lock(state_->mutex);
  return state_->fired;
}

std::size_t StopSource::waiting() const {
  std::lock_guard lock(state_->mutex);
  return state_->waiters.size();
}

void StopSource::fire() {
  std::list<detail::Waiter> woken;
  auto me = std::this_thread::get_id();
  {
    std::unique_lock lock(state_->mutex);
    if (!state_->fired) {
      state_->fired = true;
      woken.swap(state_->waiters);
    }
    // A repeated call waits here too. The caller's own entry is skipped, as waiting for itself
    // would never end: `calling` with only this thread passes, with another it blocks.
    state_->idle.wait(lock, [&] {
      for (auto& [thread, depth] : state_->calling)
        if (thread != me) return false;
      return true;
    });
  }
  for (auto& w : woken) detail::complete(std::move(w.handler), {});
}

}  // namespace halvorstine::async
