#include "core/kdf.hpp"

#include <algorithm>

#include "platform/crypto/hash.hpp"

namespace halvorstine::core {

SecretArray<32> derive_key32(ByteView ikm, std::string_view label) {
  // RFC 5869 with a 32-byte output is one HMAC for the extract (zero salt)
  // and one for the expand: T(1) = HMAC(prk, info || 0x01).
  static const ByteArray<32> zero_salt{};
  SecretArray<32> prk(crypto::hmac_sha256(zero_salt, ikm));
  Bytes info(label.begin(), label.end());
  info.push_back(0x01);
  SecretArray<32> out(crypto::hmac_sha256(prk.view(), info));
  return out;
}

}  // namespace halvorstine::core
