#pragma once
// Hashes, MACs and key derivation.
#include "platform/base/bytes.hpp"
#include "platform/base/result.hpp"

namespace halvorstine::crypto {

ByteArray<32> sha256(ByteView data);
ByteArray<64> sha512(ByteView data);
ByteArray<32> hmac_sha256(ByteView key, ByteView data);

// Incremental SHA-256 for data that arrives in pieces.
class Sha256 {
 public:
  Sha256();
  Sha256& update(ByteView data);
  ByteArray<32> finish();

 private:
  alignas(64) unsigned char state_[128];
};

// HKDF-SHA256 (RFC 5869). `extract` gives the pseudorandom key; `expand`
// refuses lengths over 255 * 32.
ByteArray<32> hkdf_extract(ByteView salt, ByteView ikm);
Result<SecretBytes> hkdf_expand(ByteView prk, ByteView info, std::size_t length);
// extract then expand, into a caller-sized output.
Result<SecretBytes> hkdf(ByteView salt, ByteView ikm, ByteView info, std::size_t length);

ByteArray<32> sha3_256(ByteView data);
ByteArray<64> sha3_512(ByteView data);
// Into a caller's buffer, for digests of secrets that must not leave an
// unwiped copy behind in a temporary.
void sha3_256(ByteView data, std::span<std::uint8_t, 32> out);
void sha3_512(ByteView data, std::span<std::uint8_t, 64> out);
// SHAKE output is produced in one squeeze; a shorter output is a prefix of a
// longer one for the same input.
Bytes shake128(ByteView data, std::size_t out_len);
Bytes shake256(ByteView data, std::size_t out_len);
// The same into a caller's buffer, without allocating a result: for hot paths
// that hash many short inputs.
void shake128(ByteView data, std::span<std::uint8_t> out);
void shake256(ByteView data, std::span<std::uint8_t> out);

// BLAKE2b with output length 1..64 and an optional key (0..64 bytes).
Bytes blake2b(ByteView data, std::size_t out_len, ByteView key = {});

}  // namespace halvorstine::crypto
