#pragma once
// Strict text codecs. Encoders write lower-case hex, standard Base64 with
// padding, and URL-safe Base64 without padding. Decoders accept only the
// canonical form of each and consume the whole input.
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/bytes.hpp"

namespace halvorstine::crypto {

std::string hex_encode(ByteView data);
// Upper and lower case digits are accepted; odd lengths and other characters are not.
std::optional<Bytes> hex_decode(std::string_view text);
template <std::size_t N>
std::optional<ByteArray<N>> hex_decode_array(std::string_view text) {
  if (text.size() != 2 * N) return std::nullopt;
  auto b = hex_decode(text);
  if (!b) return std::nullopt;
  ByteArray<N> a{};
  std::copy(b->begin(), b->end(), a.begin());
  return a;
}

std::string base64_encode(ByteView data);
// Standard alphabet, "=" padding present and canonical, no white space,
// unused trailing bits zero.
std::optional<Bytes> base64_decode(std::string_view text);

std::string base64url_encode(ByteView data);
// URL-safe alphabet without padding; "=" and non-zero trailing bits refused.
std::optional<Bytes> base64url_decode(std::string_view text);

}  // namespace halvorstine::crypto
