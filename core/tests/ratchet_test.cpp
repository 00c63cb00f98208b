/*
 * Tests the ratchet from its key derivation up to whole conversations and the stored JSON form. A
 * Pair holds both ends: the sender exists from the start, and the receiver is made from the header
 * of a message already sent. ratchet_encrypt and ratchet_decrypt change the state they are given,
 * so the order of calls is part of each test. To show that a refused message changed nothing, the
 * tests compare the state's JSON text before and after.
 */
#include <gtest/gtest.h>

#include <vector>

#include "core/keys.hpp"
#include "core/ratchet/ratchet.hpp"
#include "platform/crypto/hash.hpp"
#include "platform/crypto/keys.hpp"

using namespace halvorstine;
using namespace halvorstine::core;

namespace {

SecretArray<32> filled(std::uint8_t b) {
  ByteArray<32> a;
  a.fill(b);
  return SecretArray<32>(a);
}

// The text serves as a fingerprint of the state: equal texts mean that the counters, chains and
// kept keys that get written are all equal.
std::string stored(const RatchetState& s) { return json::dump_pretty(ratchet_state_to_json(s)); }

// A header starts with the 32-byte ratchet key, followed by the message number in four
// little-endian bytes, so 2C 01 00 00 reads as 300. The top byte is cast before the shift because
// shifting a promoted int by 24 could run into its sign bit.
std::uint32_t counter_of(const Bytes& header) {
  return header[32] | header[33] << 8 | header[34] << 16 | static_cast<std::uint32_t>(header[35]) << 24;
}

// A sender state and the receiver state made from its first header, as the
// session store pairs them.
struct Pair {
  // The sender's initialiser reads root0 and receiver_static, so both must be declared before it.
  X25519KeyPair receiver_static = generate_x25519_keypair();
  SecretArray<32> root0 = filled(0x5E);
  RatchetState sender = *ratchet_init_sender(root0, receiver_static.public_key);
  std::optional<RatchetState> receiver;

  // Every call moves the sender on by one number, whether or not the message is ever delivered.
  // Tests create gaps by simply holding messages back.
  RatchetMessage send(std::string_view text) { return ratchet_encrypt(sender, as_bytes(text)); }
  // Builds the receiver once, from the ratchet key in the first 32 bytes of the header, and
  // ignores its argument afterwards. Any message of the sender's first chain will do, since they
  // all carry the same key. The reference points into the Pair, so decrypting through it advances
  // the one shared receiver.
  RatchetState& receiver_for(const RatchetMessage& first) {
    if (!receiver) {
      ByteArray<32> hk;
      std::copy(first.header.begin(), first.header.begin() + 32, hk.begin());
      receiver = ratchet_init_receiver(root0, receiver_static.secret, hk);
    }
    return *receiver;
  }
};

// Dereferences the result unchecked, so it is meant for messages that are expected to open.
std::string text_of(const Result<Bytes, RatchetError>& r) { return std::string(as_chars(*r)); }

}  // namespace

TEST(Ratchet, ErrorTexts) {
  struct Case { RatchetError e; const char* text; const char* name; };
  const Case cases[] = {
      {RatchetError::DecryptionFailed, "Entschlüsselung fehlgeschlagen", "DecryptionFailed"},
      {RatchetError::InvalidHeader, "Ungültiger Header", "InvalidHeader"},
      {RatchetError::KeyNotKept, "Schlüssel der Nachricht nicht mehr vorhanden", "KeyNotKept"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ratchet_error_text(c.e), c.text);
    EXPECT_EQ(ratchet_error_name(c.e), c.name);
  }
}

TEST(Ratchet, KdfRootIsHkdfWithTheRootAsSalt) {
  auto root = filled(0x01), dh = filled(0x02);
  auto [new_root, chain] = kdf_root(root, dh);
  // RFC 5869 by hand: PRK = HMAC(salt, IKM); T1 = HMAC(PRK, info|1); T2 = HMAC(PRK, T1|info|2).
  auto prk = crypto::hmac_sha256(root.view(), dh.view());
  // The label is part of the derivation: with another text both ends would arrive at other keys,
  // and existing sessions could not go on.
  Bytes info = to_bytes("Halvorstine-v1-Root");
  auto t1 = crypto::hmac_sha256(prk, concat({info, Bytes{1}}));
  auto t2 = crypto::hmac_sha256(prk, concat({t1, info, Bytes{2}}));
  // The 64 bytes of HKDF output are split in order, the first 32 for the new root and the next 32
  // for the chain key.
  EXPECT_EQ(new_root.array(), t1);
  EXPECT_EQ(chain.array(), t2);
}

