#include "platform/crypto/random.hpp"

#include <sodium.h>

#include <stdexcept>

namespace halvorstine::crypto {

namespace {
struct SodiumInit {
  SodiumInit() {
    if (sodium_init() < 0) throw std::runtime_error("libsodium failed to initialise");
  }
};
const SodiumInit sodium_ready;

// A ChaCha20 keystream generator; rekeyed from its own output so that a
// later memory disclosure does not reveal earlier outputs.
class ThreadGenerator {
 public:
  ThreadGenerator() { randombytes_buf(key_.data(), key_.size()); }
  ~ThreadGenerator() { secure_wipe(key_.data(), key_.size()); }

  void fill(std::span<std::uint8_t> out) {
    if (out.empty()) return;
    ByteArray<crypto_stream_chacha20_NONCEBYTES> nonce{};
    for (int i = 0; i < 8; ++i) nonce[i] = static_cast<std::uint8_t>(counter_ >> (8 * i));
    ++counter_;
    Bytes stream(out.size() + key_.size());
    crypto_stream_chacha20(stream.data(), stream.size(), nonce.data(), key_.data());
    std::copy(stream.begin(), stream.begin() + out.size(), out.begin());
    std::copy(stream.begin() + out.size(), stream.end(), key_.begin());
    secure_wipe(stream.data(), stream.size());
  }

 private:
  ByteArray<crypto_stream_chacha20_KEYBYTES> key_{};
  std::uint64_t counter_ = 0;
};
}  // namespace

void os_random(std::span<std::uint8_t> out) {
  // An empty span may have no data pointer, which libsodium must not be given.
  if (out.empty()) return;
  randombytes_buf(out.data(), out.size());
}

Bytes os_random_bytes(std::size_t n) {
  Bytes b(n);
  os_random(b);
  return b;
}

void thread_random(std::span<std::uint8_t> out) {
  thread_local ThreadGenerator gen;
  gen.fill(out);
}

std::uint64_t thread_random_u64() {
  ByteArray<8> b;
  thread_random(b);
  std::uint64_t v = 0;
  for (auto x : b) v = (v << 8) | x;
  return v;
}

std::uint64_t thread_random_below(std::uint64_t bound) {
  if (bound == 0) return 0;
  // Rejection sampling keeps the result uniform.
  const std::uint64_t limit = UINT64_MAX - (UINT64_MAX % bound);
  for (;;) {
    auto v = thread_random_u64();
    if (v < limit) return v % bound;
  }
}

}  // namespace halvorstine::crypto
