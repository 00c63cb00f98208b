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

namespace portable {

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

// Each pair (a0 + a1 X)(b0 + b1 X) mod (X^2 - zeta) is a0 b0 + a1 (b1 zeta)
// and a0 b1 + a1 b0. The products are summed over j in 32 bits (at most 8 q^2,
// within Montgomery reduction's range) and reduced once.
void basemul_acc(Poly& r, const Poly* a, const Poly* b, int k) {
  for (int i = 0; i < kN / 4; ++i) {
    for (int h = 0; h < 2; ++h) {
      const int o = 4 * i + 2 * h;
      const std::int16_t zeta = h ? static_cast<std::int16_t>(-kZetas[64 + i]) : kZetas[64 + i];
      std::int32_t s0 = 0, s1 = 0;
      for (int j = 0; j < k; ++j) {
        const std::int32_t a0 = a[j].c[o], a1 = a[j].c[o + 1], b0 = b[j].c[o], b1 = b[j].c[o + 1];
        s0 += a0 * b0 + a1 * fqmul(static_cast<std::int16_t>(b1), zeta);
        s1 += a0 * b1 + a1 * b0;
      }
      r.c[o] = montgomery_reduce(s0);
      r.c[o + 1] = montgomery_reduce(s1);
    }
  }
}

}  // namespace portable

void ntt(Poly& a) {
  if (avx2::available()) avx2::ntt(a);
  else portable::ntt(a);
}
void invntt_tomont(Poly& a) {
  if (avx2::available()) avx2::invntt_tomont(a);
  else portable::invntt_tomont(a);
}
void basemul_acc(Poly& r, const Poly* a, const Poly* b, int k) {
  if (avx2::available()) avx2::basemul_acc(r, a, b, k);
  else portable::basemul_acc(r, a, b, k);
}

void reduce(Poly& a) {
  for (auto& x : a.c) x = barrett_reduce(x);
}

void to_mont(Poly& a) {
  for (auto& x : a.c) x = fqmul(x, kMont2);
}

namespace {

// Parses 3-byte groups of `buf[pos..len)` into coefficients below q. Every
// candidate is stored and the count advanced by the comparison, so the loop
// has no data-dependent branch to mispredict (the data is public: this is
// for speed, not secrecy). `tmp` has room for one candidate past the end.
void rejection_parse(std::int16_t (&tmp)[kN + 1], int& count, const std::uint8_t* buf, std::size_t& pos,
                     std::size_t len) {
  while (count < kN && pos + 3 <= len) {
    const int d1 = buf[pos] | ((buf[pos + 1] & 0x0f) << 8);
    const int d2 = (buf[pos + 1] >> 4) | (buf[pos + 2] << 4);
    pos += 3;
    tmp[count] = static_cast<std::int16_t>(d1);
    count += d1 < kQ;
    tmp[count] = static_cast<std::int16_t>(d2);
    count += (d2 < kQ) & (count < kN);
  }
}

}  // namespace

void sample_ntt(Poly& a, const std::uint8_t seed[34], std::size_t first_squeeze) {
  const ByteView input(seed, 34);
  std::int16_t tmp[kN + 1];
  int count = 0;
  std::size_t pos = 0;
  std::uint8_t first[kXofFirstSqueeze];
  std::size_t len = first_squeeze < sizeof first ? first_squeeze : sizeof first;
  crypto::shake128(input, std::span<std::uint8_t>(first, len));
  rejection_parse(tmp, count, first, pos, len);
  // Rarely reached with the default first squeeze (below 1% of entries): a
  // block more of output, parsed from where the first one stopped.
  while (count < kN) {
    len += 168;
    Bytes more = crypto::shake128(input, len);
    rejection_parse(tmp, count, more.data(), pos, len);
  }
  std::memcpy(a.c, tmp, sizeof a.c);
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
