// The multi-relay and the factory against several real relays.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "relays/factory.hpp"
#include "relays/multi_relay.hpp"
#include "relays/nostr_relay.hpp"
#include "relays/tests/collector.hpp"
#include "relays/tests/test_envelopes.hpp"
#include "tests/support/peers.hpp"

using namespace halvorstine;
using namespace halvorstine::relays;
using namespace halvorstine::relays::test;
using halvorstine::testing::RelayPeer;

namespace {

// Blocks until the relay's asynchronous publish has finished, so a test can assert on the Status
// it returns. It takes the Relay base type and so serves direct, stealth and multi relays alike.
Status publish(Relay& r, const core::Envelope& e) { return async::block_on(r.publish(e)); }
// The tests count on nothing listening on this port when the client connects, so that the attempt
// is refused.
std::string dead_url() { return "ws://127.0.0.1:" + std::to_string(halvorstine::testing::free_port()); }

}  // namespace

TEST(Factory, KindsAndNames) {
  struct Case { std::vector<std::string> list; bool stealth; const char* name; };
  // One entry gives the relay's own name, with "stealth:" in front when the flag is set. An empty
  // list or more than one entry gives "multi:" and the number of entries; equal URLs are counted
  // separately, and the flag leaves no trace in that name. Text that is no URL is accepted here
  // and fails only when it is used, as the publish to "not a url" further down shows.
  std::vector<Case> cases{
      {{}, false, "multi:0"},
      {{"ws://a.example"}, false, "ws://a.example"},
      {{"ws://a.example"}, true, "stealth:ws://a.example"},
      {{"not even a url"}, false, "not even a url"},
      {{"ws://a.example", "ws://a.example"}, false, "multi:2"},
      {{"ws://a.example", "ws://b.example", "ws://c.example"}, true, "multi:3"},
  };
  for (const auto& c : cases) EXPECT_EQ(build_relay_client(c.list, c.stealth, std::nullopt)->name(), c.name);
}

TEST(Factory, StealthFlagDecidesTheRoute) {
  auto timings = fast_timings();
  // Direct clients ignore a proxy; proxied ones use the given one or 127.0.0.1:9050.
  auto unused_proxy = "127.0.0.1:" + std::to_string(halvorstine::testing::free_port());
  // Both the relay and the proxy port are closed, so the error text tells which one the client
  // tried: a WebSocket failure means it went straight to the relay, a SOCKS5 failure that it went
  // to the proxy.
  auto direct = build_relay_client({dead_url()}, false, unused_proxy, timings);
  auto r = publish(*direct, random_envelope());
  ASSERT_FALSE(r.ok());
  // rfind with position 0 can match only at the very start, so this is a "starts with" test that
  // leaves the rest of the text open.
  EXPECT_EQ(r.error().rfind("WebSocket connect failed: ", 0), 0u) << r.error();

  auto proxied = build_relay_client({"wss://localhost:1"}, true, unused_proxy, timings);
  r = publish(*proxied, random_envelope());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "SOCKS5 connect: Proxy server unreachable");

  // The default proxy port is fixed, so the failure can be foretold only while nothing listens
  // there. On a machine with a proxy on 9050 this part is skipped.
  if (!halvorstine::testing::port_accepts(9050)) {
    auto defaulted = build_relay_client({"wss://localhost:1"}, true, std::nullopt, timings);
    r = publish(*defaulted, random_envelope());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "SOCKS5 connect: Proxy server unreachable");
  }
}

TEST(MultiRelay, DuplicatesFromThreeRelaysArriveOnce) {
  auto r1 = RelayPeer::start(), r2 = RelayPeer::start(), r3 = RelayPeer::start();
  std::vector<std::string> urls{r1.url(), r2.url(), r3.url()};
  auto client = build_relay_client(urls, false, std::nullopt, fast_timings());

  auto stored = random_envelope();
  // The multi-relay sends the envelope to its relays, so the reader below can get up to three
  // stored copies of it.
  ASSERT_TRUE(publish(*client, stored).ok());

  Collector got;
  auto reader = build_relay_client(urls, false, std::nullopt, fast_timings());
  ASSERT_TRUE(async::block_on(reader->subscribe_with_state(got.handler(), got.on_state())).ok());
  ASSERT_TRUE(got.wait_envelopes(1));

  // The same bytes as three different events, one per relay.
  auto live = random_envelope(500);
  for (const auto& u : urls) {
    NostrRelay one(u);
    ASSERT_TRUE(publish(one, live).ok());
  }
  // Goes out last and to the third relay only. Its arrival shows that events later than live are
  // getting through, so the counts are not taken too early.
  auto marker = random_envelope(64);
  {
    NostrRelay one(urls[2]);
    ASSERT_TRUE(publish(one, marker).ok());
  }
  ASSERT_TRUE(got.wait([&](auto& e, auto&) { return std::find(e.begin(), e.end(), marker) != e.end(); }));
  std::this_thread::sleep_for(300ms);  // room for late duplicates to show up
  auto envs = got.envelopes();
  EXPECT_EQ(std::count(envs.begin(), envs.end(), stored), 1);
  EXPECT_EQ(std::count(envs.begin(), envs.end(), live), 1);
  // One each of stored, live and marker, out of up to seven deliveries (3 + 3 + 1).
  EXPECT_EQ(envs.size(), 3u);
  auto states = got.states();
  ASSERT_GE(states.size(), 2u);
  EXPECT_EQ(states[0].state, ConnectionState(Connecting{}));
  EXPECT_EQ(states[1].state, ConnectionState(Connected{}));
}

