// ML-KEM-1024 key generation, encapsulation and decapsulation, beside one
// X25519 scalar multiplication measured in the same run. Each ML-KEM figure
// also carries `per_x25519`: its time divided by that of an X25519 scalar
// multiplication timed right before and after it (the goal for
// decapsulation: at most 3).
#include <benchmark/benchmark.h>

#include <chrono>

#include "platform/crypto/keys.hpp"
#include "platform/crypto/random.hpp"
#include "platform/mlkem/mlkem1024.hpp"

using namespace halvorstine;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Seconds per X25519 scalar multiplication, over a short burst.
double x25519_seconds() {
  auto a = crypto::x25519_generate_secret();
  auto b = crypto::x25519_public(crypto::x25519_generate_secret());
  constexpr int kOps = 300;
  auto start = Clock::now();
  for (int i = 0; i < kOps; ++i) benchmark::DoNotOptimize(crypto::x25519(a, b));
  return seconds_since(start) / kOps;
}

// Runs `op` as the benchmark body and reports its cost relative to X25519.
template <class Op>
void relative_to_x25519(benchmark::State& state, Op op) {
  const double before = x25519_seconds();
  auto start = Clock::now();
  for (auto _ : state) op();
  const double per_op = seconds_since(start) / static_cast<double>(state.iterations());
  const double after = x25519_seconds();
  state.counters["per_x25519"] = per_op / ((before + after) / 2);
}

}  // namespace

static void BM_X25519ScalarMult(benchmark::State& state) {
  auto a = crypto::x25519_generate_secret();
  auto b = crypto::x25519_public(crypto::x25519_generate_secret());
  for (auto _ : state) benchmark::DoNotOptimize(crypto::x25519(a, b));
}
BENCHMARK(BM_X25519ScalarMult);

static void BM_MlkemKeygen(benchmark::State& state) {
  SecretArray<64> seed(crypto::os_random_array<64>());
  relative_to_x25519(state, [&] { benchmark::DoNotOptimize(mlkem::keygen(seed)); });
}
BENCHMARK(BM_MlkemKeygen);

static void BM_MlkemEncapsulate(benchmark::State& state) {
  auto kp = mlkem::generate();
  SecretArray<32> m(crypto::os_random_array<32>());
  relative_to_x25519(state, [&] { benchmark::DoNotOptimize(mlkem::encapsulate(kp.encapsulation_key, m)); });
}
BENCHMARK(BM_MlkemEncapsulate);

static void BM_MlkemDecapsulate(benchmark::State& state) {
  auto kp = mlkem::generate();
  auto enc = mlkem::encapsulate(kp.encapsulation_key);
  relative_to_x25519(state, [&] { benchmark::DoNotOptimize(mlkem::decapsulate(kp.decapsulation_key, enc->ciphertext)); });
}
BENCHMARK(BM_MlkemDecapsulate);

// A tampered ciphertext takes the implicit-rejection path; its cost must
// match the accepted one.
static void BM_MlkemDecapsulateTampered(benchmark::State& state) {
  auto kp = mlkem::generate();
  auto enc = mlkem::encapsulate(kp.encapsulation_key);
  enc->ciphertext[5] ^= 1;
  relative_to_x25519(state, [&] { benchmark::DoNotOptimize(mlkem::decapsulate(kp.decapsulation_key, enc->ciphertext)); });
}
BENCHMARK(BM_MlkemDecapsulateTampered);

BENCHMARK_MAIN();
