#pragma once
// The one interface through which the rest of the system uses relays, and
// its value types. A client is immutable once made and may be shared between
// tasks; a subscription lives exactly as long as the client that started
// it: releasing the client ends its tasks, and no callback starts after the
// client's destructor has returned.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>

#include "core/envelope/envelope.hpp"
#include "platform/async/runtime.hpp"
#include "platform/base/result.hpp"

namespace halvorstine::relays {

using async::Task;

struct Connecting {
  bool operator==(const Connecting&) const = default;
};
struct Connected {
  bool operator==(const Connected&) const = default;
};
struct Disconnected {
  std::string reason;
  bool operator==(const Disconnected&) const = default;
};
struct Reconnecting {
  std::uint32_t attempt = 0;
  std::uint32_t delay_secs = 0;
  bool operator==(const Reconnecting&) const = default;
};
using ConnectionState = std::variant<Connecting, Connected, Disconnected, Reconnecting>;

// "Connecting", "Connected", "Disconnected(reason)", "Reconnecting(1, 3s)".
std::string describe(const ConnectionState& state);

// Called once per state report, never by two tasks at once.
using StateCallback = std::function<void(ConnectionState)>;
// Called once per received envelope; a multi-relay calls it from several
// tasks, so it must be safe to call concurrently.
using EnvelopeHandler = std::function<void(core::Envelope)>;

struct RelayHealth {
  std::uint32_t latency_ms = 0;
  float success_rate = 0.0f;
  float error_rate = 1.0f;
};

// Time limits and sizes of the relay clients. Every wait is bounded; tests
// shrink these to run in a fraction of the real time.
struct Timings {
  // Each connection step (TCP, SOCKS5, TLS, WebSocket handshake) and each
  // publish (send, then the relay's "OK") gets this long.
  std::chrono::milliseconds step_timeout{15'000};
  // A subscription pings an idle connection after half of this and gives it
  // up when nothing at all arrived for this long.
  std::chrono::milliseconds idle_timeout{60'000};
  // One second of the reconnect back-off (2, 4, 8 ... 60 s plus 0-4 s).
  std::chrono::milliseconds backoff_second{1'000};
  // A multi-relay reports Disconnected once every relay has been down for
  // this long.
  std::chrono::milliseconds all_down_after{30'000};
  // Incoming WebSocket messages larger than this end the connection.
  std::size_t max_message_bytes = 64u << 20;
};

class Relay {
 public:
  virtual ~Relay() = default;

  virtual const std::string& name() const = 0;
  // Success means a relay accepted the event (its "OK" true).
  virtual Task<Status> publish(core::Envelope envelope) = 0;
  // By default: subscribe_with_state with a callback that ignores states.
  virtual Task<Status> subscribe(EnvelopeHandler handler);
  virtual Task<RelayHealth> probe() = 0;
  // By default: Connecting, then subscribe(), then Connected or
  // Disconnected with the error's text.
  virtual Task<Status> subscribe_with_state(EnvelopeHandler handler, StateCallback on_state);
};

// The reconnect delay in seconds after `attempt` failures in a row:
// min(2^attempt, 60) plus `jitter` (0 to 4).
std::uint32_t backoff_delay_secs(std::uint32_t attempt, std::uint32_t jitter);

}  // namespace halvorstine::relays