TEST(Ratchet, ChainStepUsesBytesOneAndTwo) {
  auto ck = filled(0xC4);
  auto [next, mk] = chain_key_step(ck);
  EXPECT_NE(next.array(), mk.array());
  // Input 1 gives the next chain key and input 2 the message key. Swapping them would still give
  // two different keys, but ones that do not fit sessions already under way.
  EXPECT_EQ(next.array(), crypto::hmac_sha256(ck.view(), Bytes{1}));
  EXPECT_EQ(mk.array(), crypto::hmac_sha256(ck.view(), Bytes{2}));
}

TEST(Ratchet, MessagesInOrderAndAReplyThroughOneStep) {
  Pair p;
  std::vector<RatchetMessage> sent;
  for (auto t : {"one", "two", "three"}) sent.push_back(p.send(t));
  for (std::uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(sent[i].header.size(), 60u);
    EXPECT_EQ(counter_of(sent[i].header), i + 1);
    // The ciphertext is the text plus a 16-byte authentication tag, so "three" becomes 21 bytes.
    EXPECT_EQ(sent[i].ciphertext.size(), std::string_view(i == 0 ? "one" : i == 1 ? "two" : "three").size() + 16);
  }
  auto& rx = p.receiver_for(sent[0]);
  EXPECT_EQ(text_of(ratchet_decrypt(rx, sent[0].header, sent[0].ciphertext)), "one");
  EXPECT_EQ(text_of(ratchet_decrypt(rx, sent[1].header, sent[1].ciphertext)), "two");
  EXPECT_EQ(text_of(ratchet_decrypt(rx, sent[2].header, sent[2].ciphertext)), "three");
  EXPECT_EQ(rx.recv_count, 3u);

  auto reply = ratchet_encrypt(rx, as_bytes("back"));
  // Copied before the call, because opening the reply replaces the sender's ratchet key in place.
  auto before_key = p.sender.ratchet_secret_bytes.array();
  EXPECT_EQ(text_of(ratchet_decrypt(p.sender, reply.header, reply.ciphertext)), "back");
  EXPECT_NE(p.sender.ratchet_secret_bytes.array(), before_key);  // a new ratchet key after the step
  EXPECT_TRUE(p.sender.recv_initialised);
  // And the conversation goes on from the new keys.
  auto again = p.send("after the step");
  // Three messages were sent before the step, yet this one is number 1: each new sending chain
  // starts counting afresh.
  EXPECT_EQ(counter_of(again.header), 1u);
  EXPECT_EQ(text_of(ratchet_decrypt(rx, again.header, again.ciphertext)), "after the step");
}

TEST(Ratchet, HeaderFaultsLeaveTheStateUnchanged) {
  Pair p;
  auto first = p.send("first");
  auto second = p.send("second");
  auto& rx = p.receiver_for(first);
  ASSERT_TRUE(ratchet_decrypt(rx, first.header, first.ciphertext));
  // One message has been opened at this point, so the receiver stands at number 1 and expects
  // number 2.
  const auto before = stored(rx);

  Bytes counter_changed = second.header;
  // Flips the lowest bit of the counter's second byte, which turns number 2 into 258. That is
  // within the skip limit, so the failure comes only when the ciphertext is opened, and the keys
  // stepped over on the way must not stay in the state.
  counter_changed[33] ^= 1;
  Bytes counter_zero = second.header;
  // Number 2 becomes 0. Numbering starts at 1, so the header is refused before any key is derived
  // from it.
  counter_zero[32] = 0;
  Bytes nonce_changed = second.header;
  nonce_changed[50] ^= 1;
  Bytes longer = second.header;
  // Only a header that is too short counts as invalid; a surplus byte is found when decryption
  // fails.
  longer.push_back(0);
  Bytes ciphertext_changed = second.ciphertext;
  ciphertext_changed[0] ^= 1;
  struct Case { const char* name; Bytes header; Bytes ciphertext; RatchetError error; };
  // The error tells how far a message got: InvalidHeader for a bad form, DecryptionFailed when the
  // key agreement, the skip or the opening fails, and KeyNotKept when the number lies behind the
  // receiver and its key is gone.
  const Case cases[] = {
      {"59-byte header", Bytes(second.header.begin(), second.header.end() - 1), second.ciphertext, RatchetError::InvalidHeader},
      {"empty header", {}, second.ciphertext, RatchetError::InvalidHeader},
      {"counter 0", counter_zero, second.ciphertext, RatchetError::InvalidHeader},
      {"counter changed", counter_changed, second.ciphertext, RatchetError::DecryptionFailed},
      {"nonce changed", nonce_changed, second.ciphertext, RatchetError::DecryptionFailed},
      {"61-byte header", longer, second.ciphertext, RatchetError::DecryptionFailed},
      {"ciphertext changed", second.header, ciphertext_changed, RatchetError::DecryptionFailed},
      {"ciphertext empty", second.header, {}, RatchetError::DecryptionFailed},
      {"small-order ratchet key", [&] { Bytes h = second.header; std::fill(h.begin(), h.begin() + 32, 0); return h; }(),
       second.ciphertext, RatchetError::DecryptionFailed},
      {"first message again", first.header, first.ciphertext, RatchetError::KeyNotKept},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ratchet_decrypt(rx, c.header, c.ciphertext);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
    // Checked after every row, since all rows share one receiver and a leftover from one would
    // falsify the next.
    EXPECT_EQ(stored(rx), before);
  }
  // None of it stopped the genuine message.
  EXPECT_EQ(text_of(ratchet_decrypt(rx, second.header, second.ciphertext)), "second");
}

