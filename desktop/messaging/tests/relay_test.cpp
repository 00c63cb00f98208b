// Installations that talk only through a real relay on 127.0.0.1: sends,
// the listener, receipts, typing, files, concurrency, outages and restarts.
#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <thread>

#include "desktop/messaging/commands.hpp"
#include "desktop/messaging/file_transfer.hpp"
#include "desktop/messaging/files.hpp"
#include "desktop/messaging/listener.hpp"
#include "desktop/messaging/message_id.hpp"
#include "desktop/messaging/receipts.hpp"
#include "desktop/messaging/send_path.hpp"
#include "desktop/messaging/tests/file_text.hpp"
#include "desktop/messaging/tests/installation.hpp"
#include "desktop/stores/contacts.hpp"
#include "desktop/stores/settings.hpp"
#include "desktop/stores/wipe.hpp"
#include "platform/base/atomic_file.hpp"
#include "platform/crypto/codec.hpp"
#include "platform/crypto/hash.hpp"
#include "platform/crypto/random.hpp"
#include "tests/support/peers.hpp"

using namespace halvorstine;
using namespace halvorstine::messaging;
using halvorstine::messaging::test::Events;
using halvorstine::messaging::test::Installation;
using halvorstine::messaging::test::run_task;
using halvorstine::messaging::test::slurp;
using halvorstine::messaging::test::spit;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

std::vector<json::Json> payloads(const Installation& who, const std::string& name) {
  std::vector<json::Json> out;
  for (auto& e : who.events_named(name)) out.push_back(e.second);
  return out;
}

bool connected(const Installation& who) {
  return who.wait_for([](const Events& ev) {
    for (auto& e : ev)
      if (e.first == "connection" && e.second["status"] == "connected") return true;
    return false;
  }, 60s);
}

std::size_t count_messages_with(const Installation& who, const std::string& text) {
  std::size_t n = 0;
  for (auto& m : payloads(who, "message")) n += m["plaintext"] == text;
  return n;
}

bool wait_message(const Installation& who, const std::string& text, std::chrono::seconds limit = 60s) {
  return who.wait_for([&](const Events& ev) {
    for (auto& e : ev)
      if (e.first == "message" && e.second["plaintext"] == text) return true;
    return false;
  }, limit);
}

// Waits (generously) until `cond` holds.
template <class F>
bool eventually(F cond, std::chrono::seconds limit = 60s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

bool connected_since(const Installation& who, std::size_t seen, std::chrono::seconds limit = 60s) {
  return who.wait_for([seen](const Events& ev) {
    std::size_t n = 0;
    for (auto& e : ev)
      if (e.first == "connection" && ++n > seen && e.second["status"] == "connected") return true;
    return false;
  }, limit);
}

class RelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    halvorstine::testing::RelayOptions options;
    // A 5 MiB file travels as one event of about 10.5 million hex digits.
    options.max_content = 16u << 20;
    relay = halvorstine::testing::RelayPeer::start(options);
    for (auto* who : {&alice, &bob}) ASSERT_TRUE(stores::set_relays(who->app, std::vector<std::string>{relay.url()}).ok());
  }
  void listen(Installation& who) {
    auto r = run_task(start_listener(who.app, std::nullopt));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, "listening on 1 relay(s)");
    ASSERT_TRUE(connected(who));
  }
  // Alice knows Bob by address; Bob binds Alice after her first text, and
  // Alice binds Bob after his; from then on both sides are contacts.
  void introduce() {
    alice.add_contact("Bob", bob, /*bind=*/false);
    bob.add_contact("Alice", alice, /*bind=*/false);
    listen(alice);
    listen(bob);
    ASSERT_TRUE(run_task(send_message(alice.app, "Bob", "hello bob")).ok());
    ASSERT_TRUE(wait_message(bob, "hello bob"));
    ASSERT_TRUE(stores::bind_last_unbound_sender(bob.app, bob.state, "Alice").ok());
    ASSERT_TRUE(run_task(send_message(bob.app, "Alice", "hello alice")).ok());
    ASSERT_TRUE(wait_message(alice, "hello alice"));
    ASSERT_TRUE(stores::bind_last_unbound_sender(alice.app, alice.state, "Bob").ok());
  }

  halvorstine::testing::TempDir tmp;
  halvorstine::testing::RelayPeer relay;
  Installation alice{tmp.path() / "alice"};
  Installation bob{tmp.path() / "bob"};
};

}  // namespace

