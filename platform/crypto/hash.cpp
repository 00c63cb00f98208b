/*
 * Computes digests and MACs and derives keys. SHA-2, HMAC and BLAKE2b run on libsodium, while
 * HKDF, SHA-3 and SHAKE run on OpenSSL, where the HKDF functions meet in one helper that takes a
 * mode and the SHA-3 and SHAKE functions in another that takes a fetched digest. hkdf chains
 * extract and expand and wipes the key between them. The incremental Sha256 expects its updates
 * first and then a single finish.
 */
#include "platform/crypto/hash.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <sodium.h>

#include <memory>
#include <stdexcept>

namespace halvorstine::crypto {

ByteArray<32> sha256(ByteView data) {
  ByteArray<32> out;
  crypto_hash_sha256(out.data(), data.data(), data.size());
  return out;
}

ByteArray<64> sha512(ByteView data) {
  ByteArray<64> out;
  crypto_hash_sha512(out.data(), data.data(), data.size());
  return out;
}

ByteArray<32> hmac_sha256(ByteView key, ByteView data) {
  ByteArray<32> out;
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, key.data(), key.size());
  crypto_auth_hmacsha256_update(&st, data.data(), data.size());
  crypto_auth_hmacsha256_final(&st, out.data());
  // The state is derived from the key, so it must not stay on the stack.
  secure_wipe(&st, sizeof st);
  return out;
}

// The class keeps libsodium's state in a raw 128-byte buffer, so its header needs no sodium.h. A
// larger state would be written past the end of that buffer; this stops the build instead.
static_assert(sizeof(crypto_hash_sha256_state) <= 128);

Sha256::Sha256() { crypto_hash_sha256_init(reinterpret_cast<crypto_hash_sha256_state*>(state_)); }
Sha256& Sha256::update(ByteView data) {
  crypto_hash_sha256_update(reinterpret_cast<crypto_hash_sha256_state*>(state_), data.data(), data.size());
  return *this;
}
// Ends the object's use: the state would need a new init before more data, and only the
// constructor does that.
ByteArray<32> Sha256::finish() {
  ByteArray<32> out;
  crypto_hash_sha256_final(reinterpret_cast<crypto_hash_sha256_state*>(state_), out.data());
  return out;
}

namespace {

struct KdfCtxDeleter {
  void operator()(EVP_KDF_CTX* c) const { EVP_KDF_CTX_free(c); }
};

// OpenSSL's HKDF in one of its modes: extract only, expand only, or both.
Result<SecretBytes> openssl_hkdf(int mode, ByteView salt, ByteView key, ByteView info, std::size_t length) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (!kdf) return fail("hkdf: not available");
  std::unique_ptr<EVP_KDF_CTX, KdfCtxDeleter> ctx(EVP_KDF_CTX_new(kdf));
  // The context holds its own reference to the algorithm, so ours can go at once, also when
  // creating the context failed.
  EVP_KDF_free(kdf);
  if (!ctx) return fail("hkdf: out of memory");

  // OpenSSL wants non-null pointers even for empty inputs.
  static const unsigned char empty = 0;
  // OSSL_PARAM takes non-const pointers even for inputs. The cast is sound because the derivation
  // only reads them.
  auto ptr = [](ByteView v) { return const_cast<unsigned char*>(v.empty() ? &empty : v.data()); };
  char digest[] = "SHA256";
  // Room for the longest list: mode, digest, key, salt, info and the end marker. The entries store
  // addresses and not copies, so mode, digest and the inputs must stay alive until EVP_KDF_derive
  // returns.
  OSSL_PARAM params[6];
  int n = 0;
  params[n++] = OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode);
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, ptr(key), key.size());
  // Salt belongs to the extract half and info to the expand half, so each is left out of the mode
  // that has no use for it.
  if (mode != EVP_KDF_HKDF_MODE_EXPAND_ONLY)
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, ptr(salt), salt.size());
  if (mode != EVP_KDF_HKDF_MODE_EXTRACT_ONLY)
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, ptr(info), info.size());
  params[n] = OSSL_PARAM_construct_end();

  SecretBytes out(length);
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) return fail("hkdf: derivation failed");
  return out;
}

}  // namespace

ByteArray<32> hkdf_extract(ByteView salt, ByteView ikm) {
  // RFC 5869: an absent salt is a string of HashLen zeros.
  ByteArray<32> zeros{};
  // Extraction yields one whole SHA-256 block, so the length must be 32.
  auto r = openssl_hkdf(EVP_KDF_HKDF_MODE_EXTRACT_ONLY, salt.empty() ? ByteView(zeros) : salt, ikm, {}, 32);
  // This function returns a plain array, so a failure from OpenSSL surfaces as an exception and
  // not as a Result.
  if (!r) throw std::runtime_error(r.error());
  ByteArray<32> out;
  std::copy(r->data(), r->data() + 32, out.begin());
  return out;
}

