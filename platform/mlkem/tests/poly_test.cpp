// The arithmetic underneath, against plain definitions.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/crypto/hash.hpp"
#include "platform/mlkem/poly.hpp"

using namespace halvorstine;
using namespace halvorstine::mlkem::detail;

namespace {

// The % operator keeps the sign of its left operand, so q is added and the remainder taken again:
// -1 gives -1, then 3328. Results lie in 0 to q - 1, which makes differently reduced values
// comparable.
int mod_q(long v) { return static_cast<int>(((v % kQ) + kQ) % kQ); }

Poly random_poly(std::string_view label, int bound) {
  auto bytes = crypto::shake256(as_bytes(label), 2 * kN);
  Poly p;
  for (int i = 0; i < kN; ++i) {
    // Two bytes form a 16-bit number, reduced to 2 * bound + 1 values and then shifted to run from
    // -bound to bound. With bound 2 that is 0 to 4, shifted to -2 to 2.
    int v = (bytes[2 * i] | bytes[2 * i + 1] << 8) % (2 * bound + 1);
    p.c[i] = static_cast<std::int16_t>(v - bound);
  }
  return p;
}

// a * b in Z_q[X]/(X^256 + 1), schoolbook.
std::vector<int> negacyclic_product(const Poly& a, const Poly& b) {
  // The sums need more than 32 bits: 256 products of up to 3328 * 3328 come to about 2.8 billion.
  std::vector<long> r(kN, 0);
  for (int i = 0; i < kN; ++i)
    for (int j = 0; j < kN; ++j) {
      long p = static_cast<long>(a.c[i]) * b.c[j];
      // X^256 equals -1, so a product that runs past the top wraps round with its sign flipped: i
      // = 200 and j = 100 subtract from slot 44.
      if (i + j < kN) r[i + j] += p;
      else r[i + j - kN] -= p;
    }
  std::vector<int> out(kN);
  for (int i = 0; i < kN; ++i) out[i] = mod_q(r[i]);
  return out;
}

}  // namespace

TEST(MlkemPoly, NttMultiplicationEqualsSchoolbook) {
  // Runs from small noise-like inputs up to the full range on both sides, where an overflow in a
  // lazily reduced step would show.
  const std::pair<int, int> bounds[] = {{2, 2}, {kQ / 2, 2}, {kQ - 1, kQ / 2}, {kQ - 1, kQ - 1}};
  int n = 0;
  for (auto [ba, bb] : bounds) {
    Poly a = random_poly("a" + std::to_string(n), ba), b = random_poly("b" + std::to_string(n), bb);
    ++n;
    auto expected = negacyclic_product(a, b);
    Poly ta = a, tb = b, r;
    ntt(ta);
    ntt(tb);
    // The pointwise product leaves a factor of 1/65536 from Montgomery reduction. invntt_tomont
    // multiplies by 65536, so the two cancel and the result compares directly with the plain
    // product.
    basemul_acc(r, &ta, &tb, 1);
    invntt_tomont(r);
    for (int i = 0; i < kN; ++i) ASSERT_EQ(mod_q(r.c[i]), expected[i]) << "bounds " << ba << "," << bb << " at " << i;
  }
}

TEST(MlkemPoly, InverseNttUndoesNttUpToTheMontgomeryFactor) {
  Poly a = random_poly("inverse", kQ - 1), t = a;
  ntt(t);
  invntt_tomont(t);
  // No multiplication took place, so the factor 65536 from the inverse remains and the expected
  // value has to include it.
  for (int i = 0; i < kN; ++i) EXPECT_EQ(mod_q(t.c[i]), mod_q(static_cast<long>(a.c[i]) * 65536)) << i;
}

TEST(MlkemPoly, ReductionsAgreeWithModulo) {
  // The counter is an int because a 16-bit one could not pass 32767 to end the loop.
  for (int v = -32768; v <= 32767; ++v) {
    auto r = barrett_reduce(static_cast<std::int16_t>(v));
    ASSERT_EQ(mod_q(r), mod_q(v)) << v;
    // The result must be the centred representative, from -1664 to 1664, not merely congruent.
    ASSERT_LE(std::abs(r), kQ / 2) << v;
  }
  // The last two values sit at the edge of the range where Montgomery reduction keeps its result
  // below q in size.
  for (long a : {0L, 1L, -1L, 3328L * 3328L, -3328L * 3328L, 12345678L, -(kQ * 32767L), kQ * 32767L}) {
    auto r = montgomery_reduce(static_cast<std::int32_t>(a));
    // Montgomery reduction divides by 65536 modulo q, so multiplying back must give the input
    // again.
    EXPECT_EQ(mod_q(static_cast<long>(r) * 65536), mod_q(a)) << a;
    EXPECT_LT(std::abs(r), kQ) << a;
  }
}

TEST(MlkemPoly, CompressionRoundTripStaysWithinHalfAStep) {
  auto check = [](auto compress_fn, auto decompress_fn, int d) {
    for (int x = 0; x < kQ; ++x) {
      int y = decompress_fn(compress_fn(static_cast<std::uint16_t>(x)));
      int dist = std::abs(x - y);
      // Distance is measured round the circle modulo q. With d = 1, x = 3328 comes back as 0,
      // which is 1 away and not 3328.
      dist = std::min(dist, kQ - dist);
      // The limit is q / 2^(d+1) rounded to the nearest integer: 832 for d = 1, 52 for d = 5 and 1
      // for d = 11.
      ASSERT_LE(dist, (kQ + (1 << d)) / (1 << (d + 1))) << "d=" << d << " x=" << x;
    }
  };
  check(compress<1>, decompress<1>, 1);
  check(compress<5>, decompress<5>, 5);
  check(compress<11>, decompress<11>, 11);
}