TEST_F(RelayTest, TextBindingReceiptsAndTyping) {
  alice.add_contact("Bob", bob, false);
  bob.add_contact("Alice", alice, false);
  listen(alice);
  listen(bob);

  auto id = run_task(send_message(alice.app, "Bob", "first"));
  ASSERT_TRUE(id.ok()) << id.error();
  EXPECT_EQ(*id, message_id(as_bytes("first")));
  ASSERT_TRUE(wait_message(bob, "first"));
  auto first = payloads(bob, "message").at(0);
  EXPECT_EQ(first["sender_label"], "?" + alice.signing_pub.substr(0, 8));
  EXPECT_EQ(first["msg_id"], *id);
  ASSERT_TRUE(stores::bind_last_unbound_sender(bob.app, bob.state, "Alice").ok());

  // Bob answers so that Alice can bind him; receipts need both bindings.
  ASSERT_TRUE(run_task(send_message(bob.app, "Alice", "hi")).ok());
  ASSERT_TRUE(wait_message(alice, "hi"));
  ASSERT_TRUE(stores::bind_last_unbound_sender(alice.app, alice.state, "Bob").ok());

  auto second = run_task(send_message(alice.app, "Bob", "second"));
  ASSERT_TRUE(second.ok());
  ASSERT_TRUE(wait_message(bob, "second"));
  json::Json labelled;
  for (auto& m : payloads(bob, "message"))
    if (m["plaintext"] == "second") labelled = m;
  EXPECT_EQ(labelled["sender_label"], "Alice");
  EXPECT_EQ(labelled["sender_pub_hex"], alice.signing_pub);

  auto has_receipt = [&](const std::string& kind) {
    return alice.wait_for([&](const Events& ev) {
      for (auto& e : ev)
        if (e.first == "receipt" && e.second["msg_id"] == *second && e.second["kind"] == kind) return true;
      return false;
    }, 60s);
  };
  ASSERT_TRUE(has_receipt("delivered"));
  ASSERT_TRUE(run_task(mark_read(bob.app, *second, "Alice")).ok());
  ASSERT_TRUE(has_receipt("read"));
  for (auto& r : payloads(alice, "receipt")) EXPECT_EQ(r["from_label"], "Bob");

  ASSERT_TRUE(run_task(typing_ping(alice.app, "Bob")).ok());
  ASSERT_TRUE(bob.wait_count("typing", 1, 60s));
  EXPECT_EQ(json::dump_compact(payloads(bob, "typing").at(0)), R"({"from_label":"Alice","ttl_secs":5})");

  EXPECT_EQ(run_task(typing_ping(alice.app, "bob")).error(), "unknown contact 'bob'");
  EXPECT_EQ(run_task(mark_read(bob.app, *second, "?1234abcd")).error(), "unknown contact '?1234abcd'");
  EXPECT_TRUE(payloads(alice, "error").empty()) << json::Json(payloads(alice, "error")).dump();
  EXPECT_TRUE(payloads(bob, "error").empty()) << json::Json(payloads(bob, "error")).dump();
}

