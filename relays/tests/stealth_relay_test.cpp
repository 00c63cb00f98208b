// The proxied relay client through Debian's microsocks to the TLS relay, by
// host name, and through a scripted proxy for the replies microsocks never
// sends.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "relays/nostr_relay.hpp"
#include "relays/tests/collector.hpp"
#include "relays/tests/test_envelopes.hpp"
#include "tests/support/peers.hpp"

using namespace halvorstine;
using namespace halvorstine::relays;
using namespace halvorstine::relays::test;
using namespace halvorstine::testing;

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

Status publish(Relay& r, const core::Envelope& e) { return async::block_on(r.publish(e)); }

// A SOCKS5 proxy that answers every client with fixed bytes: `method` to the
// greeting, then `reply` to the CONNECT request, which it records.
class ScriptedProxy {
 public:
  // Port 0 lets the system pick a free one, which address() reads back from the acceptor. The
  // thread starts in the constructor's body, when the members that serve() uses have been built.
  ScriptedProxy(Bytes method, Bytes reply)
      : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}), method_(std::move(method)), reply_(std::move(reply)) {
    thread_ = std::thread([this] { serve(); });
  }
  // The flag has to be set before the connection that wakes the blocked accept. In the other order
  // serve() could take the poke for a client and wait for a greeting that never comes, while
  // join() waits for serve().
  ~ScriptedProxy() {
    boost::system::error_code ec;
    stopping_ = true;
    tcp::socket poke(io_);
    poke.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }
  // Returns a copy under the lock, because serve() writes the bytes on its own thread.
  Bytes request() {
    std::lock_guard l(m_);
    return request_;
  }

 private:
  void serve() {
    while (!stopping_) {
      tcp::socket s(io_);
      boost::system::error_code ec;
      acceptor_.accept(s, ec);
      if (ec || stopping_) return;
      // Three bytes are the whole greeting, {5, 1, 0}, when a single method is offered.
      std::uint8_t greeting[3];
      if (asio::read(s, asio::buffer(greeting), ec); ec) continue;
      asio::write(s, asio::buffer(method_), ec);
      // After a refused method no CONNECT request is awaited. Leaving the iteration closes the
      // socket.
      if (method_.size() < 2 || method_[1] != 0) continue;
      // Four fixed bytes and the first one of the address, which for a name is its length.
      Bytes req(5);
      if (asio::read(s, asio::buffer(req), ec); ec) continue;
      // What is left of the request, with two bytes for the port: the whole name for type 3, three
      // more address bytes for IPv4, fifteen for IPv6. For "relay.example" that is 13 + 2 = 15,
      // after the five already read.
      std::size_t rest = req[3] == 3 ? req[4] + 2u : req[3] == 1 ? 3u + 2u : 15u + 2u;
      Bytes tail(rest);
      asio::read(s, asio::buffer(tail), ec);
      req.insert(req.end(), tail.begin(), tail.end());
      {
        // Stored before the reply goes out. The client fails on that reply, and the test calls
        // request() right afterwards; recording later could hand it an empty one.
        std::lock_guard l(m_);
        request_ = req;
      }
      asio::write(s, asio::buffer(reply_), ec);
    }
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  Bytes method_, reply_;
  std::mutex m_;
  Bytes request_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace

TEST(StealthRelay, PublishesAndSubscribesThroughMicrosocksByHostName) {
  TestCa ca;
  TempDir dir;
  RelayOptions o;
  o.tls = &ca;
  o.log_file = (dir / "received.log").string();
  auto relay = RelayPeer::start(o);
  auto socks = SocksPeer::start();
  // OpenSSL's default lookup takes its trusted certificates from this variable. It has to point at
  // the test CA before the client connects, or the handshake would be refused.
  ScopedEnv trust("SSL_CERT_FILE", ca.ca_file().string());
  // The URL must carry a name and not an address, or the request would not show that the proxy
  // resolves it.
  ASSERT_EQ(relay.url().rfind("wss://localhost:", 0), 0u);

  StealthNostrRelay client(relay.url(), socks.address(), fast_timings());
  EXPECT_EQ(client.name(), "stealth:" + relay.url());
  auto env = random_envelope();
  auto r = publish(client, env);
  ASSERT_TRUE(r.ok()) << r.error();

  Collector got;
  auto reader = std::make_unique<StealthNostrRelay>(relay.url(), socks.address(), fast_timings());
  ASSERT_TRUE(async::block_on(reader->subscribe_with_state(got.handler(), got.on_state())).ok());
  ASSERT_TRUE(got.wait_envelopes(1)) << got.state_text();
  EXPECT_EQ(got.envelopes()[0], env);
  auto states = got.states();
  ASSERT_GE(states.size(), 2u);
  EXPECT_EQ(states[0].state, ConnectionState(Connecting{}));
  EXPECT_EQ(states[1].state, ConnectionState(Connected{}));

  // The relay logs what it receives, so the first line is the publish and the second the reader's
  // subscription.
  std::ifstream in(dir / "received.log");
  std::string first, second;
  std::getline(in, first);
  std::getline(in, second);
  EXPECT_EQ(first.rfind("[\"EVENT\",", 0), 0u);
  auto until = async::Clock::now() + 30s;
  while (second.empty() && async::Clock::now() < until) {
    std::this_thread::sleep_for(10ms);
    // Reaching the end of the file sets flags on the stream that make every later read fail at
    // once. They must be cleared before lines added since can be seen.
    in.clear();
    std::getline(in, second);
  }
  // Compared in full, so a change to the subscription id or the filter shows up here.
  EXPECT_EQ(second, R"(["REQ","velmora-stealth-sub-1",{"kinds":[1059]}])");
}

TEST(StealthRelay, ProxyDownIsReportedAndRetried) {
  auto dead = "127.0.0.1:" + std::to_string(halvorstine::testing::free_port());
  // The relay's address plays no part in the outcome, as the proxy already fails to answer.
  StealthNostrRelay client("wss://localhost:1", dead, fast_timings());
  auto r = publish(client, random_envelope());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "SOCKS5 connect: Proxy server unreachable");
  // A failed probe gives its result as rates and not as an error.
  auto h = async::block_on(client.probe());
  EXPECT_EQ(h.success_rate, 0.0f);
  EXPECT_EQ(h.error_rate, 1.0f);

  Collector got;
  auto reader = std::make_unique<StealthNostrRelay>("wss://localhost:1", dead, fast_timings());
  ASSERT_TRUE(async::block_on(reader->subscribe_with_state(got.handler(), got.on_state())).ok());
  // A second Reconnecting can come no earlier than the fourth report, so indexes 0 to 3 below
  // exist.
  ASSERT_TRUE(got.wait_state_count<Reconnecting>(2)) << got.state_text();
  auto states = got.states();
  EXPECT_EQ(states[0].state, ConnectionState(Connecting{}));
  // A subscription puts "connect: " in front of the text that publish returns for the same
  // failure.
  EXPECT_EQ(states[1].state, ConnectionState(Disconnected{"connect: SOCKS5 connect: Proxy server unreachable"}));
  ASSERT_TRUE(std::holds_alternative<Reconnecting>(states[2].state));
  // Attempts count from 1. Only this field is compared, as the other one is not fixed by the test.
  EXPECT_EQ(std::get<Reconnecting>(states[2].state).attempt, 1u);
  EXPECT_EQ(states[3].state, ConnectionState(Connecting{}));
}

