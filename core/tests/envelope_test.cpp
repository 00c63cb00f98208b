/*
 * Seals payloads for freshly generated key pairs and checks that the matching secrets open them,
 * while wrong keys, altered fields and other versions are refused. A sealed envelope is first
 * recognised by its view tag with the view secret, then its body is opened with the spend secret,
 * joined in version 2 by an ML-KEM secret. Several tests rebuild tags, body keys and digests
 * straight from the crypto primitives, so a change to the derivations or the layout shows up even
 * when sealing and opening still agree with each other. Parsing and proof of work are tested on
 * hand-built bytes. The tests share helpers but no state, and can run in any order.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "core/envelope/envelope.hpp"
#include "core/envelope/limits.hpp"
#include "core/keys.hpp"
#include "core/kdf.hpp"
#include "platform/crypto/aead.hpp"
#include "platform/crypto/hash.hpp"

using namespace halvorstine;
using namespace halvorstine::core;

namespace {

// The pairs are random for each object, so tests can only compare relations between values, never
// fixed key bytes. View and spend are separate pairs because the tag is derived from one and the
// body key from the other.
struct Identity {
  X25519KeyPair view = generate_x25519_keypair();
  X25519KeyPair spend = generate_x25519_keypair();
};

// Only the text varies; the id and the 60-byte header are constant, so a test can compare an
// opened payload with payload_of("") for those fields.
InnerPayload payload_of(std::string_view text) {
  InnerPayload p;
  p.payload_id.fill(0x77);
  p.ratchet_header = Bytes(60, 0x42);
  p.ratchet_ciphertext = to_bytes(text);
  return p;
}

// Difficulty 0 is met by nonce 0 at once, which keeps the tests that don't look at proof of work
// fast.
Envelope sealed_for(const Identity& to, std::string_view text = "hello", std::uint32_t difficulty = 0) {
  auto env = seal_envelope_v1(to.view.public_key, to.spend.public_key, payload_of(text), kEnvelopeFixedWord, difficulty);
  EXPECT_TRUE(env.has_value());
  return *env;
}

// Calls HKDF directly, with an empty salt and the label as info, instead of going through
// derive_key32. Expected values built on it therefore don't depend on the derivation being tested.
SecretArray<32> hkdf32(ByteView ikm, std::string_view label) {
  auto r = crypto::hkdf({}, ikm, as_bytes(label), 32);
  EXPECT_TRUE(r.ok());
  return SecretArray<32>(r->view());
}

}  // namespace

TEST(Envelope, KeyDerivationIsHkdfWithoutSalt) {
  for (std::string_view label : {kViewTagLabel, kEnvelopeV1Label, kEnvelopeV2Label}) {
    // Making the input length depend on the label also varies the key material: a 22-character
    // label gives 54 bytes, so inputs other than 32 bytes are covered.
    Bytes ikm(32 + label.size(), 0x5A);
    EXPECT_EQ(derive_key32(ikm, label).array(), hkdf32(ikm, label).array()) << label;
  }
}

TEST(Envelope, SealThenOpen) {
  Identity bob;
  // Taken before sealing, so it is a lower bound for the timestamp. With a clock reading of 1000 s
  // the checks below accept 999 to 1060, which leaves room for rounding and a slow machine.
  auto before = std::chrono::system_clock::now();
  auto env = sealed_for(bob, "a message for bob");
  EXPECT_EQ(env.version, 1);
  EXPECT_EQ(env.fixed_word, 300u);
  EXPECT_FALSE(env.mlkem_ciphertext.has_value());
  // The short payload is padded to 1024 bytes before encryption, and the AEAD adds a 16-byte tag.
  EXPECT_EQ(env.ciphertext.size(), 1024u + 16u);
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count();
  EXPECT_GE(env.timestamp + 1, static_cast<std::uint64_t>(secs));
  EXPECT_LE(env.timestamp, static_cast<std::uint64_t>(secs) + 60);

  EXPECT_TRUE(check_view_tag(env, bob.view.secret));
  auto opened = open_envelope_v1(env, bob.spend.secret);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(opened->ratchet_ciphertext, to_bytes("a message for bob"));
  EXPECT_EQ(opened->ratchet_header, Bytes(60, 0x42));
  EXPECT_EQ(opened->payload_id, payload_of("").payload_id);

  // The wire form carries it unchanged.
  auto parsed = envelope_from_bytes(envelope_to_bytes(env));
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(*parsed, env);
  EXPECT_TRUE(open_envelope_v1(*parsed, bob.spend.secret).has_value());
}

// The labels are written out as literals rather than taken from the constants, so editing a
// constant fails here instead of silently making envelopes that existing peers can't open.
TEST(Envelope, TagAndBodyFollowTheDerivationsIndependently) {
  Identity bob;
  auto env = sealed_for(bob, "checked by hand");
  auto dv = crypto::x25519(bob.view.secret, env.ephemeral_public);
  ASSERT_TRUE(dv);
  // The tag is an HMAC over the ephemeral public key, keyed from the view shared secret. It can be
  // checked without the spend secret and without touching the ciphertext.
  auto tag = crypto::hmac_sha256(hkdf32(dv->view(), "Halvorstine-v1-ViewTag").view(), env.ephemeral_public);
  EXPECT_EQ(tag, env.view_tag);
  auto ds = crypto::x25519(bob.spend.secret, env.ephemeral_public);
  ASSERT_TRUE(ds);
  // The view tag is the associated data of the body, so a body can't be moved under another tag
  // even though its key comes from the spend secret alone.
  auto body = crypto::xchacha20poly1305_open(hkdf32(ds->view(), "Halvorstine-v1-Envelope").view(), env.nonce,
                                             env.ciphertext, env.view_tag);
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ(body->size(), 1024u);
  auto p = decode_inner_payload(body->view());
  ASSERT_TRUE(p);
  EXPECT_EQ(p->ratchet_ciphertext, to_bytes("checked by hand"));
}

TEST(Envelope, OtherKeysDoNotRecogniseOrOpen) {
  Identity bob, carol;
  auto env = sealed_for(bob);
  EXPECT_FALSE(check_view_tag(env, carol.view.secret));
  // Bob's own keys in the wrong role must fail too, which shows that view and spend secrets are
  // not interchangeable.
  EXPECT_FALSE(check_view_tag(env, bob.spend.secret));
  EXPECT_FALSE(open_envelope_v1(env, carol.spend.secret).has_value());
  EXPECT_FALSE(open_envelope_v1(env, bob.view.secret).has_value());
}

TEST(Envelope, AnyChangedByteOfTagCiphertextNonceOrKeyFailsTheOpen) {
  Identity bob;
  auto env = sealed_for(bob);
  for (std::size_t i = 0; i < 32; ++i) {
    auto e = env;
    e.view_tag[i] ^= 0x01;
    EXPECT_FALSE(open_envelope_v1(e, bob.spend.secret).has_value()) << "view tag byte " << i;
    EXPECT_FALSE(check_view_tag(e, bob.view.secret)) << "view tag byte " << i;
  }
  // Runs over all 1040 bytes, the 1024 of padded text and the 16 of the AEAD tag, so a change in
  // the padding is caught like one in the message.
  for (std::size_t i = 0; i < env.ciphertext.size(); ++i) {
    auto e = env;
    e.ciphertext[i] ^= 0x80;
    EXPECT_FALSE(open_envelope_v1(e, bob.spend.secret).has_value()) << "ciphertext byte " << i;
  }
  for (std::size_t i = 0; i < 24; ++i) {
    auto e = env;
    e.nonce[i] ^= 0x10;
    EXPECT_FALSE(open_envelope_v1(e, bob.spend.secret).has_value()) << "nonce byte " << i;
  }
  auto e = env;
  // Another ephemeral key gives another shared secret and so another body key, although
  // ciphertext, nonce and tag are untouched.
  e.ephemeral_public[5] ^= 2;
  EXPECT_FALSE(open_envelope_v1(e, bob.spend.secret).has_value());
  e = env;
  e.ciphertext.pop_back();
  EXPECT_FALSE(open_envelope_v1(e, bob.spend.secret).has_value());
}

TEST(Envelope, OnlyVersionOneOpensWithTheVersionOneOpen) {
  Identity bob;
  auto env = sealed_for(bob);
  // The version is not part of the associated data, and everything else in the copy still
  // decrypts. The refusal must therefore come from an explicit check of the version field.
  for (std::uint8_t v : {0, 2, 3, 255}) {
    auto e = env;
    e.version = v;
    EXPECT_FALSE(open_envelope_v1(e, bob.spend.secret).has_value()) << int(v);
  }
}

TEST(Envelope, SmallOrderKeysNeverGiveAKeyAnyoneCanCompute) {
  Identity bob;
  // An envelope made with a small-order ephemeral key: its body key would be
  // derived from the all-zero shared secret, which anyone can compute.
  Envelope forged;
  // Apart from its ephemeral key this envelope is consistent: tag and body are made with the keys
  // that an all-zero shared secret yields. Without a refusal of that secret, both the tag check
  // and the open below would succeed for any identity.
  forged.version = 1;
  forged.ephemeral_public = ByteArray<32>{};  // the point 0
  ByteArray<32> zeros{};
  forged.view_tag = crypto::hmac_sha256(hkdf32(zeros, kViewTagLabel).view(), forged.ephemeral_public);
  auto plaintext = encode_padded_payload(payload_of("forged"), true);
  forged.ciphertext = crypto::xchacha20poly1305_seal(hkdf32(zeros, kEnvelopeV1Label).view(), forged.nonce,
                                                     plaintext, forged.view_tag);
  EXPECT_FALSE(check_view_tag(forged, bob.view.secret));
  EXPECT_FALSE(open_envelope_v1(forged, bob.spend.secret).has_value());

  // Sealing for a small-order key is refused instead of producing such an envelope.
  EXPECT_FALSE(seal_envelope_v1(ByteArray<32>{}, bob.spend.public_key, payload_of("x"), 300, 0).has_value());
  // The u-coordinate 1, written little-endian, is another small-order point. It is put in the
  // spend position, while the line above has the zero point in the view position, so both keys of
  // an address are covered.
  EXPECT_FALSE(seal_envelope_v1(bob.view.public_key, ByteArray<32>{1}, payload_of("x"), 300, 0).has_value());
}

TEST(EnvelopeBytes, ParsingTable) {
  Identity bob;
  auto v1 = envelope_to_bytes(sealed_for(bob));
  // The length L is written little-endian at offset 109, the last field of the 113-byte fixed part
  // (1 + 8 + 4 + 32 + 32 + 8 + 24 + 4). `total` is independent of `l`, so a case can claim more
  // bytes than it holds; it must be at least 113 for the writes to stay inside.
  auto with_len = [](std::uint8_t version, std::uint32_t l, std::size_t total) {
    Bytes b(total, 0);
    b[0] = version;
    for (int i = 0; i < 4; ++i) b[109 + i] = static_cast<std::uint8_t>(l >> (8 * i));
    return b;
  };
  // Builds a 3-byte ciphertext followed by the length M at offset 116 and `after` bytes of filler.
  // With m = 10 and after = 9 the claim runs one byte past the end.
  auto v2_with_m = [&](std::uint32_t m, std::size_t after) {
    Bytes b = with_len(2, 3, 113 + 3);
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(m >> (8 * i)));
    b.resize(b.size() + after, 0xAB);
    return b;
  };
  auto truncated = v1;
  truncated.pop_back();
  struct Case {
    const char* name;
    Bytes bytes;
    bool ok;
    std::size_t ciphertext;
    // Absent means the parsed envelope has no ML-KEM field at all, while 0 means the field is
    // there but empty. The version 2 case with M = 0 relies on this difference.
    std::optional<std::size_t> mlkem;
  };
  // The lengths of 2^32-1 guard against wrapping arithmetic: in 32 bits, 113 + 4294967295 becomes
  // 112, which would seem to fit in the 200 bytes given.
  const Case cases[] = {
      {"empty", {}, false, 0, {}},
      {"112 bytes", Bytes(112, 0), false, 0, {}},
      {"113 bytes, L = 0", with_len(1, 0, 113), true, 0, {}},
      {"L runs past the end", with_len(1, 1, 113), false, 0, {}},
      {"L = 2^32-1", with_len(1, 0xFFFFFFFF, 200), false, 0, {}},
      {"sealed, one byte short", truncated, false, 0, {}},
      {"sealed", v1, true, 1040, {}},
      {"version 2 without room for M", with_len(2, 3, 113 + 3), false, 0, {}},
      {"version 2 with 3 bytes of M", [&] { auto b = with_len(2, 3, 113 + 3); b.resize(b.size() + 3); return b; }(), false, 0, {}},
      {"version 2, M runs past the end", v2_with_m(10, 9), false, 0, {}},
      {"version 2, M = 2^32-1", v2_with_m(0xFFFFFFFF, 9), false, 0, {}},
      {"version 2, M fits", v2_with_m(10, 10), true, 3, 10},
      {"version 2, M = 0", v2_with_m(0, 0), true, 3, 0},
      {"version 3 ignores what follows", [&] { auto b = with_len(3, 3, 113 + 3); b.resize(b.size() + 50); return b; }(), true, 3, {}},
      // Larger than anything a sender seals: refused even when the bytes are there.
      {"L at the limit", with_len(1, kMaxEnvelopeCiphertextBytes, 113 + kMaxEnvelopeCiphertextBytes), true,
       kMaxEnvelopeCiphertextBytes, {}},
      {"L one over the limit", with_len(1, kMaxEnvelopeCiphertextBytes + 1, 113 + kMaxEnvelopeCiphertextBytes + 1),
       false, 0, {}},
      {"version 2, M = 1568", v2_with_m(1568, 1568), true, 3, 1568},
      {"version 2, M = 1569", v2_with_m(1569, 1569), false, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = envelope_from_bytes(c.bytes);
    ASSERT_EQ(e.has_value(), c.ok);
    // A refused input has no envelope to look into.
    if (!c.ok) continue;
    EXPECT_EQ(e->ciphertext.size(), c.ciphertext);
    EXPECT_EQ(e->mlkem_ciphertext.has_value(), c.mlkem.has_value());
    if (c.mlkem) { EXPECT_EQ(e->mlkem_ciphertext->size(), *c.mlkem); }
  }
}

TEST(EnvelopeBytes, FieldsSitAtTheirOffsetsAndRoundTrip) {
  // Each multi-byte integer has distinguishable end bytes and each array its own fill value, so
  // checking the first and last byte of a field reveals a shifted offset or a swapped byte order.
  Envelope e;
  e.version = 2;
  e.timestamp = 0x0102030405060708ull;
  e.fixed_word = 300;
  e.ephemeral_public.fill(0xE1);
  e.view_tag.fill(0x7A);
  e.pow_nonce = 0x1122334455667788ull;
  e.nonce.fill(0x4E);
  e.ciphertext = {1, 2, 3};
  e.mlkem_ciphertext = Bytes{9, 9};
  auto b = envelope_to_bytes(e);
  // 113 fixed bytes, 3 of ciphertext, 4 for the length M and 2 of ML-KEM ciphertext make 122.
  ASSERT_EQ(b.size(), 117u + 3 + 2);
  EXPECT_EQ(b[0], 2);
  // Integers are little-endian: the lowest byte of the timestamp comes first, and 300 is stored as
  // 0x2C, 0x01.
  EXPECT_EQ(b[1], 0x08);
  EXPECT_EQ(b[8], 0x01);
  EXPECT_EQ(b[9], 300 & 0xFF);
  EXPECT_EQ(b[10], 300 >> 8);
  EXPECT_EQ(b[13], 0xE1);
  EXPECT_EQ(b[44], 0xE1);
  EXPECT_EQ(b[45], 0x7A);
  EXPECT_EQ(b[76], 0x7A);
  EXPECT_EQ(b[77], 0x88);
  EXPECT_EQ(b[84], 0x11);
  EXPECT_EQ(b[85], 0x4E);
  EXPECT_EQ(b[108], 0x4E);
  EXPECT_EQ(b[109], 3);
  EXPECT_EQ(b[113], 1);
  // M follows the ciphertext directly, so its offset moves with L: 113 + 3 = 116, and its data
  // starts at 120.
  EXPECT_EQ(b[116], 2);
  EXPECT_EQ(b[120], 9);
  auto back = envelope_from_bytes(b);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, e);
  EXPECT_EQ(envelope_to_bytes(*back), b);

  // Trailing bytes are ignored and not written back.
  auto longer = b;
  longer.insert(longer.end(), {0xDE, 0xAD});
  EXPECT_EQ(envelope_to_bytes(*envelope_from_bytes(longer)), b);

  // A version 1 envelope holding an ML-KEM ciphertext in memory is written without it.
  e.version = 1;
  auto v1 = envelope_to_bytes(e);
  EXPECT_EQ(v1.size(), 113u + 3);
  EXPECT_FALSE(envelope_from_bytes(v1)->mlkem_ciphertext.has_value());
}

TEST(ProofOfWork, LeadingZeroBits) {
  struct Case { Bytes digest; unsigned bits; };
  // Whole zero bytes count 8 each, then the zeros at the top of the first non-zero byte are added:
  // 00 7F gives 8 + 1 = 9, and 00 00 01 gives 16 + 7 = 23. An all-zero digest must end the count
  // at its length, 256 bits.
  const Case cases[] = {
      {Bytes(32, 0), 256}, {{0x80}, 0}, {{0x40}, 1}, {{0x01}, 7}, {{0x00, 0xFF}, 8},
      {{0x00, 0x7F}, 9}, {{0x00, 0x00, 0x01}, 23},
  };
  for (const auto& c : cases) EXPECT_EQ(leading_zero_bits(c.digest), c.bits);
}

TEST(ProofOfWork, SolutionIsTheFirstThatMeetsTheDifficulty) {
  Bytes data(40, 0x3C);
  EXPECT_EQ(solve_proof_of_work(data, 0), 0u);
  // Repeats the solver's hash on its own: SHA-256 of the data followed by the nonce as 8
  // little-endian bytes.
  auto digest_for = [&](std::uint64_t n) {
    Bytes in = data;
    for (int i = 0; i < 8; ++i) in.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
    return sha256_vec(in);
  };
  // 8 ends exactly on a byte boundary and 9 goes one bit past it, where a count of whole bytes
  // alone would go wrong.
  for (std::uint32_t d : {1u, 8u, 9u}) {
    auto n = solve_proof_of_work(data, d);
    auto digest = digest_for(n);
    EXPECT_GE(leading_zero_bits(digest), d);
    if (d == 9) {
      EXPECT_EQ(digest[0], 0);
      EXPECT_LT(digest[1], 0x80);
    }
    // No smaller nonce may meet the difficulty, so the search has to start at 0 and go up by one;
    // a random start would fail here.
    for (std::uint64_t k = 0; k < n; ++k) ASSERT_LT(leading_zero_bits(digest_for(k)), d) << k;
  }
}

TEST(ProofOfWork, SealedEnvelopeCarriesAValidSolution) {
  Identity bob;
  auto env = sealed_for(bob, "pow", 8);
  // The work covers the view tag, the timestamp and then the nonce, 48 bytes in this order.
  // Changing the timestamp after sealing therefore invalidates the solution.
  Bytes in(env.view_tag.begin(), env.view_tag.end());
  for (int i = 0; i < 8; ++i) in.push_back(static_cast<std::uint8_t>(env.timestamp >> (8 * i)));
  for (int i = 0; i < 8; ++i) in.push_back(static_cast<std::uint8_t>(env.pow_nonce >> (8 * i)));
  EXPECT_GE(leading_zero_bits(crypto::sha256(in)), 8u);
  EXPECT_EQ(sha256_vec(in).size(), 32u);
}

namespace {

struct HybridIdentity {
  X25519KeyPair view = generate_x25519_keypair();
  X25519KeyPair spend = generate_x25519_keypair();
  mlkem::KeyPair kem = mlkem::generate();
  // Gives out clones, so the identity keeps its own secrets and can be asked repeatedly. The view
  // secret is not included, since the tag check takes it separately.
  HybridSecret secret() const {
    return HybridSecret{spend.secret.clone(), kem.decapsulation_key.clone()};
  }
};

Envelope sealed_v2_for(const HybridIdentity& to, std::string_view text) {
  auto env = seal_envelope_v2(to.view.public_key, to.spend.public_key, to.kem.encapsulation_key, payload_of(text),
                              kEnvelopeFixedWord, 0);
  EXPECT_TRUE(env.has_value());
  return *env;
}

}  // namespace

TEST(EnvelopeV2, SealThenOpen) {
  HybridIdentity bob;
  auto env = sealed_v2_for(bob, "hybrid hello");
  EXPECT_EQ(env.version, 2);
  EXPECT_EQ(env.fixed_word, 300u);
  ASSERT_TRUE(env.mlkem_ciphertext.has_value());
  EXPECT_EQ(env.mlkem_ciphertext->size(), kMlkemCiphertextBytes);
  auto bytes = envelope_to_bytes(env);
  // 117 is the 113-byte fixed part plus the 4 bytes of M, which only version 2 writes.
  EXPECT_EQ(bytes.size(), 117u + env.ciphertext.size() + 1568u);
  auto parsed = envelope_from_bytes(bytes);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, env);

  EXPECT_TRUE(check_view_tag(*parsed, bob.view.secret));
  auto opened = open_envelope_v2(*parsed, bob.secret());
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(opened->ratchet_ciphertext, to_bytes("hybrid hello"));
}

TEST(EnvelopeV2, BodyKeyCombinesBothSecretsIndependently) {
  HybridIdentity bob;
  auto env = sealed_v2_for(bob, "by hand");
  auto ds = crypto::x25519(bob.spend.secret, env.ephemeral_public);
  auto ss = mlkem::decapsulate(bob.kem.decapsulation_key, *env.mlkem_ciphertext);
  ASSERT_TRUE(ds && ss);
  // The X25519 secret comes first and the ML-KEM secret second; the other order would derive a
  // different key and break opening between peers.
  auto ikm = concat({ds->view(), ss->view()});
  auto body = crypto::xchacha20poly1305_open(hkdf32(ikm, "Halvorstine-v2-HybridEnvelope").view(), env.nonce,
                                             env.ciphertext, env.view_tag);
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ(decode_inner_payload(body->view())->ratchet_ciphertext, to_bytes("by hand"));
  // Neither secret alone is the key.
  EXPECT_FALSE(crypto::xchacha20poly1305_open(hkdf32(ds->view(), kEnvelopeV1Label).view(), env.nonce, env.ciphertext,
                                              env.view_tag));
}

TEST(EnvelopeV2, WhatDoesNotOpen) {
  HybridIdentity bob, carol;
  auto env = sealed_v2_for(bob, "x");
  auto v1 = sealed_for(Identity{}, "y");
  // Which identity's spend secret and ML-KEM key make up the hybrid secret.
  struct Case { const char* name; Envelope env; bool carol_kem; bool carol_spend; };
  // Edits a copy, so each case differs from the valid envelope in just one respect.
  auto changed = [&](auto f) { auto e = env; f(e); return e; };
  // ML-KEM decapsulation does not report a wrong key or an altered ciphertext of the right length;
  // it returns an unrelated secret. Those cases fail only when the AEAD rejects the resulting key,
  // whereas wrong sizes and a missing ciphertext have to be refused before that.
  const Case cases[] = {
      {"other ML-KEM key", env, true, false},
      {"other spend key", env, false, true},
      {"view tag changed", changed([](Envelope& e) { e.view_tag[0] ^= 1; }), false, false},
      {"ciphertext changed", changed([](Envelope& e) { e.ciphertext[100] ^= 1; }), false, false},
      {"ML-KEM ciphertext changed", changed([](Envelope& e) { (*e.mlkem_ciphertext)[7] ^= 1; }), false, false},
      {"ML-KEM ciphertext 1567 bytes", changed([](Envelope& e) { e.mlkem_ciphertext->pop_back(); }), false, false},
      {"ML-KEM ciphertext 1569 bytes", changed([](Envelope& e) { e.mlkem_ciphertext->push_back(0); }), false, false},
      {"no ML-KEM ciphertext", changed([](Envelope& e) { e.mlkem_ciphertext.reset(); }), false, false},
      {"version 1", changed([](Envelope& e) { e.version = 1; }), false, false},
      {"small-order ephemeral key", changed([](Envelope& e) { e.ephemeral_public.fill(0); }), false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The halves are chosen independently, so one wrong half is tested beside a right one. With
    // both flags false this is Bob's correct secret, and the changed envelope alone must cause the
    // failure.
    HybridSecret hs{(c.carol_spend ? carol : bob).spend.secret.clone(),
                    (c.carol_kem ? carol : bob).kem.decapsulation_key.clone()};
    EXPECT_FALSE(open_envelope_v2(c.env, hs).has_value());
  }
  // Each version opens only with its own open.
  EXPECT_FALSE(open_envelope_v1(env, bob.spend.secret).has_value());
  EXPECT_FALSE(open_envelope_v2(v1, bob.secret()).has_value());
  // Sealing refuses an ML-KEM key that is no encapsulation key.
  Bytes bad(bob.kem.encapsulation_key.begin(), bob.kem.encapsulation_key.end());
  // An encapsulation key packs 12-bit coefficients that must be below 3329. Setting the first byte
  // and the low half of the second makes the first coefficient 0xFFF = 4095, so the key has the
  // right length but is invalid.
  bad[0] = 0xFF;
  bad[1] |= 0x0F;
  EXPECT_FALSE(seal_envelope_v2(bob.view.public_key, bob.spend.public_key, bad, payload_of("x"), 300, 0).has_value());
  EXPECT_FALSE(seal_envelope_v2(bob.view.public_key, bob.spend.public_key, ByteView(bad).first(1567), payload_of("x"), 300, 0)
                   .has_value());
}
