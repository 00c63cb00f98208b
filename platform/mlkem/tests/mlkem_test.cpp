/*
 * Checks ML-KEM-1024 through its public calls: key generation, encapsulation and decapsulation.
 * Most tests derive seed and message from a text label, so a failure repeats with the same bytes;
 * two use fresh randomness instead. A typical test makes a key pair, encapsulates to it, alters
 * one input and looks at what decapsulation returns. Two outcomes are kept apart throughout:
 * malformed input yields no value, while a well-formed ciphertext that does not match the key
 * yields a rejection secret.
 */
#include <gtest/gtest.h>

#include "platform/crypto/hash.hpp"
#include "platform/mlkem/mlkem1024.hpp"

using namespace halvorstine;
using namespace halvorstine::mlkem;

namespace {

// The hash widths match the inputs: SHA3-512 gives the 64 seed bytes, d followed by z, and
// SHA3-256 the 32 message bytes.
SecretArray<64> seed_from(std::string_view label) { return SecretArray<64>(crypto::sha3_512(as_bytes(label))); }
SecretArray<32> message_from(std::string_view label) { return SecretArray<32>(crypto::sha3_256(as_bytes(label))); }

// Writes the 12-bit value `v` as coefficient `index` of an encoded key.
void set_coefficient(EncapsulationKey& ek, std::size_t index, unsigned v) {
  // Three bytes hold two coefficients, and the half byte of the neighbour is preserved. Writing
  // 0xd01 at index 777 starts at 777 / 2 * 3 = 1164, puts 1 in the high half of byte 1165 and 0xd0
  // in byte 1166.
  std::size_t byte = index / 2 * 3;
  if (index % 2 == 0) {
    ek[byte] = static_cast<std::uint8_t>(v);
    ek[byte + 1] = static_cast<std::uint8_t>((ek[byte + 1] & 0xf0) | (v >> 8));
  } else {
    ek[byte + 1] = static_cast<std::uint8_t>((ek[byte + 1] & 0x0f) | ((v & 0x0f) << 4));
    ek[byte + 2] = static_cast<std::uint8_t>(v >> 4);
  }
}

}  // namespace

TEST(Mlkem, SizesOfTheEncodings) {
  auto kp = generate();
  // Four polynomials of 384 bytes plus the 32 bytes of rho.
  EXPECT_EQ(kp.encapsulation_key.size(), 1568u);
  // 1536 bytes of private vector, the 1568-byte encapsulation key, its 32-byte hash and the
  // 32-byte z.
  EXPECT_EQ(kp.decapsulation_key.size(), 3168u);
  auto enc = encapsulate(kp.encapsulation_key);
  ASSERT_TRUE(enc.has_value());
  EXPECT_EQ(enc->ciphertext.size(), 1568u);
  EXPECT_EQ(enc->shared_secret.size(), 32u);
}

TEST(Mlkem, RoundTripWithFreshKeysAndRandomness) {
  for (int i = 0; i < 5; ++i) {
    auto kp = generate();
    EXPECT_TRUE(check_encapsulation_key(kp.encapsulation_key));
    auto a = encapsulate(kp.encapsulation_key);
    auto b = encapsulate(kp.encapsulation_key);
    ASSERT_TRUE(a && b);
    // Both encapsulations use the same key, so only a fresh message in each call can make them
    // differ.
    EXPECT_NE(a->ciphertext, b->ciphertext);
    EXPECT_FALSE(constant_time_equal(a->shared_secret.view(), b->shared_secret.view()));
    auto sa = decapsulate(kp.decapsulation_key, a->ciphertext);
    auto sb = decapsulate(kp.decapsulation_key, b->ciphertext);
    ASSERT_TRUE(sa && sb);
    EXPECT_TRUE(constant_time_equal(sa->view(), a->shared_secret.view()));
    EXPECT_TRUE(constant_time_equal(sb->view(), b->shared_secret.view()));
  }
}

