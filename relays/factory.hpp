#pragma once
// The one entry point through which the rest of the system gets a relay
// client: one relay for exactly one address, otherwise a multi-relay over
// one relay per address (also over none). Opens no connection.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "relays/relay.hpp"

namespace halvorstine::relays {

inline constexpr const char* kDefaultProxy = "127.0.0.1:9050";

std::unique_ptr<Relay> build_single_relay(const std::string& address, bool stealth,
                                          const std::optional<std::string>& proxy, const Timings& timings = {});

std::unique_ptr<Relay> build_relay_client(const std::vector<std::string>& addresses, bool stealth,
                                          const std::optional<std::string>& proxy, const Timings& timings = {});

}  // namespace halvorstine::relays
