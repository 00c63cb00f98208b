#pragma once
// Authenticated encryption: XChaCha20-Poly1305 (24-byte nonce) and
// AES-128-GCM (12-byte nonce). Both append a 16-byte tag; open fails on any
// change to key, nonce, associated data or ciphertext.
#include <optional>

#include "platform/base/bytes.hpp"

namespace halvorstine::crypto {

inline constexpr std::size_t kAeadTagBytes = 16;

Bytes xchacha20poly1305_seal(ByteView key32, ByteView nonce24, ByteView plaintext, ByteView ad = {});
std::optional<SecretBytes> xchacha20poly1305_open(ByteView key32, ByteView nonce24, ByteView ciphertext, ByteView ad = {});

Bytes aes128gcm_seal(ByteView key16, ByteView nonce12, ByteView plaintext, ByteView ad = {});
std::optional<SecretBytes> aes128gcm_open(ByteView key16, ByteView nonce12, ByteView ciphertext, ByteView ad = {});

}  // namespace halvorstine::crypto