TEST_F(RelayTest, FilesArriveWithMatchingDigests) {
  introduce();
  struct Case {
    std::string name;
    std::size_t size;
  };
  const Case cases[] = {{"empty.txt", 0}, {"one-mib.bin", 1u << 20}, {"cap.bin", MAX_FILE_BYTES}};
  for (const auto& c : cases) {
    Bytes content = crypto::os_random_bytes(c.size);
    fs::path source = tmp.path() / c.name;
    { std::ofstream(source, std::ios::binary).write(reinterpret_cast<const char*>(content.data()), content.size()); }
    auto before = bob.events_named("file_received").size();
    auto sent = run_task(send_file(alice.app, "Bob", source.string()));
    ASSERT_TRUE(sent.ok()) << c.name << ": " << sent.error();
    std::string digest = crypto::hex_encode(crypto::sha256(content));
    EXPECT_EQ(json::dump_compact(*sent),
              R"({"filename":")" + c.name + R"(","size":)" + std::to_string(c.size) + R"(,"sha256_hex":")" + digest +
                  "\"}");
    ASSERT_TRUE(bob.wait_count("file_received", before + 1, 120s)) << c.name;
    auto ev = payloads(bob, "file_received").back();
    EXPECT_EQ(ev["from_label"], "Alice");
    EXPECT_EQ(ev["filename"], c.name);
    EXPECT_EQ(ev["size"], c.size);
    EXPECT_EQ(ev["sha256_ok"], true);
    EXPECT_EQ(ev["sha256_hex"], digest);
    EXPECT_EQ(ev["sender_pub_hex"], alice.signing_pub);
    EXPECT_EQ(slurp(ev["saved_path"].get<std::string>()), std::string(content.begin(), content.end()));
  }
  // The same name again is saved beside the first.
  auto again = run_task(send_file(alice.app, "Bob", (tmp.path() / "empty.txt").string()));
  ASSERT_TRUE(again.ok());
  ASSERT_TRUE(bob.wait_count("file_received", 4, 120s));
  EXPECT_EQ(payloads(bob, "file_received").back()["saved_path"],
            (bob.downloads / "Halvorstine" / "empty (2).txt").string());

  // One byte over the cap is refused before anything is sealed or published.
  fs::path over = tmp.path() / "over.bin";
  { std::ofstream(over, std::ios::binary) << std::string(MAX_FILE_BYTES + 1, 'x'); }
  std::string sessions_before = slurp(alice.data / kSessionsFile);
  auto refused = run_task(send_file(alice.app, "Bob", over.string()));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "file too large: 5.0 MiB (max 5.0 MiB)");
  EXPECT_TRUE(slurp(alice.data / kSessionsFile) == sessions_before) << "sessions.json changed";
  EXPECT_TRUE(payloads(bob, "error").empty()) << json::Json(payloads(bob, "error")).dump();
}

TEST_F(RelayTest, ConcurrentSendsBothWaysArriveOnceWithoutErrors) {
  introduce();
  const int kEach = 20;
  std::vector<std::thread> senders;
  std::atomic<int> failures{0};
  for (int i = 0; i < kEach; ++i) {
    senders.emplace_back([&, i] {
      if (!run_task(send_message(alice.app, "Bob", "a->b " + std::to_string(i))).ok()) ++failures;
    });
  }
  for (int i = 0; i < 5; ++i) {
    senders.emplace_back([&, i] {
      if (!run_task(send_message(bob.app, "Alice", "b->a " + std::to_string(i))).ok()) ++failures;
    });
  }
  for (auto& t : senders) t.join();
  EXPECT_EQ(failures.load(), 0);
  ASSERT_TRUE(bob.wait_for([&](const Events&) {
    for (int i = 0; i < kEach; ++i)
      if (count_messages_with(bob, "a->b " + std::to_string(i)) == 0) return false;
    return true;
  }, 180s));
  ASSERT_TRUE(alice.wait_for([&](const Events&) {
    for (int i = 0; i < 5; ++i)
      if (count_messages_with(alice, "b->a " + std::to_string(i)) == 0) return false;
    return true;
  }, 180s));
  for (int i = 0; i < kEach; ++i) EXPECT_EQ(count_messages_with(bob, "a->b " + std::to_string(i)), 1u) << i;
  for (int i = 0; i < 5; ++i) EXPECT_EQ(count_messages_with(alice, "b->a " + std::to_string(i)), 1u) << i;
  // Receipts keep flowing; give them a moment to be handled before looking for errors.
  ASSERT_TRUE(alice.wait_count("receipt", kEach, 180s));
  ASSERT_TRUE(wait_for_inbox_tasks(120s));
  EXPECT_TRUE(payloads(alice, "error").empty()) << json::Json(payloads(alice, "error")).dump();
  EXPECT_TRUE(payloads(bob, "error").empty()) << json::Json(payloads(bob, "error")).dump();
}

