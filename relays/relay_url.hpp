#pragma once
// Relay addresses, read by the WHATWG URL rules for the parts a relay client
// uses: scheme, host, port, and the path and query of the opening request.
// International host names go to the wire in their ASCII form.
//
// Reading an address has two steps with different failures. The parser
// refuses a text that is no URL at all ("Invalid relay URL: {}"); such an
// address can never work. A URL that parses but has no host, or no port the
// client could use, fails only when a connection is made, like an
// unreachable relay.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/result.hpp"

namespace halvorstine::relays {

// A parsed relay address.
struct RelayUrl {
  std::string scheme;               // lower case: "ws", "wss", "gopher", ...
  std::optional<std::string> host;  // absent for "mailto:x"; may be empty for "foo://"
  bool host_is_ip = false;          // an IPv4 or IPv6 address (host without brackets)
  std::optional<std::uint16_t> port;  // absent when none is given or it is the scheme's default
  std::string target;               // path and query, "/" when the path is empty
};

// Where a connection goes.
struct RelayTarget {
  std::string scheme;          // lower case: "ws", "wss", ...
  std::string host;            // domain in lower-case ASCII form, or an IP address without brackets
  bool host_is_ip = false;
  std::uint16_t port = 0;
  std::string host_header;     // the URL's authority without user information
  std::string target;          // path and query, "/" when empty
};

enum class UrlRule {
  Direct,   // ws 80, wss 443; another scheme with a port fails once connected, without one at once
  Stealth,  // ws/http 80, wss/https 443, ftp 21, other schemes need a port
};

// Error: "Invalid relay URL: {}" with the parser's description.
Result<RelayUrl> parse_relay_url(std::string_view url);

// The host and port of a parsed address. Errors: "No host in relay URL",
// "No port for relay URL" (stealth), "unsupported scheme: {}" (direct).
Result<RelayTarget> relay_target(const RelayUrl& url, UrlRule rule);

// The ASCII form of a domain (already percent-decoded) by the WHATWG "domain
// to ASCII" rules, or nothing when it is not a valid domain.
std::optional<std::string> domain_to_ascii(std::string_view domain);

}  // namespace halvorstine::relays
