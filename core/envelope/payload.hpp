#pragma once
// The plaintext of an envelope: the ratchet's header and ciphertext of one
// message, the sender's signature over them, and random padding that brings
// every envelope body to a multiple of 1024 bytes.
#include <optional>

#include "platform/base/bytes.hpp"

namespace halvorstine::core {

inline constexpr std::size_t kPaddingBlock = 1024;
inline constexpr std::size_t kMinPayloadBytes = 29;

struct SenderBlock {
  ByteArray<32> signing_public{};  // Ed25519 public key
  ByteArray<64> signature{};       // over ratchet_header || ratchet_ciphertext

  bool operator==(const SenderBlock&) const = default;
};

struct InnerPayload {
  ByteArray<16> payload_id{};
  Bytes ratchet_header;
  Bytes ratchet_ciphertext;
  std::optional<SenderBlock> sender;
  Bytes padding;

  bool operator==(const InnerPayload&) const = default;
};

// With `pad` the padding is random and the result the smallest multiple of
// 1024 bytes that holds it; without, the payload's own padding is written.
Bytes encode_padded_payload(const InnerPayload& payload, bool pad);
std::optional<InnerPayload> decode_inner_payload(ByteView bytes);

SenderBlock sign_sender(const SecretArray<32>& signing_secret, ByteView ratchet_header, ByteView ratchet_ciphertext);
// False for a key that is no valid point (or of small order) and for a
// signature that does not hold or is not canonical.
bool verify_sender(const SenderBlock& sender, ByteView ratchet_header, ByteView ratchet_ciphertext);

}  // namespace halvorstine::core
