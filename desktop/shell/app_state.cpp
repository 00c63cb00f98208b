#include "desktop/shell/app_state.hpp"

#include <utility>

namespace halvorstine::shell {

std::optional<AppState::StopperId> AppState::register_stopper(std::function<void()> stopper) {
  std::lock_guard<std::mutex> g(stoppers_mutex_);
  if (shutting_down_) return std::nullopt;
  StopperId id = next_stopper_++;
  stoppers_.emplace(id, std::move(stopper));
  return id;
}

void AppState::unregister_stopper(StopperId id) {
  std::lock_guard<std::mutex> g(stoppers_mutex_);
  stoppers_.erase(id);
}

void AppState::stop_background_work() {
  std::map<StopperId, std::function<void()>> to_run;
  {
    std::lock_guard<std::mutex> g(stoppers_mutex_);
    shutting_down_ = true;
    to_run.swap(stoppers_);
  }
  for (auto& [id, stop] : to_run) {
    try {
      stop();
    } catch (...) {
      // A stopper that fails has still been asked; the wipe goes on.
    }
  }
}

void AppState::resume_background_work() {
  std::lock_guard<std::mutex> g(stoppers_mutex_);
  shutting_down_ = false;
}

bool AppState::shutting_down() const {
  std::lock_guard<std::mutex> g(stoppers_mutex_);
  return shutting_down_;
}

}  // namespace halvorstine::shell
