/*
 * Wraps libsodium's X25519 key agreement and Ed25519 signatures in fixed-size types. Ed25519
 * callers hold just the 32-byte seed; the 64-byte key that libsodium signs with is rebuilt from it
 * for each signature.
 */
#include "platform/crypto/keys.hpp"

#include <sodium.h>

#include "platform/crypto/random.hpp"

namespace halvorstine::crypto {

X25519Public x25519_public(const X25519Secret& secret) {
  X25519Public pub;
  // libsodium clamps the scalar itself, which is why plain random bytes serve as a secret.
  crypto_scalarmult_base(pub.data(), secret.data());
  return pub;
}

X25519Secret x25519_generate_secret() {
  X25519Secret s;
  os_random(s.span());
  return s;
}

std::optional<SecretArray<32>> x25519(const X25519Secret& secret, const X25519Public& peer) {
  SecretArray<32> shared;
  if (crypto_scalarmult(shared.data(), secret.data(), peer.data()) != 0) return std::nullopt;
  // A low-order peer key leads to an all-zero result that does not depend on our secret, so it
  // must not be used as a key.
  if (sodium_is_zero(shared.data(), shared.size())) return std::nullopt;
  return shared;
}

namespace {
// libsodium's Ed25519 secret key is seed || public key.
SecretArray<64> expand(const Ed25519Seed& seed) {
  SecretArray<64> sk;
  ByteArray<32> pk;
  crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data());
  return sk;
}
}  // namespace

Ed25519Public ed25519_public(const Ed25519Seed& seed) {
  Ed25519Public pk;
  // libsodium writes both halves of the pair, so the secret half needs a buffer even though only
  // pk is returned.
  SecretArray<64> sk;
  crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data());
  return pk;
}

Ed25519Seed ed25519_generate_seed() {
  Ed25519Seed s;
  os_random(s.span());
  return s;
}

Ed25519Signature ed25519_sign(const Ed25519Seed& seed, ByteView message) {
  auto sk = expand(seed);
  Ed25519Signature sig;
  // The length output is null because a detached signature has a fixed 64 bytes.
  crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), sk.data());
  return sig;
}

bool ed25519_verify(const Ed25519Public& key, ByteView message, const Ed25519Signature& sig) {
  return crypto_sign_verify_detached(sig.data(), message.data(), message.size(), key.data()) == 0;
}

}  // namespace halvorstine::crypto
