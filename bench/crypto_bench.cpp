// Costs of the primitives every other figure is compared with.
#include <benchmark/benchmark.h>

#include "platform/crypto/keys.hpp"
#include "platform/crypto/random.hpp"

using namespace halvorstine::crypto;

static void BM_X25519ScalarMult(benchmark::State& state) {
  auto a = x25519_generate_secret();
  auto b = x25519_public(x25519_generate_secret());
  for (auto _ : state) benchmark::DoNotOptimize(x25519(a, b));
}
BENCHMARK(BM_X25519ScalarMult);

BENCHMARK_MAIN();
