// The receiving side of the pipeline without a relay: envelopes sealed with
// the real session store of one installation are handed to the inbox of
// another, and every handler is checked through the events it emits.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "core/address.hpp"
#include "core/session/session_store.hpp"
#include "desktop/messaging/commands.hpp"
#include "desktop/messaging/control.hpp"
#include "desktop/messaging/file_transfer.hpp"
#include "desktop/messaging/files.hpp"
#include "desktop/messaging/inbox.hpp"
#include "desktop/messaging/listener.hpp"
#include "desktop/messaging/message_id.hpp"
#include "desktop/messaging/receipts.hpp"
#include "desktop/messaging/send_path.hpp"
#include "desktop/messaging/tests/file_text.hpp"
#include "desktop/messaging/tests/installation.hpp"
#include "desktop/stores/data_dir.hpp"
#include "desktop/stores/settings.hpp"
#include "platform/crypto/codec.hpp"
#include "platform/crypto/hash.hpp"

using namespace halvorstine;
using namespace halvorstine::messaging;
using halvorstine::messaging::test::Events;
using halvorstine::messaging::test::FileSizeLimit;
using halvorstine::messaging::test::Installation;
using halvorstine::messaging::test::run_task;
using halvorstine::messaging::test::slurp;
namespace fs = std::filesystem;

namespace {

// Seals `plaintext` from `from` for `to` with `from`'s real session store.
core::Envelope seal(Installation& from, const Installation& to, std::string_view plaintext) {
  // The session store is loaded from disk and saved again around each seal, so successive calls
  // continue one session and the order of the calls is the order of the messages. A first call
  // finds no session file, and loading must still succeed then.
  auto keys = stores::load_secret_keys(from.data / stores::kKeysFile);
  EXPECT_TRUE(keys.ok());
  auto sessions = from.data / kSessionsFile;
  auto store = core::SessionStore::load(sessions);
  EXPECT_TRUE(store.ok());
  auto address = core::parse_address(to.address);
  EXPECT_TRUE(address.has_value());
  auto env = core::session_seal(*store, *address, as_bytes(plaintext), keys->signing_secret, kProofOfWorkBits);
  EXPECT_TRUE(env.ok());
  // Saved before the envelope is handed out: otherwise the next call would load the older state
  // and seal from the same point in the session again.
  EXPECT_TRUE(store->save(sessions).ok());
  return std::move(*env);
}

std::shared_ptr<Inbox> inbox_of(Installation& who) {
  auto keys = stores::load_secret_keys(who.data / stores::kKeysFile);
  EXPECT_TRUE(keys.ok());
  // The context holds a pointer to `who.app`, so `who` must outlive the inbox. The stores are
  // passed as paths, and a test may still replace the files behind them after the inbox is built.
  ListenerContext ctx{&who.app, who.data / kSessionsFile, who.data / stores::kContactsFile, std::move(keys->view),
                      std::move(keys->spend)};
  return std::make_shared<Inbox>(std::move(ctx));
}

void open(const std::shared_ptr<Inbox>& inbox, core::Envelope env) {
  // Inbox and envelope go in as parameters, which the coroutine frame owns while it is suspended;
  // captures would stay behind in the lambda object. The call blocks until open_one has finished.
  // Tests read "scanned" and "error" events straight afterwards but wait for "message".
  async::block_on([](std::shared_ptr<Inbox> inbox, core::Envelope env) -> async::Task<void> {
    co_await inbox->open_one(std::move(env));
  }(inbox, std::move(env)));
}

// Three installations in one process, none of which has another as a contact until a test adds it.
// `tmp` is declared first and therefore destroyed last, after the installations have stopped
// messaging in their folders. Carol serves as the addressee of envelopes that Bob cannot open.
class Pipeline : public ::testing::Test {
 protected:
  halvorstine::testing::TempDir tmp;
  Installation alice{tmp.path() / "alice"};
  Installation bob{tmp.path() / "bob"};
  Installation carol{tmp.path() / "carol"};
};

}  // namespace

