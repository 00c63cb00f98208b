// The direct relay client against the real relay of tests/support (which
// checks every event's id and signature), the same relay behind TLS, and
// a scripted relay for the answers a real relay never gives.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include <boost/asio/ip/tcp.hpp>

#include "platform/async/timeout.hpp"
#include "platform/crypto/codec.hpp"
#include "platform/json/strict_json.hpp"
#include "relays/event.hpp"
#include "relays/factory.hpp"
#include "relays/nostr_relay.hpp"
#include "relays/tests/collector.hpp"
#include "relays/tests/test_envelopes.hpp"
#include "tests/support/peers.hpp"

using namespace halvorstine;
using namespace halvorstine::relays;
using namespace halvorstine::relays::test;
using namespace halvorstine::testing;

namespace {

Status publish(Relay& r, const core::Envelope& e) { return async::block_on(r.publish(e)); }

std::vector<std::string> lines_of(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::vector<std::string> out;
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// A scripted relay playing `script` (JSON text).
RelayPeer scripted(const TempDir& dir, const std::string& script, const std::string& name = "script.json") {
  std::ofstream(dir / name) << script;
  RelayOptions o;
  o.script = (dir / name).string();
  o.log_file = (dir / (name + ".log")).string();
  return RelayPeer::start(o);
}

std::string event_frame(const core::Envelope& e, const std::string& sub = "velmora-sub-1") {
  EventKeys k;
  return R"(["EVENT",")" + sub + R"(",)" + event_json(build_signed_event(core::envelope_to_bytes(e), k)) + "]";
}

// A JSON string literal of `text`, for putting frames into a script.
std::string json_string(const std::string& text) { return json::dump_compact(json::Json(text)); }

}  // namespace

TEST(DirectRelay, PublishedEnvelopeComesBackThroughASubscription) {
  TempDir dir;
  RelayOptions o;
  o.log_file = (dir / "received.log").string();
  auto relay = RelayPeer::start(o);
  auto env = random_envelope();

  NostrRelay a(relay.url()), b(relay.url());
  EXPECT_EQ(a.name(), relay.url());
  auto first = publish(a, env);
  ASSERT_TRUE(first.ok()) << first.error();
  ASSERT_TRUE(publish(b, env).ok());

  // The relay saw two events carrying the same bytes: different keys, different ids.
  std::vector<NostrEvent> seen;
  for (const auto& line : lines_of(dir / "received.log")) {
    auto v = json::parse_strict(line);
    ASSERT_TRUE(v.ok()) << line;
    ASSERT_EQ((*v)[0], "EVENT");
    auto e = event_from_json_text(json::dump_compact((*v)[1]));
    ASSERT_TRUE(e.has_value());
    seen.push_back(*e);
  }
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].content, seen[1].content);
  EXPECT_NE(seen[0].pubkey, seen[1].pubkey);
  EXPECT_NE(seen[0].id, seen[1].id);
  EXPECT_EQ(seen[0].pubkey, a.event_pubkey());
  EXPECT_EQ(seen[1].pubkey, b.event_pubkey());

  Collector got;
  auto reader = std::make_unique<NostrRelay>(relay.url(), fast_timings());
  ASSERT_TRUE(async::block_on(reader->subscribe_with_state(got.handler(), got.on_state())).ok());
  ASSERT_TRUE(got.wait_envelopes(2)) << got.state_text();
  for (const auto& e : got.envelopes()) EXPECT_EQ(e, env);

  // A live event arrives too.
  auto live = random_envelope(300);
  ASSERT_TRUE(publish(a, live).ok());
  ASSERT_TRUE(got.wait_envelopes(3));
  EXPECT_EQ(got.envelopes()[2], live);
  auto states = got.states();
  ASSERT_GE(states.size(), 2u);
  EXPECT_EQ(states[0].state, ConnectionState(Connecting{}));
  EXPECT_EQ(states[1].state, ConnectionState(Connected{}));
  EXPECT_EQ(states.size(), 2u) << got.state_text();
}

