// The pure rules of the relay client: URL and port rules, the SOCKS5
// messages, the back-off formula, the duplicate window and the combined
// state of a multi-relay.
#include <gtest/gtest.h>

#include "relays/connection.hpp"
#include "relays/multi_relay.hpp"
#include "relays/tests/international_hosts.hpp"
#include "relays/socks5.hpp"
#include "relays/tests/test_envelopes.hpp"

using namespace halvorstine;
using namespace halvorstine::relays;
using namespace std::chrono_literals;

TEST(RelayUrl, HostPortAndTargetByBrowserRules) {
  // host is the bare name or address to connect to, without the brackets of an IPv6 address.
  // header keeps those brackets and adds the port only where it differs from the scheme's own:
  // ":7447" stays, ":443" after wss is dropped. target is the path with its query and is "/" when
  // the URL has none.
  struct Case { std::string url; UrlRule rule; const char* host; bool ip; int port; const char* header; const char* target; };
  std::vector<Case> cases{
      {"ws://relay.example", UrlRule::Direct, "relay.example", false, 80, "relay.example", "/"},
      {"wss://Relay.Example/path?x=1", UrlRule::Direct, "relay.example", false, 443, "relay.example", "/path?x=1"},
      {"wss://relay.example:7447", UrlRule::Direct, "relay.example", false, 7447, "relay.example:7447", "/"},
      {"ws://127.0.0.1:9000/", UrlRule::Direct, "127.0.0.1", true, 9000, "127.0.0.1:9000", "/"},
      {"ws://[::1]:9000", UrlRule::Direct, "::1", true, 9000, "[::1]:9000", "/"},
      {"ws://user:pw@relay.example", UrlRule::Direct, "relay.example", false, 80, "relay.example", "/"},
      // Slashes after a WebSocket scheme may be missing, doubled or backslashes.
      {"wss:relay.example.com", UrlRule::Direct, "relay.example.com", false, 443, "relay.example.com", "/"},
      {"wss:/relay.example.com/inbox", UrlRule::Direct, "relay.example.com", false, 443, "relay.example.com", "/inbox"},
      {"WSS:\\\\relay.example\\a\\b", UrlRule::Direct, "relay.example", false, 443, "relay.example", "/a/b"},
      // International names in their ASCII form; case and width folded.
      {"wss://Bücher.example/", UrlRule::Direct, "xn--bcher-kva.example", false, 443, "xn--bcher-kva.example", "/"},
      {"wss://b%C3%BCcher.example", UrlRule::Direct, "xn--bcher-kva.example", false, 443, "xn--bcher-kva.example", "/"},
      {"wss://faß.example:7447", UrlRule::Direct, "xn--fa-hia.example", false, 7447, "xn--fa-hia.example:7447", "/"},
      {"wss://\xEF\xBC\xB2\xEF\xBC\xA5\xEF\xBC\xAC\xEF\xBC\xA1\xEF\xBC\xB9.example", UrlRule::Direct, "relay.example",
       false, 443, "relay.example", "/"},
      {"wss://XN--BCHER-KVA.example", UrlRule::Direct, "xn--bcher-kva.example", false, 443, "xn--bcher-kva.example", "/"},
      // The scheme's own port is no port of the URL.
      {"wss://relay.example:443/", UrlRule::Direct, "relay.example", false, 443, "relay.example", "/"},
      {"ws://relay.example:0080", UrlRule::Direct, "relay.example", false, 80, "relay.example", "/"},
      // Addresses in the forms browsers read.
      {"ws://0x7f.1:9000", UrlRule::Direct, "127.0.0.1", true, 9000, "127.0.0.1:9000", "/"},
      {"ws://2130706433", UrlRule::Direct, "127.0.0.1", true, 80, "127.0.0.1", "/"},
      {"ws://[0:0:0:0:0:0:0:1]", UrlRule::Direct, "::1", true, 80, "[::1]", "/"},
      {"ws://[2001:DB8:0:0:1:0:0:1]:1", UrlRule::Direct, "2001:db8::1:0:0:1", true, 1, "[2001:db8::1:0:0:1]:1", "/"},
      // Pasted whitespace, dot segments, characters that need escaping; no fragment.
      {" \twss://relay.exa\nmple/a b/../c/./d?q=\"1 2\"#frag\n", UrlRule::Direct, "relay.example", false, 443,
       "relay.example", "/c/d?q=%221%202%22"},
      {"wss://relay.example?x", UrlRule::Direct, "relay.example", false, 443, "relay.example", "/?x"},
      // Another scheme with a port of its own: the direct client fails only once connected.
      {"https://relay.example:8443", UrlRule::Direct, "relay.example", false, 8443, "relay.example:8443", "/"},
      {"https://relay.example", UrlRule::Stealth, "relay.example", false, 443, "relay.example", "/"},
      {"http://relay.example", UrlRule::Stealth, "relay.example", false, 80, "relay.example", "/"},
      {"ftp://relay.example", UrlRule::Stealth, "relay.example", false, 21, "relay.example", "/"},
      // Other schemes keep their host as written.
      {"gopher://Relay.Example:70", UrlRule::Stealth, "Relay.Example", false, 70, "Relay.Example:70", "/"},
  };
  for (const auto& c : cases) {
    // The text is cleaned up while parsing. In the pasted example the tab and line breaks vanish,
    // ".." removes "a b", "." removes itself, the quotes and the space in the query become %22 and
    // %20, and "#frag" is dropped, which leaves /c/d?q=%221%202%22.
    auto url = parse_relay_url(c.url);
    ASSERT_TRUE(url.ok()) << c.url << ": " << url.error();
    // The rule makes a difference for schemes other than ws and wss: Stealth takes the default
    // ports of https, http and ftp, while Direct lets https through here only because 8443 is
    // written out.
    auto t = relay_target(*url, c.rule);
    ASSERT_TRUE(t.ok()) << c.url << ": " << t.error();
    EXPECT_EQ(t->host, c.host) << c.url;
    EXPECT_EQ(t->host_is_ip, c.ip) << c.url;
    EXPECT_EQ(t->port, c.port) << c.url;
    EXPECT_EQ(t->host_header, c.header) << c.url;
    EXPECT_EQ(t->target, c.target) << c.url;
  }
}

