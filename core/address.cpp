/*
 * Turns address texts into public keys and back. parse_address trims the text, picks the plain or
 * hybrid form by prefix or by the number of pieces, and leaves the hybrid form to
 * parse_hybrid_address. Both paths send the view and spend keys through decode_key, so neither bad
 * hex nor a small-order point gets into a parsed PeerAddress. canonical_address parses and prints
 * again, which gives differently written texts one spelling.
 */
#include "core/address.hpp"

#include <vector>

#include "core/keys.hpp"
#include "platform/crypto/codec.hpp"
#include "platform/mlkem/mlkem1024.hpp"

namespace halvorstine::core {

namespace {

constexpr std::string_view kPrefix = "velmora:";
constexpr std::string_view kHybridPrefix = "velmorax:";

// Code points with the Unicode White_Space property, in UTF-8.
constexpr std::string_view kWhiteSpace[] = {
    "\t", "\n", "\v", "\f", "\r", " ", "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80",
    "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85",
    "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
    "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};

std::string_view trim_white_space(std::string_view s) {
  // Passes repeat until one removes nothing, because a blank can uncover another that stands
  // earlier in the table. For " \tx" the first pass drops only the space, and the tab goes in the
  // second.
  for (bool changed = true; changed && !s.empty();) {
    changed = false;
    for (auto ws : kWhiteSpace) {
      if (s.starts_with(ws)) { s.remove_prefix(ws.size()); changed = true; }
      if (s.ends_with(ws)) { s.remove_suffix(ws.size()); changed = true; }
    }
  }
  return s;
}

std::optional<ByteArray<32>> decode_key(std::string_view hex) {
  auto key = crypto::hex_decode_array<32>(hex);
  if (!key || is_small_order_point(*key)) return std::nullopt;
  return key;
}

}  // namespace

std::optional<PeerAddress> parse_hybrid_address(std::string_view text) {
  auto first = text.find(':');
  if (first == std::string_view::npos) return std::nullopt;
  auto second = text.find(':', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  auto view = decode_key(text.substr(0, first));
  auto spend = decode_key(text.substr(first + 1, second - first - 1));
  if (!view || !spend) return std::nullopt;
  auto third = text.substr(second + 1);
  // Without padding, 1568 bytes are 522 groups of three and two bytes over: 522 * 4 + 3 = 2091
  // characters. Any other length is refused before decoding.
  if (third.size() != kMlkemPublicBase64Chars) return std::nullopt;
  auto mlkem = crypto::base64url_decode(third);
  if (!mlkem || mlkem->size() != kMlkemPublicBytes) return std::nullopt;
  // A key with a coefficient out of range could never be encapsulated to.
  if (!mlkem::check_encapsulation_key(*mlkem)) return std::nullopt;
  return PeerAddress{*view, *spend, std::move(*mlkem)};
}

std::optional<PeerAddress> parse_address(std::string_view text) {
  text = trim_white_space(text);
  if (text.starts_with(kHybridPrefix)) return parse_hybrid_address(text.substr(kHybridPrefix.size()));
  if (text.starts_with(kPrefix)) text.remove_prefix(kPrefix.size());

  std::vector<std::string_view> pieces;
  // Empty pieces are kept, so "a::b" counts as three and an empty text as one.
  for (std::size_t start = 0;;) {
    auto colon = text.find(':', start);
    pieces.push_back(text.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  // Three pieces are read as hybrid even with the plain prefix or none; address_text then writes
  // them with the hybrid prefix.
  if (pieces.size() == 3) return parse_hybrid_address(text);
  if (pieces.size() != 2) return std::nullopt;
  auto view = decode_key(pieces[0]);
  auto spend = decode_key(pieces[1]);
  if (!view || !spend) return std::nullopt;
  return PeerAddress{*view, *spend, std::nullopt};
}

std::string address_text(const PeerAddress& address) {
  std::string text = std::string(address.mlkem_public ? kHybridPrefix : kPrefix) + crypto::hex_encode(address.view_public) +
                     ":" + crypto::hex_encode(address.spend_public);
  if (address.mlkem_public) text += ":" + crypto::base64url_encode(*address.mlkem_public);
  return text;
}

std::optional<std::string> canonical_address(std::string_view text) {
  auto address = parse_address(text);
  if (!address) return std::nullopt;
  return address_text(*address);
}

}  // namespace halvorstine::core