TEST(Mlkem, KeygenIsDeterministicAndLaysOutTheDecapsulationKey) {
  auto seed = seed_from("layout");
  auto a = keygen(seed);
  auto b = keygen(seed);
  EXPECT_EQ(a.encapsulation_key, b.encapsulation_key);
  EXPECT_TRUE(constant_time_equal(a.decapsulation_key.view(), b.decapsulation_key.view()));

  // dk = s || ek || H(ek) || z
  auto dk = a.decapsulation_key.view();
  // The private vector takes 4 * 384 = 1536 bytes. Adding the 1568-byte key puts the hash at 3104,
  // and its 32 bytes put z at 3136.
  EXPECT_TRUE(std::equal(a.encapsulation_key.begin(), a.encapsulation_key.end(), dk.begin() + 1536));
  auto h = crypto::sha3_256(a.encapsulation_key);
  EXPECT_TRUE(std::equal(h.begin(), h.end(), dk.begin() + 3104));
  EXPECT_TRUE(std::equal(seed.data() + 32, seed.data() + 64, dk.begin() + 3136));

  // z only feeds implicit rejection; d determines everything else.
  ByteArray<64> other_z = seed.array();
  // Byte 63 lies in the second half of the seed, which is z, so the first 3136 bytes of the
  // decapsulation key must stay the same.
  other_z[63] ^= 1;
  auto c = keygen(SecretArray<64>(other_z));
  EXPECT_EQ(c.encapsulation_key, a.encapsulation_key);
  EXPECT_TRUE(std::equal(dk.begin(), dk.begin() + 3136, c.decapsulation_key.view().begin()));
  ByteArray<64> other_d = seed.array();
  // Byte 0 lies in d, from which the key pair itself is expanded.
  other_d[0] ^= 1;
  EXPECT_NE(keygen(SecretArray<64>(other_d)).encapsulation_key, a.encapsulation_key);
}

TEST(Mlkem, EncapsulationKeyCheckRefusesOutOfRangeCoefficientsAndWrongSizes) {
  auto kp = keygen(seed_from("check"));
  struct Case {
    std::size_t index;
    unsigned value;
    bool accepted;
  };
  // 3328 is q - 1, the largest value allowed, and 3329 (0xd01) is q itself. The positions cover
  // both halves of a byte triple, the first and last coefficient, and the start of the third
  // polynomial at 512.
  const Case cases[] = {
      {0, 3328, true},     {0, 3329, false},    {1, 3329, false},   {1, 4095, false},
      {1023, 3329, false}, {1023, 3328, true},  {512, 0, true},     {777, 0xd01, false},
  };
  for (const auto& c : cases) {
    auto ek = kp.encapsulation_key;
    set_coefficient(ek, c.index, c.value);
    EXPECT_EQ(check_encapsulation_key(ek), c.accepted) << c.index << " = " << c.value;
    // encapsulate has to apply the same check itself, so a caller who skips
    // check_encapsulation_key is still refused.
    EXPECT_EQ(encapsulate(ek).has_value(), c.accepted) << c.index << " = " << c.value;
  }
  // rho (the last 32 bytes) is free-form.
  auto ek = kp.encapsulation_key;
  std::fill(ek.end() - 32, ek.end(), 0xff);
  EXPECT_TRUE(check_encapsulation_key(ek));

  Bytes full(kp.encapsulation_key.begin(), kp.encapsulation_key.end());
  // resize cuts the key short or pads it with zeros. 1567 and 1569 are one off the right length,
  // and 3168 is the length of a decapsulation key.
  for (std::size_t size : {0u, 1u, 1567u, 1569u, 3168u}) {
    Bytes b = full;
    b.resize(size, 0);
    EXPECT_FALSE(check_encapsulation_key(b)) << size;
    EXPECT_FALSE(encapsulate(b, message_from("m")).has_value()) << size;
  }
}

