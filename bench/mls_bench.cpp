// Costs of the group layer's operations, each also given as a multiple of
// one HPKE seal of 32 bytes measured at the start of the same run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>

#include "platform/crypto/keys.hpp"
#include "platform/mls/group.hpp"
#include "platform/mls/hpke.hpp"

using namespace halvorstine;
using namespace halvorstine::mls;

namespace {

// One fixed time for the key packages and the new groups alike, so the two agree whatever the day
// of the run.
constexpr std::uint64_t kNow = 1800000000;
// Set by measure_seal before the benchmarks run; in_seals divides by it, so the starting 0 would
// give infinite figures.
double g_seal_ns = 0;

// The seed's own initializer runs before the constructor body, which derives the public key from
// it. The group calls are later given the same seed, so signatures match that key.
struct Person {
  crypto::Ed25519Seed seed = crypto::ed25519_generate_seed();
  Bytes pub;
  Credential credential;
  explicit Person(const std::string& name) {
    auto p = crypto::ed25519_public(seed);
    pub.assign(p.begin(), p.end());
    credential.identity = to_bytes(name);
  }
  KeyPackageBundle key_package() const { return make_key_package(credential, pub, seed.view(), kNow); }
};

// Wall time of the measured parts of each iteration, to state it in seals.
struct Stopwatch {
  std::chrono::steady_clock::time_point started;
  double total_ns = 0;
  void start() { started = std::chrono::steady_clock::now(); }
  // Adds to the total instead of replacing it, so one stopwatch covers many start and stop pairs.
  void stop() { total_ns += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - started).count(); }
};

// Mean time of an iteration over the time of one seal: 600,000 ns in 3 iterations with a seal of
// 50,000 ns gives 200,000 / 50,000 = 4.
void in_seals(benchmark::State& state, const Stopwatch& w) {
  if (state.iterations() > 0) state.counters["x_hpke_seal"] = w.total_ns / static_cast<double>(state.iterations()) / g_seal_ns;
}

// The owner counts as one of the n members: n = 10 adds m1 to m9 in one commit, n = 1 adds no one.
// The added persons are dropped at once, so only the owner can still act.
Group group_of(std::size_t n, Person& owner) {
  auto g = Group::create(Bytes(16, 1), owner.credential, owner.pub, owner.seed.view(), GroupConfig{}, kNow).value();
  if (n > 1) {
    std::vector<KeyPackage> kps;
    for (std::size_t i = 1; i < n; ++i) kps.push_back(Person("m" + std::to_string(i)).key_package().key_package);
    (void)g.add_members(kps, owner.seed.view());
    (void)g.merge_pending_commit();
  }
  return g;
}

void BM_HpkeSeal32Bytes(benchmark::State& state) {
  auto kp = hpke::generate_key_pair();
  Bytes msg(32, 7);
  Stopwatch w;
  for (auto _ : state) {
    w.start();
    benchmark::DoNotOptimize(hpke::seal(kp.public_key, {}, {}, msg));
    w.stop();
  }
  in_seals(state, w);
}
BENCHMARK(BM_HpkeSeal32Bytes);

void BM_CreateGroupAndAddOne(benchmark::State& state) {
  Person alice("alice"), bob("bob");
  auto kp = bob.key_package();
  Stopwatch w;
  for (auto _ : state) {
    w.start();
    auto g = Group::create(Bytes(16, 2), alice.credential, alice.pub, alice.seed.view(), GroupConfig{}, kNow);
    auto out = g->add_members({kp.key_package}, alice.seed.view());
    benchmark::DoNotOptimize(g->merge_pending_commit());
    w.stop();
  }
  in_seals(state, w);
}
BENCHMARK(BM_CreateGroupAndAddOne)->Unit(benchmark::kMillisecond);

void BM_AddOneToGroupOf(benchmark::State& state) {
  Person owner("owner"), joiner("joiner");
  // Kept as bytes so that each iteration decodes a group of the same size; one live group would
  // grow by a member each time.
  const Bytes saved = group_of(static_cast<std::size_t>(state.range(0)), owner).encode();
  auto kp = joiner.key_package();
  Stopwatch w;
  for (auto _ : state) {
    state.PauseTiming();
    auto g = Group::decode(saved).value();
    state.ResumeTiming();
    w.start();
    auto out = g.add_members({kp.key_package}, owner.seed.view());
    benchmark::DoNotOptimize(g.merge_pending_commit());
    w.stop();
  }
  in_seals(state, w);
}
BENCHMARK(BM_AddOneToGroupOf)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond);

// Both ends of a two-member group. Alice adds Bob's public key package and merges her commit; Bob
// needs the whole bundle to join from the welcome.
struct Pair {
  Person alice{"alice"}, bob{"bob"};
  std::optional<Group> a, b;
  Pair() {
    a = Group::create(Bytes(16, 3), alice.credential, alice.pub, alice.seed.view(), GroupConfig{}, kNow).value();
    auto kp = bob.key_package();
    auto out = a->add_members({kp.key_package}, alice.seed.view()).value();
    (void)a->merge_pending_commit();
    b = Group::join(out.welcome->welcome, kp, GroupConfig{}).value();
  }
};

void BM_EncryptDecrypt1KiB(benchmark::State& state) {
  Pair p;
  Bytes msg(1024, 0x5a);
  Stopwatch w;
  for (auto _ : state) {
    w.start();
    auto m = p.a->encrypt(msg, p.alice.seed.view());
    benchmark::DoNotOptimize(p.b->process(*m));
    w.stop();
  }
  in_seals(state, w);
}
BENCHMARK(BM_EncryptDecrypt1KiB);

void BM_ProcessCommitThatAddsAMember(benchmark::State& state) {
  Pair p;
  Person carol("carol");
  auto kp = carol.key_package();
  const Bytes a_saved = p.a->encode(), b_saved = p.b->encode();
  Stopwatch w;
  for (auto _ : state) {
    state.PauseTiming();
    auto a = Group::decode(a_saved).value();
    auto b = Group::decode(b_saved).value();
    // Left unmerged, as just the commit is needed. Decoding both groups anew keeps b in the epoch
    // this commit was made for.
    auto out = a.add_members({kp.key_package}, p.alice.seed.view());
    state.ResumeTiming();
    w.start();
    benchmark::DoNotOptimize(b.process(out->commit));
    w.stop();
  }
  in_seals(state, w);
}
BENCHMARK(BM_ProcessCommitThatAddsAMember)->Unit(benchmark::kMillisecond);

// Averages 2000 seals outside the benchmark library, so the divisor exists even when a filter
// leaves BM_HpkeSeal32Bytes out.
void measure_seal() {
  auto kp = hpke::generate_key_pair();
  Bytes msg(32, 7);
  const int n = 2000;
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) benchmark::DoNotOptimize(hpke::seal(kp.public_key, {}, {}, msg));
  g_seal_ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() / n;
}

}  // namespace

int main(int argc, char** argv) {
  measure_seal();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
