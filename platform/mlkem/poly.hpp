#pragma once
// Polynomial arithmetic in Z_q[X]/(X^256 + 1), q = 3329, with 16-bit
// coefficients. Products go through Montgomery reduction (R = 2^16), sums
// through Barrett reduction; neither branches on its input, so the same code
// serves secret and public polynomials.
//
// Internal to the library; visible to its tests.
#include <array>
#include <cstddef>
#include <cstdint>

namespace halvorstine::mlkem::detail {

inline constexpr int kN = 256;
inline constexpr int kQ = 3329;
inline constexpr int kK = 4;  // module rank of the 1024 parameter set

struct alignas(32) Poly {
  std::int16_t c[kN];
};
struct PolyVec {
  Poly p[kK];
};

// q^-1 mod 2^16.
inline constexpr std::uint32_t kQInv = 62209;
// 2^32 mod q: multiplying by it through montgomery_reduce converts to
// Montgomery form.
inline constexpr std::int16_t kMont2 = 1353;

// For |a| < q * 2^15: a value congruent to a * 2^-16 mod q with |result| < q.
inline std::int16_t montgomery_reduce(std::int32_t a) {
  auto t = static_cast<std::int16_t>(static_cast<std::uint16_t>(static_cast<std::uint32_t>(a) * kQInv));
  return static_cast<std::int16_t>((a - static_cast<std::int32_t>(t) * kQ) >> 16);
}

// The representative of a mod q in [-(q-1)/2, (q-1)/2].
inline std::int16_t barrett_reduce(std::int16_t a) {
  constexpr std::int32_t v = ((1 << 26) + kQ / 2) / kQ;
  std::int32_t t = (v * a + (1 << 25)) >> 26;
  return static_cast<std::int16_t>(a - t * kQ);
}

inline std::int16_t fqmul(std::int16_t a, std::int16_t b) {
  return montgomery_reduce(static_cast<std::int32_t>(a) * b);
}

// Maps a value in (-q, q) to [0, q).
inline std::int16_t to_unsigned(std::int16_t a) {
  return static_cast<std::int16_t>(a + ((a >> 15) & kQ));
}

constexpr int bit_reverse7(int i) {
  int r = 0;
  for (int b = 0; b < 7; ++b) r |= ((i >> b) & 1) << (6 - b);
  return r;
}

// zeta^BitRev7(i) for the primitive 256th root of unity zeta = 17, in
// Montgomery form and centred around zero.
constexpr std::array<std::int16_t, 128> make_zetas() {
  std::array<std::int16_t, 128> z{};
  for (int i = 0; i < 128; ++i) {
    std::int64_t v = 1;
    for (int e = 0; e < bit_reverse7(i); ++e) v = v * 17 % kQ;
    v = v * 65536 % kQ;
    if (v > kQ / 2) v -= kQ;
    z[i] = static_cast<std::int16_t>(v);
  }
  return z;
}
inline constexpr std::array<std::int16_t, 128> kZetas = make_zetas();

// Forward NTT in place. Input coefficients |c| < q; output reduced to
// [-(q-1)/2, (q-1)/2], in bit-reversed order.
void ntt(Poly& a);
// Inverse NTT in place, also multiplying by 2^16 (which cancels the 2^-16
// that basemul_acc leaves behind). Input |c| < q; output |c| < q.
void invntt_tomont(Poly& a);
// r = sum over j < k of a[j] * b[j] in the NTT domain (products of the
// degree-1 factors), times 2^-16. Inputs |c| < q; output |c| < q.
void basemul_acc(Poly& r, const Poly* a, const Poly* b, int k);

// The same three, portable and with AVX2; the ones above pick at run time.
namespace portable {
void ntt(Poly& a);
void invntt_tomont(Poly& a);
void basemul_acc(Poly& r, const Poly* a, const Poly* b, int k);
}  // namespace portable
namespace avx2 {
bool available();
void ntt(Poly& a);
void invntt_tomont(Poly& a);
void basemul_acc(Poly& r, const Poly* a, const Poly* b, int k);
}  // namespace avx2

void reduce(Poly& a);
void to_mont(Poly& a);

// Uniform polynomial in the NTT domain from SHAKE128(seed), by rejection.
// The first squeeze is `first_squeeze` bytes (at most kXofFirstSqueeze);
// should that not yield 256 coefficients below q, a longer output (of which
// the first is a prefix) is taken and parsing resumes where it stopped.
// Three blocks hold 336 candidates for 256 places, each accepted with
// probability 0.81.
inline constexpr std::size_t kXofFirstSqueeze = 3 * 168;
void sample_ntt(Poly& a, const std::uint8_t seed[34], std::size_t first_squeeze = kXofFirstSqueeze);

// Centred binomial distribution with eta = 2 from 128 bytes.
void sample_cbd2(Poly& a, const std::uint8_t buf[128]);

// Compress_d / Decompress_d of a single coefficient in [0, q).
template <int D>
constexpr std::uint16_t compress(std::uint16_t x) {
  // floor((x * 2^D + (q-1)/2) / q) computed as a multiplication by an
  // over-approximation of 2^40 / q; the error stays below the smallest
  // fraction that could change the floor (checked for every x below).
  constexpr std::uint64_t m = ((std::uint64_t{1} << 40) + kQ - 1) / kQ;
  std::uint64_t n = (static_cast<std::uint64_t>(x) << D) + (kQ - 1) / 2;
  return static_cast<std::uint16_t>(((n * m) >> 40) & ((1u << D) - 1));
}
template <int D>
constexpr std::uint16_t decompress(std::uint16_t y) {
  return static_cast<std::uint16_t>((static_cast<std::uint32_t>(y) * kQ + (1u << (D - 1))) >> D);
}

}  // namespace halvorstine::mlkem::detail
