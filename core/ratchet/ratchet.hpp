#pragma once
// The double ratchet kept per session: a root key, one sending and one
// receiving chain, and an X25519 step whenever a header shows a new peer
// ratchet key.
//
// The counter in each header is used to step the receiving chain ahead over
// lost or late messages; the message keys of the skipped messages are kept
// (bounded) so that a late message still opens. A message at or below the
// chain's count whose key is not kept cannot be opened: its key was used, or
// dropped to keep the bound. A failed decryption leaves the state exactly as
// it was.
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <utility>

#include "platform/base/bytes.hpp"
#include "platform/base/result.hpp"
#include "platform/json/strict_json.hpp"

namespace halvorstine::core {

inline constexpr std::string_view kRootLabel = "Halvorstine-v1-Root";
inline constexpr std::size_t kRatchetHeaderBytes = 60;
// How far one message may move a receiving chain ahead.
inline constexpr std::uint32_t kMaxSkipAhead = 1000;
// How many keys of skipped messages one session keeps, the oldest dropped
// first: one skip of the greatest length is kept whole. (Each key costs about
// 240 bytes of sessions.json; the session store also bounds them all
// together.)
inline constexpr std::size_t kMaxKeptKeysPerSession = 1000;

enum class RatchetError {
  DecryptionFailed,
  InvalidHeader,
  // The header's counter is at or below the chain's and no key is kept for
  // it: the key was used (the message was opened before) or dropped to keep
  // the bound. Which of the two, the ratchet cannot tell.
  KeyNotKept,
};
// "Entschlüsselung fehlgeschlagen", "Ungültiger Header", ...
std::string_view ratchet_error_text(RatchetError error);
// The bare variant name.
std::string_view ratchet_error_name(RatchetError error);

struct SkippedMessageKey {
  ByteArray<32> ratchet_public{};  // the sender's ratchet key of that chain
  std::uint32_t counter = 0;       // the header counter of the skipped message
  SecretArray<32> message_key;
  // When the key was kept, as a number that only grows within one session
  // store, so that the store can drop its oldest keys first across all its
  // sessions. 0 for keys stored before the number was written.
  std::uint64_t kept_order = 0;
};

// What a decryption that skips messages keeps of their keys.
struct KeepRule {
  // At most this many keys stay in the session afterwards, the oldest (by
  // kept order, then counter) dropped first.
  std::size_t at_most = kMaxKeptKeysPerSession;
  // The kept order given to every key this decryption keeps.
  std::uint64_t kept_order = 0;
};

struct RatchetState {
  SecretArray<32> root_key;
  SecretArray<32> send_chain;
  SecretArray<32> recv_chain;  // zeros until the first receiving step
  SecretArray<32> ratchet_secret_bytes;
  ByteArray<32> peer_ratchet_public{};
  std::uint32_t send_count = 0;
  std::uint32_t recv_count = 0;
  bool recv_initialised = false;
  // Keys of skipped messages, oldest first.
  std::deque<SkippedMessageKey> skipped;
  // The X25519 secret in use, rebuilt from ratchet_secret_bytes after loading.
  SecretArray<32> live_secret;
  // Its public key, which every header carries.
  ByteArray<32> live_public{};

  RatchetState clone() const;
};

struct RatchetMessage {
  Bytes header;      // 60 bytes: ratchet public key, counter (u32 LE), nonce
  Bytes ciphertext;  // plaintext length + 16
};

std::pair<SecretArray<32>, SecretArray<32>> kdf_root(const SecretArray<32>& root, const SecretArray<32>& dh);
// (next chain key, message key)
std::pair<SecretArray<32>, SecretArray<32>> chain_key_step(const SecretArray<32>& chain_key);

// Nothing when the peer key has small order: every key agreement with it
// would give a secret anyone can compute.
std::optional<RatchetState> ratchet_init_sender(const SecretArray<32>& root0, const ByteArray<32>& peer_public);
std::optional<RatchetState> ratchet_init_receiver(const SecretArray<32>& root0, const SecretArray<32>& own_secret,
                                                  const ByteArray<32>& header_public);

RatchetMessage ratchet_encrypt(RatchetState& state, ByteView plaintext);
Result<Bytes, RatchetError> ratchet_decrypt(RatchetState& state, ByteView header, ByteView ciphertext,
                                            const KeepRule& keep = {});
void restore_ratchet_secret(RatchetState& state);

// The stored form: the eight fields as in sessions.json, 32-byte fields as
// arrays of 32 numbers, plus "skipped_message_keys" when keys are kept.
json::Json ratchet_state_to_json(const RatchetState& state);
// Error texts name "struct RatchetState". The live secret is not restored.
Result<RatchetState> ratchet_state_from_json(const json::Json& value);

}  // namespace halvorstine::core
