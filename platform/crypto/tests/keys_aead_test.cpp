/*
 * Exercises key agreement, signatures, authenticated encryption and the random sources. Fixed
 * vectors pin the exact bytes, while freshly drawn keys serve the round trips and refusals, whose
 * outcome must not depend on the key. Refusal is reported through the return value, an empty
 * optional or false, so the tests look there and not for exceptions.
 */
#include <gtest/gtest.h>

#include "platform/crypto/aead.hpp"
#include "platform/crypto/codec.hpp"
#include "platform/crypto/keys.hpp"
#include "platform/crypto/random.hpp"

using namespace halvorstine;
using namespace halvorstine::crypto;

TEST(X25519, Rfc7748KeyAgreement) {
  X25519Secret alice(*hex_decode("7707424a079a42c75475c4f8a03391df5bd0a774af47a81c34a6d18b90bf13eb"));
  X25519Secret bob(*hex_decode("5dafade0eaed6963904de9d7bc9a6208e7f665b912b9747ce6c2049c571ebee6"));
  EXPECT_EQ(hex_encode(x25519_public(alice)), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  auto shared = x25519(alice, x25519_public(bob));
  ASSERT_TRUE(shared.has_value());
  EXPECT_EQ(hex_encode(shared->view()), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
}

TEST(X25519, SmallOrderPointsGiveNoSecret) {
  auto secret = x25519_generate_secret();
  // The first two are u = 0 and u = 1 in little-endian form. X25519 clamps the secret to a
  // multiple of eight, which sends small-order points to zero, so the refusal holds for whichever
  // secret was generated.
  for (const char* point : {"0000000000000000000000000000000000000000000000000000000000000000",
                            "0100000000000000000000000000000000000000000000000000000000000000",
                            "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800"}) {
    EXPECT_FALSE(x25519(secret, *hex_decode_array<32>(point)).has_value()) << point;
  }
}

TEST(Ed25519, SignVerifyAndRejections) {
  auto seed = ed25519_generate_seed();
  auto pub = ed25519_public(seed);
  auto sig = ed25519_sign(seed, as_bytes("hello"));
  EXPECT_TRUE(ed25519_verify(pub, as_bytes("hello"), sig));
  EXPECT_FALSE(ed25519_verify(pub, as_bytes("hellp"), sig));
  auto bad = sig;
  // A signature is 32 bytes of R followed by S in little-endian order, so byte 63 is the most
  // significant byte of S.
  bad[63] |= 0xf0;  // S far above the group order: non-canonical
  EXPECT_FALSE(ed25519_verify(pub, as_bytes("hello"), bad));
  // The identity point is a small-order key.
  auto identity = *hex_decode_array<32>("0100000000000000000000000000000000000000000000000000000000000000");
  // R is the identity and S is zero. With the identity as key as well, the plain verification
  // equation holds for every message, so only the small-order check can refuse this.
  Ed25519Signature zero_r{};
  zero_r[0] = 1;
  EXPECT_FALSE(ed25519_verify(identity, as_bytes("hello"), zero_r));
}

TEST(Ed25519, Rfc8032Test1) {
  Ed25519Seed seed(*hex_decode("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"));
  EXPECT_EQ(hex_encode(ed25519_public(seed)), "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  // Ed25519 signing is deterministic, which is why a signature can be compared with fixed bytes.
  EXPECT_EQ(hex_encode(ed25519_sign(seed, {})).substr(0, 32), "e5564300c360ac729086e2cc806e828a");
}

TEST(Aead, XChaChaRoundTripAndTamper) {
  auto key = os_random_bytes(32), nonce = os_random_bytes(24);
  auto ct = xchacha20poly1305_seal(key, nonce, as_bytes("secret"), as_bytes("ad"));
  ASSERT_EQ(ct.size(), 6 + kAeadTagBytes);
  auto pt = xchacha20poly1305_open(key, nonce, ct, as_bytes("ad"));
  ASSERT_TRUE(pt.has_value());
  EXPECT_EQ(as_chars(pt->view()), "secret");
  EXPECT_FALSE(xchacha20poly1305_open(key, nonce, ct, as_bytes("AD")).has_value());
  // Flips one bit in each byte in turn, always in a new copy, so ciphertext and tag are both
  // covered and each failure has a single cause.
  for (std::size_t i = 0; i < ct.size(); ++i) {
    auto t = ct;
    t[i] ^= 1;
    EXPECT_FALSE(xchacha20poly1305_open(key, nonce, t, as_bytes("ad")).has_value()) << i;
  }
  // Ten bytes cannot even hold the 16-byte tag, so the length alone must lead to a refusal.
  EXPECT_FALSE(xchacha20poly1305_open(key, nonce, ByteView(ct).first(10), as_bytes("ad")).has_value());
}

TEST(Aead, AesGcmKnownAnswerAndTamper) {
  // NIST GCM test case 2 (AES-128, zero key and IV, one zero block).
  Bytes key(16, 0), iv(12, 0), pt(16, 0);
  auto ct = aes128gcm_seal(key, iv, pt);
  // The first 16 bytes are the ciphertext block and the last 16 the tag.
  EXPECT_EQ(hex_encode(ct), "0388dace60b6a392f328c2b971b2fe78ab6e47d42cec13bdf53a67b21257bddf");
  auto back = aes128gcm_open(key, iv, ct);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(Bytes(back->view().begin(), back->view().end()), pt);
  ct[0] ^= 1;
  EXPECT_FALSE(aes128gcm_open(key, iv, ct).has_value());
  // With no plaintext the associated data is still authenticated, and opening must give a present
  // but empty value, distinct from a failure.
  auto empty = aes128gcm_seal(key, iv, {}, as_bytes("ad"));
  EXPECT_TRUE(aes128gcm_open(key, iv, empty, as_bytes("ad")).has_value());
}

TEST(Random, SourcesDifferAndBoundHolds) {
  EXPECT_NE(os_random_array<32>(), os_random_array<32>());
  // Both draws come from the same thread's generator, so they differ only because each fill
  // replaces the key and advances the counter.
  EXPECT_NE(thread_random_array<32>(), thread_random_array<32>());
  for (int i = 0; i < 1000; ++i) EXPECT_LT(thread_random_below(7), 7u);
  // Zero bytes asked for: nothing, and no null pointer handed on.
  EXPECT_TRUE(os_random_bytes(0).empty());
  // Both functions return on an empty span before using its pointer; the thread generator's key
  // and counter stay as they were.
  std::vector<std::uint8_t> none;
  os_random(none);
  thread_random(none);
}
