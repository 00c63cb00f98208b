/*
 * Tests sealing and opening messages through a session store, including the file that the store is
 * kept in. An Installation stands for one party and loads its store, does one step and saves it,
 * so every conversation here also passes through the stored form. Sealed envelopes travel as
 * bytes, are opened against the receiver's store, and the store is written back only when a
 * message came out. Comparing the file or the store's text before and after shows that refused,
 * foreign or repeated envelopes leave no trace.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>

#include "core/session/session_store.hpp"
#include "platform/base/testing/temp_dir.hpp"
#include "platform/crypto/codec.hpp"
#include "platform/crypto/random.hpp"

using namespace halvorstine;
using namespace halvorstine::core;
namespace fs = std::filesystem;

namespace {

using halvorstine::testing::TempDir;

// Reads in binary so that texts compare byte for byte. A file that does not exist gives an empty
// string.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// One installation: its keys and its sessions.json, loaded and saved around
// every step as the messaging pipeline does.
struct Installation {
  // Creates the directory but not the file, so the first load finds nothing and starts with an
  // empty store. All keys are new for each Installation.
  Installation(const fs::path& dir, const char* name) : file(dir / name / "sessions.json") {
    fs::create_directories(file.parent_path());
  }
  X25519KeyPair view = generate_x25519_keypair();
  X25519KeyPair spend = generate_x25519_keypair();
  SecretArray<32> signing = generate_signing_secret();
  fs::path file;

  // There is no ML-KEM key in this address, so what is sealed for it is a version 1 envelope.
  PeerAddress address() const { return PeerAddress{view.public_key, spend.public_key, std::nullopt}; }

  // Uses EXPECT, because ASSERT cannot stand in a function that returns a value.
  SessionStore load() const {
    auto s = SessionStore::load(file);
    EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().message());
    return std::move(*s);
  }

  // Sealing advances the sending session, so the store has to be saved before the next message.
  // With the old file the next message would be sealed under a number already used.
  Envelope send_to(const Installation& peer, std::string_view text) {
    auto store = load();
    auto env = session_seal(store, peer.address(), as_bytes(text), signing, 0);
    EXPECT_TRUE(env.ok());
    EXPECT_TRUE(store.save(file).ok());
    // What travels is the byte form.
    return *envelope_from_bytes(envelope_to_bytes(*env));
  }

  // The result has three outcomes: an error, success without a message when the envelope is for
  // someone else, and success with a message. Only the last one changes the store, so only then is
  // it saved.
  Result<std::optional<OpenedMessage>, SessionError> receive(const Envelope& env) {
    auto store = load();
    auto r = session_open(store, env, view.secret, spend);
    if (r.ok() && r->has_value()) {
      EXPECT_TRUE(store.save(file).ok());
    }
    return r;
  }

  // Also demands a verified sender block with the key of the given installation. If nothing
  // opened, the placeholder makes the caller's comparison fail with a readable text instead of
  // dereferencing an empty result.
  std::string expect_text(const Envelope& env, const Installation& from) {
    auto r = receive(env);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
    if (!r.ok() || !r->has_value()) return "<nothing>";
    const auto& m = **r;
    EXPECT_TRUE(m.sender.has_value());
    if (m.sender) {
      EXPECT_TRUE(m.sender->verified);
      EXPECT_EQ(m.sender->signing_public, derive_signing_public(from.signing));
    }
    return std::string(as_chars(m.plaintext));
  }

  // A repeat must be told apart from other errors and must not touch the file. A failed ASSERT in
  // here leaves only this helper; the test itself carries on.
  void expect_repeat(const Envelope& env) {
    const auto before = read_file(file);
    auto r = receive(env);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), SessionError::Kind::AlreadyOpened);
    EXPECT_EQ(read_file(file), before);
  }
};

}  // namespace

TEST(SessionError, TextsAndDebugForms) {
  struct Case { SessionError e; const char* text; const char* debug; };
  // Errors from the ratchet keep their own text inside the session's message, while the debug form
  // shows the bare name of the kind.
  const Case cases[] = {
      {SessionError::not_addressed(), "envelope was not addressed to this identity", "NotAddressed"},
      {SessionError::outer_decrypt_failed(), "envelope scanned but the outer AEAD decryption failed", "OuterDecryptFailed"},
      {SessionError::missing_header(), "outer payload did not carry a ratchet header", "MissingHeader"},
      {SessionError::ratchet(RatchetError::DecryptionFailed), "ratchet decrypt failed: Entschlüsselung fehlgeschlagen",
       "Ratchet(DecryptionFailed)"},
      {SessionError::ratchet(RatchetError::InvalidHeader), "ratchet decrypt failed: Ungültiger Header", "Ratchet(InvalidHeader)"},
      {SessionError::io("Permission denied"), "session store i/o: Permission denied", "Io(\"Permission denied\")"},
      {SessionError::json("missing field"), "session store json: missing field", "Json(\"missing field\")"},
      {SessionError::already_opened(), "envelope was already opened", "AlreadyOpened"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.e.message(), c.text);
    EXPECT_EQ(c.e.debug(), c.debug);
  }
}

TEST(SessionStoreFile, MissingFileEmptyStoreAndItsForm) {
  TempDir dir;
  auto path = dir.path() / "sessions.json";
  // A file that is not there counts as an empty store rather than an error, which is how a new
  // installation starts.
  auto store = SessionStore::load(path);
  ASSERT_TRUE(store.ok());
  EXPECT_TRUE(store->sessions.empty());
  ASSERT_TRUE(store->save(path).ok());
  // The text ends at the closing brace, without a newline.
  EXPECT_EQ(read_file(path), "{\n  \"sessions\": {}\n}");
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask strips the file type bits and leaves the permissions, here read and write for the
  // owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Nothing but the store is left in the directory.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(SessionStoreFile, SaveReplacesTheFileWholeAndKeepsItPrivate) {
  TempDir dir;
  auto path = dir.path() / "sessions.json";
  {
    std::ofstream out(path);
    // The old content is far longer than the new store. Overwriting it in place without cutting it
    // off would leave a tail of x characters behind.
    out << "{\"sessions\": {}, \"padding\": \"" << std::string(100000, 'x') << "\"}";
  }
  ::chmod(path.c_str(), 0644);
  struct stat before{};
  ::stat(path.c_str(), &before);

  Installation bob(dir.path(), "bob");
  SessionStore store;
  ASSERT_TRUE(session_seal(store, bob.address(), as_bytes("hi"), bob.signing, 0).ok());
  ASSERT_TRUE(store.save(path).ok());
  struct stat after{};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  // The inode number belongs to the file itself, so a different one at the same path shows that it
  // was replaced and not rewritten.
  EXPECT_NE(after.st_ino, before.st_ino);  // a new file took the old one's place
  // The old file was set to 0644; its looser permissions must not pass to the new one.
  EXPECT_EQ(after.st_mode & 0777, 0600u);
  auto text = read_file(path);
  EXPECT_EQ(text.find("padding"), std::string::npos);
  EXPECT_NE(text.back(), '\n');
  auto back = SessionStore::from_json_text(text);
  ASSERT_TRUE(back.ok());
  // Reading and writing again gives the same bytes, and so does a clone, so no field is lost on
  // either way.
  EXPECT_EQ(back->to_json_text(), text);
  EXPECT_EQ(back->clone().to_json_text(), text);
}

TEST(SessionStoreFile, SaveIntoAMissingDirectoryFailsWithIo) {
  TempDir dir;
  SessionStore store;
  // Saving does not create the directory above the file. The system's own error text is passed on.
  auto r = store.save(dir.path() / "no" / "sessions.json");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), SessionError::Kind::Io);
  EXPECT_EQ(r.error().message(), "session store i/o: No such file or directory");
}

TEST(SessionStoreFile, ReaderErrors) {
  TempDir dir;
  struct Case { const char* name; std::string text; SessionError::Kind kind; const char* mentions; };
  // The rows range from text that does not parse, through a wrong outer shape, to a fault inside
  // one session. All of them must come back as JSON errors, with the name of the struct that
  // refused them where there is one.
  const Case cases[] = {
      {"no sessions key", "{}", SessionError::Kind::Json, "struct SessionStore"},
      {"sessions not an object", "{\"sessions\": []}", SessionError::Kind::Json, "struct SessionStore"},
      {"top level array", "[]", SessionError::Kind::Json, "struct SessionStore"},
      {"not JSON", "{\"sessions\": ", SessionError::Kind::Json, ""},
      {"duplicate key", "{\"sessions\": {}, \"sessions\": {}}", SessionError::Kind::Json, "duplicate"},
      {"bad state", "{\"sessions\": {\"abc\": {}}}", SessionError::Kind::Json, "struct RatchetState"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto path = dir.path() / "sessions.json";
    { std::ofstream(path) << c.text; }
    auto r = SessionStore::load(path);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), c.kind);
    // rfind with position 0 matches only at the start, so this asks whether the message begins
    // with the prefix.
    EXPECT_EQ(r.error().message().rfind("session store json: ", 0), 0u) << r.error().message();
    EXPECT_NE(r.error().message().find(c.mentions), std::string::npos) << r.error().message();
  }
  { std::ofstream(dir.path() / "sessions.json") << "{\"sessions\": {}, \"other\": 1}"; }
  // A key the reader does not know is no error, so a store with additional fields still loads.
  EXPECT_TRUE(SessionStore::load(dir.path() / "sessions.json").ok());
  // A directory where the file should be cannot be read.
  fs::create_directories(dir.path() / "d.json");
  auto r = SessionStore::load(dir.path() / "d.json");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), SessionError::Kind::Io);
  EXPECT_EQ(r.error().message().rfind("session store i/o: ", 0), 0u);
}

TEST(Sessions, WhoHoldsWhichSession) {
  TempDir dir;
  Installation alice(dir.path(), "alice"), bob(dir.path(), "bob");
  auto e1 = alice.send_to(bob, "hello bob");
  EXPECT_EQ(e1.version, 1);
  EXPECT_EQ(e1.fixed_word, 300u);
  auto a = alice.load();
  ASSERT_EQ(a.sessions.size(), 1u);
  // A sending session is filed under the first 8 bytes of the receiver's spend key, written as 16
  // hex digits.
  EXPECT_EQ(a.sessions.begin()->first, crypto::hex_encode(ByteView(bob.spend.public_key).first(8)));
  EXPECT_EQ(a.sessions.begin()->first.size(), 16u);

  EXPECT_EQ(bob.expect_text(e1, alice), "hello bob");
  auto b = bob.load();
  ASSERT_EQ(b.sessions.size(), 1u);
  const auto peer_key = b.sessions.begin()->first;
  // A session that began with a received message is filed under "peer:" and 16 more characters, 21
  // in all, so it cannot collide with a sending session's 16.
  EXPECT_EQ(peer_key.rfind("peer:", 0), 0u);
  EXPECT_EQ(peer_key.size(), 21u);

  auto e2 = alice.send_to(bob, "second");
  EXPECT_EQ(bob.expect_text(e2, alice), "second");
  EXPECT_EQ(bob.load().sessions.size(), 1u);

  auto r1 = bob.send_to(alice, "reply");
  // Answering does not reuse the session the message came in on. Bob opens a sending session of
  // his own towards Alice, so each side ends up with two.
  EXPECT_EQ(bob.load().sessions.size(), 2u);
  EXPECT_EQ(bob.load().sessions.count(sending_session_key(alice.spend.public_key)), 1u);
  EXPECT_EQ(alice.expect_text(r1, bob), "reply");
  a = alice.load();
  EXPECT_EQ(a.sessions.size(), 2u);
  int peers = 0;
  // Each comparison adds 0 or 1, which counts the sessions begun by a received message.
  for (auto& [k, v] : a.sessions) peers += k.rfind("peer:", 0) == 0;
  EXPECT_EQ(peers, 1);
}

TEST(Sessions, ConversationBothWaysThroughFilesAtEveryStep) {
  TempDir dir;
  Installation alice(dir.path(), "alice"), bob(dir.path(), "bob");
  // The standard fixes the output of this generator, so seed 7 gives the same conversation in
  // every run and a failing step can be repeated.
  std::mt19937 rng(7);
  for (int step = 0; step < 40; ++step) {
    bool from_alice = rng() % 2 == 0;
    auto& from = from_alice ? alice : bob;
    auto& to = from_alice ? bob : alice;
    // Up to 899 dots vary the length of the text, so the envelopes do not all need the same amount
    // of padding.
    std::string text = (from_alice ? "a" : "b") + std::to_string(step) + std::string(rng() % 900, '.');
    auto env = from.send_to(to, text);
    EXPECT_EQ(to.expect_text(env, from), text) << step;
  }
  EXPECT_EQ(alice.load().sessions.size(), 2u);
  EXPECT_EQ(bob.load().sessions.size(), 2u);
}

TEST(Sessions, OutOfOrderGapsAndRepeats) {
  TempDir dir;
  Installation alice(dir.path(), "alice"), bob(dir.path(), "bob");
  std::vector<Envelope> sent;
  for (int i = 1; i <= 8; ++i) sent.push_back(alice.send_to(bob, "m" + std::to_string(i)));
  // The first message bob sees is the third; then late, repeated and
  // skipped-over ones, with the store saved and loaded in between.
  std::set<int> seen;
  // Opening 3 keeps the keys of 1 and 2, and opening 7 those of 4, 5 and 6. The second 3, the
  // second 1 and the second 7 are the repeats; everything else must open.
  for (int i : {3, 1, 3, 7, 2, 1, 8, 5, 4, 6, 7}) {
    SCOPED_TRACE(i);
    // insert reports whether the number was new, which separates first deliveries from repeats.
    if (seen.insert(i).second) {
      EXPECT_EQ(bob.expect_text(sent[i - 1], alice), "m" + std::to_string(i));
    } else {
      bob.expect_repeat(sent[i - 1]);
    }
  }
  // All eight messages belong to one session, although the first to arrive was the third to be
  // sent.
  EXPECT_EQ(bob.load().sessions.size(), 1u);
  // A relay that sends everything again on the next subscription.
  for (const auto& e : sent) bob.expect_repeat(e);
  // The conversation goes on.
  auto next = alice.send_to(bob, "m9");
  EXPECT_EQ(bob.expect_text(next, alice), "m9");
  auto back = bob.send_to(alice, "ok");
  EXPECT_EQ(alice.expect_text(back, bob), "ok");
  alice.expect_repeat(back);
}

TEST(Sessions, NewestFirstDeliveryOfAStoredBacklog) {
  TempDir dir;
  Installation alice(dir.path(), "alice"), bob(dir.path(), "bob");
  std::vector<Envelope> sent;
  for (int i = 1; i <= 12; ++i) sent.push_back(alice.send_to(bob, "n" + std::to_string(i)));
  // The very first message to arrive is number 12. It founds the session and keeps the keys of the
  // eleven before it, and each older message then uses one of them up.
  for (int i = 12; i >= 1; --i) EXPECT_EQ(bob.expect_text(sent[i - 1], alice), "n" + std::to_string(i));
  for (int i = 12; i >= 1; --i) bob.expect_repeat(sent[i - 1]);
}

TEST(Sessions, EnvelopesThatDoNotOpen) {
  TempDir dir;
  Installation alice(dir.path(), "alice"), bob(dir.path(), "bob"), carol(dir.path(), "carol");
  auto first = alice.send_to(bob, "first");
  // Opened first so that Bob already has a session; the altered envelopes below then meet a state
  // that could be damaged.
  EXPECT_EQ(bob.expect_text(first, alice), "first");
  auto env = alice.send_to(bob, "for bob");
  // The envelope for Bob stays unopened until the end, where it shows that none of the attempts
  // used up its key.
  const auto bob_before = read_file(bob.file);

  // For another identity: nothing, and carol's store is not even written.
  auto r = carol.receive(env);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->has_value());
  EXPECT_FALSE(fs::exists(carol.file));

  auto v2 = env;
  v2.version = 2;  // the view tag still matches; no ML-KEM secret is given
  auto tagged = env;
  // The tag stands at the end of the ciphertext, so one flipped bit there makes the outer
  // decryption fail.
  tagged.ciphertext.back() ^= 1;
  auto v3 = env;
  v3.version = 3;
  auto forged_ratchet = [&] {
    // A well-sealed envelope whose ratchet ciphertext was changed.
    auto p = *open_envelope_v1(env, bob.spend.secret);
    p.ratchet_ciphertext[0] ^= 1;
    return *seal_envelope_v1(bob.view.public_key, bob.spend.public_key, p, 300, 0);
  }();
  auto short_header = [&](std::size_t n) {
    auto p = *open_envelope_v1(env, bob.spend.secret);
    // Cuts the 60-byte header down to n bytes before the payload is sealed again.
    p.ratchet_header.resize(n);
    return *seal_envelope_v1(bob.view.public_key, bob.spend.public_key, p, 300, 0);
  };
  struct Case { const char* name; Envelope env; std::optional<SessionError> error; };
  // No error means success without a message. The header rows show two limits: below 32 bytes
  // there is no room for the ratchet key and the header counts as missing, while 40 bytes hold the
  // key but not a whole header, so the ratchet refuses it.
  const Case cases[] = {
      {"version 2 without ML-KEM secret", v2, std::nullopt},
      {"altered AEAD tag", tagged, SessionError::outer_decrypt_failed()},
      {"version 3", v3, SessionError::outer_decrypt_failed()},
      {"ratchet ciphertext changed", forged_ratchet, SessionError::ratchet(RatchetError::DecryptionFailed)},
      {"31-byte header", short_header(31), SessionError::missing_header()},
      {"empty header", short_header(0), SessionError::missing_header()},
      {"40-byte header", short_header(40), SessionError::ratchet(RatchetError::InvalidHeader)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = bob.load();
    const auto before = store.to_json_text();
    auto res = session_open(store, c.env, bob.view.secret, bob.spend);
    if (c.error) {
      ASSERT_FALSE(res.ok());
      EXPECT_EQ(res.error(), *c.error);
    } else {
      ASSERT_TRUE(res.ok());
      EXPECT_FALSE(res->has_value());
    }
    // The store in memory must be unchanged as well, since a caller might save it after an error.
    EXPECT_EQ(store.to_json_text(), before);
  }
  EXPECT_EQ(SessionError::ratchet(RatchetError::InvalidHeader).message(), "ratchet decrypt failed: Ungültiger Header");
  EXPECT_EQ(read_file(bob.file), bob_before);
  // After all that, the genuine envelope still opens.
  EXPECT_EQ(bob.expect_text(env, alice), "for bob");
}

TEST(Sessions, SenderAttribution) {
  TempDir dir;
  Installation alice(dir.path(), "alice"), bob(dir.path(), "bob");
  // Changes only what stands beside the ratchet message. The text still decrypts, and just the
  // statement about the sender differs.
  auto reseal = [&](const Envelope& env, auto change) {
    auto p = *open_envelope_v1(env, bob.spend.secret);
    change(p);
    return *seal_envelope_v1(bob.view.public_key, bob.spend.public_key, p, 300, 0);
  };
  auto e1 = alice.send_to(bob, "signed");
  auto e2 = alice.send_to(bob, "bad signature");
  auto e3 = alice.send_to(bob, "no sender block");
  auto e4 = alice.send_to(bob, "someone else's key");
  EXPECT_EQ(bob.expect_text(e1, alice), "signed");

  struct Case { const char* name; Envelope env; bool has_sender; bool verified; };
  // A wrong or missing signature does not hold the message back. It is delivered with verified set
  // to false or with no sender at all, so a caller has to look at both before naming a sender.
  // With another key in the block, Alice's signature no longer fits it.
  const Case cases[] = {
      {"bad signature", reseal(e2, [](InnerPayload& p) { p.sender->signature[3] ^= 1; }), true, false},
      {"no sender block", reseal(e3, [](InnerPayload& p) { p.sender.reset(); }), false, false},
      {"other key", reseal(e4, [](InnerPayload& p) { p.sender->signing_public = derive_signing_public(generate_signing_secret()); }), true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = bob.receive(c.env);
    ASSERT_TRUE(r.ok());
    ASSERT_TRUE(r->has_value());
    EXPECT_EQ((*r)->sender.has_value(), c.has_sender);
    if ((*r)->sender) { EXPECT_EQ((*r)->sender->verified, c.verified); }
  }
}

TEST(Sessions, SealingForASmallOrderKeyIsRefused) {
  TempDir dir;
  Installation bob(dir.path(), "bob");
  SessionStore store;
  // The plus sign turns each lambda into a plain function pointer. Without it the two would have
  // different types and could not share one list.
  for (auto make : {+[](PeerAddress& a) { a.spend_public = ByteArray<32>{}; },
                    +[](PeerAddress& a) { a.view_public = ByteArray<32>{1}; }}) {
    auto addr = bob.address();
    make(addr);
    auto r = session_seal(store, addr, as_bytes("x"), bob.signing, 0);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), SessionError::Kind::UnusablePeerKey);
    // The key is refused before a session is entered, so no useless state is left behind for that
    // address.
    EXPECT_TRUE(store.sessions.empty());
  }
}

TEST(Sessions, KeptKeysSurviveInTheAddedKeyAndOldFormsStillLoad) {
  TempDir dir;
  Installation alice(dir.path(), "alice"), bob(dir.path(), "bob");
  auto m1 = alice.send_to(bob, "1");
  auto m2 = alice.send_to(bob, "2");
  auto m3 = alice.send_to(bob, "3");
  // Opening the third message first leaves two kept keys in the file, which the rest of the test
  // works on.
  EXPECT_EQ(bob.expect_text(m3, alice), "3");
  auto text = read_file(bob.file);
  auto j = json::parse_strict(text).value();
  // This is a reference into j, so the erase below changes the document that is written out
  // afterwards.
  auto& state = j["sessions"].begin().value();
  ASSERT_TRUE(state.contains("skipped_message_keys"));
  EXPECT_EQ(state["skipped_message_keys"].size(), 2u);
  // The eight regular fields and the one for kept keys.
  EXPECT_EQ(state.size(), 9u);
  // Without the added key the store loads as before (the late messages are
  // then lost, but nothing else is).
  state.erase("skipped_message_keys");
  // The shortened form is loaded from text only. Bob's file still holds both keys, which is why
  // the late messages open below.
  auto old_form = SessionStore::from_json_text(json::dump_pretty(j));
  ASSERT_TRUE(old_form.ok());
  EXPECT_TRUE(old_form->sessions.begin()->second.skipped.empty());
  // With it, the late messages open after the reload.
  EXPECT_EQ(bob.expect_text(m1, alice), "1");
  EXPECT_EQ(bob.expect_text(m2, alice), "2");
  auto after = json::parse_strict(read_file(bob.file)).value();
  // Once the last kept key is used, the field is left out again and the state is back to its eight
  // fields.
  EXPECT_FALSE(after["sessions"].begin().value().contains("skipped_message_keys"));
}

TEST(Sessions, HybridAddressesGetVersionTwo) {
  TempDir dir;
  Installation alice(dir.path(), "alice"), bob(dir.path(), "bob");
  auto kem = mlkem::generate();
  // Opening a hybrid envelope takes the X25519 spend secret and the ML-KEM secret together, so
  // this holds a copy of the first beside the second.
  HybridSecret bob_hybrid{bob.spend.secret.clone(), kem.decapsulation_key.clone()};
  auto hybrid_address = bob.address();
  hybrid_address.mlkem_public = Bytes(kem.encapsulation_key.begin(), kem.encapsulation_key.end());

  std::vector<Envelope> sent;
  // Repeats the steps of send_to, because that helper seals only for an address without an ML-KEM
  // key.
  for (int i = 1; i <= 3; ++i) {
    auto store = alice.load();
    auto env = session_seal(store, hybrid_address, as_bytes("h" + std::to_string(i)), alice.signing, 0);
    ASSERT_TRUE(env.ok());
    EXPECT_EQ(env->version, 2);
    EXPECT_EQ(env->fixed_word, 300u);
    ASSERT_TRUE(store.save(alice.file).ok());
    sent.push_back(*envelope_from_bytes(envelope_to_bytes(*env)));
  }
  // Works like receive but passes on the hybrid secret, where nullptr means that there is none.
  // When nothing opens, it also checks that the store stayed as it was.
  auto open = [&](const Envelope& e, const HybridSecret* hs) {
    auto store = bob.load();
    const auto before = store.to_json_text();
    auto r = session_open(store, e, bob.view.secret, bob.spend, hs);
    if (r.ok() && r->has_value()) {
      EXPECT_TRUE(store.save(bob.file).ok());
    } else {
      EXPECT_EQ(store.to_json_text(), before);
    }
    return r;
  };
  // Without the hybrid secret it is not for us; with it, it opens (out of order).
  auto none = open(sent[1], nullptr);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  // The second message comes first, founds the session and keeps the key of the first.
  for (int i : {1, 0, 2}) {
    auto r = open(sent[i], &bob_hybrid);
    ASSERT_TRUE(r.ok()) << r.error().message();
    ASSERT_TRUE(r->has_value());
    EXPECT_EQ(std::string(as_chars((*r)->plaintext)), "h" + std::to_string(i + 1));
    ASSERT_TRUE((*r)->sender.has_value());
    EXPECT_TRUE((*r)->sender->verified);
  }
  auto again = open(sent[0], &bob_hybrid);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().kind(), SessionError::Kind::AlreadyOpened);
  // A version 1 envelope still opens when a hybrid secret is given.
  auto v1 = alice.send_to(bob, "plain");
  // Sending sessions are filed by the spend key alone, so this plain envelope continues the
  // session of the three hybrid ones as number 4.
  auto r = open(v1, &bob_hybrid);
  ASSERT_TRUE(r.ok() && r->has_value());
  EXPECT_EQ(std::string(as_chars((*r)->plaintext)), "plain");

  // An ML-KEM key out of range is refused before anything changes.
  auto bad = hybrid_address;
  auto& bad_key = bad.mlkem_public.value();
  // Sets the first 12-bit coefficient to 0xFFF = 4095, which is above the ML-KEM modulus of 3329,
  // and leaves the second one alone.
  bad_key[0] = 0xFF;
  bad_key[1] |= 0x0F;
  SessionStore empty;
  auto refused = session_seal(empty, bad, as_bytes("x"), alice.signing, 0);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), SessionError::Kind::UnusablePeerKey);
  EXPECT_TRUE(empty.sessions.empty());
}

namespace {

// A sender whose sending session to `to` stands at message number `ahead`
// without those messages ever having been sealed: its chain is stepped on
// as sealing them would have done.
void fast_forward(SessionStore& store, const PeerAddress& to, std::uint32_t ahead) {
  // at() throws when there is no such session, so one message must have been sealed for this
  // address before.
  auto& state = store.sessions.at(sending_session_key(to.spend_public));
  for (std::uint32_t i = 0; i < ahead; ++i) {
    // Chain key and count must advance together, or the receiver would derive a different key for
    // the number in the header. After one sealed message, 898 steps bring the count to 899 and the
    // next message is number 900.
    state.send_chain = chain_key_step(state.send_chain).first;
    state.send_count += 1;
  }
}

// An envelope sealed anew around the same inner payload: another envelope
// (other bytes) that carries the very same message.
Envelope resealed(const Envelope& env, const Installation& to) {
  // Works for version 1 envelopes addressed to the given installation; the result is dereferenced
  // unchecked.
  auto p = *open_envelope_v1(env, to.spend.secret);
  return *seal_envelope_v1(to.view.public_key, to.spend.public_key, p, 300, 0);
}

}  // namespace

TEST(Sessions, EnvelopeIsForTellsOthersApartWithoutTheStore) {
  TempDir dir;
  Installation alice(dir.path(), "alice"), bob(dir.path(), "bob"), carol(dir.path(), "carol");
  auto env = alice.send_to(bob, "x");
  // The answer needs the envelope and the view secret only, so it can be had before a store is
  // loaded.
  EXPECT_TRUE(envelope_is_for(env, bob.view.secret));
  EXPECT_FALSE(envelope_is_for(env, carol.view.secret));
  auto v2 = env;
  v2.version = 2;
  EXPECT_FALSE(envelope_is_for(v2, bob.view.secret));
  auto kem = mlkem::generate();
  HybridSecret hybrid{bob.spend.secret.clone(), kem.decapsulation_key.clone()};
  // Only the version number was changed here, so the envelope would not open as version 2. A
  // positive answer means that it is addressed to this identity, not that its content is intact.
  EXPECT_TRUE(envelope_is_for(v2, bob.view.secret, &hybrid));
}

TEST(Sessions, OnlyATrueCopyIsARepeat) {
  TempDir dir;
  Installation alice(dir.path(), "alice"), bob(dir.path(), "bob");
  auto m1 = alice.send_to(bob, "m1");
  // Alice's store as it stood after m1. Writing it back later makes her use number 2 a second
  // time.
  const auto alice_before_m2 = read_file(alice.file);
  auto m2 = alice.send_to(bob, "m2");
  EXPECT_EQ(bob.expect_text(m1, alice), "m1");
  EXPECT_EQ(bob.expect_text(m2, alice), "m2");
  auto stored = json::parse_strict(read_file(bob.file)).value();
  ASSERT_TRUE(stored.contains("opened_envelopes"));
  // The record is one hex string with the digests joined in the order in which the envelopes were
  // opened.
  EXPECT_EQ(stored["opened_envelopes"],
            crypto::hex_encode(envelope_digest(m1)) + crypto::hex_encode(envelope_digest(m2)));
  EXPECT_EQ(bob.load().clone().to_json_text(), read_file(bob.file));

  // The very same envelopes again (a relay's replay, also after a restart:
  // every step here loads the file anew): quiet, and nothing written.
  bob.expect_repeat(m1);
  bob.expect_repeat(m2);

  // Other envelopes whose key was used are no copies and are reported.
  auto report = [&](const Envelope& env) {
    const auto before = read_file(bob.file);
    auto r = bob.receive(env);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), SessionError::ratchet(RatchetError::KeyNotKept));
    EXPECT_EQ(r.error().message(), "ratchet decrypt failed: Schlüssel der Nachricht nicht mehr vorhanden");
    EXPECT_EQ(read_file(bob.file), before);
  };
  // The same message sealed into a new envelope.
  report(resealed(m1, bob));
  // A different message sealed with a number already used (the sender's
  // session was put back to before m2).
  { std::ofstream(alice.file, std::ios::binary | std::ios::trunc) << alice_before_m2; }
  // It carries number 2 like m2 but other text, so the receiver has no key left for it.
  report(alice.send_to(bob, "m2 again, other text"));
}

TEST(Sessions, ADroppedKeyIsReportedNotTakenForARepeat) {
  TempDir dir;
  Installation alice(dir.path(), "alice"), bob(dir.path(), "bob");
  std::vector<Envelope> m;
  for (int i = 1; i <= 3; ++i) m.push_back(alice.send_to(bob, "m" + std::to_string(i)));
  EXPECT_EQ(bob.expect_text(m[2], alice), "m3");  // keeps the keys of m1 and m2
  auto store = bob.load();
  ASSERT_EQ(store.kept_key_count(), 2u);
  // Lowering the bound by hand has the same effect as many other sessions competing for room.
  store.limit_kept_keys(1);  // the oldest, m1's, goes
  ASSERT_TRUE(store.save(bob.file).ok());
  // m1 was never opened, so its digest is not in the record. Its loss has to be reported and not
  // passed over as a repeat.
  auto r = bob.receive(m[0]);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), SessionError::ratchet(RatchetError::KeyNotKept));
  EXPECT_EQ(bob.expect_text(m[1], alice), "m2");
}

TEST(Sessions, ANewSessionFarAheadKeepsOnlyAFewKeys) {
  TempDir dir;
  Installation alice(dir.path(), "alice"), bob(dir.path(), "bob");
  SessionStore theirs;
  // This first message creates the session that fast_forward needs. Bob never gets it.
  ASSERT_TRUE(session_seal(theirs, bob.address(), as_bytes("1"), alice.signing, 0).ok());
  fast_forward(theirs, bob.address(), 898);  // the next is number 900
  std::vector<Envelope> m;                    // numbers 900, 901, 1000, 1001
  for (int i = 900; i <= 1001; ++i) {
    auto env = session_seal(theirs, bob.address(), as_bytes(std::to_string(i)), alice.signing, 0);
    // All 102 messages are sealed to move the chain on, but only four are delivered.
    if (i == 900 || i == 901 || i == 1000 || i == 1001) m.push_back(*env);
  }
  // Bob's first message from Alice is number 1001, so he skips 1000. Of these he keeps only the
  // hundred nearest, 901 to 1000.
  EXPECT_EQ(bob.expect_text(m[3], alice), "1001");
  EXPECT_EQ(bob.load().kept_key_count(), kMaxKeptKeysFirstMessage);
  // Number 900 lies just outside the range that was kept, while 901 and 1000 are its two ends.
  auto beyond = bob.receive(m[0]);
  ASSERT_FALSE(beyond.ok());
  EXPECT_EQ(beyond.error(), SessionError::ratchet(RatchetError::KeyNotKept));
  EXPECT_EQ(bob.expect_text(m[1], alice), "901");
  EXPECT_EQ(bob.expect_text(m[2], alice), "1000");
  // Once the session exists, a later skip keeps its keys as any session does.
  fast_forward(theirs, bob.address(), 500);
  // The count goes from 1001 to 1501, so this message is number 1502 and skips 500.
  EXPECT_EQ(bob.expect_text(*session_seal(theirs, bob.address(), as_bytes("1502"), alice.signing, 0), alice), "1502");
  // Of the first hundred keys two have been used, and all 500 new ones are kept, which makes 598.
  // The smaller limit applies only to the message that founds a session.
  EXPECT_EQ(bob.load().kept_key_count(), kMaxKeptKeysFirstMessage - 2 + 500);
}

TEST(Sessions, KeptKeysAreBoundedForTheWholeStore) {
  TempDir dir;
  Installation alice(dir.path(), "alice"), bob(dir.path(), "bob");
  // Bob keeps two keys of Alice's from before.
  std::vector<Envelope> from_alice;
  for (int i = 1; i <= 3; ++i) from_alice.push_back(alice.send_to(bob, "a" + std::to_string(i)));
  EXPECT_EQ(bob.expect_text(from_alice[2], alice), "a3");

  // Fresh senders whose first message claims the number 1001, enough for
  // half as many keys again as the store may keep; each holds back its
  // number 1000, whose key Bob keeps for a while.
  constexpr int kSenders = 3 * kMaxKeptKeysPerStore / (2 * kMaxKeptKeysFirstMessage);
  // One store is kept in memory for the whole loop and saved once after it, so the bound must be
  // held by opening itself and not only by loading.
  auto store = bob.load();
  std::vector<Envelope> held_back;
  for (int i = 0; i < kSenders; ++i) {
    Installation sender(dir.path(), ("s" + std::to_string(i)).c_str());
    SessionStore theirs;
    // Every sender begins a session of its own with Bob, so the limit for a single session never
    // comes into play here.
    ASSERT_TRUE(session_seal(theirs, bob.address(), as_bytes("1"), sender.signing, 0).ok());
    // After one message and 998 steps the next is number 1000, which is held back, and then comes
    // 1001, which is delivered.
    fast_forward(theirs, bob.address(), 998);
    held_back.push_back(*session_seal(theirs, bob.address(), as_bytes("1000"), sender.signing, 0));
    auto far = *session_seal(theirs, bob.address(), as_bytes("1001"), sender.signing, 0);
    auto r = session_open(store, far, bob.view.secret, bob.spend);
    ASSERT_TRUE(r.ok() && r->has_value()) << i;
    // Checked after every message: the store may not exceed its bound even for a moment between
    // two senders.
    ASSERT_LE(store.kept_key_count(), kMaxKeptKeysPerStore) << i;
  }
  // Thirty senders bring 100 keys each, and with Alice's two that makes 3002 for 2000 places. The
  // 1002 dropped are Alice's and those of the first ten senders.
  EXPECT_EQ(store.kept_key_count(), kMaxKeptKeysPerStore);
  // Dropping keys does not remove sessions; Alice's and every sender's are still there.
  EXPECT_EQ(store.sessions.size(), kSenders + 1u);
  ASSERT_TRUE(store.save(bob.file).ok());
  // Each of those sessions kept 1000 keys before there was a bound.
  EXPECT_LT(fs::file_size(bob.file), 1'000'000u);

  // The oldest keys went first: Alice's, and the first senders'; the last
  // sender's are still there.
  auto lost = bob.receive(from_alice[0]);
  ASSERT_FALSE(lost.ok());
  EXPECT_EQ(lost.error(), SessionError::ratchet(RatchetError::KeyNotKept));
  auto first_sender = bob.receive(held_back.front());
  ASSERT_FALSE(first_sender.ok());
  EXPECT_EQ(first_sender.error(), SessionError::ratchet(RatchetError::KeyNotKept));
  // The last sender's keys are the newest, so the held-back message still opens.
  auto newest = bob.receive(held_back.back());
  ASSERT_TRUE(newest.ok()) << newest.error().message();
  ASSERT_TRUE(newest->has_value());
  EXPECT_EQ(std::string(as_chars((*newest)->plaintext)), "1000");
}

TEST(SessionStoreFile, KeptKeysOverTheBoundAreDroppedOldestFirstOnLoad) {
  // A store written before there was a bound for the whole store: three
  // sessions of 1000 kept keys each, kept in the order b (without order
  // numbers: the oldest), a, c.
  auto session = [](std::uint64_t order) {
    auto state = *ratchet_init_sender(SecretArray<32>(crypto::os_random_array<32>()), generate_x25519_keypair().public_key);
    // Writes the keys straight into the list and so gets past the limits that opening a message
    // applies.
    for (std::uint32_t i = 1; i <= 1000; ++i)
      state.skipped.push_back(SkippedMessageKey{state.live_public, i, SecretArray<32>(crypto::os_random_array<32>()), order});
    return state;
  };
  SessionStore old;
  // The names run in a different order from the ages, so dropping by name would empty the wrong
  // session.
  old.sessions.emplace("a", session(5));
  old.sessions.emplace("b", session(0));
  old.sessions.emplace("c", session(9));
  auto text = old.to_json_text();
  auto loaded = SessionStore::from_json_text(text);
  ASSERT_TRUE(loaded.ok());
  // Of 3000 keys 2000 may stay, so exactly the thousand of the oldest session go.
  EXPECT_EQ(loaded->kept_key_count(), kMaxKeptKeysPerStore);
  EXPECT_TRUE(loaded->sessions.at("b").skipped.empty());
  EXPECT_EQ(loaded->sessions.at("a").skipped.size(), 1000u);
  EXPECT_EQ(loaded->sessions.at("c").skipped.size(), 1000u);
  // One more than the highest order found in the store, 9, so keys kept from now on count as newer
  // than those loaded.
  EXPECT_EQ(loaded->next_kept_order(), 10u);
  // Within a session the lowest numbers go first.
  loaded->limit_kept_keys(1500);
  // 500 of the 2000 have to go. The session with order 5 is older than the one with 9 and gives
  // them all, numbers 1 to 500.
  EXPECT_EQ(loaded->sessions.at("a").skipped.size(), 500u);
  EXPECT_EQ(loaded->sessions.at("a").skipped.front().counter, 501u);
  EXPECT_EQ(loaded->sessions.at("c").skipped.size(), 1000u);
}

TEST(SessionStoreFile, OpenedRecordFormAndBound) {
  OpenedRecord record;
  std::vector<EnvelopeDigest> all;
  // Adds five more than the record holds, so the digests 0 to 4 fall out and number 5 becomes the
  // oldest.
  for (std::size_t i = 0; i < kOpenedRecordSize + 5; ++i) {
    EnvelopeDigest d;
    crypto::os_random(d);
    all.push_back(d);
    record.add(d);
  }
  EXPECT_EQ(record.size(), kOpenedRecordSize);
  EXPECT_FALSE(record.contains(all[4]));
  EXPECT_TRUE(record.contains(all[5]));
  EXPECT_TRUE(record.contains(all.back()));
  auto hex = record.to_hex();
  // A digest takes 32 hex digits, that is 16 bytes, and the oldest stands first in the string.
  EXPECT_EQ(hex.size(), 32 * kOpenedRecordSize);
  EXPECT_EQ(hex.substr(0, 32), crypto::hex_encode(all[5]));
  EXPECT_EQ(OpenedRecord::from_hex(hex), record);
  // A longer record (from a build with a larger bound) keeps its newest.
  auto longer = OpenedRecord::from_hex(crypto::hex_encode(all[0]) + hex);
  ASSERT_TRUE(longer.has_value());
  // The additional digest stood in front, where the oldest are, and was dropped, so the result
  // equals the record without it.
  EXPECT_EQ(*longer, record);

  TempDir dir;
  auto path = dir.path() / "sessions.json";
  struct Case { const char* name; std::string value; bool ok; };
  // A string must divide evenly into digests of 32 digits: 64 are two, even if they are the same,
  // and 40 are one and a quarter. The row with the letter g has the right length, so only its
  // digit is at fault.
  const Case cases[] = {
      {"empty", "\"\"", true},
      {"two digests", "\"" + std::string(64, 'a') + "\"", true},
      {"not whole digests", "\"" + std::string(40, 'a') + "\"", false},
      {"not hex", "\"" + std::string(31, 'a') + "g\"", false},
      {"not a string", "[]", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    { std::ofstream(path, std::ios::trunc) << "{\"sessions\": {}, \"opened_envelopes\": " << c.value << "}"; }
    auto r = SessionStore::load(path);
    ASSERT_EQ(r.ok(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(r.error().kind(), SessionError::Kind::Json);
      EXPECT_NE(r.error().message().find("opened_envelopes"), std::string::npos) << r.error().message();
    }
  }
}
