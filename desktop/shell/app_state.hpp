#pragma once
// The application state: one per run, created empty before the window
// starts and alive until the process ends. Every field has its own lock, held
// only for a short read or update and never across a network wait.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "desktop/shell/poisonable_mutex.hpp"
#include "platform/base/bytes.hpp"

namespace halvorstine::groups {
struct MlsBundle;  // group messaging's slot content
}

namespace halvorstine::shell {

class AppState {
 public:
  AppState() = default;
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  // Last relay connection word ("connecting", "connected", "disconnected");
  // empty until the listener reports.
  PoisonableMutex<std::string> connection_status;
  // The group messaging slot; null while MLS is not initialised. Group
  // messaging makes the bundle (its type is complete only there).
  PoisonableMutex<std::shared_ptr<groups::MlsBundle>> mls_bundle;
  // Set once group traffic arrived that no group of this installation can
  // read (it left, was removed, or never joined): that is reported once a
  // run, and the rest of such traffic is dropped without a word.
  std::atomic<bool> unreadable_group_traffic_reported{false};
  // Held for the whole write of the message history.
  PoisonableMutex<Unit> history_lock;
  // The relay listener is started once per run (a failed start may be
  // retried) and closed for good when the program ends, so that a start
  // still under way then cannot leave one running.
  enum class ListenerPhase { kNotStarted, kStarted, kClosed };
  PoisonableMutex<ListenerPhase> listener_phase{ListenerPhase::kNotStarted};
  // The last verified sender key that matched no contact.
  PoisonableMutex<std::optional<ByteArray<32>>> pending_unbound_sender;

  // Background work (the listener and whatever it started) registers a
  // stopper here while it runs, so that wiping the data directory can end
  // it first: a task that kept running would write its files into a freshly
  // re-created directory. A stopper must block until its work has ended or
  // given up, and must not call back into this registry.
  //
  // A wipe that fails leaves the program running, and its background work
  // must run again: `resumer` (may be empty) starts it anew. It runs on the
  // thread of the failed wipe once the mark is cleared; it may wait for the
  // start of its work, not for the network.
  using StopperId = std::uint64_t;
  // Nothing (and the stopper is not kept) while the state is shutting down:
  // the caller must not start its work then.
  std::optional<StopperId> register_stopper(std::function<void()> stopper, std::function<void()> resumer = {});
  void unregister_stopper(StopperId id);
  // Marks the state as shutting down, then runs and forgets every
  // registered stopper (outside the registry's lock), keeping the resumers
  // of the work it stopped.
  void stop_background_work();
  // After a wipe that failed: clears the mark and runs the resumers of the
  // work that stop_background_work stopped (outside the registry's lock).
  void resume_background_work();
  bool shutting_down() const;

 private:
  struct BackgroundWork {
    std::function<void()> stop;
    std::function<void()> resume;
  };
  mutable std::mutex stoppers_mutex_;
  std::map<StopperId, BackgroundWork> stoppers_;
  std::vector<std::function<void()>> to_resume_;
  StopperId next_stopper_ = 1;
  bool shutting_down_ = false;
};

}  // namespace halvorstine::shell
