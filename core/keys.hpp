#pragma once
// Key material of an identity: the X25519 view and spend pairs, the Ed25519
// signing seed and the identity key.
#include "platform/base/bytes.hpp"
#include "platform/crypto/keys.hpp"

namespace halvorstine::core {

// An X25519 key pair. `secret` holds the bytes exactly as drawn (clamping
// happens inside X25519); `public_key` is X25519(secret, base point).
struct X25519KeyPair {
  SecretArray<32> secret;
  ByteArray<32> public_key{};

  X25519KeyPair clone() const { return X25519KeyPair{secret.clone(), public_key}; }
  // The pair of a stored secret, its public key recomputed.
  static X25519KeyPair from_secret(const SecretArray<32>& secret);
};

X25519KeyPair generate_x25519_keypair();

// A fresh Ed25519 secret seed from the system source.
SecretArray<32> generate_signing_secret();
// RFC 8032 public key of a seed.
ByteArray<32> derive_signing_public(const SecretArray<32>& seed);

// 64 bytes: 32 random bytes, then the same 32 bytes again.
SecretArray<64> generate_identity_key();

// True when the 32 bytes are a point of small order (or equivalent to one
// after clamping): any key agreement with it gives the all-zero secret that
// anyone can compute, so such a key is refused wherever a key agreement
// would use it.
bool is_small_order_point(const ByteArray<32>& point);

}  // namespace halvorstine::core
