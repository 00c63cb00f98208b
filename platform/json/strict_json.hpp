#pragma once
// The one strict JSON reader of the system, and the writers.
//
// nlohmann's parser keeps the last of duplicate keys and accepts numbers of
// any size as doubles; stores and wire formats need more: duplicate keys are
// refused, integers are taken only when they are exact and in range, and
// strings must be valid UTF-8. Error texts name the position and the fault
// but never quote the input, which may be a key file.
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "platform/base/result.hpp"

namespace halvorstine::json {

using Json = nlohmann::ordered_json;

Result<Json> parse_strict(std::string_view text);

// Two-space indentation, as every store is written.
std::string dump_pretty(const Json& value);
// No white space, for wire metadata and audit lines.
std::string dump_compact(const Json& value);

// An integer of type Int when `value` is an exact integer within Int's range.
template <class Int>
  requires std::is_integral_v<Int>
std::optional<Int> exact_integer(const Json& value) {
  if (value.is_number_unsigned()) {
    auto v = value.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<Int>::max())) return std::nullopt;
    return static_cast<Int>(v);
  }
  if (value.is_number_integer()) {
    auto v = value.get<std::int64_t>();
    if constexpr (std::is_unsigned_v<Int>) {
      if (v < 0 || static_cast<std::uint64_t>(v) > std::numeric_limits<Int>::max()) return std::nullopt;
    } else {
      if (v < std::numeric_limits<Int>::min() || v > std::numeric_limits<Int>::max()) return std::nullopt;
    }
    return static_cast<Int>(v);
  }
  return std::nullopt;
}

// A member of an object, or null when the object has no such key.
const Json* find_member(const Json& object, std::string_view key);

// Read a lossy UTF-8 text from bytes: every invalid sequence becomes U+FFFD.
std::string utf8_lossy(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);

}  // namespace halvorstine::json
