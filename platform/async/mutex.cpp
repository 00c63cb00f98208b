#include "platform/async/mutex.hpp"

#include <boost/system/system_error.hpp>

namespace halvorstine::async {

AsyncMutex::AsyncMutex() : state_(std::make_shared<detail::MutexState>()) {}

bool AsyncMutex::locked() const {
  std::lock_guard lock(state_->mutex);
  return state_->locked;
}

std::size_t AsyncMutex::waiting() const {
  std::lock_guard lock(state_->mutex);
  return state_->waiters.size();
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  std::lock_guard lock(state_->mutex);
  if (state_->locked) return std::nullopt;
  state_->locked = true;
  return Guard(state_);
}

Task<AsyncMutex::Guard> AsyncMutex::lock() {
  // The permit goes to the first waiter directly on unlock (`locked` stays
  // true), so a newcomer can never overtake a task that waits already.
  auto waiting = detail::wait_until(state_, [](detail::MutexState& s) {
    if (s.locked) return false;
    s.locked = true;
    return true;
  });
  auto ec = co_await std::move(waiting);
  if (ec) throw boost::system::system_error(ec);
  co_return Guard(state_);
}

void AsyncMutex::Guard::unlock() {
  if (!state_) return;
  auto s = std::move(state_);
  detail::WakeHandler next;
  {
    std::lock_guard lock(s->mutex);
    if (s->waiters.empty()) {
      s->locked = false;
    } else {
      next = detail::take_first(*s);
    }
  }
  if (next) detail::complete(std::move(next), {});
}

}  // namespace halvorstine::async
