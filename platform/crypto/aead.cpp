/*
 * Seals and opens messages with XChaCha20-Poly1305 through libsodium and AES-128-GCM through
 * OpenSSL. Sealing throws on a wrong key or nonce size, while opening returns an empty optional
 * for wrong sizes, short input and a failed tag check alike, so a caller cannot tell them apart.
 * Plaintext leaves the open functions only after the tag has matched.
 */
#include "platform/crypto/aead.hpp"

#include <openssl/evp.h>
#include <sodium.h>

#include <memory>
#include <stdexcept>

namespace halvorstine::crypto {

Bytes xchacha20poly1305_seal(ByteView key, ByteView nonce, ByteView pt, ByteView ad) {
  if (key.size() != 32 || nonce.size() != 24) throw std::invalid_argument("xchacha20poly1305: key or nonce size");
  Bytes out(pt.size() + kAeadTagBytes);
  unsigned long long len = 0;
  // The null argument is a secret nonce that this construction does not use.
  crypto_aead_xchacha20poly1305_ietf_encrypt(out.data(), &len, pt.data(), pt.size(), ad.data(), ad.size(), nullptr,
                                             nonce.data(), key.data());
  out.resize(len);
  return out;
}

std::optional<SecretBytes> xchacha20poly1305_open(ByteView key, ByteView nonce, ByteView ct, ByteView ad) {
  // The length check also keeps the subtraction below from wrapping round.
  if (key.size() != 32 || nonce.size() != 24 || ct.size() < kAeadTagBytes) return std::nullopt;
  SecretBytes out(ct.size() - kAeadTagBytes);
  unsigned long long len = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(out.data(), &len, nullptr, ct.data(), ct.size(), ad.data(), ad.size(),
                                                 nonce.data(), key.data()) != 0)
    return std::nullopt;
  return out;
}

namespace {
struct CipherCtxDeleter {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter>;
}  // namespace

Bytes aes128gcm_seal(ByteView key, ByteView nonce, ByteView pt, ByteView ad) {
  if (key.size() != 16 || nonce.size() != 12) throw std::invalid_argument("aes128gcm: key or nonce size");
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  Bytes out(pt.size() + kAeadTagBytes);
  int len = 0, total = 0;
  // The chain stops at the first failure, a null context included. An update with a null output
  // takes associated data, which must go in before the plaintext.
  bool ok = ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr, key.data(), nonce.data()) == 1 &&
            (ad.empty() || EVP_EncryptUpdate(ctx.get(), nullptr, &len, ad.data(), static_cast<int>(ad.size())) == 1) &&
            (pt.empty() || EVP_EncryptUpdate(ctx.get(), out.data(), &len, pt.data(), static_cast<int>(pt.size())) == 1);
  // With empty plaintext, len may still hold the associated data's length: 5 bytes of it would
  // move the final call's output to offset 5.
  total = pt.empty() ? 0 : len;
  // GCM's final step writes no bytes but must run before the tag can be read. For 10 bytes of
  // plaintext the tag fills out[10] to out[25].
  ok = ok && EVP_EncryptFinal_ex(ctx.get(), out.data() + total, &len) == 1 &&
       EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kAeadTagBytes, out.data() + pt.size()) == 1;
  if (!ok) throw std::runtime_error("aes128gcm: encryption failed");
  return out;
}

std::optional<SecretBytes> aes128gcm_open(ByteView key, ByteView nonce, ByteView ct, ByteView ad) {
  if (key.size() != 16 || nonce.size() != 12 || ct.size() < kAeadTagBytes) return std::nullopt;
  const std::size_t n = ct.size() - kAeadTagBytes;
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  SecretBytes out(n);
  int len = 0;
  ByteArray<16> tag;
  // The tag is the last 16 bytes: a 26-byte input splits into n = 10 and a tag from offset 10.
  std::copy(ct.begin() + n, ct.end(), tag.begin());
  bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr, key.data(), nonce.data()) == 1 &&
            (ad.empty() || EVP_DecryptUpdate(ctx.get(), nullptr, &len, ad.data(), static_cast<int>(ad.size())) == 1) &&
            (n == 0 || EVP_DecryptUpdate(ctx.get(), out.data(), &len, ct.data(), static_cast<int>(n)) == 1) &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kAeadTagBytes, tag.data()) == 1;
  unsigned char scratch[16];
  // The tag set above is compared here. Until this succeeds, out holds unverified plaintext and
  // must not be returned; scratch merely gives the call somewhere to point.
  ok = ok && EVP_DecryptFinal_ex(ctx.get(), scratch, &len) == 1;
  if (!ok) return std::nullopt;
  return out;
}

}  // namespace halvorstine::crypto
