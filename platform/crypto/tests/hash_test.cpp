/*
 * Pins the digest, SHAKE, HMAC and HKDF functions to fixed answers, then takes the one-shot forms
 * as the reference for the incremental and caller-buffer forms. Expected values are compared as
 * hex text, some only by their leading digits. HKDF results are checked for success before their
 * bytes are read.
 */
#include <gtest/gtest.h>

#include "platform/crypto/codec.hpp"
#include "platform/crypto/hash.hpp"

using namespace halvorstine;
using namespace halvorstine::crypto;

namespace {
// Dereferences without a check, so it fits only literals known to be well-formed hex.
Bytes unhex(std::string_view s) { return *hex_decode(s); }
}  // namespace

TEST(Hash, KnownDigests) {
  EXPECT_EQ(hex_encode(sha256(as_bytes("abc"))), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hex_encode(sha512(as_bytes("abc"))).substr(0, 32), "ddaf35a193617abacc417349ae204131");
  EXPECT_EQ(hex_encode(sha3_256(as_bytes(""))), "a7ffc6f8bf1ed76651c14756a061d662f580ff4de43b49fa82d80a4b80f8434a");
  EXPECT_EQ(hex_encode(shake128(as_bytes(""), 32)), "7f9c2ba4e88f827d616045507605853ed73b8093f6efbc88eb1a6eacfa66ef26");
  EXPECT_EQ(hex_encode(shake256(as_bytes(""), 16)), "46b9dd2b0ba88d13233b3feb743eeb24");
  EXPECT_EQ(hex_encode(blake2b(as_bytes("abc"), 64)).substr(0, 16), "ba80a53f981c4d0d");
}

TEST(Hash, IncrementalSha256MatchesOneShot) {
  Sha256 h;
  h.update(as_bytes("a")).update(as_bytes("bc"));
  EXPECT_EQ(h.finish(), sha256(as_bytes("abc")));
}

TEST(Hash, ShakeShorterOutputIsPrefix) {
  // 200 bytes run past SHAKE256's 136-byte block, so the long output needs a second squeeze, while
  // 37 bytes end inside the first. The requested length must not enter the hash, or the prefixes
  // would differ.
  auto long_out = shake256(as_bytes("halvorstine"), 200);
  auto short_out = shake256(as_bytes("halvorstine"), 37);
  EXPECT_TRUE(std::equal(short_out.begin(), short_out.end(), long_out.begin()));
}

TEST(Hash, HmacSha256Rfc4231Case2) {
  EXPECT_EQ(hex_encode(hmac_sha256(as_bytes("Jefe"), as_bytes("what do ya want for nothing?"))),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(Hash, HkdfRfc5869Case1) {
  auto ikm = unhex("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b");
  auto salt = unhex("000102030405060708090a0b0c");
  auto info = unhex("f0f1f2f3f4f5f6f7f8f9");
  auto prk = hkdf_extract(salt, ikm);
  EXPECT_EQ(hex_encode(prk), "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5");
  // 42 bytes take two HMAC-SHA256 blocks: 32 from the first and 10 from the second.
  auto okm = hkdf_expand(prk, info, 42);
  ASSERT_TRUE(okm.ok());
  EXPECT_EQ(hex_encode(okm->view()),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
  auto both = hkdf(salt, ikm, info, 42);
  ASSERT_TRUE(both.ok());
  EXPECT_TRUE(constant_time_equal(both->view(), okm->view()));
}

TEST(Hash, HkdfRfc5869Case3EmptySaltAndInfo) {
  auto ikm = unhex("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b");
  // HKDF replaces an absent salt with 32 zero bytes, which HMAC's zero padding makes equivalent to
  // an empty key.
  auto okm = hkdf({}, ikm, {}, 42);
  ASSERT_TRUE(okm.ok());
  EXPECT_EQ(hex_encode(okm->view()),
            "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
}

TEST(Hash, HkdfExpandRefusesImpossibleLengths) {
  ByteArray<32> prk{};
  EXPECT_FALSE(hkdf_expand(prk, {}, 0).ok());
  // HKDF numbers its blocks with one byte starting at 1, so 255 blocks of 32, or 8160 bytes, is
  // the longest output and 8161 must fail.
  EXPECT_FALSE(hkdf_expand(prk, {}, 255 * 32 + 1).ok());
  EXPECT_TRUE(hkdf_expand(prk, {}, 255 * 32).ok());
}

TEST(Hash, ShakeIntoBufferMatchesReturnedBytes) {
  // 168 bytes is exactly one SHAKE128 block and 169 the first length to need another; 700 spans
  // several blocks of either function.
  for (std::size_t n : {0u, 1u, 32u, 168u, 169u, 700u}) {
    // The buffers start with a fill pattern so that bytes a call left unwritten would show up as a
    // mismatch.
    Bytes a(n, 0xee), b(n, 0x11);
    shake128(as_bytes("halvorstine"), std::span<std::uint8_t>(a));
    shake256(as_bytes("halvorstine"), std::span<std::uint8_t>(b));
    EXPECT_EQ(a, shake128(as_bytes("halvorstine"), n)) << n;
    EXPECT_EQ(b, shake256(as_bytes("halvorstine"), n)) << n;
  }
  ByteArray<32> fixed{};
  shake256(as_bytes(""), fixed);
  EXPECT_EQ(hex_encode(fixed).substr(0, 32), "46b9dd2b0ba88d13233b3feb743eeb24");
}

TEST(Hash, Sha3IntoBufferMatchesReturnedArray) {
  for (std::string_view input : {"", "abc", "halvorstine"}) {
    ByteArray<32> a{};
    ByteArray<64> b{};
    sha3_256(as_bytes(input), a);
    sha3_512(as_bytes(input), b);
    EXPECT_EQ(a, sha3_256(as_bytes(input))) << input;
    EXPECT_EQ(b, sha3_512(as_bytes(input))) << input;
  }
  ByteArray<64> c{};
  sha3_512(as_bytes("abc"), c);
  EXPECT_EQ(hex_encode(c).substr(0, 32), "b751850b1a57168a5693cd924b6b096e");
}
