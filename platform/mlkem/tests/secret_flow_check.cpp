// Run under valgrind's memcheck: the secret inputs (the message of an
// encapsulation, the private half and the rejection seed of a decapsulation
// key) are marked as undefined memory, so memcheck reports every branch and
// every memory address that depends on them. A clean run means no timing
// channel of that kind on these paths. Outputs are marked defined again
// before they are checked.
#include <valgrind/memcheck.h>

#include <cstdio>
#include <cstring>

#include "platform/crypto/hash.hpp"
#include "platform/mlkem/mlkem1024.hpp"

using namespace halvorstine;
using namespace halvorstine::mlkem;

namespace {

void secret(const void* p, std::size_t n) { (void)VALGRIND_MAKE_MEM_UNDEFINED(p, n); }
void published(const void* p, std::size_t n) { (void)VALGRIND_MAKE_MEM_DEFINED(p, n); }

int failures = 0;
void expect(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "FAILED: %s\n", what);
    ++failures;
  }
}

}  // namespace

int main() {
  for (int round = 0; round < 3; ++round) {
    const std::string tag = std::to_string(round);
    auto kp = keygen(SecretArray<64>(crypto::sha3_512(as_bytes("secret flow " + tag))));
    SecretArray<32> m(crypto::sha3_256(as_bytes("secret flow message " + tag)));

    secret(m.data(), m.size());
    auto enc = encapsulate(kp.encapsulation_key, m);
    expect(enc.has_value(), "encapsulate");
    if (!enc) continue;
    published(enc->ciphertext.data(), enc->ciphertext.size());
    published(enc->shared_secret.data(), enc->shared_secret.size());

    // s-hat (the first 1536 bytes) and z (the last 32); the encapsulation key
    // and its hash in between are public.
    secret(kp.decapsulation_key.data(), 1536);
    secret(kp.decapsulation_key.data() + 3136, 32);
    auto accepted = decapsulate(kp.decapsulation_key, enc->ciphertext);
    auto tampered_ct = enc->ciphertext;
    tampered_ct[round * 500] ^= 0x20;
    auto rejected = decapsulate(kp.decapsulation_key, tampered_ct);
    expect(accepted.has_value() && rejected.has_value(), "decapsulate");
    if (!accepted || !rejected) continue;
    published(accepted->data(), accepted->size());
    published(rejected->data(), rejected->size());
    expect(std::memcmp(accepted->data(), enc->shared_secret.data(), 32) == 0, "accepted secret matches");
    expect(std::memcmp(rejected->data(), enc->shared_secret.data(), 32) != 0, "rejected secret differs");
  }
  if (failures == 0) std::puts("ok");
  return failures == 0 ? 0 : 1;
}
