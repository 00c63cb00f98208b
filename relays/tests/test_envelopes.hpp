#pragma once
// Envelopes for the relay tests: the byte form is all a relay client looks
// at, so random field values are as good as sealed ones.
#include "core/envelope/envelope.hpp"
#include "platform/crypto/random.hpp"

namespace halvorstine::relays::test {

inline core::Envelope random_envelope(std::size_t ciphertext_bytes = 1040) {
  core::Envelope e;
  e.version = 1;
  e.timestamp = 1'700'000'000;
  e.fixed_word = core::kEnvelopeFixedWord;
  e.ephemeral_public = crypto::os_random_array<32>();
  e.view_tag = crypto::os_random_array<32>();
  e.pow_nonce = 7;
  e.nonce = crypto::os_random_array<24>();
  e.ciphertext = crypto::os_random_bytes(ciphertext_bytes);
  return e;
}

}  // namespace halvorstine::relays::test