Result<SecretBytes> hkdf_expand(ByteView prk, ByteView info, std::size_t length) {
  // Expansion numbers its 32-byte blocks with a single byte starting at 1, so 255 * 32 = 8160
  // bytes is the most it can give.
  if (length == 0 || length > 255 * 32) return fail("hkdf: invalid output length");
  return openssl_hkdf(EVP_KDF_HKDF_MODE_EXPAND_ONLY, {}, prk, info, length);
}

Result<SecretBytes> hkdf(ByteView salt, ByteView ikm, ByteView info, std::size_t length) {
  auto prk = hkdf_extract(salt, ikm);
  auto out = hkdf_expand(prk, info, length);
  // Reached whether or not the expansion succeeded, so a refused length still wipes the
  // intermediate key.
  secure_wipe(prk.data(), prk.size());
  return out;
}

namespace {

struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// The digests are fetched once: handing OpenSSL 3 a legacy EVP_MD makes every
// init look the algorithm up again, which costs more than hashing a short input.
const EVP_MD* fetched(const char* name) {
  // The reference is never released: callers keep the pointer in a static for the life of the
  // process.
  EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  if (!md) throw std::runtime_error("digest: not available");
  return md;
}
// Initialising a local static is thread-safe, and if the fetch throws, the next call tries again.
// The three functions below work the same way.
const EVP_MD* md_sha3_256() { static const EVP_MD* md = fetched("SHA3-256"); return md; }
const EVP_MD* md_sha3_512() { static const EVP_MD* md = fetched("SHA3-512"); return md; }
const EVP_MD* md_shake128() { static const EVP_MD* md = fetched("SHAKE128"); return md; }
const EVP_MD* md_shake256() { static const EVP_MD* md = fetched("SHAKE256"); return md; }

// One whole digest into `out`. The context is freed (and its state wiped by
// OpenSSL) on return, so no absorbed secret outlives the call.
void evp_digest(const EVP_MD* md, ByteView data, std::span<std::uint8_t> out, bool xof) {
  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex2(ctx.get(), md, nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), data.data(), data.size()) != 1)
    throw std::runtime_error("digest: init failed");
  int rc;
  // An extendable output takes its length from out, and an empty one succeeds without calling
  // OpenSSL.
  if (xof) {
    // One squeeze only: a second EVP_DigestFinalXOF on one context gives wrong bytes.
    rc = out.empty() ? 1 : EVP_DigestFinalXOF(ctx.get(), out.data(), out.size());
  } else {
    // EVP_DigestFinal_ex is given no buffer size and writes the digest's full length, so out must
    // already be that large: 32 bytes for SHA3-256, 64 for SHA3-512. The length check afterwards
    // turns a larger buffer into an error.
    unsigned int len = 0;
    rc = EVP_DigestFinal_ex(ctx.get(), out.data(), &len);
    if (rc == 1 && len != out.size()) rc = 0;
  }
  if (rc != 1) throw std::runtime_error("digest: final failed");
}

}  // namespace

ByteArray<32> sha3_256(ByteView data) {
  ByteArray<32> out;
  evp_digest(md_sha3_256(), data, out, false);
  return out;
}
ByteArray<64> sha3_512(ByteView data) {
  ByteArray<64> out;
  evp_digest(md_sha3_512(), data, out, false);
  return out;
}
// The span's fixed extent makes the compiler enforce the size that evp_digest relies on.
void sha3_256(ByteView data, std::span<std::uint8_t, 32> out) { evp_digest(md_sha3_256(), data, out, false); }
void sha3_512(ByteView data, std::span<std::uint8_t, 64> out) { evp_digest(md_sha3_512(), data, out, false); }
Bytes shake128(ByteView data, std::size_t out_len) {
  Bytes out(out_len);
  evp_digest(md_shake128(), data, out, true);
  return out;
}
Bytes shake256(ByteView data, std::size_t out_len) {
  Bytes out(out_len);
  evp_digest(md_shake256(), data, out, true);
  return out;
}
void shake128(ByteView data, std::span<std::uint8_t> out) { evp_digest(md_shake128(), data, out, true); }
void shake256(ByteView data, std::span<std::uint8_t> out) { evp_digest(md_shake256(), data, out, true); }

Bytes blake2b(ByteView data, std::size_t out_len, ByteView key) {
  if (out_len < crypto_generichash_BYTES_MIN || out_len > crypto_generichash_BYTES_MAX ||
      key.size() > crypto_generichash_KEYBYTES_MAX)
    throw std::invalid_argument("blake2b: invalid length");
  Bytes out(out_len);
  // An empty key is passed as null with length 0, which selects the unkeyed hash.
  crypto_generichash(out.data(), out_len, data.data(), data.size(), key.empty() ? nullptr : key.data(), key.size());
  return out;
}

}  // namespace halvorstine::crypto