TEST(Ratchet, LateAndReorderedMessagesOpenAndUsedKeysAreGone) {
  Pair p;
  std::vector<RatchetMessage> m;
  for (int i = 1; i <= 6; ++i) m.push_back(p.send("m" + std::to_string(i)));
  // Delivered 3, 1, 6, 2, 5, 4 (two gaps and late arrivals).
  auto& rx = p.receiver_for(m[2]);
  // Opening 3 keeps the keys of 1 and 2, and opening 6 keeps those of 4 and 5. Each late message
  // then takes its own key away, which is why the list ends up empty.
  for (int idx : {2, 0, 5, 1, 4, 3}) {
    auto r = ratchet_decrypt(rx, m[idx].header, m[idx].ciphertext);
    ASSERT_TRUE(r.ok()) << idx;
    EXPECT_EQ(text_of(r), "m" + std::to_string(idx + 1));
  }
  EXPECT_TRUE(rx.skipped.empty());
  // A message key serves once, so each second delivery fails, both for messages that came in order
  // and for those opened with a kept key.
  for (int idx = 0; idx < 6; ++idx) {
    auto r = ratchet_decrypt(rx, m[idx].header, m[idx].ciphertext);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), RatchetError::KeyNotKept) << idx;
  }
}

TEST(Ratchet, SkipLimitAndKeptKeyBound) {
  Pair p;
  std::vector<RatchetMessage> m;
  // m[i] carries number i + 1, so the indices below are one less than the message numbers.
  for (int i = 1; i <= 2003; ++i) m.push_back(p.send("#" + std::to_string(i)));
  auto& rx = p.receiver_for(m[0]);
  // 1001 skipped messages in one go is too far; 1000 is not.
  auto too_far = ratchet_decrypt(rx, m[1001].header, m[1001].ciphertext);
  ASSERT_FALSE(too_far.ok());
  EXPECT_EQ(too_far.error(), RatchetError::DecryptionFailed);
  // The refused message must not have moved the chain, or the next one would be measured from the
  // wrong number.
  EXPECT_EQ(rx.recv_count, 0u);
  ASSERT_TRUE(ratchet_decrypt(rx, m[1000].header, m[1000].ciphertext).ok());  // counter 1001
  EXPECT_EQ(rx.skipped.size(), kMaxKeptKeysPerSession);
  // This skips 1002 to 2001, another thousand keys. Together with the first thousand they exceed
  // the bound, so numbers 1 to 1000 are pushed out.
  ASSERT_TRUE(ratchet_decrypt(rx, m[2001].header, m[2001].ciphertext).ok());  // counter 2002
  EXPECT_EQ(rx.skipped.size(), kMaxKeptKeysPerSession);
  // The oldest thousand were dropped; the rest still open.
  for (int idx : {0, 999}) {
    auto dropped = ratchet_decrypt(rx, m[idx].header, m[idx].ciphertext);
    ASSERT_FALSE(dropped.ok());
    EXPECT_EQ(dropped.error(), RatchetError::KeyNotKept);
  }
  // Numbers 1002 and 2001 are the two ends of the range that was kept, and 2003 is simply the next
  // in order.
  EXPECT_EQ(text_of(ratchet_decrypt(rx, m[1001].header, m[1001].ciphertext)), "#1002");
  EXPECT_EQ(text_of(ratchet_decrypt(rx, m[2000].header, m[2000].ciphertext)), "#2001");
  EXPECT_EQ(text_of(ratchet_decrypt(rx, m[2002].header, m[2002].ciphertext)), "#2003");
}

