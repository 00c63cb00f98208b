// ML-KEM-1024 key generation, encapsulation and decapsulation, beside one
// X25519 scalar multiplication measured in the same run (the goal:
// decapsulation within three times the X25519 figure).
#include <benchmark/benchmark.h>

#include "platform/crypto/keys.hpp"
#include "platform/crypto/random.hpp"
#include "platform/mlkem/mlkem1024.hpp"

using namespace halvorstine;

static void BM_X25519ScalarMult(benchmark::State& state) {
  auto a = crypto::x25519_generate_secret();
  auto b = crypto::x25519_public(crypto::x25519_generate_secret());
  for (auto _ : state) benchmark::DoNotOptimize(crypto::x25519(a, b));
}
BENCHMARK(BM_X25519ScalarMult);

static void BM_MlkemKeygen(benchmark::State& state) {
  SecretArray<64> seed(crypto::os_random_array<64>());
  for (auto _ : state) benchmark::DoNotOptimize(mlkem::keygen(seed));
}
BENCHMARK(BM_MlkemKeygen);

static void BM_MlkemEncapsulate(benchmark::State& state) {
  auto kp = mlkem::generate();
  SecretArray<32> m(crypto::os_random_array<32>());
  for (auto _ : state) benchmark::DoNotOptimize(mlkem::encapsulate(kp.encapsulation_key, m));
}
BENCHMARK(BM_MlkemEncapsulate);

static void BM_MlkemDecapsulate(benchmark::State& state) {
  auto kp = mlkem::generate();
  auto enc = mlkem::encapsulate(kp.encapsulation_key);
  for (auto _ : state) benchmark::DoNotOptimize(mlkem::decapsulate(kp.decapsulation_key, enc->ciphertext));
}
BENCHMARK(BM_MlkemDecapsulate);

// A tampered ciphertext takes the implicit-rejection path; its cost must
// match the accepted one.
static void BM_MlkemDecapsulateTampered(benchmark::State& state) {
  auto kp = mlkem::generate();
  auto enc = mlkem::encapsulate(kp.encapsulation_key);
  enc->ciphertext[5] ^= 1;
  for (auto _ : state) benchmark::DoNotOptimize(mlkem::decapsulate(kp.decapsulation_key, enc->ciphertext));
}
BENCHMARK(BM_MlkemDecapsulateTampered);

BENCHMARK_MAIN();