// The number sealed for a message that no relay took stays used: the next
// message carries the one after it, and the recipient bridges the gap.
TEST_F(RelayTest, RelayDownFailsTheSendThenReconnectsAndTheNextMessageArrives) {
  introduce();
  ASSERT_TRUE(wait_for_inbox_tasks(120s));
  const std::string sessions_before = slurp(alice.data / kSessionsFile);
  relay.stop();
  ASSERT_TRUE(bob.wait_for([](const Events& ev) {
    return !ev.empty() && ev.back().first == "connection" && ev.back().second["status"] != "connected";
  }, 120s));
  auto failed = run_task(send_message(alice.app, "Bob", "into the void"));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().rfind("relay publish: ", 0), 0u) << failed.error();
  EXPECT_FALSE(slurp(alice.data / kSessionsFile) == sessions_before) << "the advanced session was not kept";

  relay.restart();
  auto reconnects = [&](const Installation& who) {
    return who.wait_for([](const Events& ev) {
      return !ev.empty() && ev.back().first == "connection" && ev.back().second["status"] == "connected";
    }, 120s);
  };
  ASSERT_TRUE(reconnects(bob));
  ASSERT_TRUE(run_task(send_message(alice.app, "Bob", "back again")).ok());
  ASSERT_TRUE(wait_message(bob, "back again"));
  EXPECT_EQ(count_messages_with(bob, "into the void"), 0u);
  ASSERT_TRUE(wait_for_inbox_tasks(120s));
  EXPECT_TRUE(payloads(bob, "error").empty()) << json::Json(payloads(bob, "error")).dump();
}

// The advanced session is saved before the envelope leaves: when that save
// fails nothing is published, and the next message is not mistaken by the
// recipient for a repeat of one already received.
TEST_F(RelayTest, FailedSessionSavePublishesNothingAndTheNextMessageArrives) {
  introduce();
  ASSERT_TRUE(wait_for_inbox_tasks(120s));
  const fs::path sessions = alice.data / kSessionsFile;
  const std::string sessions_before = slurp(sessions);
  set_write_hook_for_testing([&](WriteStep step, const fs::path& target) {
    bool full = step == WriteStep::kContentWritten && target == sessions;
    return full ? std::make_error_code(std::errc::no_space_on_device) : std::error_code{};
  });
  auto failed = run_task(send_message(alice.app, "Bob", "never left"));
  set_write_hook_for_testing(nullptr);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().rfind("saving sessions to " + sessions.string(), 0), 0u) << failed.error();
  EXPECT_TRUE(slurp(sessions) == sessions_before) << "sessions.json changed";

  ASSERT_TRUE(run_task(send_message(alice.app, "Bob", "the next one")).ok());
  ASSERT_TRUE(wait_message(bob, "the next one"));
  EXPECT_EQ(count_messages_with(bob, "never left"), 0u);
  EXPECT_TRUE(payloads(bob, "error").empty()) << json::Json(payloads(bob, "error")).dump();
}

