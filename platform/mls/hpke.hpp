#pragma once
// HPKE in base mode with DHKEM(X25519, HKDF-SHA256), HKDF-SHA256 and
// AES-128-GCM: single-shot seal and open, and the deterministic derivation of
// a key pair from input keying material.
#include <optional>

#include "platform/base/bytes.hpp"
#include "platform/base/result.hpp"

namespace halvorstine::mls::hpke {

struct KeyPair {
  SecretArray<32> secret;
  ByteArray<32> public_key;
};

struct Sealed {
  Bytes enc;         // the sender's ephemeral public key
  Bytes ciphertext;  // AES-128-GCM output with its tag
};

KeyPair derive_key_pair(ByteView ikm);
KeyPair generate_key_pair();

// `ephemeral_ikm`, when given, makes the ephemeral key deterministic (tests).
Result<Sealed> seal(ByteView recipient_public, ByteView info, ByteView aad, ByteView plaintext,
                    std::optional<ByteView> ephemeral_ikm = std::nullopt);
Result<SecretBytes> open(ByteView recipient_secret, ByteView enc, ByteView info, ByteView aad,
                         ByteView ciphertext);

}  // namespace halvorstine::mls::hpke
