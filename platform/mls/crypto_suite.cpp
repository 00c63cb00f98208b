/*
 * Builds the group protocol's cryptographic operations from SHA-256, HMAC, HKDF, Ed25519 and HPKE.
 * Inputs are first serialised with TlsWriter, with length prefixes that keep label and content
 * from running into each other, and then passed to the primitive. Signing and verifying share one
 * encoding helper, as do encrypting and decrypting, so both ends of an operation always see the
 * same bytes. The functions keep no state between calls.
 */
#include "platform/mls/crypto_suite.hpp"

#include "platform/crypto/hash.hpp"
#include "platform/crypto/keys.hpp"
#include "platform/mls/hpke.hpp"
#include "platform/mls/tls_codec.hpp"

namespace halvorstine::mls {
namespace {
Bytes labelled(std::string_view label) { return concat({as_bytes("MLS 1.0 "), as_bytes(label)}); }
}  // namespace

Bytes zero_bytes(std::size_t n) { return Bytes(n, 0); }

Bytes suite_hash(ByteView data) {
  auto h = crypto::sha256(data);
  return {h.begin(), h.end()};
}

Bytes suite_mac(ByteView key, ByteView data) {
  auto m = crypto::hmac_sha256(key, data);
  return {m.begin(), m.end()};
}

SecretBytes suite_extract(ByteView salt, ByteView ikm) {
  auto prk = crypto::hkdf_extract(salt, ikm);
  // The copy has to be made before the wipe, which clears the plain array so that the key does not
  // linger on the stack.
  SecretBytes out(prk);
  secure_wipe(prk.data(), prk.size());
  return out;
}

SecretBytes expand_with_label(ByteView secret, std::string_view label, ByteView context, std::size_t length) {
  TlsWriter w;
  // The output length is part of the derivation input, so asking for 16 or 32 bytes gives
  // unrelated results, not one a prefix of the other. It is written as 16 bits, so it must not
  // exceed 65535.
  w.u16(static_cast<std::uint16_t>(length));
  w.opaque(labelled(label));
  w.opaque(context);
  auto out = crypto::hkdf_expand(secret, w.bytes(), length);
  // Every length asked for here is at most a hash length.
  return std::move(out).value();
}

SecretBytes derive_secret(ByteView secret, std::string_view label) {
  return expand_with_label(secret, label, {}, kHashBytes);
}

SecretBytes derive_tree_secret(ByteView secret, std::string_view label, std::uint32_t generation, std::size_t length) {
  TlsWriter w;
  // The generation becomes the context, which gives each step of a ratchet its own output from the
  // same secret and label.
  w.u32(generation);
  return expand_with_label(secret, label, w.bytes(), length);
}

Bytes ref_hash(std::string_view label, ByteView value) {
  TlsWriter w;
  // Unlike the other helpers this one adds no prefix, so callers pass the complete label, "MLS 1.0
  // " included.
  w.opaque(as_bytes(label));
  w.opaque(value);
  return suite_hash(w.bytes());
}

namespace {
Bytes sign_content(std::string_view label, ByteView content) {
  TlsWriter w;
  w.opaque(labelled(label));
  w.opaque(content);
  return w.take();
}
}  // namespace

Bytes sign_with_label(ByteView seed, std::string_view label, ByteView content) {
  crypto::Ed25519Seed s(seed);
  auto sig = crypto::ed25519_sign(s, sign_content(label, content));
  return {sig.begin(), sig.end()};
}

bool verify_with_label(ByteView public_key, std::string_view label, ByteView content, ByteView signature) {
  // The lengths must be checked before the copies below, which write into fixed arrays of 32 and
  // 64 bytes.
  if (public_key.size() != 32 || signature.size() != 64) return false;
  crypto::Ed25519Public pk;
  std::copy(public_key.begin(), public_key.end(), pk.begin());
  crypto::Ed25519Signature sig;
  std::copy(signature.begin(), signature.end(), sig.begin());
  return crypto::ed25519_verify(pk, sign_content(label, content), sig);
}

Result<HpkeCiphertext> encrypt_with_label(ByteView public_key, std::string_view label, ByteView context,
                                          ByteView plaintext) {
  // The label and context enter through the HPKE info and the associated data stays empty.
  // Decryption must be given the same label and context, or it fails.
  auto info = sign_content(label, context);
  auto sealed = hpke::seal(public_key, info, {}, plaintext);
  if (!sealed) return fail(sealed.error());
  return HpkeCiphertext{std::move(sealed->enc), std::move(sealed->ciphertext)};
}

Result<SecretBytes> decrypt_with_label(ByteView private_key, std::string_view label, ByteView context,
                                       ByteView kem_output, ByteView ciphertext) {
  auto info = sign_content(label, context);
  return hpke::open(private_key, kem_output, info, {}, ciphertext);
}

}  // namespace halvorstine::mls
