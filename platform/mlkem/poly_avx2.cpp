// The NTT and the base multiplication with AVX2, 16 coefficients per
// register. Same arithmetic as the portable code, lane by lane: Montgomery
// products from the high and low halves of 16-bit multiplications, Barrett
// reduction through a high-half multiplication and a rounding shift. The
// results are identical to the portable functions' bit for bit.
#include "platform/mlkem/poly.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

namespace halvorstine::mlkem::detail {

namespace {

// Per-lane zetas for the three innermost NTT layers (butterfly distances 8,
// 4 and 2), where both halves of a butterfly sit in the same pair of
// registers. The lanes follow the arrangement made by split() below.
struct LaneZetas {
  alignas(32) std::int16_t forward[3][8][16];
  alignas(32) std::int16_t inverse[3][8][16];
  alignas(32) std::int16_t basemul[16][16];
};

constexpr LaneZetas make_lane_zetas() {
  LaneZetas z{};
  const int lens[3] = {8, 4, 2};
  for (int level = 0; level < 3; ++level) {
    const int len = lens[level];
    for (int p = 0; p < 8; ++p)
      for (int l = 0; l < 16; ++l) {
        // Lane l of the low-half register: even units come from the first
        // register of the pair, odd units from the second one.
        const int unit = l / len, offset = l % len;
        const int c = 32 * p + (unit % 2 == 0 ? unit * len + offset : 16 + (unit - 1) * len + offset);
        const int block = c / (2 * len);
        z.forward[level][p][l] = kZetas[128 / len + block];
        z.inverse[level][p][l] = kZetas[256 / len - 1 - block];
      }
  }
  for (int v = 0; v < 16; ++v)
    for (int l = 0; l < 16; ++l) {
      const int c = 16 * v + l;
      const std::int16_t zeta = kZetas[64 + c / 4];
      z.basemul[v][l] = (c / 2) % 2 ? static_cast<std::int16_t>(-zeta) : zeta;
    }
  return z;
}
constexpr LaneZetas kLaneZetas = make_lane_zetas();

}  // namespace

namespace avx2 {

bool available() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}

}  // namespace avx2

// Everything up to the pop below is compiled for AVX2 (gcc's pragma; clang,
// which the fuzzing build uses, takes the attribute form).
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif

namespace {

inline __m256i fqmul16(__m256i a, __m256i b) {
  const __m256i lo = _mm256_mullo_epi16(a, b);
  const __m256i hi = _mm256_mulhi_epi16(a, b);
  const __m256i t = _mm256_mullo_epi16(lo, _mm256_set1_epi16(static_cast<std::int16_t>(kQInv)));
  return _mm256_sub_epi16(hi, _mm256_mulhi_epi16(t, _mm256_set1_epi16(kQ)));
}

inline __m256i barrett16(__m256i a) {
  constexpr std::int16_t v = ((1 << 26) + kQ / 2) / kQ;
  __m256i t = _mm256_mulhi_epi16(a, _mm256_set1_epi16(v));
  t = _mm256_srai_epi16(_mm256_add_epi16(t, _mm256_set1_epi16(1 << 9)), 10);
  return _mm256_sub_epi16(a, _mm256_mullo_epi16(t, _mm256_set1_epi16(kQ)));
}

// Montgomery reduction of eight 32-bit sums; each result in its low half,
// sign-extended.
inline __m256i mont32(__m256i x) {
  __m256i t = _mm256_mullo_epi32(x, _mm256_set1_epi32(static_cast<int>(kQInv)));
  t = _mm256_srai_epi32(_mm256_slli_epi32(t, 16), 16);
  return _mm256_srai_epi32(_mm256_sub_epi32(x, _mm256_mullo_epi32(t, _mm256_set1_epi32(kQ))), 16);
}

inline void fwd_butterfly(__m256i& lo, __m256i& hi, __m256i zeta) {
  const __m256i t = fqmul16(hi, zeta);
  hi = _mm256_sub_epi16(lo, t);
  lo = _mm256_add_epi16(lo, t);
}

inline void inv_butterfly(__m256i& lo, __m256i& hi, __m256i zeta) {
  const __m256i t = lo;
  lo = barrett16(_mm256_add_epi16(t, hi));
  hi = fqmul16(zeta, _mm256_sub_epi16(hi, t));
}

// Swaps neighbouring units of `len` coefficients (len = 8, 4 or 2).
template <int Len>
inline __m256i swap_units(__m256i x) {
  if constexpr (Len == 8) return _mm256_permute4x64_epi64(x, 0x4e);
  else if constexpr (Len == 4) return _mm256_shuffle_epi32(x, 0x4e);
  else return _mm256_shuffle_epi32(x, 0xb1);
}
template <int Len>
constexpr int odd_units_mask() {
  return Len == 8 ? 0xf0 : Len == 4 ? 0xcc : 0xaa;
}

// Gathers the low halves of the butterflies in a register pair into `lo`
// and the high halves into `hi`; join() is its inverse.
template <int Len>
inline void split(__m256i a, __m256i b, __m256i& lo, __m256i& hi) {
  lo = _mm256_blend_epi32(a, swap_units<Len>(b), odd_units_mask<Len>());
  hi = _mm256_blend_epi32(swap_units<Len>(a), b, odd_units_mask<Len>());
}
template <int Len>
inline void join(__m256i lo, __m256i hi, __m256i& a, __m256i& b) {
  a = _mm256_blend_epi32(lo, swap_units<Len>(hi), odd_units_mask<Len>());
  b = _mm256_blend_epi32(swap_units<Len>(lo), hi, odd_units_mask<Len>());
}

template <int Len, int Level>
inline void fwd_inner_layer(__m256i* v) {
  for (int p = 0; p < 8; ++p) {
    __m256i lo, hi;
    split<Len>(v[2 * p], v[2 * p + 1], lo, hi);
    fwd_butterfly(lo, hi, _mm256_load_si256(reinterpret_cast<const __m256i*>(kLaneZetas.forward[Level][p])));
    join<Len>(lo, hi, v[2 * p], v[2 * p + 1]);
  }
}

template <int Len, int Level>
inline void inv_inner_layer(__m256i* v) {
  for (int p = 0; p < 8; ++p) {
    __m256i lo, hi;
    split<Len>(v[2 * p], v[2 * p + 1], lo, hi);
    inv_butterfly(lo, hi, _mm256_load_si256(reinterpret_cast<const __m256i*>(kLaneZetas.inverse[Level][p])));
    join<Len>(lo, hi, v[2 * p], v[2 * p + 1]);
  }
}

}  // namespace