TEST(StealthRelay, ProxyAnswersBecomeTheirTexts) {
  struct Case { Bytes method; Bytes reply; std::string error; };
  // reply stays empty where the method already ends the exchange. Full replies have ten bytes:
  // four of head, four of address and two of port. The last row stops after the head, because an
  // unknown address type must be refused without reading on.
  std::vector<Case> cases{
      {{5, 2}, {}, "SOCKS5 connect: Authorization required"},
      {{5, 0xFF}, {}, "SOCKS5 connect: No acceptable auth methods"},
      {{5, 0x7}, {}, "SOCKS5 connect: Unknown auth method"},
      {{4, 0}, {}, "SOCKS5 connect: Invalid response version"},
      {{5, 0}, {5, 5, 0, 1, 0, 0, 0, 0, 0, 0}, "SOCKS5 connect: Connection refused"},
      {{5, 0}, {5, 4, 0, 1, 0, 0, 0, 0, 0, 0}, "SOCKS5 connect: Host unreachable"},
      {{5, 0}, {5, 0, 1, 1, 0, 0, 0, 0, 0, 0}, "SOCKS5 connect: Invalid reserved byte"},
      {{5, 0}, {5, 0, 0, 7}, "SOCKS5 connect: Unknown address type"},
  };
  for (const auto& c : cases) {
    ScriptedProxy proxy(c.method, c.reply);
    StealthNostrRelay client("wss://relay.example:4443/path", proxy.address(), fast_timings());
    auto r = publish(client, random_envelope());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
    // The client sends a request only after its method was accepted, so there is nothing to
    // compare in the other cases.
    if (c.method == Bytes{5, 0}) {
      // The proxy, not this machine, resolves the name: type 03 and the port.
      Bytes expected{5, 1, 0, 3, 13};
      for (char ch : std::string("relay.example")) expected.push_back(static_cast<std::uint8_t>(ch));
      // 4443 is 0x115B and is sent as 0x11, 0x5B. The path of the URL does not appear in the
      // request.
      expected.push_back(4443 >> 8);
      expected.push_back(4443 & 0xff);
      EXPECT_EQ(proxy.request(), expected);
    }
  }
}