TEST_F(Pipeline, UnknownSenderIsLabelledAndRemembered) {
  auto inbox = inbox_of(bob);
  open(inbox, seal(alice, bob, "hi bob"));
  ASSERT_TRUE(bob.wait_count("message", 1));
  auto msg = bob.events_named("message").at(0).second;
  // The label of a sender who is in no contact list: a question mark and the first eight hex
  // digits, that is four bytes, of the signing key.
  std::string expected_label = "?" + alice.signing_pub.substr(0, 8);
  EXPECT_EQ(msg["sender_label"], expected_label);
  EXPECT_EQ(msg["plaintext"], "hi bob");
  EXPECT_EQ(msg["sig_ok"], true);
  EXPECT_EQ(msg["sender_pub_hex"], alice.signing_pub);
  // The id is computed from the plaintext alone, so the test can work it out without looking into
  // the envelope.
  EXPECT_EQ(msg["msg_id"], message_id(as_bytes("hi bob")));
  EXPECT_EQ(msg["direction"], "incoming");
  EXPECT_FALSE(msg.contains("kind"));
  auto pending = bob.state.pending_unbound_sender.lock();
  ASSERT_TRUE(pending.ok());
  ASSERT_TRUE((*pending)->has_value());
  // Three steps to the key: out of the lock result, through the guard, and out of the optional,
  // which was checked just above.
  EXPECT_EQ(crypto::hex_encode(***pending), alice.signing_pub);
  // A notification because the window is not in front.
  auto notes = bob.app.notifications();
  ASSERT_EQ(notes.size(), 1u);
  // insert() changes `expected_label` itself, which is why this comes after the last use of the
  // bare label.
  EXPECT_EQ(notes[0].first, expected_label.insert(0, "From "));
  EXPECT_TRUE(bob.events_named("error").empty());
}

TEST_F(Pipeline, RepeatOfAnOpenedEnvelopeIsDroppedQuietly) {
  auto inbox = inbox_of(bob);
  auto env = seal(alice, bob, "once");
  // Copied before the original is moved away, so the second delivery is the same envelope and not
  // a new seal of the same text.
  auto copy = env;
  open(inbox, std::move(env));
  ASSERT_TRUE(bob.wait_count("message", 1));
  std::string sessions_after_first = slurp(bob.data / kSessionsFile);
  open(inbox, std::move(copy));
  // A later message proves the pipeline moved on past the repeat.
  open(inbox, seal(alice, bob, "twice"));
  ASSERT_TRUE(bob.wait_count("message", 2));
  EXPECT_EQ(bob.events_named("message").size(), 2u);
  EXPECT_TRUE(bob.events_named("error").empty());
  EXPECT_TRUE(bob.events_named("scanned").empty());
  // The second message moved the session on, so the file must differ from the snapshot. This also
  // shows that the snapshot was taken from a store that is really being written.
  EXPECT_NE(slurp(bob.data / kSessionsFile), sessions_after_first);
}

TEST_F(Pipeline, EnvelopeForSomeoneElseIsScannedAndNotWritten) {
  auto inbox = inbox_of(bob);
  open(inbox, seal(alice, carol, "for carol"));
  // Takes the whole record and not just one name, so an additional event of any kind would fail
  // the size check.
  auto ev = bob.app.events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].first, "scanned");
  EXPECT_TRUE(ev[0].second.is_null());
  // Bob has opened nothing so far, so even an empty session file would show a needless write.
  EXPECT_FALSE(fs::exists(bob.data / kSessionsFile));
}

