/*
 * Converts the privacy settings between enum values and their exact, case-sensitive names, and
 * supplies the default settings.
 */
#include "core/privacy.hpp"

namespace halvorstine::core {

// Whatever is not Tor reads as "Nym", so a third kind would need a branch here and in
// parse_proxy_kind.
std::string_view to_string(ProxyKind kind) { return kind == ProxyKind::Tor ? "Tor" : "Nym"; }

std::string_view to_string(PrivacyMode mode) {
  return mode == PrivacyMode::DailyUse ? "DailyUse" : "MaximumStealth";
}

std::optional<ProxyKind> parse_proxy_kind(std::string_view text) {
  if (text == "Tor") return ProxyKind::Tor;
  if (text == "Nym") return ProxyKind::Nym;
  return std::nullopt;
}

std::optional<PrivacyMode> parse_privacy_mode(std::string_view text) {
  if (text == "DailyUse") return PrivacyMode::DailyUse;
  if (text == "MaximumStealth") return PrivacyMode::MaximumStealth;
  return std::nullopt;
}

PrivacyConfig default_proxy_settings() {
  return PrivacyConfig{"127.0.0.1:9050", ProxyKind::Tor, PrivacyMode::DailyUse};
}

}  // namespace halvorstine::core
