#pragma once
// Nostr events (NIP-01) of kind 1059 that carry envelopes, and the frames a
// relay client sends and reads. Everything here is a pure function.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/envelope/envelope.hpp"
#include "core/envelope/limits.hpp"
#include "platform/base/bytes.hpp"

namespace halvorstine::relays {

inline constexpr std::uint64_t kEnvelopeKind = 1059;
inline constexpr std::string_view kDirectSubscriptionId = "velmora-sub-1";
inline constexpr std::string_view kStealthSubscriptionId = "velmora-stealth-sub-1";

// The largest event content: the hex of the largest envelope any sender
// seals (a 5 MiB file, see core/envelope/limits.hpp).
inline constexpr std::size_t kMaxEventContentChars = 2 * core::kMaxEnvelopeBytes;
// The largest frame that can carry such an event: the content plus the
// event's other fields, a subscription id and the frame around them, with
// ample room. Relays may send up to 64 MiB; a larger frame is dropped before
// it is parsed.
inline constexpr std::size_t kMaxFrameBytes = kMaxEventContentChars + 64 * 1024;
// A relay's answer to a published event ("OK", "CLOSED", "NOTICE") is a
// line of text; a larger frame is no answer and is not parsed.
inline constexpr std::size_t kMaxAnswerFrameBytes = 64 * 1024;

struct NostrEvent {
  std::string id;          // 64 lower-case hex digits: SHA-256 of the serialisation
  std::string pubkey;      // 64 lower-case hex digits: BIP-340 x-only key
  std::uint64_t created_at = 0;
  std::uint64_t kind = 0;
  std::vector<std::vector<std::string>> tags;
  std::string content;     // lower-case hex of the envelope's bytes
  std::string sig;         // 128 lower-case hex digits: BIP-340 signature of the id

  bool operator==(const NostrEvent&) const = default;
};

// A secp256k1 key pair made from the system's random source; it exists only
// in memory and wipes itself.
class EventKeys {
 public:
  EventKeys();
  ~EventKeys();
  EventKeys(const EventKeys&) = delete;
  EventKeys& operator=(const EventKeys&) = delete;

  // The x-only public key as 64 lower-case hex digits.
  const std::string& public_hex() const { return public_hex_; }
  // The opaque libsecp256k1 key pair (96 bytes).
  const std::uint8_t* native() const { return keypair_.data(); }

 private:
  SecretArray<96> keypair_;  // the opaque secp256k1_keypair
  std::string public_hex_;
};

// The NIP-01 serialisation [0,pubkey,created_at,kind,tags,content].
std::string event_serialisation(const NostrEvent& event);

// A signed kind-1059 event carrying `envelope_bytes`, stamped with `now`
// (a time before 1970 gives 0).
NostrEvent build_signed_event(ByteView envelope_bytes, const EventKeys& keys,
                              std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// True when `sig` is a valid BIP-340 signature of `id` under `pubkey` and
// `id` is the digest of the serialisation.
bool verify_event(const NostrEvent& event);

// The event as a compact JSON object, keys in byte order.
std::string event_json(const NostrEvent& event);
// ["EVENT",<event>]
std::string event_message(const NostrEvent& event);
// ["REQ",<id>,{"kinds":[1059]}]
std::string req_message(std::string_view subscription_id);

// Reads an event from its JSON object form (each of the seven keys once,
// others skipped) or its array form (exactly seven values in field order);
// nothing for a text larger than kMaxFrameBytes.
std::optional<NostrEvent> event_from_json_text(std::string_view json);

// The envelope of a received "EVENT" frame, or nothing for anything else
// (a frame larger than kMaxFrameBytes, an event content longer than
// kMaxEventContentChars included).
std::optional<core::Envelope> envelope_from_frame(std::string_view text);
std::optional<core::Envelope> envelope_from_event(const NostrEvent& event);

// What a relay answered to a published event.
struct PublishAnswer {
  enum class Kind { Unrelated, Accepted, Refused, Closed, Notice };
  Kind kind = Kind::Unrelated;
  std::string message;  // the relay's own text
};
// Reads one frame received after publishing the event `event_id`: its "OK"
// (accepted or refused), a "CLOSED", a "NOTICE", or anything else.
PublishAnswer read_publish_answer(std::string_view text, std::string_view event_id);

}  // namespace halvorstine::relays
