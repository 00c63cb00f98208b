/*
 * Pins the byte layout of the inner payload and the rules for the sender's signature. A payload is
 * a 16-byte id, a length and the ratchet header, a length and the ratchet ciphertext, a flag, 96
 * bytes of sender block when the flag is 1, then a length and the padding; lengths are 32-bit
 * little-endian. The codec tests go through encode_padded_payload and decode_inner_payload, and
 * the signature tests through sign_sender and verify_sender, which work on the header and
 * ciphertext alone.
 */
#include <gtest/gtest.h>

#include "core/envelope/payload.hpp"
#include "core/keys.hpp"
#include "platform/crypto/codec.hpp"

using namespace halvorstine;
using namespace halvorstine::core;

namespace {

Bytes u32le(std::uint32_t v) { return {std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16), std::uint8_t(v >> 24)}; }

Bytes filled(std::size_t n, std::uint8_t b) { return Bytes(n, b); }

// Gives every field its own fill value, so that fields swapped or shifted by the codec show up in
// a comparison. The signature is filler too: encoding and decoding carry it without verifying it.
InnerPayload sample(std::size_t header, std::size_t ciphertext, bool with_sender) {
  InnerPayload p;
  for (std::size_t i = 0; i < 16; ++i) p.payload_id[i] = static_cast<std::uint8_t>(i + 1);
  p.ratchet_header = filled(header, 0xA1);
  p.ratchet_ciphertext = filled(ciphertext, 0xC3);
  if (with_sender) {
    SenderBlock s;
    s.signing_public.fill(0x5B);
    s.signature.fill(0x6C);
    p.sender = s;
  }
  return p;
}

}  // namespace

TEST(InnerPayload, RoundTripWithoutPadding) {
  for (bool sender : {false, true}) {
    auto p = sample(60, 37, sender);
    p.padding = {9, 8, 7};
    // With false the payload's own three padding bytes are written as they are. The total is 129
    // bytes without a sender and 225 with one, whose 96 bytes are a 32-byte key and a 64-byte
    // signature.
    auto bytes = encode_padded_payload(p, false);
    EXPECT_EQ(bytes.size(), 16 + 4 + 60 + 4 + 37 + 1 + (sender ? 96 : 0) + 4 + 3u);
    auto back = decode_inner_payload(bytes);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, p);
  }
}

TEST(InnerPayload, PaddedSizes) {
  struct Case { std::size_t header, ciphertext; bool sender; std::size_t expected; };
  // The fixed fields take 29 bytes. A 60-byte header and a sender block bring that to 185, so 839
  // bytes of ciphertext fill 1024 exactly, 840 need the next size and 3000 make 3185, which goes
  // up to 4096.
  const Case cases[] = {
      {0, 0, false, 1024},
      {60, 839, true, 1024},   // 823-byte plaintext: 181 + 839 + 4 = 1024, no padding bytes
      {60, 840, true, 2048},   // one byte more
      {60, 17, true, 1024},
      {60, 3000, true, 4096},
      {0, 995, false, 1024},   // 16+4+4+995+1+4 = 1024
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ciphertext);
    auto p = sample(c.header, c.ciphertext, c.sender);
    auto bytes = encode_padded_payload(p, true);
    EXPECT_EQ(bytes.size(), c.expected);
    auto back = decode_inner_payload(bytes);
    ASSERT_TRUE(back.has_value());
    // Fields are compared one by one because the decoded payload also carries the added padding,
    // which the sample does not have.
    EXPECT_EQ(back->ratchet_header, p.ratchet_header);
    EXPECT_EQ(back->ratchet_ciphertext, p.ratchet_ciphertext);
    EXPECT_EQ(back->sender, p.sender);
    std::size_t unpadded = 16 + 4 + c.header + 4 + c.ciphertext + 1 + (c.sender ? 96 : 0) + 4;
    EXPECT_EQ(back->padding.size(), c.expected - unpadded);
  }
  // The padding is random, not zeros.
  auto a = encode_padded_payload(sample(0, 0, false), true);
  auto b = encode_padded_payload(sample(0, 0, false), true);
  EXPECT_NE(a, b);
}

