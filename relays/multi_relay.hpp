#pragma once
// A relay client over several relays at once: publishes to all (success when
// one relay took the envelope), subscribes through all with duplicates
// dropped, and folds the relays' states into one combined state.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/async/stop.hpp"
#include "relays/relay.hpp"

namespace halvorstine::relays {

inline constexpr std::size_t kDedupCapacity = 4096;

// The duplicate filter: the SHA-256 digests of the last 4096 distinct
// envelopes (their byte form), oldest evicted first.
class DedupWindow {
 public:
  explicit DedupWindow(std::size_t capacity = kDedupCapacity);
  ~DedupWindow();
  DedupWindow(const DedupWindow&) = delete;
  DedupWindow& operator=(const DedupWindow&) = delete;
  // True the first time `envelope` is seen while it is in the window.
  bool first_sighting(const core::Envelope& envelope);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The combined state of several relays' last reports.
class StateCombiner {
 public:
  enum class Kind { Connecting, Connected, Disconnected, Reconnecting };
  StateCombiner(std::size_t relays, async::Duration all_down_after);

  // Records relay `i`'s report; answers the combined state when its kind
  // differs from the one reported last (and takes it as reported).
  std::optional<ConnectionState> report(std::size_t i, const ConnectionState& state, async::Clock::time_point now);
  // Decides again without a report (time alone can make every relay "down
  // for long enough").
  std::optional<ConnectionState> recheck(async::Clock::time_point now);

 private:
  enum class Status { Connecting, Connected, Reconnecting, Down };
  struct RelayStatus {
    Status status = Status::Connecting;
    // Since when the relay has had no connection; kept through its
    // Reconnecting and Connecting reports, cleared by Connected.
    std::optional<async::Clock::time_point> down_since;
  };
  std::optional<ConnectionState> decide(async::Clock::time_point now);
  std::vector<RelayStatus> relays_;
  async::Duration all_down_after_;
  Kind last_ = Kind::Connecting;
};

class MultiRelay final : public Relay {
 public:
  MultiRelay(std::string name, std::vector<std::shared_ptr<Relay>> relays, Timings timings = {});
  ~MultiRelay() override;

  const std::string& name() const override { return name_; }
  Task<Status> publish(core::Envelope envelope) override;
  Task<RelayHealth> probe() override;
  Task<Status> subscribe_with_state(EnvelopeHandler handler, StateCallback on_state) override;

 private:
  std::string name_;
  std::vector<std::shared_ptr<Relay>> relays_;
  Timings timings_;
  async::StopSource stop_;
};

}  // namespace halvorstine::relays
