#pragma once
// Two sources of randomness: the operating system's generator, for every
// secret, and a per-thread generator seeded from it, for nonces, ids and
// jitter where speed matters more than a fresh system call.
#include "platform/base/bytes.hpp"

namespace halvorstine::crypto {

void os_random(std::span<std::uint8_t> out);
Bytes os_random_bytes(std::size_t n);
template <std::size_t N>
ByteArray<N> os_random_array() {
  ByteArray<N> a;
  os_random(a);
  return a;
}

// The calling thread's generator (ChaCha20 keyed from the system source).
void thread_random(std::span<std::uint8_t> out);
std::uint64_t thread_random_u64();
// Uniform in [0, bound) for bound > 0.
std::uint64_t thread_random_below(std::uint64_t bound);
template <std::size_t N>
ByteArray<N> thread_random_array() {
  ByteArray<N> a;
  thread_random(a);
  return a;
}

}  // namespace halvorstine::crypto