TEST(RelayUrl, InternationalHostsTakeTheFormBrowsersGive) {
  for (const auto& c : test::international_hosts()) {
    auto url = parse_relay_url(std::string("wss://") + c.host + "/");
    // A null ascii marks a host that must be refused. The streamed message is evaluated only when
    // the assertion fails, that is when a URL was returned, so reading url->host in it is valid.
    if (c.ascii == nullptr) {
      ASSERT_FALSE(url.ok()) << c.host << " was read as " << url->host.value_or("");
      EXPECT_EQ(url.error().rfind("Invalid relay URL: ", 0), 0u) << c.host << ": " << url.error();
      continue;
    }
    ASSERT_TRUE(url.ok()) << c.host << ": " << url.error();
    // host is optional; an empty one compares unequal to the text, so a missing host fails here as
    // well.
    EXPECT_EQ(url->host, c.ascii) << c.host;
    EXPECT_FALSE(url->host_is_ip) << c.host;
  }
}

TEST(RelayUrl, TextsThatAreNoUrlAreRefused) {
  // Some are refused for their numbers: 99999 is above 65535, 256 does not fit a byte, 1.2.3.4.5
  // has a part too many, and the leading zero makes 09 octal, where 9 is no digit. %25 and %00 are
  // decoded first and then give characters a host may not contain. "//relay.example" has no
  // scheme, and there is no base URL to take one from.
  for (std::string url : {"relay.example", "", "  ", "//relay.example", "1ws://relay.example", "wss://relay example",
                          "wss://", "wss:///", "wss://user@", "ws://relay.example:99999", "ws://relay.example:8o",
                          "ws://relay.example:80:81", "ws://[::1", "ws://[::1%eth0]", "ws://[1:2:3]",
                          "wss://exa<mple.com", "wss://relay%25.example", "wss://relay%00.example",
                          "ws://256.0.0.1", "ws://1.2.3.4.5", "ws://1.2.3.09", "wss://xn--ls8h-bad.example",
                          "gopher://bad host:70", "foo://:70"}) {
    auto r = parse_relay_url(url);
    ASSERT_FALSE(r.ok()) << url;
    EXPECT_EQ(r.error().rfind("Invalid relay URL: ", 0), 0u) << url << " gave " << r.error();
    // 19 is the length of "Invalid relay URL: ", so at least one more character has to follow the
    // prefix.
    EXPECT_GT(r.error().size(), 19u) << "the parser's description follows";
  }
}