TEST(StealthRelay, MicrosocksFailuresAndTlsChecks) {
  // The relay's certificate comes from ca; stranger is a second authority that did not issue it.
  TestCa ca, stranger;
  RelayOptions o;
  o.tls = &ca;
  auto tls_relay = RelayPeer::start(o);
  auto plain_relay = RelayPeer::start();
  auto socks = SocksPeer::start();
  auto port = [](const RelayPeer& r) { return std::to_string(r.port()); };

  struct Case { const char* what; std::filesystem::path trust; std::string url; std::string proxy; std::string error_start; };
  std::vector<Case> cases{
      {"nothing at the target", ca.ca_file(), "wss://localhost:" + std::to_string(halvorstine::testing::free_port()),
       socks.address(), "SOCKS5 connect: Connection refused"},
      {"name the proxy cannot resolve", ca.ca_file(), "wss://" + kUnresolvableHost + ":443", socks.address(),
       "SOCKS5 connect: General SOCKS server failure"},
      {"untrusted certificate", stranger.ca_file(), tls_relay.url(), socks.address(), "TLS handshake: "},
      {"name not in the certificate", ca.ca_file(), "wss://127.0.0.1:" + port(tls_relay), socks.address(), "TLS handshake: "},
      {"plain relay still gets TLS", ca.ca_file(), "ws://localhost:" + port(plain_relay), socks.address(), "TLS handshake: "},
      {"proxy without a port", ca.ca_file(), tls_relay.url(), "127.0.0.1", "SOCKS5 connect: invalid socket address"},
      {"proxy with a bad port", ca.ca_file(), tls_relay.url(), "127.0.0.1:99999", "SOCKS5 connect: invalid port value"},
      {"unknown scheme without port", ca.ca_file(), "gopher://localhost", socks.address(), "No port for relay URL"},
      {"no host", ca.ca_file(), "localhost:443", socks.address(), "No host in relay URL"},
      {"not a URL", ca.ca_file(), "wss://bad host", socks.address(), "Invalid relay URL: "},
  };
  for (const auto& c : cases) {
    // Set anew for each case and before the client is built, so that its handshake uses this
    // case's authority.
    ScopedEnv trust("SSL_CERT_FILE", c.trust.string());
    StealthNostrRelay client(c.url, c.proxy, fast_timings());
    auto r = publish(client, random_envelope());
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error().rfind(c.error_start, 0), 0u) << c.what << ": " << r.error();
  }
}
