// Costs of the cryptographic core, each beside one X25519 scalar
// multiplication measured in the same run. The goal for the view-tag check
// on an envelope for someone else (what every relay event costs) is at most
// 1.3 times one X25519.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>

#include "core/envelope/envelope.hpp"
#include "core/keys.hpp"
#include "core/ratchet/ratchet.hpp"
#include "core/session/session_store.hpp"
#include "platform/crypto/keys.hpp"

using namespace halvorstine;
using namespace halvorstine::core;

namespace {

struct Identity {
  X25519KeyPair view = generate_x25519_keypair();
  X25519KeyPair spend = generate_x25519_keypair();
  SecretArray<32> signing = generate_signing_secret();
  PeerAddress address() const { return PeerAddress{view.public_key, spend.public_key, std::nullopt}; }
};

InnerPayload sample_payload() {
  InnerPayload p;
  p.ratchet_header = Bytes(60, 1);
  p.ratchet_ciphertext = Bytes(116, 2);
  return p;
}

// The time of one X25519 scalar multiplication as BM_X25519ScalarMult
// measured it in this run (it runs first), so that every figure can also be
// read as a multiple of it.
double g_x25519_seconds = 0;

// Times the benchmark loop by the wall clock and adds the column "x25519":
// time per iteration divided by the time of one X25519.
class PerX25519 {
 public:
  explicit PerX25519(benchmark::State& state, bool reference = false)
      : state_(state), reference_(reference), start_(std::chrono::steady_clock::now()) {}
  ~PerX25519() {
    std::chrono::duration<double> d = std::chrono::steady_clock::now() - start_;
    double per_iteration = d.count() / static_cast<double>(std::max<benchmark::IterationCount>(state_.iterations(), 1));
    if (reference_ || g_x25519_seconds == 0) g_x25519_seconds = per_iteration;
    state_.counters["x25519"] = per_iteration / g_x25519_seconds;
  }

 private:
  benchmark::State& state_;
  bool reference_;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace

static void BM_X25519ScalarMult(benchmark::State& state) {
  auto a = crypto::x25519_generate_secret();
  auto b = crypto::x25519_public(crypto::x25519_generate_secret());
  PerX25519 timer(state, true);
  for (auto _ : state) benchmark::DoNotOptimize(crypto::x25519(a, b));
}
BENCHMARK(BM_X25519ScalarMult);

static void BM_ViewTagMiss(benchmark::State& state) {
  Identity bob, carol;
  auto env = *seal_envelope_v1(bob.view.public_key, bob.spend.public_key, sample_payload(), 300, 0);
  PerX25519 timer(state);
  for (auto _ : state) benchmark::DoNotOptimize(check_view_tag(env, carol.view.secret));
}
BENCHMARK(BM_ViewTagMiss);

static void BM_SessionOpenNotForMe(benchmark::State& state) {
  Identity alice, bob, carol;
  SessionStore a, c;
  auto env = *session_seal(a, bob.address(), as_bytes("hello"), alice.signing, 0);
  PerX25519 timer(state);
  for (auto _ : state) benchmark::DoNotOptimize(session_open(c, env, carol.view.secret, carol.spend));
}
BENCHMARK(BM_SessionOpenNotForMe);

static void BM_OpenEnvelopeV1(benchmark::State& state) {
  Identity bob;
  auto env = *seal_envelope_v1(bob.view.public_key, bob.spend.public_key, sample_payload(), 300, 0);
  PerX25519 timer(state);
  for (auto _ : state) {
    benchmark::DoNotOptimize(check_view_tag(env, bob.view.secret));
    benchmark::DoNotOptimize(open_envelope_v1(env, bob.spend.secret));
  }
}
BENCHMARK(BM_OpenEnvelopeV1);

// The whole receive path of one new message: view tag, outer open, ratchet
// (first message of a sender: receiver set-up included), signature check.
static void BM_SessionOpenFull(benchmark::State& state) {
  Identity alice, bob;
  SessionStore a;
  auto env = *session_seal(a, bob.address(), as_bytes("a short text message"), alice.signing, 0);
  PerX25519 timer(state);
  for (auto _ : state) {
    SessionStore b;
    benchmark::DoNotOptimize(session_open(b, env, bob.view.secret, bob.spend));
  }
}
BENCHMARK(BM_SessionOpenFull);

static void BM_SealEnvelopeV1Difficulty8(benchmark::State& state) {
  Identity bob;
  PerX25519 timer(state);
  for (auto _ : state)
    benchmark::DoNotOptimize(seal_envelope_v1(bob.view.public_key, bob.spend.public_key, sample_payload(), 300, 8));
}
BENCHMARK(BM_SealEnvelopeV1Difficulty8);

static void BM_SessionSealDifficulty8(benchmark::State& state) {
  Identity alice, bob;
  SessionStore a;
  PerX25519 timer(state);
  for (auto _ : state)
    benchmark::DoNotOptimize(session_seal(a, bob.address(), as_bytes("a short text message"), alice.signing, 8));
}
BENCHMARK(BM_SessionSealDifficulty8);

static void BM_OpenEnvelopeV2(benchmark::State& state) {
  Identity bob;
  auto kem = mlkem::generate();
  HybridSecret secret{bob.spend.secret.clone(), kem.decapsulation_key.clone()};
  auto env = *seal_envelope_v2(bob.view.public_key, bob.spend.public_key, kem.encapsulation_key, sample_payload(), 300, 0);
  PerX25519 timer(state);
  for (auto _ : state) {
    benchmark::DoNotOptimize(check_view_tag(env, bob.view.secret));
    benchmark::DoNotOptimize(open_envelope_v2(env, secret));
  }
}
BENCHMARK(BM_OpenEnvelopeV2);

static void BM_SealEnvelopeV2Difficulty8(benchmark::State& state) {
  Identity bob;
  auto kem = mlkem::generate();
  PerX25519 timer(state);
  for (auto _ : state)
    benchmark::DoNotOptimize(
        seal_envelope_v2(bob.view.public_key, bob.spend.public_key, kem.encapsulation_key, sample_payload(), 300, 8));
}
BENCHMARK(BM_SealEnvelopeV2Difficulty8);

static void BM_RatchetEncryptDecrypt(benchmark::State& state) {
  auto receiver = generate_x25519_keypair();
  SecretArray<32> root0(ByteArray<32>{7});
  auto tx = *ratchet_init_sender(root0, receiver.public_key);
  auto first = ratchet_encrypt(tx, as_bytes("x"));
  ByteArray<32> hk;
  std::copy(first.header.begin(), first.header.begin() + 32, hk.begin());
  auto rx = *ratchet_init_receiver(root0, receiver.secret, hk);
  (void)ratchet_decrypt(rx, first.header, first.ciphertext);
  const Bytes plaintext(200, 0x61);
  PerX25519 timer(state);
  for (auto _ : state) {
    auto m = ratchet_encrypt(tx, plaintext);
    auto r = ratchet_decrypt(rx, m.header, m.ciphertext);
    if (!r) state.SkipWithError("decrypt failed");
  }
}
BENCHMARK(BM_RatchetEncryptDecrypt);

BENCHMARK_MAIN();