TEST(DirectRelay, PublishFailsUnlessTheRelaySaysOk) {
  TempDir dir;
  struct Case { const char* what; std::string on_event; std::string expected; };
  std::vector<Case> cases{
      {"accepted", R"([{"text":"[\"OK\",\"$ID\",true,\"\"]"}])", ""},
      {"refused", R"([{"text":"[\"OK\",\"$ID\",false,\"blocked: not welcome here\"]"}])",
       "relay refused the event: blocked: not welcome here"},
      {"closed", R"([{"text":"[\"CLOSED\",\"x\",\"error: shutting down\"]"}])", "relay closed: error: shutting down"},
      {"ok for another event", R"([{"text":"[\"OK\",\"0000\",true,\"\"]"}])", "no answer from the relay within"},
      {"silent", "[]", "no answer from the relay within"},
      {"notice only", R"([{"text":"[\"NOTICE\",\"rate limited\"]"}])", "(notice: rate limited)"},
      {"connection dropped", R"([{"drop":true}])", "WS read error: "},
      {"closing handshake", R"([{"close":1000}])", "relay closed the connection without an answer"},
  };
  auto timings = fast_timings();
  timings.step_timeout = 500ms;
  int n = 0;
  for (const auto& c : cases) {
    auto relay = scripted(dir, R"({"on_event":)" + c.on_event + "}", "s" + std::to_string(n++) + ".json");
    NostrRelay client(relay.url(), timings);
    auto r = publish(client, random_envelope());
    if (c.expected.empty()) {
      EXPECT_TRUE(r.ok()) << c.what << ": " << r.error();
    } else {
      ASSERT_FALSE(r.ok()) << c.what;
      EXPECT_NE(r.error().find(c.expected), std::string::npos) << c.what << ": " << r.error();
    }
  }
}

TEST(DirectRelay, ConnectionFailuresAndProbe) {
  auto timings = fast_timings();
  timings.step_timeout = 400ms;
  // A listener that accepts TCP connections but never answers the handshake.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor stall(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  auto stall_url = "ws://127.0.0.1:" + std::to_string(stall.local_endpoint().port());
  auto closed_url = "ws://127.0.0.1:" + std::to_string(halvorstine::testing::free_port());

  struct Case { std::string url; std::string error_start; };
  std::vector<Case> cases{
      {"not a url", "Invalid relay URL: "},
      {closed_url, "WebSocket connect failed: "},
      {stall_url, "WebSocket connect failed: "},
      {"gopher://127.0.0.1", "WebSocket connect failed: unsupported scheme: gopher"},
      {"mailto:relay@127.0.0.1", "WebSocket connect failed: No host in relay URL"},
      {"ws://" + kUnresolvableHost, "WebSocket connect failed: could not resolve to any address"},
  };
  for (const auto& c : cases) {
    NostrRelay client(c.url, timings);
    auto start = async::Clock::now();
    auto r = publish(client, random_envelope());
    ASSERT_FALSE(r.ok()) << c.url;
    EXPECT_EQ(r.error().rfind(c.error_start, 0), 0u) << c.url << ": " << r.error();
    EXPECT_LT(async::Clock::now() - start, 30s) << "a stalled step must end at its time limit";
    auto h = async::block_on(client.probe());
    EXPECT_EQ(h.success_rate, 0.0f) << c.url;
    EXPECT_EQ(h.error_rate, 1.0f) << c.url;
  }

  auto relay = RelayPeer::start();
  NostrRelay good(relay.url(), timings);
  auto h = async::block_on(good.probe());
  EXPECT_EQ(h.success_rate, 1.0f);
  EXPECT_EQ(h.error_rate, 0.0f);
  EXPECT_LT(h.latency_ms, 30'000u);
}

TEST(DirectRelay, AnotherSchemeWithAPortFailsOnceTheTcpConnectionStands) {
  // The kernel completes a connection to a listening socket by itself; it
  // waits in the backlog until it is accepted below.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor listener(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  NostrRelay client("https://127.0.0.1:" + std::to_string(listener.local_endpoint().port()), fast_timings());
  auto r = publish(client, random_envelope());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "WebSocket connect failed: unsupported scheme: https");

  listener.non_blocking(true);
  boost::system::error_code ec;
  auto socket = listener.accept(ec);
  ASSERT_FALSE(ec) << "the TCP connection is made first: " << ec.message();
  // The client has closed it again without sending anything.
  std::size_t bytes = 0;
  char buf[256];
  for (;;) {
    auto n = socket.read_some(boost::asio::buffer(buf), ec);
    if (ec) break;
    bytes += n;
  }
  EXPECT_EQ(ec, boost::asio::error::eof) << ec.message();
  EXPECT_EQ(bytes, 0u);
}

