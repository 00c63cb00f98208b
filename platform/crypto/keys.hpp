#pragma once
// X25519 key agreement and Ed25519 signatures.
#include <optional>

#include "platform/base/bytes.hpp"

namespace halvorstine::crypto {

using X25519Secret = SecretArray<32>;
using X25519Public = ByteArray<32>;

X25519Public x25519_public(const X25519Secret& secret);
X25519Secret x25519_generate_secret();  // from the system source
// The shared secret, or nothing when the peer's point has small order (the
// result would be all zeros, a value anyone can compute).
std::optional<SecretArray<32>> x25519(const X25519Secret& secret, const X25519Public& peer);

using Ed25519Seed = SecretArray<32>;
using Ed25519Public = ByteArray<32>;
using Ed25519Signature = ByteArray<64>;

Ed25519Public ed25519_public(const Ed25519Seed& seed);
Ed25519Seed ed25519_generate_seed();  // from the system source
Ed25519Signature ed25519_sign(const Ed25519Seed& seed, ByteView message);
// Strict verification: small-order keys and non-canonical signatures fail.
bool ed25519_verify(const Ed25519Public& key, ByteView message, const Ed25519Signature& sig);

}  // namespace halvorstine::crypto