TEST(Ratchet, KeepRuleBoundsAndStampsTheKeysKept) {
  Pair p;
  std::vector<RatchetMessage> m;
  for (int i = 1; i <= 12; ++i) m.push_back(p.send("#" + std::to_string(i)));
  auto& rx = p.receiver_for(m[9]);
  // Counter 10 skips nine messages; only the three just before it are kept.
  ASSERT_EQ(text_of(ratchet_decrypt(rx, m[9].header, m[9].ciphertext, KeepRule{3, 7})), "#10");
  ASSERT_EQ(rx.skipped.size(), 3u);
  // The first value of the rule limits how many keys the session keeps, and the second is written
  // into each key kept by this call. Here numbers 7, 8 and 9 stay, all with order 7.
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(rx.skipped[i].counter, 7 + i);
    EXPECT_EQ(rx.skipped[i].kept_order, 7u);
  }
  const auto before = stored(rx);
  auto gone = ratchet_decrypt(rx, m[5].header, m[5].ciphertext);  // counter 6: stepped over, not kept
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error(), RatchetError::KeyNotKept);
  EXPECT_EQ(stored(rx), before);
  EXPECT_EQ(text_of(ratchet_decrypt(rx, m[7].header, m[7].ciphertext)), "#8");
  // A later skip keeps its keys with its own order; the bound drops the
  // oldest first.
  ASSERT_EQ(text_of(ratchet_decrypt(rx, m[11].header, m[11].ciphertext, KeepRule{2, 9})), "#12");
  // Opening 8 left the keys of 7 and 9, and the jump to 12 adds 11. The bound of 2 drops 7, and 9
  // retains the order it was first kept with.
  ASSERT_EQ(rx.skipped.size(), 2u);
  EXPECT_EQ(rx.skipped[0].counter, 9u);
  EXPECT_EQ(rx.skipped[0].kept_order, 7u);
  EXPECT_EQ(rx.skipped[1].counter, 11u);
  EXPECT_EQ(rx.skipped[1].kept_order, 9u);
  EXPECT_EQ(text_of(ratchet_decrypt(rx, m[8].header, m[8].ciphertext)), "#9");
  EXPECT_EQ(text_of(ratchet_decrypt(rx, m[10].header, m[10].ciphertext)), "#11");
  EXPECT_FALSE(ratchet_decrypt(rx, m[6].header, m[6].ciphertext).ok());  // counter 7 was dropped
}

TEST(Ratchet, SmallOrderPeerKeysAreRefused) {
  auto root = filled(1);
  // Key agreement with such a point gives the same result for every secret, so no state is made at
  // all.
  EXPECT_FALSE(ratchet_init_sender(root, ByteArray<32>{}).has_value());
  EXPECT_FALSE(ratchet_init_receiver(root, filled(7), ByteArray<32>{1}).has_value());
}

TEST(RatchetStoredForm, LayoutOfTheEightFields) {
  Pair p;
  p.send("x");
  auto j = ratchet_state_to_json(p.sender);
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  // The list is not alphabetical, so the JSON object has to keep the order in which fields were
  // added. There are eight because no skipped keys are held; a ninth field appears only when there
  // are some.
  EXPECT_EQ(keys, (std::vector<std::string>{"root_key", "send_chain", "recv_chain", "ratchet_secret_bytes",
                                             "peer_ratchet_public", "send_count", "recv_count", "recv_initialised"}));
  ASSERT_EQ(j["root_key"].size(), 32u);
  EXPECT_EQ(j["root_key"][0], p.sender.root_key.array()[0]);
  // Nothing has been received yet, so the receiving chain is still all zeros and recv_initialised
  // is false.
  EXPECT_EQ(j["recv_chain"], json::Json(std::vector<int>(32, 0)));
  EXPECT_EQ(j["send_count"], 1);
  EXPECT_EQ(j["recv_initialised"], false);
  auto text = json::dump_pretty(j);
  // Pins the written form as well, with every array element on a line of its own, indented by four
  // blanks.
  EXPECT_NE(text.find("\"root_key\": [\n    " + std::to_string(p.sender.root_key.array()[0]) + ",\n    "), std::string::npos);
}

