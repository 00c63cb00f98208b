/*
 * Checks key generation, the address parser and the text forms of the proxy and privacy settings.
 * A Fixture supplies one set of usable keys with their texts, and the address tests cut, extend or
 * alter those texts to build each spelling. What parse_address accepts is compared with the
 * fixture's bytes, with canonical_address and with the text address_text writes back. The X25519
 * keys are the same in every run, while the ML-KEM key is new for each Fixture.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/address.hpp"
#include "core/keys.hpp"
#include "core/privacy.hpp"
#include "platform/crypto/codec.hpp"
#include "platform/crypto/random.hpp"
#include "platform/mlkem/mlkem1024.hpp"

using namespace halvorstine;
using namespace halvorstine::core;

namespace {

// Derives the key from a real scalar, so the result is never one of the small-order points that
// the parser refuses.
ByteArray<32> public_of(std::uint8_t fill) {
  ByteArray<32> s;
  s.fill(fill);
  return crypto::x25519_public(SecretArray<32>(s));
}

// Members are initialised in the order they are declared, so each key has to stand before the text
// made from it.
struct Fixture {
  ByteArray<32> view = public_of(0x11);
  ByteArray<32> spend = public_of(0x22);
  std::string view_hex = crypto::hex_encode(view);
  std::string spend_hex = crypto::hex_encode(spend);
  Bytes mlkem = [] {
    auto ek = mlkem::generate().encapsulation_key;
    return Bytes(ek.begin(), ek.end());
  }();
  std::string mlkem_b64 = crypto::base64url_encode(mlkem);
};

std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

TEST(Keys, X25519PairHasMatchingPublicKey) {
  auto pair = generate_x25519_keypair();
  // Only the first byte is set, which is the little-endian number 9, the X25519 base point.
  ByteArray<32> base{9};
  auto expected = crypto::x25519(pair.secret, base);
  ASSERT_TRUE(expected.has_value());
  EXPECT_EQ(expected->array(), pair.public_key);
  auto other = generate_x25519_keypair();
  EXPECT_NE(other.public_key, pair.public_key);
  EXPECT_EQ(X25519KeyPair::from_secret(pair.secret).public_key, pair.public_key);
}

TEST(Keys, IdentityKeyHalvesAreEqualAndRandom) {
  auto a = generate_identity_key();
  auto b = generate_identity_key();
  EXPECT_TRUE(std::equal(a.data(), a.data() + 32, a.data() + 32));
  // The two halves of one key are equal, so comparing first halves is enough to tell two keys
  // apart.
  EXPECT_FALSE(std::equal(a.data(), a.data() + 32, b.data()));
}

TEST(Keys, SigningPublicFollowsRfc8032) {
  // RFC 8032 section 7.1, test 1.
  auto seed = crypto::hex_decode_array<32>("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  auto pub = derive_signing_public(SecretArray<32>(*seed));
  EXPECT_EQ(crypto::hex_encode(pub), "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  auto s1 = generate_signing_secret();
  auto s2 = generate_signing_secret();
  EXPECT_NE(s1.array(), s2.array());
}

TEST(Keys, SmallOrderPointsAreRecognised) {
  // An X25519 scalar is a multiple of 8 after clamping, so a point whose order divides 8 gives an
  // all-zero shared secret whatever the private key is.
  EXPECT_TRUE(is_small_order_point(ByteArray<32>{}));         // 0
  EXPECT_TRUE(is_small_order_point(ByteArray<32>{1}));        // 1
  auto p = crypto::hex_decode_array<32>("e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800");
  EXPECT_TRUE(is_small_order_point(*p));  // a point of order 8
  EXPECT_FALSE(is_small_order_point(public_of(0x33)));
}

TEST(Address, ParsingTable) {
  Fixture f;
  const std::string v = f.view_hex, s = f.spend_hex, k = f.mlkem_b64;
  std::string plus_key = k, slash_key = k;
  // Both characters belong to the standard base64 alphabet but not to the URL one. The length
  // stays right, so the alphabet alone decides.
  plus_key[10] = '+';
  slash_key[20] = '/';
  const std::string zero_key(64, '0');
  // The first 12-bit coefficient set to 4095, above the modulus 3329.
  Bytes out_of_range = f.mlkem;
  // Coefficients are packed low bits first: byte 0 holds bits 0 to 7 and the low half of byte 1
  // bits 8 to 11, so the two lines make 0xFFF. The OR leaves the upper half alone, which belongs
  // to the second coefficient.
  out_of_range[0] = 0xFF;
  out_of_range[1] |= 0x0F;
  const std::string bad_coefficient = crypto::base64url_encode(out_of_range);
  struct Case {
    std::string name, text;
    bool ok;
    bool hybrid;
  };
  // The prefix is case-sensitive while the hex digits are not. Three pieces make an address hybrid
  // behind either prefix or none, but the hybrid prefix with only two keys is refused.
  const Case cases[] = {
      {"prefixed", "velmora:" + v + ":" + s, true, false},
      {"blanks around", "  \t velmora:" + v + ":" + s + " \n", true, false},
      {"unicode blanks around", "\xE2\x80\x83velmora:" + v + ":" + s + "\xC2\xA0\xE3\x80\x80", true, false},
      {"without prefix", v + ":" + s, true, false},
      {"upper-case hex", "velmora:" + upper(v) + ":" + upper(s), true, false},
      {"upper-case prefix", "VELMORA:" + v + ":" + s, false, false},
      {"prefix alone", "velmora:", false, false},
      {"empty", "", false, false},
      {"trailing colon", "velmora:" + v + ":" + s + ":", false, false},
      {"one key", "velmora:" + v, false, false},
      {"four pieces", "velmora:" + v + ":" + s + ":" + k + ":x", false, false},
      {"62 hex digits", "velmora:" + v.substr(2) + ":" + s, false, false},
      {"63 hex digits", "velmora:" + v.substr(1) + ":" + s, false, false},
      {"66 hex digits", "velmora:" + v + "ab:" + s, false, false},
      {"non-hex digit", "velmora:" + v.substr(0, 63) + "g:" + s, false, false},
      {"blank inside", "velmora: " + v + ":" + s, false, false},
      {"small-order view key", "velmora:" + zero_key + ":" + s, false, false},
      {"small-order spend key", "velmora:" + v + ":" + zero_key, false, false},
      {"hybrid with two keys only", "velmorax:" + v + ":" + s, false, false},
      {"hybrid", "velmorax:" + v + ":" + s + ":" + k, true, true},
      {"hybrid behind plain prefix", "velmora:" + v + ":" + s + ":" + k, true, true},
      {"hybrid without prefix", v + ":" + s + ":" + k, true, true},
      {"hybrid padded", "velmorax:" + v + ":" + s + ":" + k + "=", false, false},
      {"hybrid with '+'", "velmorax:" + v + ":" + s + ":" + plus_key, false, false},
      {"hybrid with '/'", "velmorax:" + v + ":" + s + ":" + slash_key, false, false},
      {"hybrid key too short", "velmorax:" + v + ":" + s + ":" + k.substr(0, 2088), false, false},
      {"hybrid key too long", "velmorax:" + v + ":" + s + ":" + k + "AAAA", false, false},
      {"hybrid extra colon", "velmorax:" + v + ":" + s + ":" + k + ":", false, false},
      {"hybrid key coefficient out of range", "velmorax:" + v + ":" + s + ":" + bad_coefficient, false, false},
      {"hybrid bad view key", "velmorax:" + v.substr(1) + ":" + s + ":" + k, false, false},
  };
  // Every spelling of one address has one text.
  const std::string plain_text = "velmora:" + v + ":" + s;
  const std::string hybrid_text = "velmorax:" + v + ":" + s + ":" + k;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = parse_address(c.text);
    // These have to be ASSERTs, because the lines below dereference the result.
    ASSERT_EQ(a.has_value(), c.ok);
    ASSERT_EQ(canonical_address(c.text).has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(a->view_public, f.view);
    EXPECT_EQ(a->spend_public, f.spend);
    EXPECT_EQ(a->mlkem_public.has_value(), c.hybrid);
    if (c.hybrid) { EXPECT_EQ(*a->mlkem_public, f.mlkem); }
    EXPECT_EQ(*canonical_address(c.text), c.hybrid ? hybrid_text : plain_text);
    EXPECT_EQ(parse_address(address_text(*a)), a);
  }
}

TEST(Address, HybridKeyWithNonZeroTrailingBitsIsRefused) {
  Fixture f;
  // 1568 bytes leave 4 unused bits in the last character: 'A' has them zero,
  // 'B' does not.
  std::string k = f.mlkem_b64;
  // The key ends in a seed for which any value is valid, so overwriting its last bits does not
  // trip the coefficient check. 'A' stands for 0 and 'B' for 1; they differ only in a bit beyond
  // the last byte, so accepting both would give one key two texts.
  k.back() = 'A';
  EXPECT_TRUE(parse_address("velmorax:" + f.view_hex + ":" + f.spend_hex + ":" + k).has_value());
  k.back() = 'B';
  EXPECT_FALSE(parse_address("velmorax:" + f.view_hex + ":" + f.spend_hex + ":" + k).has_value());
}

TEST(Privacy, DefaultsAndTextForms) {
  auto d = default_proxy_settings();
  EXPECT_EQ(d.proxy_addr, "127.0.0.1:9050");
  EXPECT_EQ(d.proxy_kind, ProxyKind::Tor);
  EXPECT_EQ(d.mode, PrivacyMode::DailyUse);
  for (auto k : {ProxyKind::Tor, ProxyKind::Nym}) EXPECT_EQ(parse_proxy_kind(to_string(k)), k);
  for (auto m : {PrivacyMode::DailyUse, PrivacyMode::MaximumStealth}) EXPECT_EQ(parse_privacy_mode(to_string(m)), m);
  EXPECT_EQ(to_string(ProxyKind::Nym), "Nym");
  EXPECT_EQ(to_string(PrivacyMode::MaximumStealth), "MaximumStealth");
  // Names are matched whole and by case, so neither a lower-case form nor a part of a name is
  // taken.
  EXPECT_FALSE(parse_proxy_kind("tor").has_value());
  EXPECT_FALSE(parse_privacy_mode("Stealth").has_value());
}