namespace avx2 {

void ntt(Poly& a) {
  __m256i v[16];
  for (int i = 0; i < 16; ++i) v[i] = _mm256_load_si256(reinterpret_cast<const __m256i*>(a.c + 16 * i));
  int k = 1;
  for (int step = 8; step >= 1; step >>= 1) {  // butterfly distance 16 * step
    for (int start = 0; start < 16; start += 2 * step) {
      const __m256i zeta = _mm256_set1_epi16(kZetas[k++]);
      for (int j = start; j < start + step; ++j) fwd_butterfly(v[j], v[j + step], zeta);
    }
  }
  fwd_inner_layer<8, 0>(v);
  fwd_inner_layer<4, 1>(v);
  fwd_inner_layer<2, 2>(v);
  for (int i = 0; i < 16; ++i) _mm256_store_si256(reinterpret_cast<__m256i*>(a.c + 16 * i), barrett16(v[i]));
}

void invntt_tomont(Poly& a) {
  __m256i v[16];
  for (int i = 0; i < 16; ++i) v[i] = _mm256_load_si256(reinterpret_cast<const __m256i*>(a.c + 16 * i));
  inv_inner_layer<2, 2>(v);
  inv_inner_layer<4, 1>(v);
  inv_inner_layer<8, 0>(v);
  for (int step = 1; step <= 8; step <<= 1) {
    const int len = 16 * step;
    for (int start = 0; start < 16; start += 2 * step) {
      const __m256i zeta = _mm256_set1_epi16(kZetas[256 / len - 1 - start / (2 * step)]);
      for (int j = start; j < start + step; ++j) inv_butterfly(v[j], v[j + step], zeta);
    }
  }
  const __m256i f = _mm256_set1_epi16(1441);  // 2^32 / 128 mod q
  for (int i = 0; i < 16; ++i) _mm256_store_si256(reinterpret_cast<__m256i*>(a.c + 16 * i), fqmul16(v[i], f));
}

void basemul_acc(Poly& r, const Poly* a, const Poly* b, int k) {
  for (int i = 0; i < 16; ++i) {
    const __m256i zeta = _mm256_load_si256(reinterpret_cast<const __m256i*>(kLaneZetas.basemul[i]));
    __m256i s0 = _mm256_setzero_si256(), s1 = _mm256_setzero_si256();
    for (int j = 0; j < k; ++j) {
      const __m256i av = _mm256_load_si256(reinterpret_cast<const __m256i*>(a[j].c + 16 * i));
      const __m256i bv = _mm256_load_si256(reinterpret_cast<const __m256i*>(b[j].c + 16 * i));
      // (b0, b1 zeta) and (b1, b0) for every pair
      const __m256i bz = _mm256_blend_epi16(bv, fqmul16(bv, zeta), 0xaa);
      const __m256i bs = _mm256_shufflehi_epi16(_mm256_shufflelo_epi16(bv, 0xb1), 0xb1);
      s0 = _mm256_add_epi32(s0, _mm256_madd_epi16(av, bz));
      s1 = _mm256_add_epi32(s1, _mm256_madd_epi16(av, bs));
    }
    const __m256i out = _mm256_blend_epi16(mont32(s0), _mm256_slli_epi32(mont32(s1), 16), 0xaa);
    _mm256_store_si256(reinterpret_cast<__m256i*>(r.c + 16 * i), out);
  }
}

}  // namespace avx2

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

}  // namespace halvorstine::mlkem::detail

#else  // not x86: only the portable code exists

namespace halvorstine::mlkem::detail::avx2 {
bool available() { return false; }
void ntt(Poly& a) { portable::ntt(a); }
void invntt_tomont(Poly& a) { portable::invntt_tomont(a); }
void basemul_acc(Poly& r, const Poly* a, const Poly* b, int k) { portable::basemul_acc(r, a, b, k); }
}  // namespace halvorstine::mlkem::detail::avx2

#endif
