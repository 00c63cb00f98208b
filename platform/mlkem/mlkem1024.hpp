#pragma once
// ML-KEM-1024 (FIPS 203): a key-encapsulation mechanism built on module
// lattices. The deterministic entry points (`keygen(seed)`, `encapsulate(ek,
// m)`) exist for tests; everything else draws its randomness from the system
// source.
#include <cstddef>
#include <optional>

#include "platform/base/bytes.hpp"

namespace halvorstine::mlkem {

inline constexpr std::size_t kEncapsulationKeyBytes = 1568, kDecapsulationKeyBytes = 3168,
                             kCiphertextBytes = 1568, kSharedSecretBytes = 32, kSeedBytes = 64;

using EncapsulationKey = ByteArray<kEncapsulationKeyBytes>;
using DecapsulationKey = SecretArray<kDecapsulationKeyBytes>;
using Ciphertext = ByteArray<kCiphertextBytes>;
using SharedSecret = SecretArray<kSharedSecretBytes>;

struct KeyPair {
  EncapsulationKey encapsulation_key;
  DecapsulationKey decapsulation_key;
};

// seed = d || z, 32 bytes each.
KeyPair keygen(const SecretArray<kSeedBytes>& seed);
KeyPair generate();

// The right size, and every 12-bit coefficient below the modulus (an encoded
// key that re-encodes to itself).
bool check_encapsulation_key(ByteView ek);

struct Encapsulated {
  Ciphertext ciphertext;
  SharedSecret shared_secret;
};

// Nothing when `ek` fails `check_encapsulation_key`.
std::optional<Encapsulated> encapsulate(ByteView ek);
std::optional<Encapsulated> encapsulate(ByteView ek, const SecretArray<32>& m);

// Nothing only for a wrongly sized ciphertext or a decapsulation key whose
// stored hash of its encapsulation key does not match. A ciphertext that was
// altered yields a pseudorandom secret derived from the key and the
// ciphertext (implicit rejection), never an error, so a caller cannot be used
// as an oracle.
std::optional<SharedSecret> decapsulate(const DecapsulationKey& dk, ByteView ciphertext);

}  // namespace halvorstine::mlkem