TEST_F(Pipeline, EnvelopesForOthersNeverWaitForOrReadTheSessionStore) {
  auto inbox = inbox_of(bob);
  // sessions.json cannot be read (a directory stands in its place, which
  // stops root too), and another task holds the session-store lock.
  fs::create_directories(bob.data / kSessionsFile);
  // The lock is one for the process, not one for each installation. Sealing below still works
  // while it is held, because `seal` uses Alice's store directly without taking it.
  auto held = session_store_lock().try_lock();
  ASSERT_TRUE(held.has_value());
  auto env = seal(alice, carol, "for carol");
  // `open` blocks its caller, so it gets a thread of its own; if it did wait for the lock, this
  // thread could still run into the time limit and release it. `env` is captured by reference and
  // stays alive until the join.
  std::thread opener([&] { open(inbox, std::move(env)); });
  const bool scanned = bob.wait_count("scanned", 1, std::chrono::seconds(60));
  held.reset();  // lets a waiting opener go on, so that the thread ends
  opener.join();
  // Checked after the join and not before: leaving the test with a joinable thread would terminate
  // the whole process.
  EXPECT_TRUE(scanned);
  auto ev = bob.app.events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].first, "scanned");
  // An envelope for Bob does need the store, and says so.
  open(inbox, seal(alice, bob, "for bob"));
  auto errors = bob.events_named("error");
  ASSERT_EQ(errors.size(), 1u);
  // rfind with position 0 tests for a prefix. The rest of the text comes from the failed read and
  // is left open.
  EXPECT_EQ(errors[0].second.get<std::string>().rfind("decrypt: session store i/o: ", 0), 0u) << errors[0].second;
}

