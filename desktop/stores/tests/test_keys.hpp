#pragma once
#include <string>

#include "core/keys.hpp"
#include "platform/crypto/codec.hpp"
#include "platform/crypto/random.hpp"

namespace halvorstine::stores::test {

// A valid plain address of fresh keys.
inline std::string fresh_address() {
  auto view = core::generate_x25519_keypair();
  auto spend = core::generate_x25519_keypair();
  return "velmora:" + crypto::hex_encode(view.public_key) + ":" + crypto::hex_encode(spend.public_key);
}

inline std::string fresh_hybrid_address() {
  auto view = core::generate_x25519_keypair();
  auto spend = core::generate_x25519_keypair();
  return "velmorax:" + crypto::hex_encode(view.public_key) + ":" + crypto::hex_encode(spend.public_key) + ":" +
         crypto::base64url_encode(crypto::os_random_bytes(1568));
}

}  // namespace halvorstine::stores::test
