#include "platform/mlkem/poly.hpp"

#include <cstring>

#include "platform/crypto/hash.hpp"

namespace halvorstine::mlkem::detail {

namespace {

// The multiply-and-shift in compress() must equal exact rounding for every
// input; checking all of them here costs nothing at run time.
template <int D>
constexpr bool compress_exact() {
  for (std::uint32_t x = 0; x < kQ; ++x) {
    std::uint32_t exact = ((x << (D + 1)) + kQ) / (2 * kQ) % (1u << D);
    if (compress<D>(static_cast<std::uint16_t>(x)) != exact) return false;
  }
  return true;
}
static_assert(compress_exact<1>() && compress_exact<5>() && compress_exact<11>());
static_assert(kZetas[0] == -1044 && kZetas[1] == -758);

}  // namespace

void ntt(Poly& a) {
  int k = 1;
  for (int len = 128; len >= 2; len >>= 1) {
    for (int start = 0; start < kN; start += 2 * len) {
      const std::int16_t zeta = kZetas[k++];
      for (int j = start; j < start + len; ++j) {
        std::int16_t t = fqmul(zeta, a.c[j + len]);
        a.c[j + len] = static_cast<std::int16_t>(a.c[j] - t);
        a.c[j] = static_cast<std::int16_t>(a.c[j] + t);
      }
    }
  }
  reduce(a);
}

void invntt_tomont(Poly& a) {
  constexpr std::int16_t f = 1441;  // 2^32 / 128 mod q
  int k = 127;
  for (int len = 2; len <= 128; len <<= 1) {
    for (int start = 0; start < kN; start += 2 * len) {
      const std::int16_t zeta = kZetas[k--];
      for (int j = start; j < start + len; ++j) {
        std::int16_t t = a.c[j];
        a.c[j] = barrett_reduce(static_cast<std::int16_t>(t + a.c[j + len]));
        a.c[j + len] = fqmul(zeta, static_cast<std::int16_t>(a.c[j + len] - t));
      }
    }
  }
  for (auto& x : a.c) x = fqmul(x, f);
}

void basemul(Poly& r, const Poly& a, const Poly& b, bool accumulate) {
  for (int i = 0; i < kN / 4; ++i) {
    const std::int16_t zeta = kZetas[64 + i];
    for (int h = 0; h < 2; ++h) {
      const int o = 4 * i + 2 * h;
      const std::int16_t z = h ? static_cast<std::int16_t>(-zeta) : zeta;
      std::int16_t r0 = static_cast<std::int16_t>(fqmul(fqmul(a.c[o + 1], b.c[o + 1]), z) + fqmul(a.c[o], b.c[o]));
      std::int16_t r1 = static_cast<std::int16_t>(fqmul(a.c[o], b.c[o + 1]) + fqmul(a.c[o + 1], b.c[o]));
      if (accumulate) {
        r.c[o] = static_cast<std::int16_t>(r.c[o] + r0);
        r.c[o + 1] = static_cast<std::int16_t>(r.c[o + 1] + r1);
      } else {
        r.c[o] = r0;
        r.c[o + 1] = r1;
      }
    }
  }
}

void reduce(Poly& a) {
  for (auto& x : a.c) x = barrett_reduce(x);
}

void to_mont(Poly& a) {
  for (auto& x : a.c) x = fqmul(x, kMont2);
}

namespace {

// Parses 3-byte groups of `buf[pos..len)` into coefficients below q.
void rejection_parse(Poly& a, int& count, const std::uint8_t* buf, std::size_t& pos, std::size_t len) {
  while (count < kN && pos + 3 <= len) {
    const std::uint16_t d1 = static_cast<std::uint16_t>(buf[pos] | ((buf[pos + 1] & 0x0f) << 8));
    const std::uint16_t d2 = static_cast<std::uint16_t>((buf[pos + 1] >> 4) | (buf[pos + 2] << 4));
    pos += 3;
    if (d1 < kQ) a.c[count++] = static_cast<std::int16_t>(d1);
    if (d2 < kQ && count < kN) a.c[count++] = static_cast<std::int16_t>(d2);
  }
}

}  // namespace

void sample_ntt(Poly& a, const std::uint8_t seed[34], std::size_t first_squeeze) {
  const ByteView input(seed, 34);
  int count = 0;
  std::size_t pos = 0;
  std::uint8_t first[kXofFirstSqueeze];
  if (first_squeeze <= sizeof first) {
    crypto::shake128(input, std::span<std::uint8_t>(first, first_squeeze));
    rejection_parse(a, count, first, pos, first_squeeze);
  }
  // Rarely reached with the default first squeeze (it holds 448 candidates
  // for 256 places, each accepted with probability 0.81).
  std::size_t len = first_squeeze;
  while (count < kN) {
    len = len * 2 + 3;
    Bytes more = crypto::shake128(input, len);
    rejection_parse(a, count, more.data(), pos, len);
  }
}

void sample_cbd2(Poly& a, const std::uint8_t buf[128]) {
  for (int i = 0; i < kN / 8; ++i) {
    std::uint32_t t = static_cast<std::uint32_t>(buf[4 * i]) | static_cast<std::uint32_t>(buf[4 * i + 1]) << 8 |
                      static_cast<std::uint32_t>(buf[4 * i + 2]) << 16 |
                      static_cast<std::uint32_t>(buf[4 * i + 3]) << 24;
    std::uint32_t d = (t & 0x55555555u) + ((t >> 1) & 0x55555555u);
    for (int j = 0; j < 8; ++j) {
      auto x = static_cast<std::int16_t>((d >> (4 * j)) & 3);
      auto y = static_cast<std::int16_t>((d >> (4 * j + 2)) & 3);
      a.c[8 * i + j] = static_cast<std::int16_t>(x - y);
    }
  }
}

}  // namespace halvorstine::mlkem::detail