TEST(InnerPayload, DecodingTable) {
  // Builds 25 bytes, an id, two zero lengths and flag 1, and then after_flag zeros. The last four
  // of these can serve as a padding length of 0, so 96 + 4 is the shortest complete form.
  auto with_sender_prefix = [](std::size_t after_flag) {
    Bytes b(16, 0);
    auto z = u32le(0);
    b.insert(b.end(), z.begin(), z.end());
    b.insert(b.end(), z.begin(), z.end());
    b.push_back(1);
    b.resize(b.size() + after_flag, 0);
    return b;
  };
  // 29 bytes are the shortest valid payload: the flag sits at offset 24 and the padding length at
  // 25 to 28.
  auto minimal = [](std::uint8_t flag) {
    Bytes b(29, 0);
    b[24] = flag;
    return b;
  };
  Bytes past_padding = minimal(0);
  past_padding[25] = 1;  // P = 1 but no byte follows
  Bytes trailing = minimal(0);
  trailing.push_back(0xEE);
  // A bound check added up in 32 bits would wrap here: 20 + 4294967295 becomes 19 and would seem
  // to fit into 29 bytes.
  Bytes huge_header(29, 0);
  huge_header[16] = huge_header[17] = huge_header[18] = huge_header[19] = 0xFF;
  Bytes huge_ciphertext(29, 0);
  huge_ciphertext[20] = huge_ciphertext[21] = huge_ciphertext[22] = huge_ciphertext[23] = 0xFF;
  Bytes header_runs_past(40, 0);
  header_runs_past[16] = 21;  // 20 + 21 > 40

  struct Case { const char* name; Bytes bytes; bool ok; bool sender; };
  const Case cases[] = {
      {"28 bytes", Bytes(28, 0), false, false},
      {"29 zero bytes", Bytes(29, 0), true, false},
      {"flag 2 means no sender", minimal(2), true, false},
      {"flag 1 with 95 bytes and padding length", with_sender_prefix(95 + 4), false, false},
      {"flag 1 with 96 bytes, no padding length", with_sender_prefix(96), false, false},
      {"flag 1 with 96 bytes and padding length", with_sender_prefix(96 + 4), true, true},
      {"padding length past the end", past_padding, false, false},
      {"bytes after the padding", trailing, true, false},
      {"header length 2^32-1", huge_header, false, false},
      {"ciphertext length 2^32-1", huge_ciphertext, false, false},
      {"header past the end", header_runs_past, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = decode_inner_payload(c.bytes);
    ASSERT_EQ(p.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(p->sender.has_value(), c.sender);
    EXPECT_TRUE(p->ratchet_header.empty());
    EXPECT_TRUE(p->padding.empty());
  }
}

TEST(SenderSignature, HoldsOnlyOverTheExactHeaderAndCiphertext) {
  auto seed = generate_signing_secret();
  Bytes header = filled(60, 0x42), ciphertext = filled(40, 0x17);
  auto block = sign_sender(seed, header, ciphertext);
  EXPECT_EQ(block.signing_public, derive_signing_public(seed));
  EXPECT_TRUE(verify_sender(block, header, ciphertext));

  for (std::size_t i = 0; i < header.size(); i += 7) {
    auto h = header;
    h[i] ^= 1;
    EXPECT_FALSE(verify_sender(block, h, ciphertext)) << "header byte " << i;
  }
  for (std::size_t i = 0; i < ciphertext.size(); i += 5) {
    auto c = ciphertext;
    c[i] ^= 0x80;
    EXPECT_FALSE(verify_sender(block, header, c)) << "ciphertext byte " << i;
  }
  // verify_sender takes the key from the block itself, so a good result ties the message to that
  // key and says nothing about whose key it is.
  auto other = block;
  other.signing_public = derive_signing_public(generate_signing_secret());
  EXPECT_FALSE(verify_sender(other, header, ciphertext));

  auto bad_sig = block;
  bad_sig.signature[10] ^= 4;
  EXPECT_FALSE(verify_sender(bad_sig, header, ciphertext));
}

TEST(SenderSignature, NonCanonicalAndSmallOrderAreRefused) {
  auto seed = generate_signing_secret();
  Bytes header = filled(60, 1), ciphertext = filled(20, 2);
  auto block = sign_sender(seed, header, ciphertext);
  // S + L (the group order) is the same scalar mod L but not canonical.
  static const std::uint8_t L[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                     0xa2, 0xde, 0xf9, 0xde, 0x14, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10};
  auto malleated = block;
  // Adds L to the S half of the signature, bytes 32 to 63, lowest byte first. S is below L and L
  // is below 2^253, so the sum fits into 32 bytes and no carry is left over.
  unsigned carry = 0;
  for (int i = 0; i < 32; ++i) {
    unsigned sum = malleated.signature[32 + i] + L[i] + carry;
    malleated.signature[32 + i] = static_cast<std::uint8_t>(sum);
    carry = sum >> 8;
  }
  // The verification equation still holds for S + L. Only the range check on S stops anyone from
  // turning one signature into a second one for the same message.
  EXPECT_FALSE(verify_sender(malleated, header, ciphertext));

  // The identity point as key with the signature (R = identity, S = 0)
  // satisfies the equation for every message; strict verification refuses it.
  SenderBlock identity;
  // A point is stored as its little-endian y coordinate, and the identity has y = 1, hence a
  // single 1 in the first byte of both the key and R.
  identity.signing_public.fill(0);
  identity.signing_public[0] = 1;
  identity.signature.fill(0);
  identity.signature[0] = 1;
  EXPECT_FALSE(verify_sender(identity, header, ciphertext));
  // 32 bytes that decode to no point at all.
  SenderBlock not_a_point = block;
  not_a_point.signing_public.fill(0xFF);
  EXPECT_FALSE(verify_sender(not_a_point, header, ciphertext));
}
