/*
 * Builds address strings from newly generated keys, so repeated calls give distinct contacts; the
 * private halves are discarded.
 */
#pragma once
#include <string>

#include "core/keys.hpp"
#include "platform/crypto/codec.hpp"
#include "platform/crypto/random.hpp"
#include "platform/mlkem/mlkem1024.hpp"

namespace halvorstine::stores::test {

// A valid plain address of fresh keys.
inline std::string fresh_address() {
  auto view = core::generate_x25519_keypair();
  auto spend = core::generate_x25519_keypair();
  return "velmora:" + crypto::hex_encode(view.public_key) + ":" + crypto::hex_encode(spend.public_key);
}

// Extends the two hex X25519 keys with an ML-KEM-1024 encapsulation key in base64url, under a
// different prefix.
inline std::string fresh_hybrid_address() {
  auto view = core::generate_x25519_keypair();
  auto spend = core::generate_x25519_keypair();
  return "velmorax:" + crypto::hex_encode(view.public_key) + ":" + crypto::hex_encode(spend.public_key) + ":" +
         crypto::base64url_encode(mlkem::generate().encapsulation_key);
}

}  // namespace halvorstine::stores::test
