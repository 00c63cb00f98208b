#include "core/keys.hpp"

#include <algorithm>

#include "platform/crypto/random.hpp"

namespace halvorstine::core {

X25519KeyPair X25519KeyPair::from_secret(const SecretArray<32>& secret) {
  return X25519KeyPair{secret.clone(), crypto::x25519_public(secret)};
}

X25519KeyPair generate_x25519_keypair() {
  auto secret = crypto::x25519_generate_secret();
  auto pub = crypto::x25519_public(secret);
  return X25519KeyPair{std::move(secret), pub};
}

SecretArray<32> generate_signing_secret() { return crypto::ed25519_generate_seed(); }

ByteArray<32> derive_signing_public(const SecretArray<32>& seed) { return crypto::ed25519_public(seed); }

SecretArray<64> generate_identity_key() {
  SecretArray<64> key;
  crypto::os_random(std::span<std::uint8_t>(key.data(), 32));
  std::copy(key.data(), key.data() + 32, key.data() + 32);
  return key;
}

bool is_small_order_point(const ByteArray<32>& point) {
  // Any clamped scalar is a multiple of the cofactor, so the product with a
  // point of small order is the identity, whatever scalar is used.
  static const SecretArray<32> probe(ByteArray<32>{9});
  return !crypto::x25519(probe, point).has_value();
}

}  // namespace halvorstine::core