TEST(MultiRelay, PublishSucceedsWhileOneRelayIsDead) {
  auto relay = RelayPeer::start();
  auto timings = fast_timings();
  // The dead relay comes first in the list, so its failure must not end the publish before the
  // live one has had its turn.
  auto mixed = build_relay_client({dead_url(), relay.url()}, false, std::nullopt, timings);
  auto r = publish(*mixed, random_envelope());
  EXPECT_TRUE(r.ok()) << r.error();

  auto h = async::block_on(mixed->probe());
  // The health is not an average over the relays: with one of two dead that would be 0.5.
  EXPECT_EQ(h.success_rate, 1.0f);
  EXPECT_EQ(h.error_rate, 0.0f);

  auto dead = build_relay_client({dead_url(), "not a url"}, false, std::nullopt, timings);
  r = publish(*dead, random_envelope());
  ASSERT_FALSE(r.ok());
  // Relays are numbered from zero in the text, so #1 is the second entry, "not a url".
  EXPECT_EQ(r.error().rfind("all 2 relays failed to publish (last: relay #1: Invalid relay URL: ", 0), 0u) << r.error();
}

TEST(MultiRelay, NoRelaysAtAll) {
  auto none = build_relay_client({}, false, std::nullopt, fast_timings());
  auto r = publish(*none, random_envelope());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "all 0 relays failed to publish (last: no underlying relays)");
  auto h = async::block_on(none->probe());
  // The largest 32-bit unsigned value stands for a latency that could not be measured.
  EXPECT_EQ(h.latency_ms, 4294967295u);
  EXPECT_EQ(h.success_rate, 0.0f);
  EXPECT_EQ(h.error_rate, 1.0f);
  Collector got;
  // Subscribing to no relays succeeds, unlike publishing. The state stays at the initial
  // Connecting, with no further report during the wait.
  ASSERT_TRUE(async::block_on(none->subscribe_with_state(got.handler(), got.on_state())).ok());
  std::this_thread::sleep_for(200ms);
  ASSERT_EQ(got.states().size(), 1u);
  EXPECT_EQ(got.states()[0].state, ConnectionState(Connecting{}));
}

TEST(MultiRelay, AllRelaysDownBecomesDisconnectedThenRecovers) {
  auto timings = fast_timings();
  auto relay = RelayPeer::start();
  // The client is given this port while the relay is stopped, so it can recover only if restart()
  // listens on the same one.
  auto port = relay.port();
  relay.stop();
  Collector got;
  auto client = build_relay_client({dead_url(), "ws://127.0.0.1:" + std::to_string(port)}, false, std::nullopt, timings);
  // Taken before subscribing and so before the first failure. The time measured from here cannot
  // come out shorter than the time the relays were down.
  auto started = async::Clock::now();
  ASSERT_TRUE(async::block_on(client->subscribe_with_state(got.handler(), got.on_state())).ok());
  ASSERT_TRUE(got.wait_state_count<Disconnected>(1)) << got.state_text();
  auto states = got.states();
  const auto& last = states.back();
  EXPECT_EQ(last.state, ConnectionState(Disconnected{"all underlying relays down >30s"}));
  EXPECT_GE(last.at - started, timings.all_down_after);

  relay.restart();
  ASSERT_TRUE(got.wait_state_count<Connected>(1)) << got.state_text();
  // Every report changed the combined kind.
  states = got.states();
  // index() compares only which kind of state it is, so two neighbouring Disconnected reports with
  // different texts would fail here too.
  for (std::size_t i = 1; i < states.size(); ++i)
    EXPECT_NE(states[i].state.index(), states[i - 1].state.index()) << got.state_text();
}

TEST(MultiRelay, ReleaseStopsEveryRelayWithoutLateCallbacks) {
  auto r1 = RelayPeer::start(), r2 = RelayPeer::start();
  {
    NostrRelay p1(r1.url()), p2(r2.url());
    // Leaves 40 stored envelopes waiting. With 2 ms spent in the handler on each, the release
    // below falls in the middle of the delivery.
    for (int i = 0; i < 20; ++i) {
      ASSERT_TRUE(publish(p1, random_envelope(200)).ok());
      ASSERT_TRUE(publish(p2, random_envelope(200)).ok());
    }
  }
  std::atomic<bool> released{false};
  std::atomic<int> late{0}, envelopes{0};
  auto client = build_relay_client({r1.url(), r2.url(), dead_url()}, false, std::nullopt, fast_timings());
  ASSERT_TRUE(async::block_on(client->subscribe_with_state(
      [&](core::Envelope) {
        if (released) ++late;
        ++envelopes;
        std::this_thread::sleep_for(2ms);
      },
      [&](ConnectionState) {
        if (released) ++late;
      })).ok());
  auto until = async::Clock::now() + 30s;
  while (envelopes < 3 && async::Clock::now() < until) std::this_thread::sleep_for(1ms);
  client.reset();
  // Set only after reset() has returned: callbacks that run during the release are allowed, but
  // one that starts afterwards counts as late. Setting it earlier would count the permitted ones
  // as well.
  released = true;
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(late.load(), 0);
}
