/*
 * Supplies the defaults behind the relay interface: the text of a state, the reconnect delay, and
 * two subscribe methods each written in terms of the other. A client therefore has to override at
 * least one of that pair, or the two call each other without end.
 */
#include "relays/relay.hpp"

#include <algorithm>

namespace halvorstine::relays {

std::string describe(const ConnectionState& state) {
  struct V {
    std::string operator()(const Connecting&) const { return "Connecting"; }
    std::string operator()(const Connected&) const { return "Connected"; }
    std::string operator()(const Disconnected& d) const { return "Disconnected(" + d.reason + ")"; }
    std::string operator()(const Reconnecting& r) const {
      return "Reconnecting(" + std::to_string(r.attempt) + ", " + std::to_string(r.delay_secs) + "s)";
    }
  };
  return std::visit(V{}, state);
}

Task<Status> Relay::subscribe(EnvelopeHandler handler) {
  StateCallback ignore = [](ConnectionState) {};
  auto subscribing = subscribe_with_state(std::move(handler), std::move(ignore));
  co_return co_await std::move(subscribing);
}

Task<Status> Relay::subscribe_with_state(EnvelopeHandler handler, StateCallback on_state) {
  on_state(Connecting{});
  auto result = co_await subscribe(std::move(handler));
  if (result) {
    on_state(Connected{});
  } else {
    on_state(Disconnected{result.error()});
  }
  co_return result;
}

std::uint32_t backoff_delay_secs(std::uint32_t attempt, std::uint32_t jitter) {
  // The shift stops at attempt 5, because shifting a 32-bit value by 32 or more is undefined.
  // Attempt 5 gives 32; attempt 6 gives 64, cut to 60 below.
  std::uint32_t base = attempt >= 6 ? 64u : (1u << attempt);
  return std::min(base, 60u) + jitter;
}

}  // namespace halvorstine::relays
