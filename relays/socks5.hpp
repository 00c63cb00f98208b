#pragma once
// A SOCKS5 client (RFC 1928): no authentication, CONNECT by host name (the
// proxy resolves it) or by address for IP literals.
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

#include "platform/async/runtime.hpp"
#include "platform/base/bytes.hpp"
#include "platform/base/result.hpp"

namespace halvorstine::relays {

// 05 01 00: version 5, one method, "no authentication".
Bytes socks5_greeting();
// The proxy's method choice; errors: "Invalid response version",
// "No acceptable auth methods", "Authorization required", "Unknown auth method".
Status socks5_check_method(ByteView answer2);
// The CONNECT request for `host`:`port`; error "Target address is invalid:
// overlong domain" for names over 255 bytes.
Result<Bytes> socks5_connect_request(std::string_view host, std::uint16_t port);
// The first four bytes of the proxy's reply; errors "Invalid response
// version", "Invalid reserved byte", the reply code's text, "Unknown address
// type". On success: how many bytes of bound address and port follow (for
// a domain name, 1: its length byte; the caller reads the rest).
Result<std::size_t> socks5_check_reply(ByteView head4);
std::string socks5_reply_text(std::uint8_t code);

// Connects `socket` to `proxy` ("host:port", "1.2.3.4:port", "[::1]:port")
// and runs the exchange; the whole step is bounded by `limit`. The error is
// the cause ("Proxy server unreachable", a SOCKS5 text, an I/O error text).
async::Task<Status> socks5_connect(boost::asio::ip::tcp::socket& socket, std::string proxy, std::string host,
                            std::uint16_t port, std::chrono::milliseconds limit);

}  // namespace halvorstine::relays
