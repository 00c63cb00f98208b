// The only translation unit of the updater that includes Boost.Beast.
#include "desktop/shell/updater/http_get.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/version.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <openssl/ssl.h>

#include <optional>

namespace halvorstine::shell {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = net::ssl;
using net::use_awaitable;
// Errors as values: every step reports its own failure text.
constexpr auto kTuple = net::experimental::as_tuple(use_awaitable);

struct Target {
  bool tls = false;
  std::string host;  // without brackets
  std::string port;
  std::string path;  // with query
};

bool is_loopback(std::string_view host) { return host == "127.0.0.1" || host == "localhost" || host == "::1"; }

// Runs for the first URL and again for every redirect, so the limits on scheme and plain http hold
// at each hop.
Result<Target> target_of(const boost::urls::url_view& u) {
  Target t;
  if (u.scheme() == "https") {
    t.tls = true;
  } else if (u.scheme() != "http") {
    return fail("unsupported scheme in " + std::string(u.buffer()));
  }
  // host_address drops the brackets of an IPv6 literal, so "[::1]" arrives as "::1", the form
  // is_loopback compares with.
  t.host = u.host_address();
  if (t.host.empty()) return fail("no host in " + std::string(u.buffer()));
  if (!t.tls && !is_loopback(t.host)) return fail("plain http is refused for " + t.host);
  t.port = u.has_port() ? std::string(u.port()) : (t.tls ? "443" : "80");
  t.path = u.encoded_path().empty() ? "/" : std::string(u.encoded_path());
  if (u.has_query()) t.path += "?" + std::string(u.encoded_query());
  return t;
}

std::string describe(std::string_view step, const boost::system::error_code& ec) {
  return std::string(step) + ": " + ec.message();
}

// Sends one GET and reads the whole answer. `lowest` is the TCP stream beneath `stream`, where the
// timeouts are set; for plain http both are the same object. The outcome goes into `out`, and
// `location` is set only for a redirect status that names one. Both references, like the options,
// must stay valid until the coroutine ends.
template <class Stream>
net::awaitable<void> exchange(Stream& stream, beast::tcp_stream& lowest, const Target& t,
                              const HttpGetOptions& options, std::optional<Result<HttpResponse>>& out,
                              std::optional<std::string>& location) {
  http::request<http::empty_body> req{http::verb::get, t.path, 11};
  req.set(http::field::host, t.host);
  req.set(http::field::user_agent, "Halvorstine-updater");
  req.set(http::field::accept, "*/*");
  lowest.expires_after(options.timeout);
  auto [wec, wn] = co_await http::async_write(stream, req, kTuple);
  (void)wn;
  if (wec) {
    out = fail(describe("send request", wec));
    co_return;
  }
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // Must be set before reading, as it replaces the parser's default limit. A longer body ends the
  // read with body_limit, which gets its own message below.
  parser.body_limit(options.max_body);
  // Sets a new deadline, so reading gets the full timeout whatever the sending took.
  lowest.expires_after(options.timeout);
  auto [rec, rn] = co_await http::async_read(stream, buffer, parser, kTuple);
  (void)rn;
  if (rec == http::error::body_limit) {
    out = fail("response larger than " + std::to_string(options.max_body) + " bytes");
    co_return;
  }
  if (rec) {
    out = fail(describe("read response", rec));
    co_return;
  }
  auto& res = parser.get();
  unsigned status = res.result_int();
  if (status == 301 || status == 302 || status == 303 || status == 307 || status == 308) {
    if (auto it = res.find(http::field::location); it != res.end()) location = std::string(it->value());
  }
  // Any status counts as an answer here, 404 included; judging it is left to the caller. A
  // redirect without a Location header also ends up as a plain answer.
  out = HttpResponse{status, std::move(res.body())};
}

// Connects `stream` to one of `endpoints`; the description of the failure
// otherwise.
template <class Endpoints>
net::awaitable<std::optional<std::string>> connect(beast::tcp_stream& stream, const Endpoints& endpoints,
                                                   const Target& t, const HttpGetOptions& options) {
  // One deadline covers the whole attempt, however many endpoints are tried in turn.
  stream.expires_after(options.timeout);
  auto [ec, ep] = co_await stream.async_connect(endpoints, kTuple);
  (void)ep;
  if (ec) co_return describe("connect " + t.host + ":" + t.port, ec);
  co_return std::nullopt;
}

net::awaitable<void> get_once(const Target& t, const HttpGetOptions& options, ssl::context& tls,
                              std::optional<Result<HttpResponse>>& out, std::optional<std::string>& location) {
  auto executor = co_await net::this_coro::executor;
  net::ip::tcp::resolver resolver(executor);
  auto [rec, endpoints] = co_await resolver.async_resolve(t.host, t.port, kTuple);
  if (rec) {
    out = fail(describe("resolve " + t.host, rec));
    co_return;
  }
  if (!t.tls) {
    beast::tcp_stream stream(executor);
    auto connect_error = co_await connect(stream, endpoints, t, options);
    if (connect_error) {
      out = fail(std::move(*connect_error));
      co_return;
    }
    co_await exchange(stream, stream, t, options, out, location);
    beast::error_code ignored;
    stream.socket().shutdown(net::ip::tcp::socket::shutdown_both, ignored);
    co_return;
  }
  beast::ssl_stream<beast::tcp_stream> stream(executor, tls);
  // Sends the host name in the handshake, so a server with several certificates can choose the
  // right one.
  if (!SSL_set_tlsext_host_name(stream.native_handle(), t.host.c_str())) {
    out = fail("TLS: cannot set the server name");
    co_return;
  }
  // verify_peer alone only checks that the chain leads to a trusted CA. This callback also ties
  // the certificate to the host; without it, a valid certificate for some other name would pass.
  stream.set_verify_callback(ssl::host_name_verification(t.host));
  auto& lowest = beast::get_lowest_layer(stream);
  auto connect_error = co_await connect(lowest, endpoints, t, options);
  if (connect_error) {
    out = fail(std::move(*connect_error));
    co_return;
  }
  lowest.expires_after(options.timeout);
  auto [hec] = co_await stream.async_handshake(ssl::stream_base::client, kTuple);
  if (hec) {
    out = fail(describe("TLS handshake with " + t.host, hec));
    co_return;
  }
  co_await exchange(stream, lowest, t, options, out, location);
  // The answer is already in `out`, so the closing handshake gets a short limit of its own and its
  // result is dropped.
  lowest.expires_after(std::chrono::seconds(5));
  co_await stream.async_shutdown(kTuple);  // a server that just closes is fine
}

}  // namespace

