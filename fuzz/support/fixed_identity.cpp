/*
 * Turns fixed text labels into key material with SHA-256, so separate processes get the same keys
 * without sharing a file. Nothing is kept between calls: each one derives its keys anew. Changing
 * a recipient label changes that key, and envelopes sealed to the old one stop opening until the
 * seeds are made again.
 */
#include "fuzz/support/fixed_identity.hpp"

#include "platform/crypto/hash.hpp"
#include "platform/crypto/keys.hpp"
#include "platform/mls/hpke.hpp"

namespace halvorstine::fuzz {

namespace {
ByteArray<32> derived(std::string_view label) { return crypto::sha256(as_bytes(label)); }
}  // namespace

core::X25519KeyPair recipient_view() {
  return core::X25519KeyPair::from_secret(SecretArray<32>(derived("halvorstine fuzz recipient view")));
}

core::X25519KeyPair recipient_spend() {
  return core::X25519KeyPair::from_secret(SecretArray<32>(derived("halvorstine fuzz recipient spend")));
}

SecretArray<32> sender_signing() { return SecretArray<32>(derived("halvorstine fuzz sender signing")); }

namespace {
// The seed is two digests side by side, d in the first 32 bytes and z after it; swapping them
// would give another key pair.
mlkem::KeyPair recipient_mlkem() {
  SecretArray<mlkem::kSeedBytes> seed;
  auto d = derived("halvorstine fuzz recipient ML-KEM d");
  auto z = derived("halvorstine fuzz recipient ML-KEM z");
  std::copy(d.begin(), d.end(), seed.data());
  std::copy(z.begin(), z.end(), seed.data() + 32);
  return mlkem::keygen(seed);
}
}  // namespace

core::HybridSecret recipient_hybrid() {
  return core::HybridSecret{recipient_spend().secret.clone(), recipient_mlkem().decapsulation_key.clone()};
}

mlkem::EncapsulationKey recipient_mlkem_public() { return recipient_mlkem().encapsulation_key; }

mls::KeyPackageBundle invited_key_package() {
  const SecretArray<32> seed(derived("halvorstine fuzz member signing"));
  const auto signature_public = crypto::ed25519_public(seed);
  const auto init = mls::hpke::derive_key_pair(derived("halvorstine fuzz member init"));
  const auto enc = mls::hpke::derive_key_pair(derived("halvorstine fuzz member encryption"));
  mls::Credential credential;
  credential.identity = to_bytes("fuzz member");
  mls::KeyPackageBundle b;
  b.key_package.init_key.assign(init.public_key.begin(), init.public_key.end());
  b.key_package.leaf_node = mls::make_leaf_template(credential, signature_public);
  auto& leaf = b.key_package.leaf_node;
  leaf.encryption_key.assign(enc.public_key.begin(), enc.public_key.end());
  leaf.source = mls::LeafNodeSource::kKeyPackage;
  // Counted in Unix seconds, this runs from 1970 to 2096, so the package does not expire between
  // runs.
  leaf.lifetime = mls::Lifetime{0, 4'000'000'000};
  // The leaf is signed after its last field is set, and the package after the leaf, because the
  // package's signature covers the signed leaf.
  leaf.sign(seed.view(), {}, 0);
  b.key_package.sign(seed.view());
  b.init_private = SecretBytes(init.secret.view());
  b.encryption_private = SecretBytes(enc.secret.view());
  return b;
}

}  // namespace halvorstine::fuzz
