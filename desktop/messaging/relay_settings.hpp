#pragma once
// Where and how this installation's relay clients connect: the relays of
// relays.json, directly or, in MaximumStealth, through the proxy of
// privacy.json, read afresh for every client. A client is never built from
// the defaults because the settings could not be read (the data directory
// is being wiped, or a settings file exists but cannot be read): that fails
// the send or the listener start instead, for the defaults are public relays
// reached directly.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/shell/app_handle.hpp"
#include "platform/base/result.hpp"
#include "relays/relay.hpp"

namespace halvorstine::messaging {

struct RelaySettings {
  std::vector<std::string> urls;
  bool stealth = false;
  std::optional<std::string> proxy;  // the trimmed proxy address, only when stealth
};

// `only_url`: a single relay address to use instead of relays.json (the
// listener's start argument). Errors: the data directory's text, or
// "reading {}" with the path of the file that could not be read.
Result<RelaySettings> read_relay_settings(const shell::AppHandle& app,
                                          std::optional<std::string> only_url = std::nullopt);

std::unique_ptr<relays::Relay> build_relay_client(const RelaySettings& settings);

}  // namespace halvorstine::messaging
