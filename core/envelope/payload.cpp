/*
 * Writes the inner payload to bytes, reads it back, and signs or verifies its ratchet parts. The
 * encoder and decoder walk the same order: id, two length-prefixed ratchet fields, a sender flag
 * with an optional key and signature, then length-prefixed padding. Decoding does not check the
 * signature; that takes a separate call to verify_sender. The signature covers only the ratchet
 * header and ciphertext, not the id or padding.
 */
#include "core/envelope/payload.hpp"

#include "platform/crypto/keys.hpp"
#include "platform/crypto/random.hpp"

namespace halvorstine::core {

namespace {

void put_u32(Bytes& out, std::size_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

std::uint32_t get_u32(ByteView b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
         static_cast<std::uint32_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

Bytes signed_message(ByteView header, ByteView ciphertext) { return concat({header, ciphertext}); }

}  // namespace

Bytes encode_padded_payload(const InnerPayload& p, bool pad) {
  Bytes out;
  out.reserve(kPaddingBlock);
  out.insert(out.end(), p.payload_id.begin(), p.payload_id.end());
  put_u32(out, p.ratchet_header.size());
  out.insert(out.end(), p.ratchet_header.begin(), p.ratchet_header.end());
  put_u32(out, p.ratchet_ciphertext.size());
  out.insert(out.end(), p.ratchet_ciphertext.begin(), p.ratchet_ciphertext.end());
  if (p.sender) {
    out.push_back(1);
    out.insert(out.end(), p.sender->signing_public.begin(), p.sender->signing_public.end());
    out.insert(out.end(), p.sender->signature.begin(), p.sender->signature.end());
  } else {
    out.push_back(0);
  }
  if (!pad) {
    put_u32(out, p.padding.size());
    out.insert(out.end(), p.padding.begin(), p.padding.end());
    return out;
  }
  // The padding's own length field counts as used space. An empty payload without a sender takes
  // 25 + 4 = 29 bytes and gets 995 of fill, 1024 in all; one that already ends on a block boundary
  // gets none.
  std::size_t used = out.size() + 4;
  std::size_t fill = used % kPaddingBlock == 0 ? 0 : kPaddingBlock - used % kPaddingBlock;
  put_u32(out, fill);
  std::size_t at = out.size();
  out.resize(at + fill);
  crypto::os_random(std::span<std::uint8_t>(out.data() + at, fill));
  return out;
}

std::optional<InnerPayload> decode_inner_payload(ByteView b) {
  const std::size_t n = b.size();
  // The smallest payload is 16 + 4 + 4 + 1 + 4 = 29 bytes, so the id and the header length can be
  // read without further checks.
  if (n < kMinPayloadBytes) return std::nullopt;
  InnerPayload p;
  std::copy(b.begin(), b.begin() + 16, p.payload_id.begin());
  // Lengths are compared as 64-bit sums so that a huge length cannot wrap.
  const std::uint64_t h = get_u32(b, 16);
  if (n < 20 + h) return std::nullopt;
  p.ratchet_header.assign(b.begin() + 20, b.begin() + 20 + h);
  // The second length sits right behind the header, so its 4 bytes must be there before get_u32,
  // which checks nothing, reads them.
  if (n < 24 + h) return std::nullopt;
  const std::uint64_t c = get_u32(b, 20 + h);
  if (n < 24 + h + c) return std::nullopt;
  p.ratchet_ciphertext.assign(b.begin() + 24 + h, b.begin() + 24 + h + c);
  const std::uint64_t d = 24 + h + c;
  if (n < d + 1) return std::nullopt;
  std::uint64_t pos = d + 1;
  // Only a flag of 1 brings a sender block, 1 + 32 + 64 = 97 bytes with the flag. With any other
  // value the padding length follows directly.
  if (b[d] == 1) {
    if (n < d + 97) return std::nullopt;
    SenderBlock s;
    std::copy(b.begin() + d + 1, b.begin() + d + 33, s.signing_public.begin());
    std::copy(b.begin() + d + 33, b.begin() + d + 97, s.signature.begin());
    p.sender = s;
    pos = d + 97;
  }
  if (n < pos + 4) return std::nullopt;
  const std::uint64_t plen = get_u32(b, pos);
  // Bytes after the padding are accepted and dropped.
  if (n < pos + 4 + plen) return std::nullopt;
  p.padding.assign(b.begin() + pos + 4, b.begin() + pos + 4 + plen);
  return p;
}

SenderBlock sign_sender(const SecretArray<32>& signing_secret, ByteView header, ByteView ciphertext) {
  return SenderBlock{crypto::ed25519_public(signing_secret),
                     crypto::ed25519_sign(signing_secret, signed_message(header, ciphertext))};
}

bool verify_sender(const SenderBlock& sender, ByteView header, ByteView ciphertext) {
  return crypto::ed25519_verify(sender.signing_public, signed_message(header, ciphertext), sender.signature);
}

}  // namespace halvorstine::core
