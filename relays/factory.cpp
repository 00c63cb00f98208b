/*
 * Chooses between StealthNostrRelay and NostrRelay by the stealth flag, and puts the relays behind
 * one MultiRelay unless there is exactly one address.
 */
#include "relays/factory.hpp"

#include "relays/multi_relay.hpp"
#include "relays/nostr_relay.hpp"

namespace halvorstine::relays {

std::unique_ptr<Relay> build_single_relay(const std::string& address, bool stealth,
                                          const std::optional<std::string>& proxy, const Timings& timings) {
  // The default replaces an absent proxy, not an empty string, which is passed on as given.
  // Without stealth the proxy is ignored.
  if (stealth) return std::make_unique<StealthNostrRelay>(address, proxy.value_or(kDefaultProxy), timings);
  return std::make_unique<NostrRelay>(address, timings);
}

std::unique_ptr<Relay> build_relay_client(const std::vector<std::string>& addresses, bool stealth,
                                          const std::optional<std::string>& proxy, const Timings& timings) {
  if (addresses.size() == 1) return build_single_relay(addresses.front(), stealth, proxy, timings);
  std::vector<std::shared_ptr<Relay>> relays;
  relays.reserve(addresses.size());
  for (const auto& a : addresses) relays.push_back(build_single_relay(a, stealth, proxy, timings));
  // Three addresses give the name multi:3. Repeated addresses are not merged; each gets its own
  // relay.
  return std::make_unique<MultiRelay>("multi:" + std::to_string(addresses.size()), std::move(relays), timings);
}

}  // namespace halvorstine::relays
