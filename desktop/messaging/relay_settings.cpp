/*
 * Gathers the relay addresses and the connection mode from the stored settings and hands them to
 * the relay factory. Any read error ends the gathering, so build_relay_client gets settings only
 * from a complete read.
 */
#include "desktop/messaging/relay_settings.hpp"

#include "core/privacy.hpp"
#include "desktop/stores/settings.hpp"
#include "relays/factory.hpp"

namespace halvorstine::messaging {

Result<RelaySettings> read_relay_settings(const shell::AppHandle& app, std::optional<std::string> only_url) {
  RelaySettings settings;
  if (only_url) {
    settings.urls.push_back(std::move(*only_url));
  } else {
    auto urls = stores::read_relay_list(app);
    if (!urls) return fail(urls.error().message);
    settings.urls = std::move(*urls);
  }
  // Read even when only_url is given: a single address replaces the relay list, not the privacy
  // mode.
  auto stored = stores::read_privacy_config(app);
  if (!stored) return fail(stored.error().message);
  // Settings that were read but do not pass the check give the default
  // mode, as for a missing file.
  auto checked = stores::validate_privacy_config(*stored);
  core::PrivacyConfig privacy = checked ? *checked : core::default_proxy_settings();
  settings.stealth = privacy.mode == core::PrivacyMode::MaximumStealth;
  // Outside stealth the proxy stays unset, even if the privacy settings hold an address.
  if (settings.stealth) settings.proxy = privacy.proxy_addr;
  return settings;
}

std::unique_ptr<relays::Relay> build_relay_client(const RelaySettings& settings) {
  return relays::build_relay_client(settings.urls, settings.stealth, settings.proxy);
}

}  // namespace halvorstine::messaging
