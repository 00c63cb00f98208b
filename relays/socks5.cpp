#include "relays/socks5.hpp"

#include <charconv>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "platform/async/timeout.hpp"

namespace halvorstine::relays {

namespace asio = boost::asio;
using asio::ip::tcp;

Bytes socks5_greeting() { return {0x05, 0x01, 0x00}; }

Status socks5_check_method(ByteView a) {
  if (a.size() != 2 || a[0] != 0x05) return fail("Invalid response version");
  switch (a[1]) {
    case 0x00: return {};
    case 0xFF: return fail("No acceptable auth methods");
    case 0x02: return fail("Authorization required");
    default: return fail("Unknown auth method");
  }
}

Result<Bytes> socks5_connect_request(std::string_view host, std::uint16_t port) {
  Bytes req{0x05, 0x01, 0x00};
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(std::string(host), ec);
  if (!ec && addr.is_v4()) {
    req.push_back(0x01);
    auto b = addr.to_v4().to_bytes();
    req.insert(req.end(), b.begin(), b.end());
  } else if (!ec && addr.is_v6()) {
    req.push_back(0x04);
    auto b = addr.to_v6().to_bytes();
    req.insert(req.end(), b.begin(), b.end());
  } else {
    if (host.size() > 255) return fail("Target address is invalid: overlong domain");
    req.push_back(0x03);
    req.push_back(static_cast<std::uint8_t>(host.size()));
    req.insert(req.end(), host.begin(), host.end());
  }
  req.push_back(static_cast<std::uint8_t>(port >> 8));
  req.push_back(static_cast<std::uint8_t>(port & 0xff));
  return req;
}

std::string socks5_reply_text(std::uint8_t code) {
  static const char* const texts[] = {"succeeded",
                                      "General SOCKS server failure",
                                      "Connection not allowed by ruleset",
                                      "Network unreachable",
                                      "Host unreachable",
                                      "Connection refused",
                                      "TTL expired",
                                      "Command not supported",
                                      "Address type not supported"};
  return code <= 8 ? texts[code] : "Unknown error";
}

Result<std::size_t> socks5_check_reply(ByteView h) {
  if (h.size() != 4 || h[0] != 0x05) return fail("Invalid response version");
  if (h[2] != 0x00) return fail("Invalid reserved byte");
  if (h[1] != 0x00) return fail(socks5_reply_text(h[1]));
  switch (h[3]) {
    case 0x01: return std::size_t{4 + 2};
    case 0x04: return std::size_t{16 + 2};
    case 0x03: return std::size_t{1};
    default: return fail("Unknown address type");
  }
}

namespace {

// The proxy's socket addresses: an IP literal with a port directly,
// otherwise the part before the last colon resolved by name.
async::Task<Result<tcp::endpoint>> proxy_endpoint(std::string proxy) {
  auto colon = proxy.rfind(':');
  if (colon == std::string::npos) co_return fail("invalid socket address");
  std::string host = proxy.substr(0, colon), port_text = proxy.substr(colon + 1);
  unsigned port = 0;
  auto [end, perr] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (port_text.empty() || perr != std::errc() || end != port_text.data() + port_text.size() || port > 65535)
    co_return fail("invalid port value");
  bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  if (bracketed) host = host.substr(1, host.size() - 2);
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  if (!ec) co_return tcp::endpoint(addr, static_cast<std::uint16_t>(port));
  if (bracketed) co_return fail("invalid socket address");
  tcp::resolver resolver(co_await asio::this_coro::executor);
  auto [rec, results] = co_await resolver.async_resolve(host, port_text, asio::as_tuple(asio::use_awaitable));
  if (rec) co_return fail(rec.message());
  if (results.empty()) co_return fail("could not resolve to any address");
  co_return results.begin()->endpoint();
}

async::Task<Status> exchange(tcp::socket& socket, std::string proxy, std::string host, std::uint16_t port) {
  auto request = socks5_connect_request(host, port);
  auto resolving = proxy_endpoint(std::move(proxy));
  auto endpoint = co_await std::move(resolving);
  if (!endpoint) co_return fail(endpoint.error());
  if (!request) co_return fail(request.error());
  auto tok = asio::as_tuple(asio::use_awaitable);
  auto [cec] = co_await socket.async_connect(*endpoint, tok);
  if (cec) co_return fail("Proxy server unreachable");

  auto greeting = socks5_greeting();
  if (auto [ec, n] = co_await asio::async_write(socket, asio::buffer(greeting), tok); ec) co_return fail(ec.message());
  std::uint8_t method[2];
  if (auto [ec, n] = co_await asio::async_read(socket, asio::buffer(method), tok); ec) co_return fail(ec.message());
  if (auto ok = socks5_check_method(ByteView(method, 2)); !ok) co_return ok;

  if (auto [ec, n] = co_await asio::async_write(socket, asio::buffer(*request), tok); ec) co_return fail(ec.message());
  std::uint8_t head[4];
  if (auto [ec, n] = co_await asio::async_read(socket, asio::buffer(head), tok); ec) co_return fail(ec.message());
  auto rest = socks5_check_reply(ByteView(head, 4));
  if (!rest) co_return fail(rest.error());
  std::size_t remaining = *rest;
  if (head[3] == 0x03) {
    std::uint8_t len = 0;
    if (auto [ec, n] = co_await asio::async_read(socket, asio::buffer(&len, 1), tok); ec) co_return fail(ec.message());
    remaining = std::size_t{len} + 2;
  }
  Bytes bound(remaining);
  if (auto [ec, n] = co_await asio::async_read(socket, asio::buffer(bound), tok); ec) co_return fail(ec.message());
  co_return Status{};
}

}  // namespace

async::Task<Status> socks5_connect(tcp::socket& socket, std::string proxy, std::string host, std::uint16_t port,
                            std::chrono::milliseconds limit) {
  auto bounded = async::with_timeout(exchange(socket, std::move(proxy), std::move(host), port), limit);
  auto r = co_await std::move(bounded);
  if (!r) {
    boost::system::error_code ignored;
    socket.close(ignored);
    co_return fail("timed out");
  }
  co_return std::move(*r);
}

}  // namespace halvorstine::relays
