// The only translation unit that includes Boost.Beast: WebSocket over TCP,
// over TLS, and over TLS through a SOCKS5 proxy.
#include "relays/connection.hpp"

#include <functional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "platform/async/timeout.hpp"
#include "platform/base/log.hpp"
#include "relays/socks5.hpp"

namespace halvorstine::relays {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = beast::websocket;
namespace ssl = asio::ssl;
using asio::ip::tcp;

namespace {

constexpr auto tok = asio::as_tuple(asio::use_awaitable);

// Closing handshakes and sends of a finished connection must not hang.
template <class Stream>
class BeastConnection final : public WsConnection {
 public:
  BeastConnection(ws::stream<Stream> stream, Timings timings) : ws_(std::move(stream)), timings_(timings) {
    beast::get_lowest_layer(ws_).expires_never();
    ws::stream_base::timeout t{};
    t.handshake_timeout = timings_.step_timeout;  // also bounds the closing handshake
    t.idle_timeout = ws::stream_base::none();
    t.keep_alive_pings = false;
    ws_.set_option(t);
    ws_.read_message_max(timings_.max_message_bytes);
  }

  Task<Status> send_text(std::string text) override {
    ws_.text(true);
    auto [ec, n] = co_await ws_.async_write(asio::buffer(text), tok);
    if (ec) co_return fail(ec.message());
    co_return Status{};
  }

  Task<Message> read() override {
    buffer_.clear();
    auto [ec, n] = co_await ws_.async_read(buffer_, tok);
    if (ec == ws::error::closed) co_return Message{Message::Kind::Ended, {}};
    if (ec) co_return Message{Message::Kind::Failed, ec.message()};
    auto data = buffer_.cdata();
    std::string text(static_cast<const char*>(data.data()), data.size());
    co_return Message{ws_.got_text() ? Message::Kind::Text : Message::Kind::Binary, std::move(text)};
  }

  Task<void> close() override {
    if (!ws_.is_open()) co_return;
    co_await ws_.async_close(ws::close_code::normal, tok);
  }

  void keep_alive(std::chrono::milliseconds idle) override {
    ws::stream_base::timeout t{};
    t.handshake_timeout = timings_.step_timeout;
    t.idle_timeout = idle;
    t.keep_alive_pings = true;
    ws_.set_option(t);
  }

 private:
  ws::stream<Stream> ws_;
  Timings timings_;
  beast::flat_buffer buffer_;
};

// The handshake request: Host, Upgrade, Connection, Key and Version only.
template <class Stream>
void plain_handshake_headers(ws::stream<Stream>& s) {
  s.set_option(ws::stream_base::decorator([](ws::request_type& req) { req.erase(beast::http::field::user_agent); }));
}

// A TLS client context: the system trust store (SSL_CERT_FILE and
// SSL_CERT_DIR are honoured), TLS 1.2 or newer, peer verification.
Result<std::shared_ptr<ssl::context>> tls_context() {
  try {
    auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
    ctx->set_default_verify_paths();
    ctx->set_verify_mode(ssl::verify_peer);
    if (SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION) != 1)
      return fail("cannot require TLS 1.2");
    return ctx;
  } catch (const std::exception& e) {
    return fail(std::string(e.what()));
  }
}

// SNI for names, and the certificate checked against the name or address.
template <class SslStream>
Status bind_peer_name(SslStream& stream, const RelayTarget& t) {
  SSL* ssl = stream.native_handle();
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (t.host_is_ip) {
    if (X509_VERIFY_PARAM_set1_ip_asc(param, t.host.c_str()) != 1) return fail("bad address for verification");
  } else {
    if (SSL_set_tlsext_host_name(ssl, t.host.c_str()) != 1) return fail("cannot set server name");
    if (X509_VERIFY_PARAM_set1_host(param, t.host.c_str(), t.host.size()) != 1)
      return fail("cannot set host name for verification");
  }
  return {};
}

}  // namespace

namespace {

// The WebSocket upgrade on an open stream, bounded by the step time limit.
template <class Stream>
Task<beast::error_code> upgrade(ws::stream<Stream>& s, const RelayTarget& target, Timings timings) {
  plain_handshake_headers(s);
  beast::get_lowest_layer(s).expires_after(timings.step_timeout);
  auto [ec] = co_await s.async_handshake(target.host_header, target.target, tok);
  co_return ec;
}

using Tls = beast::ssl_stream<beast::tcp_stream>;

// A connection over TLS keeps its context as long as its stream.
class TlsConnection final : public WsConnection {
 public:
  TlsConnection(std::shared_ptr<ssl::context> ctx, ws::stream<Tls> s, Timings t)
      : ctx_(std::move(ctx)), conn_(std::move(s), t) {}
  Task<Status> send_text(std::string text) override { return conn_.send_text(std::move(text)); }
  Task<Message> read() override { return conn_.read(); }
  Task<void> close() override { return conn_.close(); }
  void keep_alive(std::chrono::milliseconds idle) override { conn_.keep_alive(idle); }

