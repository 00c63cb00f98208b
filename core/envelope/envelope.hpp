#pragma once
// The sealed envelope: what travels between installations. A 32-byte view
// tag lets the holder of the view secret recognise it cheaply; the body can
// be opened only with the spend secret (and, in version 2, the ML-KEM-1024
// decapsulation key).
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/envelope/payload.hpp"
#include "platform/mlkem/mlkem1024.hpp"
#include "platform/base/bytes.hpp"

namespace halvorstine::core {

inline constexpr std::string_view kViewTagLabel = "Halvorstine-v1-ViewTag";
inline constexpr std::string_view kEnvelopeV1Label = "Halvorstine-v1-Envelope";
inline constexpr std::string_view kEnvelopeV2Label = "Halvorstine-v2-HybridEnvelope";
inline constexpr std::size_t kMlkemCiphertextBytes = 1568;
inline constexpr std::size_t kEnvelopeFixedBytes = 113;  // everything before the ciphertext
// Every seal writes this into `fixed_word`; readers carry it along.
inline constexpr std::uint32_t kEnvelopeFixedWord = 300;

struct Envelope {
  std::uint8_t version = 1;  // 1: X25519; 2: hybrid X25519 + ML-KEM-1024
  std::uint64_t timestamp = 0;  // Unix seconds at sealing
  std::uint32_t fixed_word = 0;
  ByteArray<32> ephemeral_public{};
  ByteArray<32> view_tag{};
  std::uint64_t pow_nonce = 0;
  ByteArray<24> nonce{};
  Bytes ciphertext;  // XChaCha20-Poly1305 output with its 16-byte tag
  std::optional<Bytes> mlkem_ciphertext;  // version 2 only

  bool operator==(const Envelope&) const = default;
};

// Wire form, integers little-endian. The ML-KEM ciphertext is written only
// for version 2.
Bytes envelope_to_bytes(const Envelope& envelope);
// Nothing when the lengths do not fit or exceed what any sender seals (a
// body beyond kMaxEnvelopeCiphertextBytes, an ML-KEM ciphertext beyond its
// 1568 bytes); the version is not checked and bytes after the last field are
// ignored.
std::optional<Envelope> envelope_from_bytes(ByteView bytes);

// Version 1 for a recipient's view and spend public keys. Nothing only when
// a recipient key has small order (a key agreement with it would give a
// secret anyone can compute).
std::optional<Envelope> seal_envelope_v1(const ByteArray<32>& view_public, const ByteArray<32>& spend_public,
                                         InnerPayload payload, std::uint32_t fixed_word,
                                         std::uint32_t difficulty);

// What opens a version 2 envelope: the X25519 spend secret and the
// ML-KEM-1024 decapsulation key.
struct HybridSecret {
  SecretArray<32> spend_secret;
  mlkem::DecapsulationKey mlkem_secret;
};

// Version 2: the body key also depends on an ML-KEM-1024 encapsulation to
// the recipient's key. Nothing when a recipient X25519 key has small order
// or the ML-KEM key is not a valid encapsulation key.
std::optional<Envelope> seal_envelope_v2(const ByteArray<32>& view_public, const ByteArray<32>& spend_public,
                                         ByteView mlkem_public, InnerPayload payload, std::uint32_t fixed_word,
                                         std::uint32_t difficulty);

// True when the tag was made for this view key. Costs one X25519, one key
// derivation and one HMAC; no decryption is attempted.
bool check_view_tag(const Envelope& envelope, const SecretArray<32>& view_secret);

std::optional<InnerPayload> open_envelope_v1(const Envelope& envelope, const SecretArray<32>& spend_secret);
std::optional<InnerPayload> open_envelope_v2(const Envelope& envelope, const HybridSecret& secret);

// The first n >= 0 for which SHA-256(data || n as u64 LE) has at least
// `difficulty` leading zero bits.
std::uint64_t solve_proof_of_work(ByteView data, std::uint32_t difficulty);
// Leading zero bits of a digest read as a big-endian bit string.
unsigned leading_zero_bits(ByteView digest);
Bytes sha256_vec(ByteView data);

}  // namespace halvorstine::core
