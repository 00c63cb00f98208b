#pragma once
// Address texts: "velmora:<view hex>:<spend hex>", or the hybrid form
// "velmorax:<view hex>:<spend hex>:<ML-KEM-1024 key, URL-safe Base64>".
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/bytes.hpp"

namespace halvorstine::core {

inline constexpr std::size_t kMlkemPublicBytes = 1568;
inline constexpr std::size_t kMlkemPublicBase64Chars = 2091;

struct PeerAddress {
  ByteArray<32> view_public{};
  ByteArray<32> spend_public{};
  // Exactly 1568 bytes when present: an ML-KEM-1024 encapsulation key.
  std::optional<Bytes> mlkem_public;

  bool operator==(const PeerAddress&) const = default;
};

// The address of a text, or nothing when the text is no address. Callers
// write their own error texts. Keys of small order are refused (every key
// agreement with them gives a secret anyone can compute), and so is an
// ML-KEM key with a coefficient out of range.
std::optional<PeerAddress> parse_address(std::string_view text);

// The one text of an address: "velmora:" and the lower-case hex of the view
// and spend keys, or, for the hybrid form, "velmorax:", the two keys and the
// ML-KEM key in URL-safe Base64 without padding. Two texts name the same
// address exactly when parse_address reads both and their texts are equal,
// whatever case, prefix or surrounding blanks they were written with.
std::string address_text(const PeerAddress& address);
// address_text of what parse_address reads, or nothing when it is no address.
std::optional<std::string> canonical_address(std::string_view text);

// The hybrid rule on the text after its prefix (three pieces; the third is
// the ML-KEM key). Reached through parse_address.
std::optional<PeerAddress> parse_hybrid_address(std::string_view text);

}  // namespace halvorstine::core