TEST_F(Pipeline, OnlyACopyOfAnOpenedEnvelopeIsQuietAfterARestartToo) {
  // Sealed in this order but opened as m1, m3, m2, so that one message is skipped and has to be
  // caught up later.
  auto m1 = seal(alice, bob, "m1");
  auto m2 = seal(alice, bob, "m2");
  auto m3 = seal(alice, bob, "m3");
  {
    // The inner scope destroys the first inbox. Whatever the second one knows about opened
    // envelopes must then come from the session file and not from memory.
    auto inbox = inbox_of(bob);
    open(inbox, m1);
    open(inbox, m3);  // keeps the key of m2
    ASSERT_TRUE(bob.wait_count("message", 2));
  }
  // A new listener (as after a restart) gets everything again from the relay.
  auto inbox = inbox_of(bob);
  const auto sessions = slurp(bob.data / kSessionsFile);
  open(inbox, m3);
  open(inbox, m1);
  EXPECT_TRUE(bob.events_named("error").empty());
  // Copies leave the stored sessions exactly as they were, byte for byte.
  EXPECT_EQ(slurp(bob.data / kSessionsFile), sessions);
  // m2 was not opened yet: it opens now with its kept key.
  open(inbox, m2);
  ASSERT_TRUE(bob.wait_count("message", 3));
  // The same message in an envelope sealed anew is no copy of anything
  // opened: its key was used, and that is reported, not passed over.
  auto keys = stores::load_secret_keys(bob.data / stores::kKeysFile);
  ASSERT_TRUE(keys.ok());
  // Takes the inner payload out with Bob's own spend key and wraps it in a new envelope. The
  // outside differs from m2 while the ratchet message inside is the same, so recognising copies by
  // envelope does not apply and the used key is what stops it.
  auto payload = core::open_envelope_v1(m2, keys->spend.secret);
  ASSERT_TRUE(payload.has_value());
  auto m2_again = *core::seal_envelope_v1(keys->view.public_key, keys->spend.public_key, *payload,
                                           core::kEnvelopeFixedWord, kProofOfWorkBits);
  open(inbox, m2_again);
  auto errors = bob.events_named("error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].second, "decrypt: ratchet decrypt failed: Schlüssel der Nachricht nicht mehr vorhanden");
  // Still the three messages from before: the envelope sealed anew gave an error and no second
  // delivery.
  EXPECT_EQ(bob.events_named("message").size(), 3u);
}

TEST_F(Pipeline, ABatchOpensInOrderAndKnowsItsOwnCopies) {
  auto inbox = inbox_of(bob);
  auto m1 = seal(alice, bob, "b1");
  auto m2 = seal(alice, bob, "b2");
  // m2 stands before m1, so its opening has to keep the key of m1 for later in the same batch.
  // Both then come once more as copies. Five envelopes should therefore give two messages, one
  // "scanned" for Carol's, and no error.
  std::vector<core::Envelope> batch{m2, seal(alice, carol, "for carol"), m1, m2, m1};
  async::block_on([](std::shared_ptr<Inbox> inbox, std::vector<core::Envelope> batch) -> async::Task<void> {
    co_await inbox->open_batch(std::move(batch));
  }(inbox, std::move(batch)));
  ASSERT_TRUE(bob.wait_count("message", 2));
  EXPECT_EQ(bob.events_named("scanned").size(), 1u);
  EXPECT_TRUE(bob.events_named("error").empty());
  // Both were saved: they are copies for the next listener too.
  auto again = inbox_of(bob);
  open(again, m1);
  open(again, m2);
  EXPECT_TRUE(bob.events_named("error").empty());
  EXPECT_EQ(bob.events_named("message").size(), 2u);
  // A store that cannot be read fails every envelope of the batch that is
  // addressed here, each with its own report.
  fs::remove(bob.data / kSessionsFile);
  fs::create_directories(bob.data / kSessionsFile);
  // Sealing still works because it uses Alice's store; the unreadable one is Bob's. b3 and b4 fail
  // separately, while the one for Carol needs no store and raises the "scanned" count from one to
  // two.
  std::vector<core::Envelope> unreadable{seal(alice, bob, "b3"), seal(alice, carol, "c"), seal(alice, bob, "b4")};
  async::block_on([](std::shared_ptr<Inbox> inbox, std::vector<core::Envelope> batch) -> async::Task<void> {
    co_await inbox->open_batch(std::move(batch));
  }(again, std::move(unreadable)));
  EXPECT_EQ(bob.events_named("error").size(), 2u);
  EXPECT_EQ(bob.events_named("scanned").size(), 2u);
}

TEST_F(Pipeline, UnreadableSessionStoreIsADecryptError) {
  auto inbox = inbox_of(bob);
  { std::ofstream(bob.data / kSessionsFile) << "{not json"; }
  // The broken file is written after the inbox was built, so the error shows that the store is
  // read when an envelope is opened.
  open(inbox, seal(alice, bob, "x"));
  auto errors = bob.events_named("error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].second.get<std::string>().rfind("decrypt: ", 0), 0u) << errors[0].second;
  // A store that cannot be parsed is left as it is. Replacing it with a new one would lose the
  // sessions it may still hold.
  EXPECT_EQ(slurp(bob.data / kSessionsFile), "{not json");
  EXPECT_TRUE(bob.events_named("message").empty());
}

TEST_F(Pipeline, FailedSessionWriteIsReportedAndTheMessageStillDelivered) {
  auto inbox = inbox_of(bob);
  // Sealed before the limit applies, because `seal` writes a session file too and would run into
  // it.
  auto env = seal(alice, bob, "survives");
  {
    // Sixteen bytes are too few for the session store, so saving fails although decryption
    // succeeds. The limit ends with this scope, before the results are checked.
    FileSizeLimit limit(16);
    ASSERT_TRUE(limit.ok());
    open(inbox, std::move(env));
  }
  auto errors = bob.events_named("error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].second.get<std::string>().rfind("saving sessions to " + (bob.data / kSessionsFile).string(), 0),
            0u)
      << errors[0].second;
  // A failed save costs an error event but not the message, which was already decrypted.
  ASSERT_TRUE(bob.wait_count("message", 1));
  // The failed write leaves no partial file under the real name, which the next load would
  // otherwise try to parse.
  EXPECT_FALSE(fs::exists(bob.data / kSessionsFile));
}

TEST_F(Pipeline, KnownContactGetsItsLabelAndADeliveredReceiptAttempt) {
  // Bob keeps Alice with her key in upper case; the match ignores case.
  auto upper = alice.signing_pub;
  // The cast to unsigned char is needed because std::toupper is undefined for negative values
  // other than EOF, and plain char may be signed.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto contacts = stores::load_contacts(bob.data / stores::kContactsFile);
  // Added by hand, since add_contact would store the key in the spelling it already has.
  contacts.push_back({"Alice", alice.address, upper});
  ASSERT_TRUE(stores::save_contacts(bob.data / stores::kContactsFile, contacts).ok());
  // No relay is reachable: the receipt's failure shows that it was sent.
  ASSERT_TRUE(stores::set_relays(bob.app, std::vector<std::string>{"ws://127.0.0.1:9"}).ok());

  open(inbox_of(bob), seal(alice, bob, "from a friend"));
  ASSERT_TRUE(bob.wait_count("message", 1));
  auto msg = bob.events_named("message")[0].second;
  EXPECT_EQ(msg["sender_label"], "Alice");
  // The event carries the key in lower case, taken from the sender's key and not from the spelling
  // in the contact.
  EXPECT_EQ(msg["sender_pub_hex"], alice.signing_pub);
  // Compares the whole text, which also fixes the order of the members and rules out additional
  // ones. The timestamp is copied from the event because its value cannot be known beforehand.
  EXPECT_EQ(json::dump_compact(msg),
            R"({"plaintext":"from a friend","timestamp":)" + json::dump_compact(msg["timestamp"]) +
                R"(,"sender_label":"Alice","sig_ok":true,"sender_pub_hex":")" + alice.signing_pub +
                R"(","direction":"incoming","msg_id":")" + message_id(as_bytes("from a friend")) + "\"}");
  // The receipt's outcome arrives separately from the message, so it needs its own wait, with a
  // longer limit for the relay attempt.
  ASSERT_TRUE(bob.wait_count("error", 1, std::chrono::seconds(90)));
  auto err = bob.events_named("error")[0].second.get<std::string>();
  EXPECT_EQ(err.rfind("send delivered receipt: relay send: relay publish: ", 0), 0u) << err;
}

TEST(Dispatch, PrefixTable) {
  halvorstine::testing::TempDir tmp;
  Installation bob{tmp.path() / "bob"};
  using namespace std::string_literals;
  struct Case {
    std::string plaintext;
    std::string event;    // the one event expected
    std::string payload;  // for "error": the text; for "message": the plaintext shown
  };
  // A prefix counts only when complete and in the right case: "RCPT-1" and "file1:01" are plain
  // text. The length after it is a varint of seven bits a byte. Ten bytes of 0x80 all announce
  // another byte, so it is truncated; in the next case the tenth byte ends it, but nine bytes
  // already fill 63 bits and 0x7f does not fit in the one left. A length of 6 with five bytes
  // after it fails, and the "body of 6 bytes" in the text includes the length byte.
  const Case cases[] = {
      {"RCPT-1", "message", "RCPT-1"},
      {"RCPT-1:", "error", "RCPT-1: truncated meta length"},
      {"TYPN-1:", "error", "TYPN-1: truncated meta length"},
      {"TYPN-1:\x80\x80\x80\x80\x80\x80\x80\x80\x80\x80", "error", "TYPN-1: truncated meta length"},
      {"TYPN-1:\xff\xff\xff\xff\xff\xff\xff\xff\xff\x7f", "error", "TYPN-1: meta_len overflow"},
      {"RCPT-1:\x06xxxxx", "error", "RCPT-1: meta_len 6 exceeds body of 6 bytes"},
      {"FILE1:01", "error", "FILE1:01 truncated meta length"},
      {"file1:01", "message", "file1:01"},
      {"", "message", ""},
      {"bad \xff utf8", "message", "bad \xEF\xBF\xBD utf8"},
  };
  for (const auto& c : cases) {
    bob.app.events();  // (events accumulate; count what each case adds)
    auto before = bob.app.events().size();
    dispatch_plaintext(bob.app, bob.data / stores::kContactsFile, to_bytes(c.plaintext), SenderInfo{});
    auto ev = bob.app.events();
    // Exactly one more event than before, which makes the last one the event of this case. ASSERT
    // stops here because the checks below rely on it.
    ASSERT_EQ(ev.size(), before + 1) << c.plaintext;
    EXPECT_EQ(ev.back().first, c.event) << c.plaintext;
    if (c.event == "error") {
      EXPECT_EQ(ev.back().second, c.payload) << c.plaintext;
    }
    if (c.event == "message") {
      EXPECT_EQ(ev.back().second["plaintext"], c.payload);
      EXPECT_EQ(ev.back().second["sender_label"], "INBOX");
      // The id covers the bytes as received. For the case with 0xff the shown text has a
      // replacement character, yet the id still comes from the original byte.
      EXPECT_EQ(ev.back().second["msg_id"], message_id(as_bytes(c.plaintext)));
    }
  }
}

TEST(Dispatch, SenderLabels) {
  halvorstine::testing::TempDir tmp;
  Installation bob{tmp.path() / "bob"};
  ByteArray<32> key{};
  // Each byte prints as "ab", so four of them give the "?abababab" expected below.
  key.fill(0xAB);
  std::string hex = crypto::hex_encode(key);
  struct Case {
    SenderInfo sender;
    std::string label;
    bool sig_ok;
    bool has_pub;
  };
  // The three outcomes for a sender who is no contact. Without a key the label is "INBOX" and the
  // signature flag is passed on as given. A key whose signature failed gives "INBOX!" and the key
  // is withheld from the event. A verified key is shown and labelled by its first digits.
  const Case cases[] = {{SenderInfo{std::nullopt, true}, "INBOX", true, false},
                        {SenderInfo{key, false}, "INBOX!", false, false},
                        {SenderInfo{key, true}, "?abababab", true, true}};
  for (const auto& c : cases) {
    dispatch_plaintext(bob.app, bob.data / stores::kContactsFile, to_bytes("x"), c.sender);
    auto msg = bob.app.events().back().second;
    EXPECT_EQ(msg["sender_label"], c.label);
    EXPECT_EQ(msg["sig_ok"], c.sig_ok);
    EXPECT_EQ(msg.contains("sender_pub_hex"), c.has_pub);
  }
  // Only the verified unknown key became the pending unbound sender.
  auto pending = bob.state.pending_unbound_sender.lock();
  ASSERT_TRUE(pending.ok());
  EXPECT_EQ(**pending, key);
}

TEST(Receipts, TypingAndReceiptHandlers) {
  halvorstine::testing::TempDir tmp;
  Installation bob{tmp.path() / "bob"};
  ByteArray<32> key{};
  key.fill(0x11);
  auto contacts = stores::load_contacts(bob.data / stores::kContactsFile);
  // "velmora:x" is no complete address and need not be one: a sender is matched to a contact by
  // signing key.
  contacts.push_back({"Alice", "velmora:x", crypto::hex_encode(key)});
  ASSERT_TRUE(stores::save_contacts(bob.data / stores::kContactsFile, contacts).ok());
  const SenderInfo alice{key, true};
  // Alice's own key with a failed signature: knowing the key must not be enough to act under her
  // label.
  const SenderInfo forged{key, false};
  const SenderInfo anonymous{std::nullopt, true};
  // The message names "Bob" as its sender, while the events below say "Alice". The label comes
  // from the receiver's contacts and not from what the message claims.
  auto typing = [](std::uint32_t ttl) { return *build_typing_message("Bob", ttl); };
  auto receipt = [](std::string kind) { return *build_receipt_message("4e4b8258de3c6ce1", kind); };
  struct Case {
    Bytes plaintext;
    SenderInfo sender;
    std::string event;  // empty: nothing at all
    std::string payload;
  };
  // The lifetime is held between 1 and 30 seconds: 0 becomes 1, 29 and 30 stay, 31 and the largest
  // 32-bit value become 30. Typing from a failed or missing signature is dropped without an event,
  // and so is a valid receipt without a key. The unknown kind "seen" gives an error even without a
  // key, so the kind is checked before the sender.
  const Case cases[] = {
      {typing(0), alice, "typing", R"({"from_label":"Alice","ttl_secs":1})"},
      {typing(29), alice, "typing", R"({"from_label":"Alice","ttl_secs":29})"},
      {typing(30), alice, "typing", R"({"from_label":"Alice","ttl_secs":30})"},
      {typing(31), alice, "typing", R"({"from_label":"Alice","ttl_secs":30})"},
      {typing(4294967295u), alice, "typing", R"({"from_label":"Alice","ttl_secs":30})"},
      {typing(5), forged, "", ""},
      {typing(5), anonymous, "", ""},
      {receipt("read"), alice, "receipt", R"({"from_label":"Alice","msg_id":"4e4b8258de3c6ce1","kind":"read"})"},
      {receipt("delivered"), alice, "receipt",
       R"({"from_label":"Alice","msg_id":"4e4b8258de3c6ce1","kind":"delivered"})"},
      {receipt("seen"), anonymous, "error", R"("RCPT-1: unknown receipt kind 'seen'")"},
      {receipt("read"), anonymous, "", ""},
      {receipt("read"), SenderInfo{ByteArray<32>{}, true}, "", ""},
  };
  for (const auto& c : cases) {
    auto before = bob.app.events().size();
    dispatch_plaintext(bob.app, bob.data / stores::kContactsFile, c.plaintext, c.sender);
    auto ev = bob.app.events();
    if (c.event.empty()) {
      // Silence is the expected result here, so the count must not move, not even for an error.
      EXPECT_EQ(ev.size(), before) << as_chars(c.plaintext);
      continue;
    }
    ASSERT_EQ(ev.size(), before + 1) << as_chars(c.plaintext);
    EXPECT_EQ(ev.back().first, c.event);
    // Payloads are compared as JSON text, which is why the expected error string in the table has
    // its own quotes.
    EXPECT_EQ(json::dump_compact(ev.back().second), c.payload);
  }
}

TEST(Files, ReceivedFilesAndHostileManifests) {
  halvorstine::testing::TempDir tmp;
  Installation bob{tmp.path() / "bob"};
  const fs::path folder = bob.downloads / "Halvorstine";
  auto deliver = [&](const Bytes& plaintext) {
    dispatch_plaintext(bob.app, bob.data / stores::kContactsFile, plaintext, SenderInfo{});
  };
  std::string content = "file content";
  auto built = build_file_message("notes.txt", as_bytes(content));
  ASSERT_TRUE(built.ok());
  deliver(built->plaintext);
  // The same message a second time: the name is taken by then, so the copy gets " (2)" before its
  // extension and the first file is not overwritten. The event still gives the name as it was
  // sent.
  deliver(built->plaintext);
  auto received = bob.events_named("file_received");
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].second["saved_path"], (folder / "notes.txt").string());
  EXPECT_EQ(received[1].second["saved_path"], (folder / "notes (2).txt").string());
  EXPECT_EQ(received[1].second["filename"], "notes.txt");
  EXPECT_EQ(received[0].second["from_label"], "INBOX");
  EXPECT_EQ(received[0].second["sha256_ok"], true);
  // "file content" is 12 bytes long, the same figure as "12 B" in the notification below.
  EXPECT_EQ(received[0].second["size"], content.size());
  EXPECT_FALSE(received[0].second.contains("sender_pub_hex"));
  EXPECT_EQ(slurp(folder / "notes (2).txt"), content);
  auto notes = bob.app.notifications();
  ASSERT_FALSE(notes.empty());
  EXPECT_EQ(notes.back().first, "\xF0\x9F\x93\x8E File from INBOX");
  EXPECT_EQ(notes.back().second, "notes.txt (12 B)");

  // Hostile messages: each gives one error and writes nothing anywhere.
  auto hostile = [](const std::string& manifest, std::size_t payload) {
    // Laid out by hand as prefix, varint length, manifest and then `payload` bytes of 'z', so that
    // the manifest can disagree with what follows it.
    Bytes p = to_bytes("FILE1:01");
    for (auto b : encode_varint(manifest.size())) p.push_back(b);
    auto m = to_bytes(manifest);
    p.insert(p.end(), m.begin(), m.end());
    p.insert(p.end(), payload, 'z');
    return p;
  };
  auto man = [](const std::string& name, std::uint64_t size) {
    return R"({"filename":)" + name + R"(,"size":)" + std::to_string(size) + R"(,"mime":"x","sha256_hex":"00"})";
  };
  // 5242881 is one byte over the cap of 5 * 1024 * 1024. With 10 bytes of content it also
  // disagrees with the payload, but the cap is reported, so that check comes first. The last
  // manifest lacks "mime"; its empty text means that only the start of the error is compared, as
  // the rest is the JSON reader's wording.
  const std::pair<Bytes, std::string> cases[] = {
      {hostile(man(R"("..")", 3), 3), "FILE1:01 unsafe filename: invalid filename '..'"},
      {hostile(man(R"("a\u0000b")", 3), 3), "FILE1:01 unsafe filename: filename contains NUL byte"},
      {hostile(man(R"("x")", 4), 3), "FILE1:01 size mismatch: manifest 4 vs actual 3"},
      {hostile(man(R"("x")", 5242881), 10), "FILE1:01 oversized: claimed 5242881 actual 10 (cap 5242880)"},
      {hostile(R"({"filename":"x","size":3,"sha256_hex":"00"})", 3), ""},
  };
  // Counted after the two good files were saved, so the comparison below notices a file added by
  // any of the refused messages.
  auto before_files = std::distance(fs::directory_iterator(folder), fs::directory_iterator());
  for (const auto& [plaintext, text] : cases) {
    auto before = bob.app.events().size();
    deliver(plaintext);
    auto ev = bob.app.events();
    ASSERT_EQ(ev.size(), before + 1);
    EXPECT_EQ(ev.back().first, "error");
    if (!text.empty()) {
      EXPECT_EQ(ev.back().second, text);
    } else {
      EXPECT_EQ(ev.back().second.get<std::string>().rfind("FILE1:01 manifest JSON: ", 0), 0u);
    }
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), before_files);
  // A name with directories is saved under its last part, inside the folder.
  deliver(hostile(man(R"("../../escape.txt")", 3), 3));
  EXPECT_TRUE(fs::exists(folder / "escape.txt"));
  EXPECT_FALSE(fs::exists(bob.downloads / "escape.txt"));
  EXPECT_FALSE(fs::exists(tmp.path() / "escape.txt"));
}

