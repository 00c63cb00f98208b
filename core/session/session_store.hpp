#pragma once
// The per-peer double-ratchet sessions, their file sessions.json, and the
// two operations on them: seal a plaintext for a peer, open a received
// envelope. The store is a value its caller owns; callers serialise every
// read-change-write of one store.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/address.hpp"
#include "core/envelope/envelope.hpp"
#include "core/keys.hpp"
#include "core/ratchet/ratchet.hpp"
#include "core/session/opened_record.hpp"
#include "platform/base/result.hpp"

namespace halvorstine::core {

inline constexpr std::string_view kSessionLabel = "Halvorstine-v1-Session";

// Keys of skipped messages, kept so that late messages still open, cost
// about 240 bytes of sessions.json each, and the store is read for every
// envelope addressed to this identity. Anyone who knows the address can
// start a session whose first message claims a number far ahead (the proof
// of work costs next to nothing), so the keys are bounded for the whole
// store, the oldest dropped first: about half a megabyte at most.
inline constexpr std::size_t kMaxKeptKeysPerStore = 2000;
// A new session whose very first message is already far ahead keeps only
// the keys of the messages just before it. A backlog delivered newest first
// by a relay still opens when it is no longer than this.
inline constexpr std::size_t kMaxKeptKeysFirstMessage = 100;

class SessionError {
 public:
  enum class Kind {
    NotAddressed,        // "envelope was not addressed to this identity"
    OuterDecryptFailed,  // "envelope scanned but the outer AEAD decryption failed"
    MissingHeader,       // "outer payload did not carry a ratchet header"
    Ratchet,             // "ratchet decrypt failed: {}"
    Io,                  // "session store i/o: {}"
    Json,                // "session store json: {}"
    // This very envelope was opened before (it is in the store's record):
    // relays deliver every stored event again on each subscription. Not a
    // failure; there is nothing to show.
    AlreadyOpened,       // "envelope was already opened"
    // The address holds a key of small order; sealing for it would use a
    // key anyone can compute.
    UnusablePeerKey,     // "peer address key cannot be used for key agreement"
  };

  // Only for containers that need a default value; holds an empty Io error.
  SessionError() = default;

  static SessionError not_addressed() { return SessionError(Kind::NotAddressed); }
  static SessionError outer_decrypt_failed() { return SessionError(Kind::OuterDecryptFailed); }
  static SessionError missing_header() { return SessionError(Kind::MissingHeader); }
  static SessionError ratchet(RatchetError e) { SessionError s(Kind::Ratchet); s.ratchet_ = e; return s; }
  static SessionError io(std::string cause) { SessionError s(Kind::Io); s.cause_ = std::move(cause); return s; }
  static SessionError json(std::string cause) { SessionError s(Kind::Json); s.cause_ = std::move(cause); return s; }
  static SessionError already_opened() { return SessionError(Kind::AlreadyOpened); }
  static SessionError unusable_peer_key() { return SessionError(Kind::UnusablePeerKey); }

  Kind kind() const { return kind_; }
  // The wrapped ratchet error of a Ratchet error.
  std::optional<RatchetError> ratchet_error() const { return ratchet_; }
  // The display text.
  std::string message() const;
  // The variant name; for wrapping variants followed by the wrapped error
  // in parentheses.
  std::string debug() const;

  bool operator==(const SessionError&) const = default;

 private:
  explicit SessionError(Kind k) : kind_(k) {}
  Kind kind_ = Kind::Io;
  std::optional<RatchetError> ratchet_;
  std::string cause_;
};

struct OpenedSender {
  ByteArray<32> signing_public{};
  ByteArray<64> signature{};
  bool verified = false;  // the signature holds over the ratchet header and ciphertext
};

struct OpenedMessage {
  Bytes plaintext;
  std::optional<OpenedSender> sender;  // absent when the payload carried no sender block
};

class SessionStore {
 public:
  // Session key -> state. Sending sessions are keyed by the hex of the first
  // 8 bytes of the peer's spend key, receiving sessions by "peer:" and the
  // hex of the first 8 bytes of the first ratchet key received.
  std::map<std::string, RatchetState> sessions;
  // The envelopes opened with this store, to recognise copies of them.
  OpenedRecord opened;

  // A missing file gives an empty store.
  static Result<SessionStore, SessionError> load(const std::filesystem::path& path);
  // Written whole to a temporary file beside it (mode 0600), flushed to disk
  // and renamed over the old file: a crash leaves the old or the new store.
  Result<void, SessionError> save(const std::filesystem::path& path) const;

  // States hold secrets and are never copied by accident.
  SessionStore clone() const;

  // {"sessions": {...}} and, once something was opened, "opened_envelopes"
  // with the record's hex. Readers that know only "sessions" skip it.
  std::string to_json_text() const;
  // Kept keys beyond the store's bound (a file written before there was
  // one) are dropped, the oldest first.
  static Result<SessionStore, SessionError> from_json_text(std::string_view text);

  // All kept keys of all sessions.
  std::size_t kept_key_count() const;
  // Drops kept keys, the oldest first across all sessions, until at most
  // `at_most` remain.
  void limit_kept_keys(std::size_t at_most);
  // The kept order for keys kept now: above that of every key held.
  std::uint64_t next_kept_order() const;
};

std::string sending_session_key(const ByteArray<32>& spend_public);
std::string receiving_session_key(const ByteArray<32>& ratchet_public);
// HKDF-SHA256 of the recipient's spend public key, without salt.
SecretArray<32> initial_root_key(const ByteArray<32>& spend_public);

// Seals `plaintext` for the peer and advances (or makes) the peer's sending
// session: version 2 when the address carries a 1568-byte ML-KEM key, else
// version 1. Fails only for an address whose keys cannot be used (small
// order, or an invalid ML-KEM key), without touching the store.
Result<Envelope, SessionError> session_seal(SessionStore& store, const PeerAddress& address, ByteView plaintext,
                                            const SecretArray<32>& signing_secret, std::uint32_t difficulty);

// Whether the envelope is one this identity can open: its view tag was made
// for this view key, and for version 2 a hybrid secret is at hand. Costs one
// X25519 and needs no session store, so envelopes for others are told apart
// before the store is read.
bool envelope_is_for(const Envelope& envelope, const SecretArray<32>& view_secret,
                     const HybridSecret* hybrid = nullptr);

// Nothing when the envelope is not for this identity (envelope_is_for); the
// store changes only when a message opens, and then also records the
// envelope. A copy of an envelope in that record gives AlreadyOpened; any
// other envelope that does not open gives its error (a message whose kept
// key was dropped: Ratchet with KeyNotKept). Kept keys stay within the
// store's bounds.
Result<std::optional<OpenedMessage>, SessionError> session_open(SessionStore& store, const Envelope& envelope,
                                                                const SecretArray<32>& view_secret,
                                                                const X25519KeyPair& spend,
                                                                const HybridSecret* hybrid = nullptr);

}  // namespace halvorstine::core