// At the end of the program no listener may start any more: one that did
// would go on using the application while it is torn down. That holds for a
// start still under way when the program ends; this one is held at the
// session lock until the shutdown is done.
TEST_F(RelayTest, NoListenerStartsOnceMessagingIsStopped) {
  listen(bob);
  auto held = session_store_lock().try_lock();
  ASSERT_TRUE(held.has_value());
  Result<std::string> under_way = fail("not run");
  std::thread starter([&] { under_way = run_task(restart_listener(bob.app)); });
  for (int i = 0; i < 30000 && session_store_lock().waiting() == 0; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(session_store_lock().waiting(), 1u);
  EXPECT_TRUE(stop_messaging(bob.app, 60s));
  held.reset();
  starter.join();
  ASSERT_FALSE(under_way.ok());
  EXPECT_EQ(under_way.error(), "listener not started: the program is shutting down");

  for (auto* start : {+[](Installation& who) { return run_task(restart_listener(who.app)); },
                      +[](Installation& who) { return run_task(start_listener(who.app, std::nullopt)); }}) {
    auto later = start(bob);
    ASSERT_FALSE(later.ok());
    EXPECT_EQ(later.error(), "listener not started: the program is shutting down");
  }
}

TEST_F(RelayTest, OfflineRecipientGetsEverythingOnceAfterStartAndRestart) {
  introduce();
  stop_listener(bob.app);
  ASSERT_TRUE(wait_for_inbox_tasks(120s));
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(run_task(send_message(alice.app, "Bob", "offline " + std::to_string(i))).ok());
  // Bob comes back: the relay delivers its stored events again.
  auto restarted = run_task(restart_listener(bob.app));
  ASSERT_TRUE(restarted.ok()) << restarted.error();
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(wait_message(bob, "offline " + std::to_string(i), 120s)) << i;
  auto before = payloads(bob, "message").size();
  // And once more: every stored envelope comes again and is recognised.
  auto connections = bob.events_named("connection").size();
  ASSERT_TRUE(run_task(restart_listener(bob.app)).ok());
  ASSERT_TRUE(bob.wait_for([&](const Events& ev) {
    std::size_t n = 0;
    bool connected_again = false;
    for (auto& e : ev)
      if (e.first == "connection" && ++n > connections && e.second["status"] == "connected") connected_again = true;
    return connected_again;
  }, 120s));
  ASSERT_TRUE(run_task(send_message(alice.app, "Bob", "marker")).ok());
  ASSERT_TRUE(wait_message(bob, "marker", 120s));
  EXPECT_EQ(payloads(bob, "message").size(), before + 1);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(count_messages_with(bob, "offline " + std::to_string(i)), 1u);
  ASSERT_TRUE(wait_for_inbox_tasks(120s));
  EXPECT_TRUE(payloads(bob, "error").empty()) << json::Json(payloads(bob, "error")).dump();
}

TEST(RelayListener, SecondStartIsRefusedAndAFailedStartCanBeRetried) {
  halvorstine::testing::TempDir tmp;
  auto relay = halvorstine::testing::RelayPeer::start();
  Installation a{tmp.path() / "a"};
  fs::rename(a.data / "keys.json", tmp.path() / "keys.json");
  using Relays = std::optional<std::vector<std::string>>;
  EXPECT_EQ(run_task(listener_relays(a.app)), Relays());
  auto missing = run_task(start_listener(a.app, relay.url()));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "reading " + (a.data / "keys.json").string());
  EXPECT_EQ(run_task(listener_relays(a.app)), Relays()) << "a failed start runs no listener";
  EXPECT_EQ(run_task(start_listener(a.app, relay.url())).error(), missing.error());
  fs::rename(tmp.path() / "keys.json", a.data / "keys.json");
  auto started = run_task(start_listener(a.app, relay.url()));
  ASSERT_TRUE(started.ok()) << started.error();
  EXPECT_EQ(*started, "listening on 1 relay(s)");
  EXPECT_EQ(run_task(start_listener(a.app, relay.url())).error(), "listener already running");
  // A page loaded again is refused a second start and finds the running one.
  EXPECT_EQ(run_task(listener_relays(a.app)), Relays(std::vector<std::string>{relay.url()}));
  // A restart takes the stored relay list, not the address given at start.
  std::string dead = "ws://127.0.0.1:" + std::to_string(halvorstine::testing::free_port());
  ASSERT_TRUE(stores::set_relays(a.app, std::vector<std::string>{relay.url(), dead}).ok());
  ASSERT_TRUE(connected(a));
  const std::size_t seen = a.events_named("connection").size();
  auto restarted = run_task(restart_listener(a.app));
  ASSERT_TRUE(restarted.ok()) << restarted.error();
  EXPECT_EQ(*restarted, "listening on 2 relay(s)");
  EXPECT_EQ(run_task(listener_relays(a.app)), Relays(std::vector<std::string>{relay.url(), dead}));
  ASSERT_TRUE(a.wait_for([&](const Events&) {
    auto states = a.events_named("connection");
    for (std::size_t i = seen; i < states.size(); ++i)
      if (states[i].second["status"] == "connected") return true;
    return false;
  }, 60s));
  stop_listener(a.app);
  EXPECT_EQ(run_task(listener_relays(a.app)), Relays());
}

