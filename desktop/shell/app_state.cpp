/*
 * Keeps the registry of background work that a wipe stops and, if it fails, starts again. Stopping
 * moves the stoppers out and saves their resumers; resuming clears the mark and runs those.
 * Callbacks run without the mutex held.
 */
#include "desktop/shell/app_state.hpp"

#include <utility>

namespace halvorstine::shell {

std::optional<AppState::StopperId> AppState::register_stopper(std::function<void()> stopper,
                                                              std::function<void()> resumer) {
  std::lock_guard<std::mutex> g(stoppers_mutex_);
  // Checked under the lock that also covers the insertion, so a stopper is either in the map
  // before the swap and gets run, or is refused.
  if (shutting_down_) return std::nullopt;
  StopperId id = next_stopper_++;
  stoppers_.emplace(id, BackgroundWork{std::move(stopper), std::move(resumer)});
  return id;
}

void AppState::unregister_stopper(StopperId id) {
  std::lock_guard<std::mutex> g(stoppers_mutex_);
  stoppers_.erase(id);
}

void AppState::stop_background_work() {
  std::map<StopperId, BackgroundWork> to_run;
  {
    std::lock_guard<std::mutex> g(stoppers_mutex_);
    shutting_down_ = true;
    to_run.swap(stoppers_);
  }
  std::vector<std::function<void()>> resumers;
  for (auto& [id, work] : to_run) {
    try {
      work.stop();
    } catch (...) {
      // A stopper that fails has still been asked; the wipe goes on.
    }
    // Kept even when the stopper threw.
    if (work.resume) resumers.push_back(std::move(work.resume));
  }
  std::lock_guard<std::mutex> g(stoppers_mutex_);
  for (auto& r : resumers) to_resume_.push_back(std::move(r));
}

void AppState::resume_background_work() {
  std::vector<std::function<void()>> resumers;
  {
    std::lock_guard<std::mutex> g(stoppers_mutex_);
    // Cleared before the resumers run, since the work they start could not register otherwise.
    shutting_down_ = false;
    resumers.swap(to_resume_);
  }
  for (auto& resume : resumers) {
    try {
      resume();
    } catch (...) {
      // The work stays stopped; it reports its own state (the listener's
      // connection status says so).
    }
  }
}

bool AppState::shutting_down() const {
  std::lock_guard<std::mutex> g(stoppers_mutex_);
  return shutting_down_;
}

}  // namespace halvorstine::shell
