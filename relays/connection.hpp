#pragma once
// A WebSocket connection to a relay, direct (ws, or wss over TLS) or through
// a SOCKS5 proxy (always TLS). The WebSocket and TLS machinery lives in one
// translation unit (connection.cpp); this header keeps it out of the rest.
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "platform/async/runtime.hpp"
#include "platform/base/result.hpp"
#include "relays/relay.hpp"
#include "relays/relay_url.hpp"

namespace halvorstine::relays {

class WsConnection {
 public:
  struct Message {
    enum class Kind { Text, Binary, Ended, Failed };
    Kind kind;
    std::string data;  // the text, or for Failed the error's description
  };

  virtual ~WsConnection() = default;
  // Sends one text message. The error is the WebSocket client's description.
  virtual Task<Status> send_text(std::string text) = 0;
  // The next message. Pings and pongs are answered and skipped inside;
  // Ended after the relay's closing handshake, Failed on any other error.
  virtual Task<Message> read() = 0;
  // The closing handshake, bounded by the step time limit; errors ignored.
  virtual Task<void> close() = 0;
  // From now on: ping when idle for half of `idle`, fail a read when nothing
  // arrived for `idle`.
  virtual void keep_alive(std::chrono::milliseconds idle) = 0;
};

using Connection = std::unique_ptr<WsConnection>;

// TCP (then TLS for "wss") and the WebSocket handshake. The error is the
// description of the failed step: "could not resolve to any address" when
// the host has no address; "unsupported scheme: {}" for a scheme other than
// ws and wss, once the TCP connection stands.
Task<Result<Connection>> open_direct(RelayTarget target, Timings timings);

// SOCKS5 through `proxy` by host name, TLS, then the WebSocket handshake.
// Errors: "SOCKS5 connect: {}", "TLS connector: {}", "TLS handshake: {}",
// "WebSocket upgrade: {}".
Task<Result<Connection>> open_stealth(RelayTarget target, std::string proxy, Timings timings);

}  // namespace halvorstine::relays