TEST(Files, SendFileRefusesBeforeSealing) {
  halvorstine::testing::TempDir tmp;
  Installation alice{tmp.path() / "alice"};
  Installation bob{tmp.path() / "bob"};
  alice.add_contact("Bob", bob);
  { std::ofstream(tmp.path() / "big.bin", std::ios::binary) << std::string(MAX_FILE_BYTES + 1, 'b'); }
  struct Case {
    std::string label, path, error;
  };
  // "bob" fails although a "Bob" exists, so labels are matched by case, and the contact is looked
  // up before the file is examined. One byte over the limit still rounds to 5.0 MiB, hence the two
  // equal figures. /dev/zero has no end to read to and is refused for its type, not its size.
  const Case cases[] = {
      {"bob", (tmp.path() / "big.bin").string(), "unknown contact 'bob'"},
      {"Bob", (tmp.path() / "big.bin").string(), "file too large: 5.0 MiB (max 5.0 MiB)"},
      {"Bob", "/dev/zero", "read /dev/zero: not a regular file"},
      {"Bob", (tmp.path() / "none").string(), "stat " + (tmp.path() / "none").string() + ": No such file or directory"},
  };
  for (const auto& c : cases) {
    auto r = run_task(send_file(alice.app, c.label, c.path));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
  }
  // No refusal got as far as sealing, which would have saved a session for Bob.
  EXPECT_FALSE(fs::exists(alice.data / kSessionsFile));
}