TEST(MlkemPoly, CbdFollowsTheBitPairs) {
  // Each of the 256 coefficients uses four bits, which makes 128 bytes.
  auto buf = crypto::shake256(as_bytes("cbd"), 128);
  Poly p;
  sample_cbd2(p, buf.data());
  auto bit = [&](int i) { return (buf[i / 8] >> (i % 8)) & 1; };
  for (int i = 0; i < kN; ++i) {
    // Bits are taken from the low end of each byte. Coefficient 3 uses bits 12 to 15, the high
    // half of byte 1, and the difference of two pair sums lies in -2 to 2.
    int x = bit(4 * i) + bit(4 * i + 1), y = bit(4 * i + 2) + bit(4 * i + 3);
    ASSERT_EQ(p.c[i], x - y) << i;
  }
}

TEST(MlkemPoly, SamplingResumesCorrectlyWhenTheFirstSqueezeRunsOut) {
  std::uint8_t seed[34];
  for (int s = 0; s < 3; ++s) {
    auto rho = crypto::sha3_256(as_bytes("rho" + std::to_string(s)));
    std::memcpy(seed, rho.data(), 32);
    // The last two bytes are the matrix position appended to rho, so each s samples a different
    // stream.
    seed[32] = static_cast<std::uint8_t>(s);
    seed[33] = 1;
    Poly normal, starved, tiny;
    sample_ntt(normal, seed);
    // 168 bytes hold at most 112 candidates and 4 bytes only two, both short of 256. The sampler
    // must squeeze more and carry on at the right byte, or its output drifts from the plain
    // definition.
    sample_ntt(starved, seed, 168);
    sample_ntt(tiny, seed, 4);
    // Plain definition: 3 bytes -> two 12-bit candidates, keep those below q.
    auto stream = crypto::shake128(ByteView(seed, 34), 2000);
    std::vector<int> expected;
    for (std::size_t i = 0; expected.size() < kN; i += 3) {
      int d1 = stream[i] | (stream[i + 1] & 15) << 8, d2 = stream[i + 1] >> 4 | stream[i + 2] << 4;
      if (d1 < kQ) expected.push_back(d1);
      // The size is checked again because d1 may just have filled the last slot; otherwise a 257th
      // value could be added.
      if (d2 < kQ && expected.size() < kN) expected.push_back(d2);
    }
    for (int i = 0; i < kN; ++i) {
      ASSERT_EQ(normal.c[i], expected[i]) << i;
      ASSERT_EQ(starved.c[i], expected[i]) << i;
      ASSERT_EQ(tiny.c[i], expected[i]) << i;
    }
  }
}

TEST(MlkemPoly, VectorCodeMatchesPortableCodeBitForBit) {
  if (!avx2::available()) GTEST_SKIP() << "no AVX2 on this processor";
  for (int round = 0; round < 8; ++round) {
    const std::string tag = std::to_string(round);
    Poly a = random_poly("va" + tag, kQ - 1), p = a, v = a;
    portable::ntt(p);
    avx2::ntt(v);
    // Compares the stored words, not values modulo q, so both versions must reduce at the same
    // points and not just agree mathematically.
    ASSERT_EQ(std::memcmp(p.c, v.c, sizeof p.c), 0) << "ntt, round " << round;
    portable::invntt_tomont(p);
    avx2::invntt_tomont(v);
    ASSERT_EQ(std::memcmp(p.c, v.c, sizeof p.c), 0) << "invntt, round " << round;

    Poly xs[kK], ys[kK];
    for (int j = 0; j < kK; ++j) {
      xs[j] = random_poly("vx" + tag + std::to_string(j), kQ - 1);
      ys[j] = random_poly("vy" + tag + std::to_string(j), kQ - 1);
    }
    // Tries each vector length up to kK, so the accumulation is checked for partial sums as well.
    for (int k = 1; k <= kK; ++k) {
      Poly rp, rv;
      portable::basemul_acc(rp, xs, ys, k);
      avx2::basemul_acc(rv, xs, ys, k);
      ASSERT_EQ(std::memcmp(rp.c, rv.c, sizeof rp.c), 0) << "basemul, k = " << k << ", round " << round;
    }
  }
}

TEST(MlkemPoly, BothCodePathsMultiplyCorrectly) {
  using Fns = std::tuple<void (*)(Poly&), void (*)(Poly&), void (*)(Poly&, const Poly*, const Poly*, int)>;
  std::vector<std::pair<const char*, Fns>> paths = {
      {"portable", {portable::ntt, portable::invntt_tomont, portable::basemul_acc}}};
  // The portable path is tested on each machine, the vector path only where the processor has it.
  if (avx2::available()) paths.push_back({"avx2", {avx2::ntt, avx2::invntt_tomont, avx2::basemul_acc}});
  for (auto& [name, fns] : paths) {
    auto [fwd, inv, mul] = fns;
    // Sum of four products, as in a matrix-vector product.
    Poly xs[kK], ys[kK];
    std::vector<long> expected(kN, 0);
    for (int j = 0; j < kK; ++j) {
      xs[j] = random_poly(std::string("px") + std::to_string(j), kQ - 1);
      ys[j] = random_poly(std::string("py") + std::to_string(j), kQ / 2);
      // The plain product has to be taken first, because the transforms below overwrite both
      // inputs.
      auto prod = negacyclic_product(xs[j], ys[j]);
      for (int i = 0; i < kN; ++i) expected[i] += prod[i];
      fwd(xs[j]);
      fwd(ys[j]);
    }
    Poly r;
    mul(r, xs, ys, kK);
    inv(r);
    for (int i = 0; i < kN; ++i) ASSERT_EQ(mod_q(r.c[i]), mod_q(expected[i])) << name << " at " << i;
  }
}
