#pragma once
// How large a peer's message may be. The largest legitimate one is a file of
// 5 MiB in its control framing, sealed; each limit below adds what one layer
// wraps around it. Anything larger is refused where it first shows, before
// it is decoded: a relay frame before its JSON, an event's content before
// its hex, an envelope before its body is copied, a control message's
// metadata before its JSON.
#include <cstddef>

#include "core/envelope/envelope.hpp"
#include "core/envelope/payload.hpp"
#include "core/ratchet/ratchet.hpp"

namespace halvorstine::core {

// File content one transfer carries: the sender refuses more, the receiver
// drops more.
inline constexpr std::size_t kMaxFileContentBytes = 5 * 1024 * 1024;

// The JSON metadata of a control message. The largest a sender writes is a
// file manifest (a name of at most 255 bytes, 6 each when escaped, a MIME
// type, a size and a digest: under 2 KiB) or a welcome's metadata (two
// labels and a hybrid address); 64 KiB leaves room for long labels.
inline constexpr std::size_t kMaxControlMetaBytes = 64 * 1024;

// Prefix (8 bytes), the metadata's LEB128 length (3 bytes up to 2^21),
// metadata, file content.
inline constexpr std::size_t kMaxPlaintextBytes = 8 + 3 + kMaxControlMetaBytes + kMaxFileContentBytes;

// payload id (16), header length (4), ratchet header, ciphertext length (4),
// ratchet ciphertext (plaintext and a 16-byte tag), sender flag, key and
// signature (1 + 32 + 64), padding length (4); the whole padded to a
// multiple of 1024 bytes.
inline constexpr std::size_t kMaxInnerPayloadBytes =
    (16 + 4 + kRatchetHeaderBytes + 4 + kMaxPlaintextBytes + 16 + 1 + 32 + 64 + 4 + kPaddingBlock - 1) /
    kPaddingBlock * kPaddingBlock;

// The inner payload sealed with its 16-byte tag.
inline constexpr std::size_t kMaxEnvelopeCiphertextBytes = kMaxInnerPayloadBytes + 16;

// The byte form of the largest envelope: a hybrid one (version 2), with its
// ML-KEM ciphertext and that ciphertext's length.
inline constexpr std::size_t kMaxEnvelopeBytes =
    kEnvelopeFixedBytes + kMaxEnvelopeCiphertextBytes + 4 + kMlkemCiphertextBytes;

}  // namespace halvorstine::core
