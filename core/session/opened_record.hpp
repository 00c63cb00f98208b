#pragma once
// The envelopes a session store has opened, newest last, as digests of their
// byte form. Relays hand every stored event over again on each new
// subscription (also after a restart), and a message whose key was used
// cannot be opened a second time: the record tells such a true copy, which
// is no news, from an envelope that cannot be opened for another reason
// (its key dropped, its number used twice, damage), which is reported.
#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "core/envelope/envelope.hpp"
#include "platform/base/bytes.hpp"

namespace halvorstine::core {

// The first 16 bytes of SHA-256 over the envelope's byte form. The same
// event delivered again, by one relay or by several, carries the same bytes.
using EnvelopeDigest = ByteArray<16>;
EnvelopeDigest envelope_digest(const Envelope& envelope);

// How many opened envelopes are remembered: about 256 KB of sessions.json
// when full. A copy of an envelope opened longer ago than that is reported
// like any envelope that cannot be opened.
inline constexpr std::size_t kOpenedRecordSize = 8192;

class OpenedRecord {
 public:
  bool contains(const EnvelopeDigest& digest) const;
  // Adds it as the newest entry; the oldest is dropped beyond the bound.
  void add(const EnvelopeDigest& digest);
  std::size_t size() const { return digests_.size(); }
  bool empty() const { return digests_.empty(); }

  // Stored form: the digests' lower-case hex, oldest first, one after the
  // other in a single string (32 characters each).
  std::string to_hex() const;
  // Nothing when the text is not whole digests in hex. Only the newest
  // kOpenedRecordSize entries are kept.
  static std::optional<OpenedRecord> from_hex(std::string_view text);

  bool operator==(const OpenedRecord&) const = default;

 private:
  std::deque<EnvelopeDigest> digests_;
};

}  // namespace halvorstine::core