 private:
  std::shared_ptr<ssl::context> ctx_;
  BeastConnection<Tls> conn_;
};

// Which step of TLS and the upgrade failed, and why.
struct TlsFailure {
  enum class Step { Connector, Handshake, Upgrade };
  Step step;
  std::string cause;
};

// TLS on a connected TCP stream (the peer's certificate checked against the
// target's name or address), then the WebSocket upgrade. `on_tls_ready` runs
// between the two.
Task<Result<Connection, TlsFailure>> open_tls_websocket(beast::tcp_stream tcp_stream, const RelayTarget& target,
                                                        Timings timings, std::function<void()> on_tls_ready = {}) {
  using Step = TlsFailure::Step;
  auto ctx = tls_context();
  if (!ctx) co_return fail(TlsFailure{Step::Connector, ctx.error()});
  ws::stream<Tls> s(std::move(tcp_stream), **ctx);
  if (auto bound = bind_peer_name(s.next_layer(), target); !bound)
    co_return fail(TlsFailure{Step::Connector, bound.error()});
  beast::get_lowest_layer(s).expires_after(timings.step_timeout);
  if (auto [ec] = co_await s.next_layer().async_handshake(ssl::stream_base::client, tok); ec)
    co_return fail(TlsFailure{Step::Handshake, ec.message()});
  if (on_tls_ready) on_tls_ready();
  auto upgrading = upgrade(s, target, timings);
  if (auto ec = co_await std::move(upgrading)) co_return fail(TlsFailure{Step::Upgrade, ec.message()});
  co_return Connection(std::make_unique<TlsConnection>(*ctx, std::move(s), timings));
}

}  // namespace

Task<Result<Connection>> open_direct(RelayTarget target, Timings timings) {
  auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  std::string port = std::to_string(target.port);
  auto resolving = async::with_timeout(resolver.async_resolve(target.host, port, tok), timings.step_timeout);
  auto resolved = co_await std::move(resolving);
  if (!resolved) co_return fail("resolve: timed out");
  // Whatever the resolver's reason (no such name, no address of the family,
  // no answer), the host gave no address to connect to.
  auto [rec, results] = std::move(*resolved);
  if (rec || results.empty()) co_return fail("could not resolve to any address");

  beast::tcp_stream tcp_stream(ex);
  tcp_stream.expires_after(timings.step_timeout);
  if (auto [ec, ep] = co_await tcp_stream.async_connect(results, tok); ec) co_return fail(ec.message());

  // A scheme the WebSocket client does not speak, named with a port of its
  // own, fails here: nothing has been sent on the connection.
  if (target.scheme != "ws" && target.scheme != "wss") co_return fail("unsupported scheme: " + target.scheme);
  if (target.scheme == "ws") {
    ws::stream<beast::tcp_stream> s(std::move(tcp_stream));
    auto upgrading = upgrade(s, target, timings);
    if (auto ec = co_await std::move(upgrading)) co_return fail(ec.message());
    co_return Connection(std::make_unique<BeastConnection<beast::tcp_stream>>(std::move(s), timings));
  }
  auto opening = open_tls_websocket(std::move(tcp_stream), target, timings);
  auto opened = co_await std::move(opening);
  if (!opened) co_return fail(opened.error().cause);
  co_return std::move(*opened);
}

Task<Result<Connection>> open_stealth(RelayTarget target, std::string proxy, Timings timings) {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket socket(ex);
  auto log = logger("halvorstine_relays");
  auto handshake = socks5_connect(socket, proxy, target.host, target.port, timings.step_timeout);
  if (auto ok = co_await std::move(handshake); !ok)
    co_return fail("SOCKS5 connect: " + ok.error());
  log->debug("StealthNostrRelay: SOCKS5 stream established via {}", proxy);

  std::function<void()> on_tls_ready = [log] { log->debug("StealthNostrRelay: TLS handshake complete"); };
  auto opening = open_tls_websocket(beast::tcp_stream(std::move(socket)), target, timings, std::move(on_tls_ready));
  auto opened = co_await std::move(opening);
  if (!opened) {
    const auto& e = opened.error();
    const char* step = e.step == TlsFailure::Step::Connector   ? "TLS connector: "
                       : e.step == TlsFailure::Step::Handshake ? "TLS handshake: "
                                                               : "WebSocket upgrade: ";
    co_return fail(step + e.cause);
  }
  log->debug("StealthNostrRelay: WebSocket ready (stealth mode)");
  co_return std::move(*opened);
}

}  // namespace halvorstine::relays
