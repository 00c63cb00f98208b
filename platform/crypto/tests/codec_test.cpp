/*
 * Checks the hex, standard Base64 and URL-safe Base64 codecs against fixed strings in both
 * directions. Decoders answer an optional: accepting cases dereference it at once, refusing cases
 * ask only whether it holds a value.
 */
#include <gtest/gtest.h>

#include "platform/crypto/codec.hpp"

using namespace halvorstine;
using namespace halvorstine::crypto;

TEST(Hex, EncodesLowerCaseAndDecodesEitherCase) {
  EXPECT_EQ(hex_encode(Bytes{0x00, 0xab, 0xFF}), "00abff");
  EXPECT_EQ(*hex_decode("00ABff"), (Bytes{0x00, 0xab, 0xff}));
  EXPECT_EQ(*hex_decode(""), Bytes{});
}

TEST(Hex, RefusesMalformed) {
  for (const char* bad : {"0", "abc", "0g", " 00", "00 ", "0x00"}) EXPECT_FALSE(hex_decode(bad).has_value()) << bad;
  EXPECT_FALSE(hex_decode_array<2>("00").has_value());
}

TEST(Base64, Rfc4648Vectors) {
  struct Case { const char* plain; const char* std; const char* url; };
  for (auto c : {Case{"", "", ""}, Case{"f", "Zg==", "Zg"}, Case{"fo", "Zm8=", "Zm8"}, Case{"foo", "Zm9v", "Zm9v"},
                 Case{"foob", "Zm9vYg==", "Zm9vYg"}, Case{"fooba", "Zm9vYmE=", "Zm9vYmE"},
                 Case{"foobar", "Zm9vYmFy", "Zm9vYmFy"}}) {
    EXPECT_EQ(base64_encode(as_bytes(c.plain)), c.std);
    EXPECT_EQ(base64url_encode(as_bytes(c.plain)), c.url);
    EXPECT_EQ(*base64_decode(c.std), to_bytes(c.plain));
    EXPECT_EQ(*base64url_decode(c.url), to_bytes(c.plain));
  }
  // The six-bit groups here are 62, 63 and 60, so both characters on which the two alphabets
  // differ appear.
  EXPECT_EQ(base64_encode(Bytes{0xfb, 0xff}), "+/8=");
  EXPECT_EQ(base64url_encode(Bytes{0xfb, 0xff}), "-_8");
}

TEST(Base64, StandardRefusesNonCanonical) {
  // In "Zh==" and "Zm9=" the last character carries non-zero bits that no byte uses; accepting
  // them would give one value several spellings.
  for (const char* bad : {"Zg", "Zg=", "Zh==", "Zm9=", "Zg==Zg==", "Z===", "Zm9v\n", " Zm9v", "-_8=", "Zm 9v", "===="})
    EXPECT_FALSE(base64_decode(bad).has_value()) << bad;
}

TEST(Base64, UrlSafeRefusesPaddingAndTrailingBits) {
  // The fifth character of "Zm9vY" stands alone: six bits cannot make a byte.
  for (const char* bad : {"Zg==", "Zg=", "Zh", "Zm9", "+/8", "Z", "Zm9vY"})
    EXPECT_FALSE(base64url_decode(bad).has_value()) << bad;
}