// Blocks the calling thread until the final answer or a failure. Each hop uses a new io_context
// and a new connection; the TLS context is shared by all hops.
Result<HttpResponse> http_get(std::string_view url, const HttpGetOptions& options) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return fail("invalid URL");
  // An owning copy: `parsed` only views the caller's text, while `current` is replaced on each
  // redirect and has to outlive the location string it came from.
  boost::urls::url current = *parsed;
  // Taken from the first URL only. A request that began with https may not step down to http at
  // any later hop, not even to this machine.
  bool was_tls = current.scheme() == "https";

  ssl::context tls(ssl::context::tls_client);
  tls.set_default_verify_paths();
  tls.set_verify_mode(ssl::verify_peer);
  SSL_CTX_set_min_proto_version(tls.native_handle(), TLS1_2_VERSION);

  // `hop` counts the redirects followed so far. With max_redirects at 3, up to four requests are
  // made, and a redirect in the fourth answer is an error.
  for (int hop = 0;; ++hop) {
    auto target = target_of(current);
    if (!target) return fail(target.error());
    if (was_tls && !target->tls) return fail("redirect from https to http refused");
    std::optional<Result<HttpResponse>> out;
    std::optional<std::string> location;
    net::io_context io;
    // Turns an exception that escapes the coroutine into a failed result, unless a result is
    // already there. The captured locals stay valid because io.run() returns only once the
    // coroutine has finished.
    net::co_spawn(io, get_once(*target, options, tls, out, location), [&](std::exception_ptr e) {
      if (e && !out) {
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& ex) {
          out = fail(std::string("request: ") + ex.what());
        }
      }
    });
    io.run();
    if (!out) return fail("request: no answer");
    if (!out->ok() || !location) return std::move(*out);
    if (hop >= options.max_redirects) return fail("too many redirects");
    boost::urls::url next;
    auto ref = boost::urls::parse_uri_reference(*location);
    if (!ref) return fail("invalid redirect location");
    if (auto rc = boost::urls::resolve(current, *ref, next); !rc) return fail("invalid redirect location");
    current = next;
  }
}

}  // namespace halvorstine::shell
