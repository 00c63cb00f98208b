/*
 * Encrypts a single message to an X25519 public key and decrypts it with the private key. Both
 * directions run the same path: a Diffie-Hellman value becomes a shared secret bound to both
 * public keys, which together with `info` yields the AEAD key and nonce. Sender and receiver must
 * therefore agree on `info` and `aad` byte for byte. Nothing is kept between calls.
 */
#include "platform/mls/hpke.hpp"

#include "platform/crypto/aead.hpp"
#include "platform/crypto/hash.hpp"
#include "platform/crypto/keys.hpp"
#include "platform/crypto/random.hpp"

namespace halvorstine::mls::hpke {
namespace {

// Mixed into each labeled hash input below, so changing a byte changes the derived keys and breaks
// exchange with peers.
constexpr std::uint8_t kKemSuite[] = {'K', 'E', 'M', 0x00, 0x20};
constexpr std::uint8_t kHpkeSuite[] = {'H', 'P', 'K', 'E', 0x00, 0x20, 0x00, 0x01, 0x00, 0x01};
constexpr std::size_t kKeyBytes = 16;
constexpr std::size_t kNonceBytes = 12;

Bytes labeled_prefix(ByteView suite, std::string_view label) {
  return concat({as_bytes("HPKE-v1"), suite, as_bytes(label)});
}

// `input` holds a copy of `ikm`, which can be the raw Diffie-Hellman value, hence the wipe before
// returning.
ByteArray<32> labeled_extract(ByteView suite, ByteView salt, std::string_view label, ByteView ikm) {
  Bytes input = concat({labeled_prefix(suite, label), ikm});
  auto prk = crypto::hkdf_extract(salt, input);
  secure_wipe(input.data(), input.size());
  return prk;
}

// The output length leads the input as two big-endian bytes (32 becomes 00 20), so outputs of
// different lengths are unrelated rather than prefixes of each other.
SecretBytes labeled_expand(ByteView suite, ByteView prk, std::string_view label, ByteView info, std::size_t length) {
  const std::uint8_t len[2] = {static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
  Bytes full = concat({ByteView(len, 2), labeled_prefix(suite, label), info});
  auto out = crypto::hkdf_expand(prk, full, length);
  // Lengths here are fixed and small, so expansion cannot fail.
  return std::move(out).value();
}

SecretBytes extract_and_expand(ByteView dh, ByteView kem_context) {
  auto prk = labeled_extract(kKemSuite, {}, "eae_prk", dh);
  auto out = labeled_expand(kKemSuite, prk, "shared_secret", kem_context, 32);
  secure_wipe(prk.data(), prk.size());
  return out;
}

// The nonce is used as derived, with no message counter, so a context may encrypt one message
// only.
struct Context {
  SecretBytes key;
  SecretBytes nonce;
};

// The shared secret enters as the salt and the input is empty; `info` enters through its hash. The
// context is 1 + 32 + 32 = 65 bytes.
Context key_schedule(ByteView shared_secret, ByteView info) {
  auto psk_id_hash = labeled_extract(kHpkeSuite, {}, "psk_id_hash", {});
  auto info_hash = labeled_extract(kHpkeSuite, {}, "info_hash", info);
  const std::uint8_t mode_base = 0;
  Bytes context = concat({ByteView(&mode_base, 1), psk_id_hash, info_hash});
  auto secret = labeled_extract(kHpkeSuite, shared_secret, "secret", {});
  Context c{labeled_expand(kHpkeSuite, secret, "key", context, kKeyBytes),
            labeled_expand(kHpkeSuite, secret, "base_nonce", context, kNonceBytes)};
  secure_wipe(secret.data(), secret.size());
  return c;
}

}  // namespace

// Deterministic: equal `ikm` gives an equal pair, so `ikm` must be kept as secret as the private
// key.
KeyPair derive_key_pair(ByteView ikm) {
  auto prk = labeled_extract(kKemSuite, {}, "dkp_prk", ikm);
  auto sk = labeled_expand(kKemSuite, prk, "sk", {}, 32);
  secure_wipe(prk.data(), prk.size());
  KeyPair kp{SecretArray<32>(sk.view()), {}};
  kp.public_key = crypto::x25519_public(kp.secret);
  return kp;
}

KeyPair generate_key_pair() {
  auto ikm = SecretBytes(crypto::os_random_bytes(32));
  return derive_key_pair(ikm.view());
}

// Repeating `ephemeral_ikm` for the same recipient and `info` repeats the AEAD key and nonce.
Result<Sealed> seal(ByteView recipient_public, ByteView info, ByteView aad, ByteView plaintext,
                    std::optional<ByteView> ephemeral_ikm) {
  if (recipient_public.size() != 32) return fail("hpke seal: public key is not 32 bytes");
  KeyPair eph = ephemeral_ikm ? derive_key_pair(*ephemeral_ikm) : generate_key_pair();
  crypto::X25519Public peer;
  std::copy(recipient_public.begin(), recipient_public.end(), peer.begin());
  auto dh = crypto::x25519(eph.secret, peer);
  if (!dh) return fail("hpke seal: recipient key has small order");
  // Ephemeral key first, recipient second; `open` must rebuild these bytes in the same order.
  Bytes kem_context = concat({eph.public_key, recipient_public});
  auto shared = extract_and_expand(dh->view(), kem_context);
  auto ctx = key_schedule(shared.view(), info);
  Sealed out;
  out.enc.assign(eph.public_key.begin(), eph.public_key.end());
  out.ciphertext = crypto::aes128gcm_seal(ctx.key.view(), ctx.nonce.view(), plaintext, aad);
  return out;
}

Result<SecretBytes> open(ByteView recipient_secret, ByteView enc, ByteView info, ByteView aad,
                         ByteView ciphertext) {
  if (recipient_secret.size() != 32) return fail("hpke open: private key is not 32 bytes");
  if (enc.size() != 32) return fail("hpke open: encapsulated key is not 32 bytes");
  SecretArray<32> sk(recipient_secret);
  crypto::X25519Public pk_e;
  std::copy(enc.begin(), enc.end(), pk_e.begin());
  auto dh = crypto::x25519(sk, pk_e);
  if (!dh) return fail("hpke open: encapsulated key has small order");
  // Recomputed from the private key, so the caller need not supply it.
  auto pk_r = crypto::x25519_public(sk);
  Bytes kem_context = concat({enc, pk_r});
  auto shared = extract_and_expand(dh->view(), kem_context);
  auto ctx = key_schedule(shared.view(), info);
  // A wrong key, `info` or `aad` and an altered ciphertext all end in the same failure.
  auto pt = crypto::aes128gcm_open(ctx.key.view(), ctx.nonce.view(), ciphertext, aad);
  if (!pt) return fail("hpke open: decryption failed");
  return std::move(*pt);
}

}  // namespace halvorstine::mls::hpke
