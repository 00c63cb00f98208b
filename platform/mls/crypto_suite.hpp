#pragma once
// The one cipher suite the group layer speaks (0x0001: X25519 key
// encapsulation, AES-128-GCM, SHA-256, Ed25519) and the labelled operations
// built on it. Every label gets the protocol's "MLS 1.0 " prefix here, so
// callers pass the bare label ("joiner", "FramedContentTBS").
#include <string_view>

#include "platform/base/bytes.hpp"
#include "platform/base/result.hpp"

namespace halvorstine::mls {

inline constexpr std::uint16_t kCipherSuite = 0x0001;
inline constexpr std::uint16_t kProtocolVersion = 1;  // MLS 1.0
inline constexpr std::uint16_t kSignatureScheme = 0x0807;  // Ed25519
inline constexpr std::size_t kHashBytes = 32;   // Nh
inline constexpr std::size_t kAeadKeyBytes = 16;  // Nk
inline constexpr std::size_t kAeadNonceBytes = 12;  // Nn

struct HpkeCiphertext {
  Bytes kem_output;
  Bytes ciphertext;
};

Bytes suite_hash(ByteView data);
Bytes suite_mac(ByteView key, ByteView data);
SecretBytes suite_extract(ByteView salt, ByteView ikm);
SecretBytes expand_with_label(ByteView secret, std::string_view label, ByteView context, std::size_t length);
SecretBytes derive_secret(ByteView secret, std::string_view label);
SecretBytes derive_tree_secret(ByteView secret, std::string_view label, std::uint32_t generation, std::size_t length);
Bytes ref_hash(std::string_view label, ByteView value);

// Ed25519 with a 32-byte seed as the private key.
Bytes sign_with_label(ByteView seed, std::string_view label, ByteView content);
bool verify_with_label(ByteView public_key, std::string_view label, ByteView content, ByteView signature);

Result<HpkeCiphertext> encrypt_with_label(ByteView public_key, std::string_view label, ByteView context,
                                          ByteView plaintext);
Result<SecretBytes> decrypt_with_label(ByteView private_key, std::string_view label, ByteView context,
                                       ByteView kem_output, ByteView ciphertext);

Bytes zero_bytes(std::size_t n);

}  // namespace halvorstine::mls