TEST(RelayStealth, ThroughSocksToTheTlsRelay) {
  halvorstine::testing::TempDir tmp;
  halvorstine::testing::TestCa ca;
  halvorstine::testing::ScopedEnv trust("SSL_CERT_FILE", ca.ca_file().string());
  halvorstine::testing::RelayOptions options;
  options.tls = &ca;
  auto relay = halvorstine::testing::RelayPeer::start(options);
  auto socks = halvorstine::testing::SocksPeer::start();
  Installation alice{tmp.path() / "alice"};
  Installation bob{tmp.path() / "bob"};
  for (auto* who : {&alice, &bob}) {
    ASSERT_TRUE(stores::set_relays(who->app, std::vector<std::string>{relay.url()}).ok());
    ASSERT_TRUE(stores::set_privacy_config(who->app, stores::PrivacyConfigDto{"MaximumStealth", socks.address(), "Tor"}).ok());
  }
  alice.add_contact("Bob", bob);
  bob.add_contact("Alice", alice);
  for (auto* who : {&alice, &bob}) {
    ASSERT_TRUE(run_task(start_listener(who->app, std::nullopt)).ok());
    ASSERT_TRUE(connected(*who));
  }
  ASSERT_TRUE(run_task(send_message(alice.app, "Bob", "through the proxy")).ok());
  ASSERT_TRUE(wait_message(bob, "through the proxy"));
  EXPECT_EQ(payloads(bob, "message").at(0)["sender_label"], "Alice");
  // Bob's delivered receipt takes the same way back.
  ASSERT_TRUE(alice.wait_count("receipt", 1, 60s));
  // With the proxy gone, nothing can be published.
  socks.stop();
  auto failed = run_task(send_message(alice.app, "Bob", "no proxy"));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().rfind("relay publish: ", 0), 0u) << failed.error();
}

TEST(RelayFanOut, OneDeadRelayOfThree) {
  halvorstine::testing::TempDir tmp;
  auto r1 = halvorstine::testing::RelayPeer::start();
  auto r2 = halvorstine::testing::RelayPeer::start();
  std::string dead = "ws://127.0.0.1:" + std::to_string(halvorstine::testing::free_port());
  Installation alice{tmp.path() / "alice"};
  Installation bob{tmp.path() / "bob"};
  Installation carol{tmp.path() / "carol"};
  for (auto* who : {&alice, &bob, &carol})
    ASSERT_TRUE(stores::set_relays(who->app, std::vector<std::string>{dead, r1.url(), r2.url()}).ok());
  alice.add_contact("Bob", bob);
  alice.add_contact("Carol", carol);
  bob.add_contact("Alice", alice);
  carol.add_contact("Alice", alice);
  for (auto* who : {&bob, &carol}) {
    auto r = run_task(start_listener(who->app, std::nullopt));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, "listening on 3 relay(s)");
  }
  ASSERT_TRUE(connected(bob));
  ASSERT_TRUE(connected(carol));
  ASSERT_TRUE(run_task(send_message(alice.app, "Bob", "to bob")).ok());
  ASSERT_TRUE(run_task(send_message(alice.app, "Carol", "to carol")).ok());
  ASSERT_TRUE(wait_message(bob, "to bob"));
  ASSERT_TRUE(wait_message(carol, "to carol"));
  // Two live relays deliver each envelope twice: each message is shown once.
  ASSERT_TRUE(wait_for_inbox_tasks(120s));
  EXPECT_EQ(count_messages_with(bob, "to bob"), 1u);
  EXPECT_EQ(count_messages_with(carol, "to carol"), 1u);
  EXPECT_EQ(count_messages_with(bob, "to carol"), 0u);
  EXPECT_TRUE(payloads(bob, "error").empty()) << json::Json(payloads(bob, "error")).dump();
}

