#pragma once
// Relay clients for one relay: `NostrRelay` reaches it directly (ws or wss),
// `StealthNostrRelay` only through a local SOCKS5 proxy (always TLS). Both
// sign with a key pair made for the client alone, publish over a fresh
// connection that waits for the relay's "OK", and subscribe with a task that
// reconnects with back-off and reports every change of the connection.
#include <memory>
#include <optional>
#include <string>

#include "platform/async/stop.hpp"
#include "relays/event.hpp"
#include "relays/relay.hpp"

namespace halvorstine::relays {

class SingleRelay : public Relay {
 public:
  ~SingleRelay() override;

  const std::string& name() const override { return name_; }
  const std::string& url() const { return url_; }
  // The x-only public key of the events this client signs.
  const std::string& event_pubkey() const { return keys_.public_hex(); }

  Task<Status> publish(core::Envelope envelope) override;
  Task<RelayHealth> probe() override;
  Task<Status> subscribe_with_state(EnvelopeHandler handler, StateCallback on_state) override;

 protected:
  // Through a proxy when `proxy` is set.
  SingleRelay(std::string name, std::string url, std::optional<std::string> proxy, Timings timings);

 private:
  std::string name_;
  std::string url_;
  std::optional<std::string> proxy_;
  Timings timings_;
  EventKeys keys_;
  async::StopSource stop_;
};

class NostrRelay final : public SingleRelay {
 public:
  explicit NostrRelay(std::string url, Timings timings = {});
};

class StealthNostrRelay final : public SingleRelay {
 public:
  StealthNostrRelay(std::string url, std::string proxy, Timings timings = {});
};

}  // namespace halvorstine::relays
