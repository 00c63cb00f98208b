#pragma once
// Verification of minisign signatures, the format update packages are signed
// in. Two signature algorithms exist: "ED" signs the BLAKE2b-512 digest of
// the file (what minisign makes by default) and the legacy "Ed" signs the
// file itself. Every signature also carries a trusted comment, covered by a
// second, global signature; both must hold.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/bytes.hpp"
#include "platform/base/result.hpp"

namespace halvorstine::shell::minisign {

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  ByteArray<32> key{};
};

struct Signature {
  bool prehashed = false;  // "ED"
  std::array<std::uint8_t, 8> key_id{};
  ByteArray<64> signature{};
  std::string trusted_comment;  // without the "trusted comment: " prefix
  ByteArray<64> global_signature{};
};

// A public key file ("untrusted comment: ..." then the key line) or the key
// line alone.
Result<PublicKey> parse_public_key(std::string_view text);
// The configured form: Base64 of a whole public key file.
Result<PublicKey> parse_encoded_public_key(std::string_view base64_text);

// A .minisig file: untrusted comment, signature line, trusted comment line,
// global signature line.
Result<Signature> parse_signature(std::string_view text);

// Succeeds only when the signature was made by `key` over `data` and the
// trusted comment is the signed one. Error texts name the failed check.
Status verify(const PublicKey& key, const Signature& signature, ByteView data);
Status verify(const PublicKey& key, std::string_view signature_text, ByteView data);

}  // namespace halvorstine::shell::minisign