TEST(RelayUrl, UrlsWithoutAUsableHostOrPortFailOnlyAsTargets) {
  struct Case { const char* url; UrlRule rule; const char* error; };
  std::vector<Case> cases{
      {"mailto:someone@example.org", UrlRule::Stealth, "No host in relay URL"},
      {"mailto:someone@example.org", UrlRule::Direct, "No host in relay URL"},
      {"foo://", UrlRule::Direct, "No host in relay URL"},
      {"file:///relay", UrlRule::Direct, "No host in relay URL"},
      {"file://localhost/relay", UrlRule::Stealth, "No host in relay URL"},
      {"localhost:443", UrlRule::Stealth, "No host in relay URL"},
      {"gopher://relay.example", UrlRule::Stealth, "No port for relay URL"},
      {"gopher://relay.example", UrlRule::Direct, "unsupported scheme: gopher"},
      {"https://relay.example:443", UrlRule::Direct, "unsupported scheme: https"},
      {"HTTP://relay.example", UrlRule::Direct, "unsupported scheme: http"},
  };
  for (const auto& c : cases) {
    auto url = parse_relay_url(c.url);
    ASSERT_TRUE(url.ok()) << c.url << ": " << url.error();
    auto t = relay_target(*url, c.rule);
    ASSERT_FALSE(t.ok()) << c.url;
    EXPECT_EQ(t.error(), c.error) << c.url;
  }
}