TEST(Connection, StatesBecomeWordsAndEvents) {
  halvorstine::testing::TempDir tmp;
  Installation a{tmp.path() / "a"};
  // The answer before any relay state has been reported.
  EXPECT_EQ(*get_connection_status(a.app), "connecting");
  struct Case {
    relays::ConnectionState state;
    std::string event;
    std::string stored;
  };
  // Four states become three words: a retry counts as "connecting" and is told apart by its
  // detail, where Reconnecting{3, 12} reads "retry #3 in 12s". A disconnection passes its reason
  // on, and the other two have a null detail.
  const Case cases[] = {
      {relays::Connecting{}, R"({"status":"connecting","detail":null})", "connecting"},
      {relays::Connected{}, R"({"status":"connected","detail":null})", "connected"},
      {relays::Disconnected{"gone away"}, R"({"status":"disconnected","detail":"gone away"})", "disconnected"},
      {relays::Reconnecting{3, 12}, R"({"status":"connecting","detail":"retry #3 in 12s"})", "connecting"},
  };
  for (const auto& c : cases) {
    on_relay_status(a.app, c.state);
    auto ev = a.app.events().back();
    EXPECT_EQ(ev.first, "connection");
    EXPECT_EQ(json::dump_compact(ev.second), c.event);
    // The stored status is the bare word; the detail goes out with the event.
    EXPECT_EQ(*get_connection_status(a.app), c.stored);
  }
}
