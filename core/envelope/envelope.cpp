/*
 * Seals and opens envelopes and converts them to and from wire bytes. Both versions seal through
 * detail::seal_with and differ only in the callback that derives the body key. One ephemeral key
 * is agreed with both recipient keys: the view key gives the tag, the spend key feeds the body
 * key. The tag is also bound into the body encryption and starts the proof-of-work input, so it
 * has to exist before either. On the receiving side check_view_tag needs only the view secret,
 * while the open functions need the spend secret and do not check the tag's derivation themselves.
 */
#include "core/envelope/envelope.hpp"

#include <bit>
#include <chrono>

#include "core/envelope/limits.hpp"
#include "core/kdf.hpp"
#include "platform/crypto/aead.hpp"
#include "platform/crypto/hash.hpp"
#include "platform/crypto/keys.hpp"
#include "platform/crypto/random.hpp"

namespace halvorstine::core {

namespace {

// Shifting makes the result independent of the host's byte order: 300 as 32 bits is written 2C 01
// 00 00.
template <class Int>
void put_le(Bytes& out, Int v) {
  for (std::size_t i = 0; i < sizeof(Int); ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Does no bounds check, and neither does get_array: the caller must first make sure that the bytes
// from `at` on exist.
template <class Int>
Int get_le(ByteView b, std::size_t at) {
  Int v = 0;
  for (std::size_t i = 0; i < sizeof(Int); ++i) v |= static_cast<Int>(b[at + i]) << (8 * i);
  return v;
}

template <std::size_t N>
void put_array(Bytes& out, const ByteArray<N>& a) {
  out.insert(out.end(), a.begin(), a.end());
}

template <std::size_t N>
ByteArray<N> get_array(ByteView b, std::size_t at) {
  ByteArray<N> a;
  std::copy(b.begin() + at, b.begin() + at + N, a.begin());
  return a;
}

// Sealer and receiver reach the same dv from opposite halves: X25519(ephemeral secret, view
// public) equals X25519(view secret, ephemeral public). The tag therefore needs no spend key on
// either side.
ByteArray<32> view_tag_for(const SecretArray<32>& dv, const ByteArray<32>& ephemeral_public) {
  auto tag_key = derive_key32(dv.view(), kViewTagLabel);
  return crypto::hmac_sha256(tag_key.view(), ephemeral_public);
}

std::uint64_t unix_seconds_now() {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
  // The wire has no room for a time before 1970; such a clock reads as 0.
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

}  // namespace

// The order here fixes the offsets envelope_from_bytes reads: version 0, timestamp 1, fixed word
// 9, ephemeral key 13, view tag 45, proof nonce 77, encryption nonce 85, ciphertext length 109,
// ciphertext 113. A field added or moved must change both functions and kEnvelopeFixedBytes.
Bytes envelope_to_bytes(const Envelope& e) {
  Bytes out;
  out.reserve(kEnvelopeFixedBytes + e.ciphertext.size() + 4 +
              (e.mlkem_ciphertext ? e.mlkem_ciphertext->size() : 0));
  out.push_back(e.version);
  put_le(out, e.timestamp);
  put_le(out, e.fixed_word);
  put_array(out, e.ephemeral_public);
  put_array(out, e.view_tag);
  put_le(out, e.pow_nonce);
  put_array(out, e.nonce);
  put_le(out, static_cast<std::uint32_t>(e.ciphertext.size()));
  out.insert(out.end(), e.ciphertext.begin(), e.ciphertext.end());
  // The reader looks for this field only when the version is 2, so a version 1 envelope leaves it
  // out even if one is set.
  if (e.version == 2 && e.mlkem_ciphertext) {
    put_le(out, static_cast<std::uint32_t>(e.mlkem_ciphertext->size()));
    out.insert(out.end(), e.mlkem_ciphertext->begin(), e.mlkem_ciphertext->end());
  }
  return out;
}

std::optional<Envelope> envelope_from_bytes(ByteView b) {
  // Sizes are held in 64 bits so that adding a 32-bit length from the wire cannot wrap.
  const std::uint64_t n = b.size();
  if (n < kEnvelopeFixedBytes) return std::nullopt;
  const std::uint64_t l = get_le<std::uint32_t>(b, 109);
  // No sender seals a larger body (see limits.hpp); nothing of it is copied.
  if (l > kMaxEnvelopeCiphertextBytes) return std::nullopt;
  if (n < kEnvelopeFixedBytes + l) return std::nullopt;
  Envelope e;
  e.version = b[0];
  e.timestamp = get_le<std::uint64_t>(b, 1);
  e.fixed_word = get_le<std::uint32_t>(b, 9);
  e.ephemeral_public = get_array<32>(b, 13);
  e.view_tag = get_array<32>(b, 45);
  e.pow_nonce = get_le<std::uint64_t>(b, 77);
  e.nonce = get_array<24>(b, 85);
  e.ciphertext.assign(b.begin() + kEnvelopeFixedBytes, b.begin() + kEnvelopeFixedBytes + l);
  if (e.version == 2) {
    const std::uint64_t at = kEnvelopeFixedBytes + l;
    if (n < at + 4) return std::nullopt;
    const std::uint64_t m = get_le<std::uint32_t>(b, at);
    // A shorter ML-KEM ciphertext still parses here; open_envelope_v2 is where exactly 1568 bytes
    // are required.
    if (m > kMlkemCiphertextBytes || n < at + 4 + m) return std::nullopt;
    e.mlkem_ciphertext = Bytes(b.begin() + at + 4, b.begin() + at + 4 + m);
  }
  return e;
}

namespace detail {

// Everything of a seal but the body key: the ephemeral key, the view tag,
// the padded and encrypted payload, the time and the proof of work.
// `body_key` receives ds = X25519(e, spend public) and returns the key.
template <class KeyFn>
std::optional<Envelope> seal_with(const ByteArray<32>& view_public, const ByteArray<32>& spend_public,
                                  InnerPayload payload, std::uint32_t fixed_word, std::uint32_t difficulty,
                                  KeyFn&& body_key) {
  auto e = crypto::x25519_generate_secret();
  Envelope env;
  env.ephemeral_public = crypto::x25519_public(e);
  auto dv = crypto::x25519(e, view_public);
  auto ds = crypto::x25519(e, spend_public);
  if (!dv || !ds) return std::nullopt;
  env.view_tag = view_tag_for(*dv, env.ephemeral_public);
  // The callback also receives the envelope, because version 2 has to store its ML-KEM ciphertext
  // there while making the key.
  auto key = body_key(*ds, env);
  if (!key) return std::nullopt;
  // Padding is requested here, so any padding already in the payload is ignored and the plaintext
  // length is a multiple of 1024.
  SecretBytes plaintext(encode_padded_payload(payload, true));
  crypto::os_random(env.nonce);
  env.ciphertext = crypto::xchacha20poly1305_seal(key->view(), env.nonce, plaintext.view(), env.view_tag);
  env.timestamp = unix_seconds_now();
  // The proof covers the 32-byte tag and the 8-byte timestamp, 40 bytes before the solver adds its
  // nonce. Changing either afterwards invalidates the proof; the version and fixed word are
  // outside it and can be set later.
  Bytes pow_input(env.view_tag.begin(), env.view_tag.end());
  put_le(pow_input, env.timestamp);
  env.pow_nonce = solve_proof_of_work(pow_input, difficulty);
  env.fixed_word = fixed_word;
  return env;
}

// A wrong key, an altered body or a changed view tag fails authentication, and the caller gets the
// same empty result as for a payload that does not decode.
std::optional<InnerPayload> open_with(const Envelope& env, const SecretArray<32>& key) {
  auto plaintext = crypto::xchacha20poly1305_open(key.view(), env.nonce, env.ciphertext, env.view_tag);
  if (!plaintext) return std::nullopt;
  return decode_inner_payload(plaintext->view());
}

}  // namespace detail

std::optional<Envelope> seal_envelope_v1(const ByteArray<32>& view_public, const ByteArray<32>& spend_public,
                                         InnerPayload payload, std::uint32_t fixed_word,
                                         std::uint32_t difficulty) {
  auto env = detail::seal_with(view_public, spend_public, std::move(payload), fixed_word, difficulty,
                               [](const SecretArray<32>& ds, Envelope&) {
                                 return std::optional(derive_key32(ds.view(), kEnvelopeV1Label));
                               });
  if (env) env->version = 1;
  return env;
}

namespace {

// The X25519 secret comes first and the ML-KEM secret second. Sealing and opening both come
// through here, so the order and label cannot drift apart between them.
SecretArray<32> hybrid_key(const SecretArray<32>& ds, const SecretArray<32>& ss) {
  SecretBytes ikm(64);
  std::copy(ds.data(), ds.data() + 32, ikm.data());
  std::copy(ss.data(), ss.data() + 32, ikm.data() + 32);
  return derive_key32(ikm.view(), kEnvelopeV2Label);
}

}  // namespace

std::optional<Envelope> seal_envelope_v2(const ByteArray<32>& view_public, const ByteArray<32>& spend_public,
                                         ByteView mlkem_public, InnerPayload payload, std::uint32_t fixed_word,
                                         std::uint32_t difficulty) {
  auto env = detail::seal_with(view_public, spend_public, std::move(payload), fixed_word, difficulty,
                               [&](const SecretArray<32>& ds, Envelope& e) -> std::optional<SecretArray<32>> {
                                 auto enc = mlkem::encapsulate(mlkem_public);
                                 if (!enc) return std::nullopt;
                                 e.mlkem_ciphertext = Bytes(enc->ciphertext.begin(), enc->ciphertext.end());
                                 return hybrid_key(ds, enc->shared_secret);
                               });
  if (env) env->version = 2;
  return env;
}

bool check_view_tag(const Envelope& envelope, const SecretArray<32>& view_secret) {
  auto dv = crypto::x25519(view_secret, envelope.ephemeral_public);
  if (!dv) return false;
  auto tag = view_tag_for(*dv, envelope.ephemeral_public);
  return constant_time_equal(tag, envelope.view_tag);
}

std::optional<InnerPayload> open_envelope_v1(const Envelope& envelope, const SecretArray<32>& spend_secret) {
  // Each version derives its body key in its own way, so an envelope of the other version is
  // turned away before any key agreement.
  if (envelope.version != 1) return std::nullopt;
  // A small-order ephemeral key gives the all-zero secret: refuse it rather
  // than open with a key anyone can compute.
  auto ds = crypto::x25519(spend_secret, envelope.ephemeral_public);
  if (!ds) return std::nullopt;
  return detail::open_with(envelope, derive_key32(ds->view(), kEnvelopeV1Label));
}

std::optional<InnerPayload> open_envelope_v2(const Envelope& envelope, const HybridSecret& secret) {
  if (envelope.version != 2 || !envelope.mlkem_ciphertext ||
      envelope.mlkem_ciphertext->size() != kMlkemCiphertextBytes)
    return std::nullopt;
  auto ds = crypto::x25519(secret.spend_secret, envelope.ephemeral_public);
  if (!ds) return std::nullopt;
  // ML-KEM answers an altered ciphertext of the right length with an unrelated secret instead of
  // an error, so such a change only shows when open_with fails to authenticate.
  auto ss = mlkem::decapsulate(secret.mlkem_secret, *envelope.mlkem_ciphertext);
  if (!ss) return std::nullopt;
  return detail::open_with(envelope, hybrid_key(*ds, *ss));
}

// Whole zero bytes count 8 and the first non-zero byte ends the count: 00 00 1F gives 16 + 3 = 19.
// An all-zero SHA-256 digest gives 256.
unsigned leading_zero_bits(ByteView digest) {
  unsigned bits = 0;
  for (auto byte : digest) {
    if (byte == 0) { bits += 8; continue; }
    return bits + static_cast<unsigned>(std::countl_zero(byte));
  }
  return bits;
}

// Blocks the caller until a nonce is found, on average about 2^difficulty hashes. The loop has no
// other exit, so difficulty must stay at or below the 256 bits of the digest.
std::uint64_t solve_proof_of_work(ByteView data, std::uint32_t difficulty) {
  if (difficulty == 0) return 0;
  Bytes input(data.begin(), data.end());
  input.resize(data.size() + 8);
  for (std::uint64_t n = 0;; ++n) {
    // Only the last 8 bytes change between attempts, so one buffer serves the whole search.
    for (int i = 0; i < 8; ++i) input[data.size() + i] = static_cast<std::uint8_t>(n >> (8 * i));
    if (leading_zero_bits(crypto::sha256(input)) >= difficulty) return n;
  }
}

Bytes sha256_vec(ByteView data) {
  auto d = crypto::sha256(data);
  return Bytes(d.begin(), d.end());
}

}  // namespace halvorstine::core