TEST(Mlkem, DecapsulateRefusesWrongSizesAndAMismatchedKey) {
  auto kp = keygen(seed_from("sizes"));
  auto enc = encapsulate(kp.encapsulation_key, message_from("sizes"));
  ASSERT_TRUE(enc.has_value());
  Bytes ct(enc->ciphertext.begin(), enc->ciphertext.end());
  // One byte either side of the right length, nearly empty inputs, and 3136, which is twice a
  // ciphertext.
  for (std::size_t size : {0u, 1u, 1567u, 1569u, 3136u}) {
    Bytes b = ct;
    b.resize(size, 0);
    EXPECT_FALSE(decapsulate(kp.decapsulation_key, b).has_value()) << size;
  }
  // The stored hash, and the stored encapsulation key, must match each other.
  for (std::size_t at : {1536u, 2000u, 3103u, 3104u, 3135u}) {
    // 1536 and 3103 are the first and last byte of the stored encapsulation key, 3104 and 3135
    // those of its hash. Changing either side breaks the match, and this is a refusal, not a
    // rejection secret.
    auto dk = kp.decapsulation_key.clone();
    dk.data()[at] ^= 0x01;
    EXPECT_FALSE(decapsulate(dk, ct).has_value()) << at;
  }
  // The control case: with nothing altered the same key and ciphertext work, so the refusals above
  // come from the changes.
  EXPECT_TRUE(decapsulate(kp.decapsulation_key, ct).has_value());
}

TEST(Mlkem, TamperedCiphertextYieldsTheImplicitRejectionSecret) {
  auto seed = seed_from("reject");
  auto kp = keygen(seed);
  auto enc = encapsulate(kp.encapsulation_key, message_from("reject"));
  ASSERT_TRUE(enc.has_value());
  // Offsets up to 1407 fall in the vector part of the ciphertext, 1408 and 1567 are the ends of
  // the scalar part.
  for (std::size_t at : {0u, 700u, 1407u, 1408u, 1567u}) {
    auto ct = enc->ciphertext;
    ct[at] ^= 0x04;
    auto secret = decapsulate(kp.decapsulation_key, ct);
    ASSERT_TRUE(secret.has_value());
    // J(z || c): SHAKE256 over z and the ciphertext as received.
    Bytes j_in(seed.data() + 32, seed.data() + 64);
    // The altered ciphertext goes in, not the original, so each tampering gives its own secret.
    j_in.insert(j_in.end(), ct.begin(), ct.end());
    auto expected = crypto::shake256(j_in, 32);
    EXPECT_TRUE(constant_time_equal(secret->view(), expected)) << at;
    EXPECT_FALSE(constant_time_equal(secret->view(), enc->shared_secret.view())) << at;
  }
}

TEST(Mlkem, DeterministicEncapsulationDependsOnMessageAndKey) {
  auto kp = keygen(seed_from("det"));
  auto m = message_from("det");
  auto a = encapsulate(kp.encapsulation_key, m);
  auto b = encapsulate(kp.encapsulation_key, m);
  auto c = encapsulate(kp.encapsulation_key, message_from("det2"));
  // The same message under another key must give another secret, because the key's hash goes into
  // the derivation along with the message.
  auto d = encapsulate(keygen(seed_from("det3")).encapsulation_key, m);
  ASSERT_TRUE(a && b && c && d);
  EXPECT_EQ(a->ciphertext, b->ciphertext);
  EXPECT_TRUE(constant_time_equal(a->shared_secret.view(), b->shared_secret.view()));
  EXPECT_NE(a->ciphertext, c->ciphertext);
  EXPECT_FALSE(constant_time_equal(a->shared_secret.view(), d->shared_secret.view()));
}

TEST(Mlkem, AlteredPrivatePartPassesTheHashCheckButRejectsImplicitly) {
  auto seed = seed_from("private");
  auto kp = keygen(seed);
  auto enc = encapsulate(kp.encapsulation_key, message_from("private"));
  ASSERT_TRUE(enc.has_value());
  auto dk = kp.decapsulation_key.clone();
  // Each third byte holds the low eight bits of an even-numbered coefficient, so 512 of the 1024
  // change. The stored key, its hash and z are untouched, which is why decapsulate still accepts
  // the key.
  for (std::size_t i = 0; i < 1536; i += 3) dk.data()[i] ^= 0x07;  // s-hat garbled throughout
  // The ciphertext is genuine, but the garbled vector decrypts it to a wrong message. Encrypting
  // that message again does not reproduce the ciphertext, so the result is the rejection secret
  // for the unaltered ciphertext.
  auto secret = decapsulate(dk, enc->ciphertext);
  ASSERT_TRUE(secret.has_value());
  Bytes j_in(seed.data() + 32, seed.data() + 64);
  j_in.insert(j_in.end(), enc->ciphertext.begin(), enc->ciphertext.end());
  EXPECT_TRUE(constant_time_equal(secret->view(), crypto::shake256(j_in, 32)));
}