TEST(RatchetStoredForm, ReloadedStatesGoOnExactlyAsBefore) {
  Pair p;
  auto m1 = p.send("1");
  auto m2 = p.send("2");
  auto m3 = p.send("3");
  auto& rx = p.receiver_for(m1);
  ASSERT_TRUE(ratchet_decrypt(rx, m3.header, m3.ciphertext));  // keeps the keys of 1 and 2
  // Goes through the text form as a file would. restore_ratchet_secret has to run on the parsed
  // state before it is used; the comparison of live_secret below depends on it. The lambda returns
  // a value, so it can only use EXPECT.
  auto reload = [](const RatchetState& s) {
    auto back = ratchet_state_from_json(json::parse_strict(json::dump_pretty(ratchet_state_to_json(s))).value());
    EXPECT_TRUE(back.ok());
    restore_ratchet_secret(*back);
    return std::move(*back);
  };
  auto rx2 = reload(rx);
  auto tx2 = reload(p.sender);
  EXPECT_EQ(stored(rx2), stored(rx));
  EXPECT_EQ(rx2.skipped.size(), 2u);
  EXPECT_EQ(rx2.live_secret.array(), rx.live_secret.array());
  EXPECT_EQ(text_of(ratchet_decrypt(rx2, m1.header, m1.ciphertext)), "1");
  EXPECT_EQ(text_of(ratchet_decrypt(rx2, m2.header, m2.ciphertext)), "2");
  // The reloaded sender goes on with number 4, which fits only if both its chain and its count
  // were stored.
  auto m4 = ratchet_encrypt(tx2, as_bytes("4"));
  EXPECT_EQ(text_of(ratchet_decrypt(rx2, m4.header, m4.ciphertext)), "4");
  // The reloaded receiver also ratchets back to the reloaded sender.
  auto reply = ratchet_encrypt(rx2, as_bytes("r"));
  EXPECT_EQ(text_of(ratchet_decrypt(tx2, reply.header, reply.ciphertext)), "r");
}

TEST(RatchetStoredForm, ReaderErrors) {
  Pair p;
  auto good = ratchet_state_to_json(p.sender);
  // Both helpers change a copy of a valid state, so each row differs from it in one respect and
  // the error can have only that cause.
  auto without = [&](const char* key) { auto j = good; j.erase(key); return j; };
  auto with = [&](const char* key, json::Json v) { auto j = good; j[key] = std::move(v); return j; };
  struct Case { const char* name; json::Json value; bool ok; const char* mentions; };
  // The numeric rows sit just outside the allowed range: 256 for a byte and 4294967296, which is
  // 2^32, for a count. An empty text in the last column is found in every message and so asks for
  // nothing.
  const Case cases[] = {
      {"complete", good, true, ""},
      {"unknown key ignored", with("extra", 5), true, ""},
      {"missing root_key", without("root_key"), false, "root_key"},
      {"missing recv_initialised", without("recv_initialised"), false, "recv_initialised"},
      {"missing send_count", without("send_count"), false, "send_count"},
      {"31 elements", with("send_chain", json::Json(std::vector<int>(31, 1))), false, "send_chain"},
      {"33 elements", with("recv_chain", json::Json(std::vector<int>(33, 1))), false, "recv_chain"},
      {"element 256", with("peer_ratchet_public", [] { std::vector<int> v(32, 0); v[3] = 256; return json::Json(v); }()), false, "peer_ratchet_public"},
      {"element -1", with("root_key", [] { std::vector<int> v(32, 0); v[0] = -1; return json::Json(v); }()), false, "root_key"},
      {"hex instead of array", with("root_key", std::string(64, 'a')), false, "root_key"},
      {"negative count", with("recv_count", -1), false, "recv_count"},
      {"count over u32", with("send_count", 4294967296ull), false, "send_count"},
      {"boolean as number", with("recv_initialised", 1), false, "recv_initialised"},
      {"not an object", json::Json::array(), false, ""},
      {"bad kept keys", with("skipped_message_keys", json::Json::array({{{"counter", 1}}})), false, "skipped_message_keys"},
      {"kept key without order (older form)",
       with("skipped_message_keys", json::Json::array({{{"ratchet_public", std::string(64, 'a')}, {"counter", 1},
                                                        {"message_key", std::string(64, 'b')}}})),
       true, ""},
      {"kept order negative",
       with("skipped_message_keys", json::Json::array({{{"ratchet_public", std::string(64, 'a')}, {"counter", 1},
                                                        {"message_key", std::string(64, 'b')}, {"kept_order", -1}}})),
       false, "skipped_message_keys"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ratchet_state_from_json(c.value);
    ASSERT_EQ(r.ok(), c.ok);
    if (c.ok) continue;
    EXPECT_NE(r.error().find("struct RatchetState"), std::string::npos) << r.error();
    EXPECT_NE(r.error().find(c.mentions), std::string::npos) << r.error();
  }
}
