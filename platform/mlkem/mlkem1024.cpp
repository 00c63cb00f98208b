#include "platform/mlkem/mlkem1024.hpp"

#include <cstring>

#include "platform/crypto/hash.hpp"
#include "platform/crypto/random.hpp"
#include "platform/mlkem/poly.hpp"

namespace halvorstine::mlkem {

using namespace detail;

namespace {

constexpr int kDu = 11, kDv = 5;
constexpr std::size_t kPolyBytes = 384;                     // 256 coefficients of 12 bits
constexpr std::size_t kPkeKeyBytes = kK * kPolyBytes;       // encoded t-hat or s-hat
constexpr std::size_t kCompressedU = kK * 32 * kDu;         // 1408
constexpr std::size_t kCompressedV = 32 * kDv;              // 160
static_assert(kEncapsulationKeyBytes == kPkeKeyBytes + 32);
static_assert(kCiphertextBytes == kCompressedU + kCompressedV);
static_assert(kDecapsulationKeyBytes == kPkeKeyBytes + kEncapsulationKeyBytes + 64);

// Offsets inside the decapsulation key: s-hat || ek || H(ek) || z.
constexpr std::size_t kDkEk = kPkeKeyBytes;
constexpr std::size_t kDkHash = kDkEk + kEncapsulationKeyBytes;
constexpr std::size_t kDkZ = kDkHash + 32;

// A value whose memory is wiped when it goes out of scope; for secret
// intermediates (noise polynomials, seeds, the recovered message).
template <class T>
struct Wiped {
  T v;
  Wiped() = default;
  Wiped(const Wiped&) = delete;
  Wiped& operator=(const Wiped&) = delete;
  ~Wiped() { secure_wipe(&v, sizeof v); }
};

// Keeps the optimiser from turning mask arithmetic back into a branch.
inline std::uint8_t opaque(std::uint8_t x) {
  __asm__("" : "+r"(x));
  return x;
}

// --- byte encodings -------------------------------------------------------

void encode12(std::uint8_t* out, const Poly& a) {
  for (int i = 0; i < kN / 2; ++i) {
    const auto t0 = static_cast<std::uint16_t>(to_unsigned(a.c[2 * i]));
    const auto t1 = static_cast<std::uint16_t>(to_unsigned(a.c[2 * i + 1]));
    out[3 * i] = static_cast<std::uint8_t>(t0);
    out[3 * i + 1] = static_cast<std::uint8_t>((t0 >> 8) | (t1 << 4));
    out[3 * i + 2] = static_cast<std::uint8_t>(t1 >> 4);
  }
}

// Decodes 12-bit values and reduces them mod q, without branching (the input
// may be a secret key).
void decode12(Poly& a, const std::uint8_t* in) {
  auto mod_q = [](std::int32_t v) {
    v -= kQ;
    return static_cast<std::int16_t>(v + ((v >> 31) & kQ));
  };
  for (int i = 0; i < kN / 2; ++i) {
    const std::int32_t b0 = in[3 * i], b1 = in[3 * i + 1], b2 = in[3 * i + 2];
    a.c[2 * i] = mod_q(b0 | ((b1 & 0x0f) << 8));
    a.c[2 * i + 1] = mod_q((b1 >> 4) | (b2 << 4));
  }
}

// Compress_d then ByteEncode_d of a polynomial with coefficients in (-q, q).
template <int D>
void compress_encode(std::uint8_t* out, const Poly& a) {
  std::uint64_t acc = 0;
  int bits = 0;
  for (int i = 0; i < kN; ++i) {
    acc |= static_cast<std::uint64_t>(compress<D>(static_cast<std::uint16_t>(to_unsigned(a.c[i])))) << bits;
    bits += D;
    while (bits >= 8) {
      *out++ = static_cast<std::uint8_t>(acc);
      acc >>= 8;
      bits -= 8;
    }
  }
}

// ByteDecode_d then Decompress_d; results in [0, q).
template <int D>
void decode_decompress(Poly& a, const std::uint8_t* in) {
  std::uint64_t acc = 0;
  int bits = 0;
  for (int i = 0; i < kN; ++i) {
    while (bits < D) {
      acc |= static_cast<std::uint64_t>(*in++) << bits;
      bits += 8;
    }
    a.c[i] = static_cast<std::int16_t>(decompress<D>(static_cast<std::uint16_t>(acc & ((1u << D) - 1))));
    acc >>= D;
    bits -= D;
  }
}

// Decompress_1(ByteDecode_1(m)): each bit becomes 0 or (q+1)/2.
void message_to_poly(Poly& a, const std::uint8_t m[32]) {
  for (int i = 0; i < 32; ++i)
    for (int j = 0; j < 8; ++j) {
      const auto mask = static_cast<std::int16_t>(-static_cast<std::int16_t>((m[i] >> j) & 1));
      a.c[8 * i + j] = static_cast<std::int16_t>(mask & ((kQ + 1) / 2));
    }
}

// --- hashes ---------------------------------------------------------------

// PRF_eta(s, b) = SHAKE256(s || b, 64 * eta), sampled straight into a polynomial.
void sample_noise(Poly& a, const std::uint8_t sigma[32], std::uint8_t nonce) {
  Wiped<std::uint8_t[33]> in;
  std::memcpy(in.v, sigma, 32);
  in.v[32] = nonce;
  Wiped<std::uint8_t[128]> buf;
  crypto::shake256(ByteView(in.v, 33), std::span<std::uint8_t>(buf.v, 128));
  sample_cbd2(a, buf.v);
}

// Entry (row, col) of the matrix A-hat is SHAKE128(rho || col || row).
void matrix_entry(Poly& a, const std::uint8_t* rho, int row, int col) {
  std::uint8_t seed[34];
  std::memcpy(seed, rho, 32);
  seed[32] = static_cast<std::uint8_t>(col);
  seed[33] = static_cast<std::uint8_t>(row);
  sample_ntt(a, seed);
}

// --- the public-key encryption scheme underneath ---------------------------

// `out_ek` gets t-hat || rho, `out_s` the encoded s-hat.
void pke_keygen(std::uint8_t* out_ek, std::uint8_t* out_s, const std::uint8_t d[32]) {
  Wiped<std::uint8_t[33]> g_in;
  std::memcpy(g_in.v, d, 32);
  g_in.v[32] = kK;  // domain separation by the module rank
  Wiped<ByteArray<64>> rho_sigma;
  crypto::sha3_512(ByteView(g_in.v, 33), rho_sigma.v);
  const std::uint8_t* rho = rho_sigma.v.data();
  const std::uint8_t* sigma = rho_sigma.v.data() + 32;

  Wiped<PolyVec> s, e;
  std::uint8_t nonce = 0;
  for (auto& p : s.v.p) sample_noise(p, sigma, nonce++);
  for (auto& p : e.v.p) sample_noise(p, sigma, nonce++);
  for (auto& p : s.v.p) ntt(p);
  for (auto& p : e.v.p) ntt(p);

  Poly row[kK];
  Poly t;
  for (int i = 0; i < kK; ++i) {
    for (int j = 0; j < kK; ++j) matrix_entry(row[j], rho, i, j);
    basemul_acc(t, row, s.v.p, kK);
    to_mont(t);  // basemul_acc left a factor 2^-16
    for (int n = 0; n < kN; ++n) t.c[n] = static_cast<std::int16_t>(t.c[n] + e.v.p[i].c[n]);
    reduce(t);
    encode12(out_ek + i * kPolyBytes, t);
  }
  std::memcpy(out_ek + kPkeKeyBytes, rho, 32);
  for (int i = 0; i < kK; ++i) encode12(out_s + i * kPolyBytes, s.v.p[i]);
}

void pke_encrypt(std::uint8_t* out_c, const std::uint8_t* ek, const std::uint8_t m[32], const std::uint8_t r[32]) {
  const std::uint8_t* rho = ek + kPkeKeyBytes;
  Wiped<PolyVec> y;
  Wiped<Poly> e, v, mu;
  std::uint8_t nonce = 0;
  for (auto& p : y.v.p) sample_noise(p, r, nonce++);
  for (auto& p : y.v.p) ntt(p);

  // u = InvNTT(A-hat^T y-hat) + e1, one row at a time.
  Poly row[kK], u;
  for (int i = 0; i < kK; ++i) {
    for (int j = 0; j < kK; ++j) matrix_entry(row[j], rho, j, i);
    basemul_acc(u, row, y.v.p, kK);
    invntt_tomont(u);
    sample_noise(e.v, r, nonce++);
    for (int n = 0; n < kN; ++n) u.c[n] = static_cast<std::int16_t>(u.c[n] + e.v.c[n]);
    reduce(u);
    compress_encode<kDu>(out_c + i * 32 * kDu, u);
  }

  // v = InvNTT(t-hat^T y-hat) + e2 + Decompress_1(m).
  for (int j = 0; j < kK; ++j) decode12(row[j], ek + j * kPolyBytes);
  basemul_acc(v.v, row, y.v.p, kK);
  invntt_tomont(v.v);
  sample_noise(e.v, r, nonce++);
  message_to_poly(mu.v, m);
  for (int n = 0; n < kN; ++n) v.v.c[n] = static_cast<std::int16_t>(v.v.c[n] + e.v.c[n] + mu.v.c[n]);
  reduce(v.v);
  compress_encode<kDv>(out_c + kCompressedU, v.v);
}

void pke_decrypt(std::uint8_t m[32], const std::uint8_t* s_enc, const std::uint8_t* c) {
  Poly u[kK];
  Wiped<PolyVec> s;
  Wiped<Poly> w;
  for (int i = 0; i < kK; ++i) {
    decode_decompress<kDu>(u[i], c + i * 32 * kDu);
    ntt(u[i]);
    decode12(s.v.p[i], s_enc + i * kPolyBytes);
  }
  basemul_acc(w.v, s.v.p, u, kK);
  invntt_tomont(w.v);
  Poly v;
  decode_decompress<kDv>(v, c + kCompressedU);
  for (int n = 0; n < kN; ++n) w.v.c[n] = static_cast<std::int16_t>(v.c[n] - w.v.c[n]);
  reduce(w.v);
  for (int i = 0; i < 32; ++i) {
    std::uint8_t byte = 0;
    for (int j = 0; j < 8; ++j)
      byte |= static_cast<std::uint8_t>(compress<1>(static_cast<std::uint16_t>(to_unsigned(w.v.c[8 * i + j]))) << j);
    m[i] = byte;
  }
}

// (K, r) = G(m || H(ek)), then the ciphertext of m under randomness r.
void encapsulate_internal(Encapsulated& out, const std::uint8_t* ek, const std::uint8_t* ek_hash,
                          const std::uint8_t m[32]) {
  Wiped<std::uint8_t[64]> g_in;
  std::memcpy(g_in.v, m, 32);
  std::memcpy(g_in.v + 32, ek_hash, 32);
  Wiped<ByteArray<64>> k_r;
  crypto::sha3_512(ByteView(g_in.v, 64), k_r.v);
  pke_encrypt(out.ciphertext.data(), ek, m, k_r.v.data() + 32);
  std::memcpy(out.shared_secret.data(), k_r.v.data(), 32);
}

}  // namespace

KeyPair keygen(const SecretArray<kSeedBytes>& seed) {
  KeyPair kp;
  std::uint8_t* dk = kp.decapsulation_key.data();
  pke_keygen(kp.encapsulation_key.data(), dk, seed.data());
  std::memcpy(dk + kDkEk, kp.encapsulation_key.data(), kEncapsulationKeyBytes);
  const auto h = crypto::sha3_256(kp.encapsulation_key);
  std::memcpy(dk + kDkHash, h.data(), 32);
  std::memcpy(dk + kDkZ, seed.data() + 32, 32);
  return kp;
}

KeyPair generate() {
  SecretArray<kSeedBytes> seed;
  crypto::os_random(seed.span());
  return keygen(seed);
}

bool check_encapsulation_key(ByteView ek) {
  if (ek.size() != kEncapsulationKeyBytes) return false;
  // ByteEncode_12(ByteDecode_12(ek)) == ek holds exactly when no 12-bit
  // value is q or more. The key is public: an early exit leaks nothing.
  for (std::size_t i = 0; i < kPkeKeyBytes; i += 3) {
    const unsigned d1 = ek[i] | ((ek[i + 1] & 0x0fu) << 8);
    const unsigned d2 = (ek[i + 1] >> 4) | (static_cast<unsigned>(ek[i + 2]) << 4);
    if (d1 >= kQ || d2 >= kQ) return false;
  }
  return true;
}

std::optional<Encapsulated> encapsulate(ByteView ek, const SecretArray<32>& m) {
  if (!check_encapsulation_key(ek)) return std::nullopt;
  const auto h = crypto::sha3_256(ek);
  std::optional<Encapsulated> out(std::in_place);
  encapsulate_internal(*out, ek.data(), h.data(), m.data());
  return out;
}

std::optional<Encapsulated> encapsulate(ByteView ek) {
  SecretArray<32> m;
  crypto::os_random(m.span());
  return encapsulate(ek, m);
}

std::optional<SharedSecret> decapsulate(const DecapsulationKey& dk, ByteView ciphertext) {
  if (ciphertext.size() != kCiphertextBytes) return std::nullopt;
  const std::uint8_t* key = dk.data();
  const std::uint8_t* ek = key + kDkEk;
  const std::uint8_t* ek_hash = key + kDkHash;
  const std::uint8_t* z = key + kDkZ;
  // A key whose halves do not belong together is refused outright; this
  // compares public values, so it need not be constant-time.
  const auto h = crypto::sha3_256(ByteView(ek, kEncapsulationKeyBytes));
  if (std::memcmp(h.data(), ek_hash, 32) != 0) return std::nullopt;

  Wiped<std::uint8_t[32]> m;
  pke_decrypt(m.v, key, ciphertext.data());
  Encapsulated again;
  encapsulate_internal(again, ek, ek_hash, m.v);

  // Implicit rejection: the secret for a ciphertext that does not re-encrypt
  // to itself is J(z || c). Computed always, chosen without a branch.
  Wiped<std::uint8_t[32 + kCiphertextBytes]> j_in;
  std::memcpy(j_in.v, z, 32);
  std::memcpy(j_in.v + 32, ciphertext.data(), kCiphertextBytes);
  SharedSecret rejected;
  crypto::shake256(ByteView(j_in.v, sizeof j_in.v), rejected.span());

  std::uint8_t diff = 0;
  for (std::size_t i = 0; i < kCiphertextBytes; ++i) diff |= static_cast<std::uint8_t>(ciphertext[i] ^ again.ciphertext[i]);
  // 0xff when the ciphertexts differ, 0 when they are equal.
  const auto mask = opaque(static_cast<std::uint8_t>(-static_cast<std::uint8_t>((diff | (0u - diff)) >> 8 & 1)));
  std::uint8_t* k = again.shared_secret.data();
  for (std::size_t i = 0; i < kSharedSecretBytes; ++i)
    k[i] = static_cast<std::uint8_t>(k[i] ^ (mask & (k[i] ^ rejected.data()[i])));
  return std::optional<SharedSecret>(std::move(again.shared_secret));
}

}  // namespace halvorstine::mlkem