TEST(DirectRelay, TlsWithTheSystemTrustStoreOnly) {
  TestCa ca;
  TestCa stranger;
  RelayOptions o;
  o.tls = &ca;
  auto relay = RelayPeer::start(o);
  auto ip_url = "wss://127.0.0.1:" + std::to_string(relay.port());
  auto plain_url = "ws://localhost:" + std::to_string(relay.port());

  struct Case { const char* what; std::filesystem::path trust; std::string url; bool ok; };
  std::vector<Case> cases{
      {"trusted CA, matching name", ca.ca_file(), relay.url(), true},
      {"untrusted CA", stranger.ca_file(), relay.url(), false},
      {"name not in the certificate", ca.ca_file(), ip_url, false},
      {"no fallback to plain", ca.ca_file(), plain_url, false},
  };
  for (const auto& c : cases) {
    ScopedEnv env("SSL_CERT_FILE", c.trust.string());
    NostrRelay client(c.url, fast_timings());
    auto r = publish(client, random_envelope());
    EXPECT_EQ(r.ok(), c.ok) << c.what << ": " << (r.ok() ? std::string("ok") : r.error());
    if (!c.ok && !r.ok()) {
      EXPECT_EQ(r.error().rfind("WebSocket connect failed: ", 0), 0u) << r.error();
    }
  }

  ScopedEnv env("SSL_CERT_FILE", ca.ca_file().string());
  Collector got;
  auto reader = std::make_unique<NostrRelay>(relay.url(), fast_timings());
  ASSERT_TRUE(async::block_on(reader->subscribe_with_state(got.handler(), got.on_state())).ok());
  ASSERT_TRUE(got.wait_envelopes(1)) << got.state_text();
}

TEST(DirectRelay, ReconnectsWithBackOffAfterTheRelayRestarts) {
  TempDir dir;
  RelayOptions o;
  o.db = (dir / "relay.db").string();
  auto relay = RelayPeer::start(o);
  auto timings = fast_timings();

  Collector got;
  auto client = std::make_unique<NostrRelay>(relay.url(), timings);
  ASSERT_TRUE(async::block_on(client->subscribe_with_state(got.handler(), got.on_state())).ok());
  ASSERT_TRUE(got.wait_state_count<Connected>(1));

  relay.stop();
  // Lost connection, then failed attempts with growing delays.
  ASSERT_TRUE(got.wait_state_count<Reconnecting>(4)) << got.state_text();
  relay.restart();
  ASSERT_TRUE(got.wait_state_count<Connected>(2)) << got.state_text();
  auto e = random_envelope();
  NostrRelay publisher(relay.url(), timings);
  ASSERT_TRUE(publish(publisher, e).ok());
  ASSERT_TRUE(got.wait([&](auto& envs, auto&) { return !envs.empty() && envs.back() == e; }));

  auto states = got.states();
  ASSERT_GE(states.size(), 6u);
  EXPECT_EQ(states[0].state, ConnectionState(Connecting{}));
  EXPECT_EQ(states[1].state, ConnectionState(Connected{}));
  ASSERT_TRUE(std::holds_alternative<Disconnected>(states[2].state));
  auto lost = std::get<Disconnected>(states[2].state).reason;
  EXPECT_TRUE(lost == "stream ended" || lost.rfind("ws error: ", 0) == 0) << lost;

  // From there: Reconnecting(n, d), Connecting, then Disconnected("connect: ...")
  // or Connected; attempt counts the failures in a row, d follows the formula.
  std::uint32_t expected_attempt = 1;
  std::size_t connected_again = 0;
  for (std::size_t i = 3; i < states.size(); ++i) {
    const auto& s = states[i].state;
    if (auto r = std::get_if<Reconnecting>(&s)) {
      EXPECT_EQ(r->attempt, expected_attempt) << got.state_text();
      std::uint32_t base = std::min<std::uint32_t>(1u << std::min<std::uint32_t>(r->attempt, 6), 60);
      EXPECT_GE(r->delay_secs, base);
      EXPECT_LE(r->delay_secs, base + 4);
      ASSERT_LT(i + 1, states.size());
      EXPECT_EQ(states[i + 1].state, ConnectionState(Connecting{})) << got.state_text();
      EXPECT_GE(states[i + 1].at - states[i].at, timings.backoff_second * r->delay_secs);
      ++expected_attempt;
    } else if (auto d = std::get_if<Disconnected>(&s)) {
      EXPECT_EQ(d->reason.rfind("connect: ", 0), 0u) << d->reason;
      ASSERT_LT(i + 1, states.size());
      EXPECT_TRUE(std::holds_alternative<Reconnecting>(states[i + 1].state));
    } else if (std::holds_alternative<Connected>(s)) {
      connected_again = i;
      break;
    }
  }
  ASSERT_GT(connected_again, 0u);
  EXPECT_GE(expected_attempt, 4u);
}

