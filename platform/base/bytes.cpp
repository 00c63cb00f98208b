/*
 * Wraps libsodium's wipe and compare; sodium_memcmp takes one length for both buffers, so unequal
 * sizes are turned away first.
 */
#include "platform/base/bytes.hpp"

#include <sodium.h>

namespace halvorstine {

void secure_wipe(void* data, std::size_t size) noexcept { sodium_memzero(data, size); }

bool constant_time_equal(ByteView a, ByteView b) noexcept {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace halvorstine