TEST(Socks5, GreetingAndMethodAnswers) {
  // Version 5, one method on offer, and that method is 0, no authentication.
  EXPECT_EQ(socks5_greeting(), (Bytes{5, 1, 0}));
  struct Case { Bytes answer; const char* error; };
  // A null error means the answer is accepted. Only method 0 is, because nothing else was offered.
  // The version is checked too: {4, 0} fails although its method would do.
  std::vector<Case> cases{
      {{5, 0}, nullptr},
      {{4, 0}, "Invalid response version"},
      {{5, 0xFF}, "No acceptable auth methods"},
      {{5, 2}, "Authorization required"},
      {{5, 1}, "Unknown auth method"},
  };
  for (const auto& c : cases) {
    auto r = socks5_check_method(c.answer);
    if (c.error == nullptr) {
      EXPECT_TRUE(r.ok());
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

TEST(Socks5, ConnectRequestByAddressTypeAndPort) {
  // Version, CONNECT command, reserved zero and address type 1, then the four address bytes and
  // the port with its high byte first: 443 is 0x01BB.
  EXPECT_EQ(*socks5_connect_request("10.1.2.3", 443), (Bytes{5, 1, 0, 1, 10, 1, 2, 3, 0x01, 0xBB}));
  // Address type 4 is followed by all 16 bytes of the address, here fifteen zeros and a 1, and
  // 8080 as 0x1F90.
  Bytes v6{5, 1, 0, 4};
  for (int i = 0; i < 15; ++i) v6.push_back(0);
  v6.push_back(1);
  v6.push_back(0x1F);
  v6.push_back(0x90);
  EXPECT_EQ(*socks5_connect_request("::1", 8080), v6);
  // Address type 3 carries the name unresolved, behind a byte with its length: 9 for "localhost".
  Bytes named{5, 1, 0, 3, 9};
  for (char c : std::string("localhost")) named.push_back(static_cast<std::uint8_t>(c));
  named.push_back(0);
  named.push_back(80);
  EXPECT_EQ(*socks5_connect_request("localhost", 80), named);
  // The length has a single byte, so 255 is the longest name that fits. One more must be refused,
  // since 256 would wrap to 0 in that byte.
  EXPECT_TRUE(socks5_connect_request(std::string(255, 'a'), 1).ok());
  auto overlong = socks5_connect_request(std::string(256, 'a'), 1);
  ASSERT_FALSE(overlong.ok());
  EXPECT_EQ(overlong.error(), "Target address is invalid: overlong domain");
}

TEST(Socks5, ReplyChecksInOrder) {
  // head is the first four bytes of the reply. rest is how many bytes to read next, or empty when
  // the reply must be refused with error.
  struct Case { Bytes head; std::optional<std::size_t> rest; const char* error; };
  // An IPv4 reply has 4 + 2 bytes left for address and port, an IPv6 one 16 + 2. For a name the
  // answer is 1, just the length byte, because the remainder is known only once that has been
  // read. Codes 1 to 8 have texts of their own; 9 gets the general one.
  std::vector<Case> cases{
      {{5, 0, 0, 1}, 6, nullptr},
      {{5, 0, 0, 4}, 18, nullptr},
      {{5, 0, 0, 3}, 1, nullptr},
      {{5, 0, 0, 9}, std::nullopt, "Unknown address type"},
      {{4, 0, 0, 1}, std::nullopt, "Invalid response version"},
      {{5, 0, 1, 1}, std::nullopt, "Invalid reserved byte"},
      {{5, 5, 1, 1}, std::nullopt, "Invalid reserved byte"},  // reserved byte before the code
      {{5, 1, 0, 1}, std::nullopt, "General SOCKS server failure"},
      {{5, 2, 0, 1}, std::nullopt, "Connection not allowed by ruleset"},
      {{5, 3, 0, 1}, std::nullopt, "Network unreachable"},
      {{5, 4, 0, 1}, std::nullopt, "Host unreachable"},
      {{5, 5, 0, 1}, std::nullopt, "Connection refused"},
      {{5, 6, 0, 1}, std::nullopt, "TTL expired"},
      {{5, 7, 0, 1}, std::nullopt, "Command not supported"},
      {{5, 8, 0, 1}, std::nullopt, "Address type not supported"},
      {{5, 9, 0, 1}, std::nullopt, "Unknown error"},
  };
  for (const auto& c : cases) {
    auto r = socks5_check_reply(c.head);
    if (c.rest) {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(*r, *c.rest);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

TEST(Backoff, FormulaAndCap) {
  struct Case { std::uint32_t attempt; std::uint32_t base; };
  // The base is 2 to the power of attempt, held at 60: attempt 5 gives 32, attempt 6 would give 64
  // and gives 60. From 32 on the power no longer fits 32 bits, and the result must still be the
  // cap and not a wrapped small number.
  for (auto c : {Case{1, 2}, Case{2, 4}, Case{3, 8}, Case{4, 16}, Case{5, 32}, Case{6, 60}, Case{7, 60},
                 Case{31, 60}, Case{32, 60}, Case{UINT32_MAX, 60}}) {
    // The jitter is added after the cap, so attempt 6 with j = 4 gives 64 seconds.
    for (std::uint32_t j = 0; j < 5; ++j) EXPECT_EQ(backoff_delay_secs(c.attempt, j), c.base + j) << c.attempt;
  }
}

TEST(DedupWindow, SameBytesAreDuplicatesAndTheOldestLeavesFirst) {
  DedupWindow w(4);
  std::vector<core::Envelope> e;
  for (int i = 0; i < 6; ++i) e.push_back(test::random_envelope(16));
  EXPECT_TRUE(w.first_sighting(e[0]));
  // A separate object with equal content: the window goes by the bytes, not by the object's
  // identity.
  core::Envelope copy = e[0];
  EXPECT_FALSE(w.first_sighting(copy));
  for (int i = 1; i < 4; ++i) EXPECT_TRUE(w.first_sighting(e[i]));
  // Seeing an envelope again does not renew its place. Although e[0] was just looked up, it is
  // still the oldest and the next new one pushes it out; a window ordered by last use would drop
  // e[1] and fail two lines on.
  EXPECT_FALSE(w.first_sighting(e[0]));  // the 4th distinct one does not evict the first
  EXPECT_TRUE(w.first_sighting(e[4]));   // the 5th does
  // Being new again, e[0] is entered once more and pushes out e[1]. The window now holds e[2],
  // e[3], e[4] and e[0], which is why e[3] is still a duplicate.
  EXPECT_TRUE(w.first_sighting(e[0]));
  EXPECT_FALSE(w.first_sighting(e[3]));
}

TEST(DedupWindow, FullSizeWindowHolds4096) {
  DedupWindow w;
  auto first = test::random_envelope(8);
  EXPECT_TRUE(w.first_sighting(first));
  for (int i = 1; i < 4096; ++i) {
    auto e = first;
    // A changed nonce alone must make an envelope distinct. These run from 1001 to 5095, so 99'999
    // below repeats none of them.
    e.pow_nonce = static_cast<std::uint64_t>(i) + 1000;
    ASSERT_TRUE(w.first_sighting(e));
  }
  // first and the 4095 variants fill the window exactly, so first is still known. The 4097th
  // distinct envelope then evicts it.
  EXPECT_FALSE(w.first_sighting(first));
  auto one_more = first;
  one_more.pow_nonce = 99'999;
  EXPECT_TRUE(w.first_sighting(one_more));
  EXPECT_TRUE(w.first_sighting(first));
}

namespace {
using Clock = async::Clock;
// The payloads "x", 3 and 9 are there to be lost: a combined state does not pass on one relay's
// details. Two relays in Reconnecting{3, 9} combine to Reconnecting{0, 0}, and a long outage has
// its own text.
const ConnectionState kConnecting = Connecting{}, kConnected = Connected{}, kDown = Disconnected{"x"},
                      kRetry = Reconnecting{3, 9};
const ConnectionState kAllDown = Disconnected{"all underlying relays down >30s"};
}  // namespace

TEST(StateCombiner, CombinedKindsFromTwoRelays) {
  auto t0 = Clock::now();
  // expected is the last change that the two reports caused; empty means that neither changed the
  // combined state, which starts as Connecting.
  struct Case { ConnectionState a; ConnectionState b; std::optional<ConnectionState> expected; };
  std::vector<Case> cases{
      {kConnected, kDown, kConnected},
      {kRetry, kRetry, ConnectionState(Reconnecting{0, 0})},
      {kConnecting, kRetry, std::nullopt},  // still connecting: nothing new to report
      {kRetry, kConnecting, std::nullopt},
      {kDown, kDown, std::nullopt},         // down, but not yet for long
  };
  for (const auto& c : cases) {
    // A new combiner for each case, as it remembers earlier reports. Both reports carry the time
    // t0, so no down time builds up and the 30 s limit plays no part.
    StateCombiner s(2, 30s);
    auto r0 = s.report(0, c.a, t0);
    auto r1 = s.report(1, c.b, t0);
    EXPECT_EQ(r1 ? r1 : r0, c.expected) << describe(c.a) << " + " << describe(c.b);
  }
}

TEST(StateCombiner, DisconnectedOnlyWhenEveryRelayIsDownLongEnough) {
  auto t0 = Clock::now();
  // The time is an argument of each report, so the test steps through a minute without waiting.
  StateCombiner s(2, 30s);
  EXPECT_EQ(s.report(0, kDown, t0), std::nullopt);
  EXPECT_EQ(s.report(1, kDown, t0 + 30s), std::nullopt);   // relay 0 down 30 s, relay 1 just now
  EXPECT_EQ(s.report(0, kDown, t0 + 40s), std::nullopt);   // 40 s and 10 s
  // Relay 0 still counts from t0 although it reported Disconnected again at 40 s; counting from
  // there would give only 20 s. Relay 1 stands at exactly 30 s, which is enough.
  EXPECT_EQ(s.report(1, kDown, t0 + 60s), kAllDown);       // 60 s and 30 s
  EXPECT_EQ(s.report(0, kConnected, t0 + 61s), kConnected);
}

TEST(StateCombiner, ReconnectCyclesDoNotResetTheDownTime) {
  // A direct relay that keeps failing reports Disconnected, Reconnecting,
  // Connecting, Disconnected ... : the time counts from the first failure.
  auto t0 = Clock::now();
  StateCombiner s(2, 30s);
  std::vector<ConnectionState> seen;
  // The reports run from 0 to 42 s in steps of 6 s. Both relays reach 30 s in the sixth cycle. If
  // each new Disconnected restarted the count, no relay would get beyond 6 s and the combined
  // state would never be Disconnected.
  for (int cycle = 0; cycle < 8; ++cycle) {
    auto t = t0 + std::chrono::seconds(cycle * 6);
    for (std::size_t relay = 0; relay < 2; ++relay)
      for (const auto& st : {kDown, kRetry, kConnecting})
        if (auto r = s.report(relay, st, t)) seen.push_back(*r);
  }
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), kAllDown);
  // Once every relay has been down long enough the state stays there until a
  // relay connects.
  EXPECT_EQ(s.report(0, kRetry, t0 + 100s), std::nullopt);
  EXPECT_EQ(s.report(1, kConnected, t0 + 101s), kConnected);
  // The connection ended relay 1's earlier down time, so it counts afresh from 102 s and the pair
  // is not down for long enough. With one relay retrying and the other down, the combined state
  // falls back to Connecting.
  EXPECT_EQ(s.report(1, kDown, t0 + 102s), ConnectionState(Connecting{}));
}

TEST(StateCombiner, TimeAloneReachesDisconnected) {
  auto t0 = Clock::now();
  StateCombiner s(1, 30s);
  EXPECT_EQ(s.report(0, kDown, t0), std::nullopt);
  // recheck looks at the clock without a new report, which is how a relay that stays silent after
  // its failure still reaches the limit. 29 s is too short; exactly 30 s is enough.
  EXPECT_EQ(s.recheck(t0 + 29s), std::nullopt);
  EXPECT_EQ(s.recheck(t0 + 30s), kAllDown);
  EXPECT_EQ(s.recheck(t0 + 31s), std::nullopt);  // reported once
}

TEST(StateCombiner, NoRelaysNeverChange) {
  auto t0 = Clock::now();
  StateCombiner s(0, 30s);
  // "Every relay is down" holds trivially for an empty set, yet it must not be reported, however
  // much time passes.
  EXPECT_EQ(s.recheck(t0 + 1h), std::nullopt);
}