// A wipe that is under way takes the data directory away. A send that had
// already begun must then fail; it must never fall back to the default
// relays, which are public and reached directly whatever the user chose.
// Here the defaults are a second local relay, which must see nothing: every
// kind of send is held at the session lock until the wipe has begun.
TEST_F(RelayTest, SendsThatMeetAWipeFailAndNeverGoToTheDefaultRelays) {
  halvorstine::testing::TempDir logs;
  halvorstine::testing::RelayOptions options;
  options.log_file = (logs.path() / "defaults.log").string();
  auto defaults = halvorstine::testing::RelayPeer::start(options);
  halvorstine::testing::ScopedEnv default_relays("HALVORSTINE_DEFAULT_RELAYS", defaults.url());
  introduce();
  ASSERT_TRUE(wait_for_inbox_tasks(120s));
  const fs::path attachment = tmp.path() / "note.txt";
  spit(attachment, "a file");

  auto held = session_store_lock().try_lock();
  ASSERT_TRUE(held.has_value());
  struct Kind {
    const char* name;
    std::function<Status()> send;
  };
  std::vector<Kind> kinds{
      {"text", [&] {
         auto r = run_task(send_message(alice.app, "Bob", "during the wipe"));
         return r ? Status{} : Status(fail(r.error()));
       }},
      {"typing", [&] { return run_task(typing_ping(alice.app, "Bob")); }},
      {"receipt", [&] { return run_task(mark_read(alice.app, "0123456789abcdef", "Bob")); }},
      {"file", [&] {
         auto r = run_task(send_file(alice.app, "Bob", attachment.string()));
         return r ? Status{} : Status(fail(r.error()));
       }},
  };
  std::vector<std::future<Status>> sends;
  for (auto& k : kinds) sends.push_back(std::async(std::launch::async, k.send));
  ASSERT_TRUE(eventually([] { return session_store_lock().waiting() == 4; }));

  // The wipe begins and is held in its first step until the sends are done
  // (released also when a check below fails, so that nothing is left waiting).
  std::promise<void> release;
  auto released = release.get_future().share();
  struct Release {
    std::promise<void>& p;
    ~Release() { p.set_value(); }
  };
  ASSERT_TRUE(alice.state.register_stopper([released] { released.wait(); }).has_value());
  auto wiping = std::async(std::launch::async, [&] { return stores::wipe_all_data(alice.app); });
  {
    Release at_end{release};
    ASSERT_TRUE(eventually([&] { return alice.state.shutting_down(); }));
    held.reset();
    for (std::size_t i = 0; i < kinds.size(); ++i) {
      auto sent = sends[i].get();
      EXPECT_FALSE(sent.ok()) << kinds[i].name;
      if (sent.ok()) continue;
      EXPECT_NE(sent.error().find("resolve app_data_dir: the data is being wiped"), std::string::npos)
          << kinds[i].name << ": " << sent.error();
    }
  }
  EXPECT_TRUE(wiping.get().ok());
  EXPECT_EQ(alice.app.exit_code(), 0);
  EXPECT_TRUE(slurp(logs.path() / "defaults.log").empty()) << "a send went to the default relays";
}

// Settings that exist but cannot be read (a folder where the file must be,
// which stops root as well) fail the send and the listener start with their
// path; neither falls back to the defaults, here a relay that must see
// nothing.
TEST_F(RelayTest, UnreadableRelaySettingsFailTheSendAndTheStartWithoutUsingTheDefaults) {
  halvorstine::testing::TempDir logs;
  halvorstine::testing::RelayOptions options;
  options.log_file = (logs.path() / "defaults.log").string();
  auto defaults = halvorstine::testing::RelayPeer::start(options);
  halvorstine::testing::ScopedEnv default_relays("HALVORSTINE_DEFAULT_RELAYS", defaults.url());
  alice.add_contact("Bob", bob);
  for (const char* name : {stores::kRelaysFile, stores::kPrivacyFile}) {
    const fs::path file = alice.data / name;
    fs::remove(file);
    fs::create_directory(file);
    auto sent = run_task(send_message(alice.app, "Bob", "nowhere"));
    ASSERT_FALSE(sent.ok()) << name;
    EXPECT_EQ(sent.error(), "reading " + file.string());
    auto started = run_task(start_listener(alice.app, std::nullopt));
    ASSERT_FALSE(started.ok()) << name;
    EXPECT_EQ(started.error(), "reading " + file.string());
    fs::remove(file);
  }
  EXPECT_TRUE(slurp(logs.path() / "defaults.log").empty()) << "something went to the default relays";
  // With the files back in order both work again.
  ASSERT_TRUE(stores::set_relays(alice.app, std::vector<std::string>{relay.url()}).ok());
  listen(bob);
  ASSERT_TRUE(run_task(send_message(alice.app, "Bob", "somewhere")).ok());
  ASSERT_TRUE(wait_message(bob, "somewhere"));
}

