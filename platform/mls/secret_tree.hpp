#pragma once
// The tree of per-sender encryption secrets of one epoch. Every member's
// leaf has a handshake and an application ratchet; a generation's key is
// handed out once and then forgotten. Receiving tolerates a few messages out
// of order and a bounded gap ahead.
#include <cstdint>
#include <map>
#include <optional>

#include "platform/mls/tls_codec.hpp"

namespace halvorstine::mls {

struct RatchetLimits {
  std::uint32_t out_of_order = 5;
  std::uint32_t max_forward = 1000;
};

struct MessageKey {
  std::uint32_t generation = 0;
  SecretBytes key;
  SecretBytes nonce;
};

enum class RatchetKind : std::uint8_t { kHandshake = 0, kApplication = 1 };

class SecretTree {
 public:
  SecretTree() = default;
  SecretTree(ByteView encryption_secret, std::uint32_t leaves, RatchetLimits limits = {});

  // The next key of the own sending chain.
  Result<MessageKey> next_for_sending(std::uint32_t leaf, RatchetKind kind);
  // The key of a received generation; refused when it was used, is too far
  // behind or too far ahead.
  Result<MessageKey> for_receiving(std::uint32_t leaf, RatchetKind kind, std::uint32_t generation);

  std::uint32_t leaves() const { return leaves_; }
  void encode(TlsWriter& w) const;
  static SecretTree decode(TlsReader& r);

 private:
  struct Ratchet {
    std::uint32_t next_generation = 0;
    SecretBytes secret;
    std::map<std::uint32_t, std::pair<SecretBytes, SecretBytes>> skipped;
  };
  struct LeafChains {
    Ratchet handshake;
    Ratchet application;
  };

  Result<LeafChains*> chains(std::uint32_t leaf);
  MessageKey derive(Ratchet& r);
  void remember(Ratchet& r, MessageKey k);

  std::uint32_t leaves_ = 0;
  RatchetLimits limits_;
  std::map<std::uint32_t, SecretBytes> node_secrets_;
  std::map<std::uint32_t, LeafChains> chains_;
};

// The key and nonce that protect the sender data, from the start of the ciphertext.
SecretBytes sender_data_key(ByteView sender_data_secret, ByteView ciphertext);
SecretBytes sender_data_nonce(ByteView sender_data_secret, ByteView ciphertext);

}  // namespace halvorstine::mls