TEST(DirectRelay, ReleaseEndsTheSubscriptionAndNoCallbackFollows) {
  TempDir dir;
  auto relay = RelayPeer::start();
  NostrRelay publisher(relay.url());
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(publish(publisher, random_envelope(200)).ok());

  struct Case { const char* what; std::string url; };
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor stall(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  std::vector<Case> cases{
      {"while events arrive", relay.url()},
      {"while connecting", "ws://127.0.0.1:" + std::to_string(stall.local_endpoint().port())},
      {"while in back-off", "ws://127.0.0.1:" + std::to_string(halvorstine::testing::free_port())},
  };
  for (const auto& c : cases) {
    std::atomic<bool> released{false};
    std::atomic<int> late_calls{0}, envelopes{0}, states{0};
    auto client = std::make_unique<NostrRelay>(c.url, fast_timings());
    ASSERT_TRUE(async::block_on(client->subscribe_with_state(
        [&](core::Envelope) {
          if (released) ++late_calls;
          ++envelopes;
          std::this_thread::sleep_for(2ms);  // keeps envelopes queued behind the handler
        },
        [&](ConnectionState) {
          if (released) ++late_calls;
          ++states;
        })).ok());
    auto until = async::Clock::now() + 30s;
    while (async::Clock::now() < until && envelopes < 3 && states < 3) std::this_thread::sleep_for(1ms);
    client.reset();
    released = true;
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(late_calls.load(), 0) << c.what;
    if (std::string(c.what) == "while events arrive") {
      EXPECT_LT(envelopes.load(), 40) << "queued envelopes must be dropped";
    }
  }
}

TEST(DirectRelay, MalformedFramesAreSkippedAndOversizeEndsTheConnection) {
  TempDir dir;
  auto first = random_envelope(100), second = random_envelope(120), third = random_envelope(140);
  std::string ev1 = event_frame(first), ev3 = event_frame(third, "another-sub");
  std::vector<std::string> junk{
      "not json", "{}", "42", "[]", R"(["EVENT"])", R"(["EVENT","velmora-sub-1"])", R"(["event","s",{}])",
      R"(["EOSE","velmora-sub-1"])", R"(["NOTICE","hello"])", R"(["OK","x",true,""])",
      R"(["CLOSED","velmora-sub-1","bye"])", R"(["EVENT","s",{"content":"zz"}])",
      R"(["EVENT","s",{"content":"0","created_at":1,"id":"","kind":1059,"pubkey":"","sig":"","tags":[]}])",
      R"(["EVENT","s",{"content":"00ff","created_at":1,"id":"","kind":1059,"pubkey":"","sig":"","tags":[]}])",
  };
  std::string actions = R"([{"text":)" + json_string(ev1) + "}";
  for (const auto& j : junk) actions += R"(,{"text":)" + json_string(j) + "}";
  actions += R"(,{"binary":"00ff00"},{"ping":true},{"text":)" + json_string(event_frame(second)) + "}";
  actions += R"(,{"text":)" + json_string(ev3) + "}";
  actions += R"(,{"wait_ms":100},{"big":70000}])";
  auto relay = scripted(dir, R"({"on_req":)" + actions + "}");

  auto timings = fast_timings();
  timings.max_message_bytes = 64 * 1024;
  timings.backoff_second = 200ms;
  Collector got;
  auto client = std::make_unique<NostrRelay>(relay.url(), timings);
  ASSERT_TRUE(async::block_on(client->subscribe_with_state(got.handler(), got.on_state())).ok());
  ASSERT_TRUE(got.wait_state_count<Reconnecting>(1)) << got.state_text();
  auto envs = got.envelopes();
  ASSERT_GE(envs.size(), 3u);
  EXPECT_EQ(envs[0], first);
  EXPECT_EQ(envs[1], second);
  EXPECT_EQ(envs[2], third);
  auto states = got.states();
  ASSERT_GE(states.size(), 4u);
  EXPECT_EQ(states[0].state, ConnectionState(Connecting{}));
  EXPECT_EQ(states[1].state, ConnectionState(Connected{}));
  ASSERT_TRUE(std::holds_alternative<Disconnected>(states[2].state)) << got.state_text();
  EXPECT_EQ(std::get<Disconnected>(states[2].state).reason.rfind("ws error: ", 0), 0u) << got.state_text();
  EXPECT_EQ(states[3].state, ConnectionState(Reconnecting{1, std::get<Reconnecting>(states[3].state).delay_secs}));

  // The request went out once per connection, unchanged.
  ASSERT_TRUE(got.wait_state_count<Connected>(2)) << got.state_text();
  auto until = async::Clock::now() + 30s;
  while (lines_of(dir / "script.json.log").size() < 2 && async::Clock::now() < until)
    std::this_thread::sleep_for(10ms);
  auto log = lines_of(dir / "script.json.log");
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[0], R"(["REQ","velmora-sub-1",{"kinds":[1059]}])");
  EXPECT_EQ(log[1], log[0]);
}

