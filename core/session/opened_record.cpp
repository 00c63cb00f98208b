/*
 * Remembers which envelopes were opened, as a bounded queue of short digests with the newest at
 * the back. Lookups use envelope_digest; to_hex and from_hex carry the queue through the stored
 * session file in the same order.
 */
#include "core/session/opened_record.hpp"

#include <algorithm>

#include "platform/crypto/codec.hpp"
#include "platform/crypto/hash.hpp"

namespace halvorstine::core {

namespace {
// Two hex digits per byte: 32 for a 16-byte digest.
constexpr std::size_t kHexDigits = 2 * std::tuple_size_v<EnvelopeDigest>;
}

EnvelopeDigest envelope_digest(const Envelope& envelope) {
  auto full = crypto::sha256(envelope_to_bytes(envelope));
  EnvelopeDigest d;
  std::copy_n(full.begin(), d.size(), d.begin());
  return d;
}

bool OpenedRecord::contains(const EnvelopeDigest& digest) const {
  // Newest first: a copy usually comes soon after the original.
  return std::find(digests_.rbegin(), digests_.rend(), digest) != digests_.rend();
}

void OpenedRecord::add(const EnvelopeDigest& digest) {
  digests_.push_back(digest);
  while (digests_.size() > kOpenedRecordSize) digests_.pop_front();
}

std::string OpenedRecord::to_hex() const {
  std::string out;
  out.reserve(digests_.size() * kHexDigits);
  for (const auto& d : digests_) out += crypto::hex_encode(d);
  return out;
}

std::optional<OpenedRecord> OpenedRecord::from_hex(std::string_view text) {
  if (text.size() % kHexDigits != 0) return std::nullopt;
  const std::size_t count = text.size() / kHexDigits;
  // For 8193 stored digests skip is 1 and the oldest is left out. It is still decoded, so bad hex
  // there refuses the text as well.
  const std::size_t skip = count > kOpenedRecordSize ? count - kOpenedRecordSize : 0;
  OpenedRecord record;
  for (std::size_t i = 0; i < count; ++i) {
    auto d = crypto::hex_decode_array<16>(text.substr(i * kHexDigits, kHexDigits));
    if (!d) return std::nullopt;
    if (i >= skip) record.digests_.push_back(*d);
  }
  return record;
}

}  // namespace halvorstine::core