// A wipe whose removal fails leaves the program working: the error names
// the system's cause, the listener that the wipe stopped runs again and the
// connection status says so, and messages arrive as before. The removal is
// refused as in a directory marked immutable, which stops root too.
TEST_F(RelayTest, FailedWipeNamesTheCauseAndTheListenerRunsAgain) {
  introduce();
  ASSERT_TRUE(wait_for_inbox_tasks(120s));
  const std::size_t seen = bob.events_named("connection").size();
  stores::set_remove_hook_for_testing([&](const fs::path& entry) {
    bool ours = entry == bob.data || entry.parent_path() == bob.data;
    return ours ? std::error_code(EPERM, std::system_category()) : std::error_code{};
  });
  auto wiped = stores::wipe_all_data(bob.app);
  stores::set_remove_hook_for_testing(nullptr);
  ASSERT_FALSE(wiped.ok());
  EXPECT_EQ(wiped.error(), "remove " + bob.data.string() + ": Operation not permitted");
  EXPECT_FALSE(bob.app.exit_code().has_value());
  EXPECT_TRUE(fs::exists(bob.data / stores::kKeysFile));

  ASSERT_TRUE(connected_since(bob, seen)) << "the listener did not run again";
  EXPECT_EQ(*get_connection_status(bob.app), "connected");
  EXPECT_EQ(run_task(start_listener(bob.app, std::nullopt)).error(), "listener already running");
  ASSERT_TRUE(run_task(send_message(alice.app, "Bob", "after the failed wipe")).ok());
  ASSERT_TRUE(wait_message(bob, "after the failed wipe"));
  ASSERT_TRUE(wait_for_inbox_tasks(120s));
  EXPECT_TRUE(payloads(bob, "error").empty()) << json::Json(payloads(bob, "error")).dump();
}

// One relay of three takes the connection and the event but never answers.
// The send waits for it; meanwhile the installation goes on opening what
// arrives, for no lock is held across a publish.
TEST_F(RelayTest, ASilentRelayOfThreeHoldsUpOnlyTheSendThatWaitsForIt) {
  halvorstine::testing::TempDir scratch;
  spit(scratch.path() / "silent.json", R"({"on_event": [{"freeze": true}]})");
  halvorstine::testing::RelayOptions silent_options;
  silent_options.script = (scratch.path() / "silent.json").string();
  silent_options.log_file = (scratch.path() / "silent.log").string();
  auto silent = halvorstine::testing::RelayPeer::start(silent_options);
  auto second = halvorstine::testing::RelayPeer::start();
  // Unbound contacts: no delivered receipts, so nothing else waits for the
  // silent relay.
  alice.add_contact("Bob", bob, /*bind=*/false);
  bob.add_contact("Alice", alice, /*bind=*/false);
  listen(alice);
  listen(bob);
  ASSERT_TRUE(stores::set_relays(alice.app, std::vector<std::string>{relay.url(), silent.url(), second.url()}).ok());

  std::atomic<bool> send_done{false};
  auto sending = std::async(std::launch::async, [&] {
    auto r = run_task(send_message(alice.app, "Bob", "past a silent relay"));
    send_done = true;
    return r;
  });
  // The silent relay has the event: the send now waits for its answer.
  ASSERT_TRUE(eventually([&] { return slurp(scratch.path() / "silent.log").find("[\"EVENT\"") != std::string::npos; }));
  for (const char* text : {"meanwhile 1", "meanwhile 2"}) ASSERT_TRUE(run_task(send_message(bob.app, "Alice", text)).ok());
  ASSERT_TRUE(wait_message(alice, "meanwhile 1"));
  ASSERT_TRUE(wait_message(alice, "meanwhile 2"));
  EXPECT_FALSE(send_done.load()) << "the messages arrived only once the send had given up on the silent relay";
  auto sent = sending.get();
  EXPECT_TRUE(sent.ok()) << (sent.ok() ? "" : sent.error());  // the two other relays took it
  ASSERT_TRUE(wait_message(bob, "past a silent relay"));
}