TEST(DirectRelay, LostConnectionsAreNoticed) {
  TempDir dir;
  struct Case { const char* what; std::string on_req; std::string reason_start; };
  std::vector<Case> cases{
      {"closing handshake", R"([{"close":1000}])", "stream ended"},
      {"dropped", R"([{"drop":true}])", "ws error: "},
      {"silent, no pong", R"([{"freeze":true}])", "ws error: "},
  };
  int n = 0;
  for (const auto& c : cases) {
    auto relay = scripted(dir, R"({"on_req":)" + c.on_req + "}", "l" + std::to_string(n++) + ".json");
    auto timings = fast_timings();
    timings.idle_timeout = 600ms;
    timings.backoff_second = 1s;
    Collector got;
    auto client = std::make_unique<NostrRelay>(relay.url(), timings);
    ASSERT_TRUE(async::block_on(client->subscribe_with_state(got.handler(), got.on_state())).ok());
    ASSERT_TRUE(got.wait_state_count<Disconnected>(1, 30s)) << c.what << ": " << got.state_text();
    auto states = got.states();
    ASSERT_GE(states.size(), 3u);
    auto reason = std::get<Disconnected>(states[2].state).reason;
    EXPECT_EQ(reason.rfind(c.reason_start, 0), 0u) << c.what << ": " << reason;
  }
}

TEST(DirectRelay, AddressesWithoutAUsableHostOrSchemeRetryWithBackOff) {
  struct Case { std::string url; std::string reason; };
  std::vector<Case> cases{
      {"gopher://127.0.0.1", "connect: WebSocket connect failed: unsupported scheme: gopher"},
      {"mailto:relay@127.0.0.1", "connect: WebSocket connect failed: No host in relay URL"},
      {"ws://" + kUnresolvableHost, "connect: WebSocket connect failed: could not resolve to any address"},
  };
  for (const auto& c : cases) {
    Collector got;
    auto client = std::make_unique<NostrRelay>(c.url, fast_timings());
    ASSERT_TRUE(async::block_on(client->subscribe_with_state(got.handler(), got.on_state())).ok());
    ASSERT_TRUE(got.wait_state_count<Reconnecting>(2)) << c.url << ": " << got.state_text();
    auto states = got.states();
    ASSERT_GE(states.size(), 6u) << got.state_text();
    EXPECT_EQ(states[0].state, ConnectionState(Connecting{})) << c.url;
    EXPECT_EQ(states[1].state, ConnectionState(Disconnected{c.reason})) << c.url << ": " << got.state_text();
    ASSERT_TRUE(std::holds_alternative<Reconnecting>(states[2].state)) << got.state_text();
    EXPECT_EQ(std::get<Reconnecting>(states[2].state).attempt, 1u);
    EXPECT_EQ(states[3].state, ConnectionState(Connecting{})) << c.url;
    EXPECT_EQ(states[4].state, ConnectionState(Disconnected{c.reason})) << c.url;
    ASSERT_TRUE(std::holds_alternative<Reconnecting>(states[5].state)) << got.state_text();
    EXPECT_EQ(std::get<Reconnecting>(states[5].state).attempt, 2u);
  }
}

TEST(DirectRelay, BadUrlReportsOnceAndStops) {
  Collector got;
  auto client = std::make_unique<NostrRelay>("relay without scheme", fast_timings());
  ASSERT_TRUE(async::block_on(client->subscribe_with_state(got.handler(), got.on_state())).ok());
  ASSERT_TRUE(got.wait_state_count<Disconnected>(1));
  std::this_thread::sleep_for(200ms);
  auto states = got.states();
  ASSERT_EQ(states.size(), 1u) << got.state_text();
  auto reason = std::get<Disconnected>(states[0].state).reason;
  EXPECT_EQ(reason.rfind("bad URL: ", 0), 0u) << reason;
  EXPECT_GT(reason.size(), 9u) << "the parser's description follows";
}
