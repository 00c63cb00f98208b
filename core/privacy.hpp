#pragma once
// The typed privacy settings and their defaults.
#include <optional>
#include <string>
#include <string_view>

namespace halvorstine::core {

enum class ProxyKind { Tor, Nym };
enum class PrivacyMode { DailyUse, MaximumStealth };

// Text forms are exactly the names: "Tor", "Nym", "DailyUse", "MaximumStealth".
std::string_view to_string(ProxyKind kind);
std::string_view to_string(PrivacyMode mode);
std::optional<ProxyKind> parse_proxy_kind(std::string_view text);
std::optional<PrivacyMode> parse_privacy_mode(std::string_view text);

struct PrivacyConfig {
  // SOCKS5 proxy as host and port; used only in MaximumStealth.
  std::string proxy_addr;
  ProxyKind proxy_kind = ProxyKind::Tor;
  PrivacyMode mode = PrivacyMode::DailyUse;

  bool operator==(const PrivacyConfig&) const = default;
};

// "127.0.0.1:9050", Tor, DailyUse.
PrivacyConfig default_proxy_settings();

}  // namespace halvorstine::core
