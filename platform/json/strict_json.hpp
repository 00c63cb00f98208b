#pragma once
// The one strict JSON reader of the system, and the writers.
//
// nlohmann's parser keeps the last of duplicate keys and accepts numbers of
// any size as doubles; stores and wire formats need more: duplicate keys are
// refused, integers are taken only when they are exact and in range, and
// strings must be valid UTF-8. Error texts name the position and the fault
// but never quote the input, which may be a key file.
//
// Reading is linear in the input and its memory bounded by it: objects are
// built without searching the keys they already hold, the keys of a large
// object are checked for duplicates once it ends, by their keyed hashes, and
// nesting deeper than kMaxNestingDepth is refused (every format of the
// program nests a handful of levels; a megabyte of "[" would otherwise cost
// a hundred megabytes).
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/base/result.hpp"

namespace halvorstine::json {

using Json = nlohmann::ordered_json;

inline constexpr std::size_t kMaxNestingDepth = 64;

Result<Json> parse_strict(std::string_view text);

// The duplicate-key rule for readers that build no document: keys of one
// object are collected, and `find_duplicate` names a key given twice, if any.
// Small objects are compared directly, large ones by their hashes, keyed
// with a secret of the process so that no input can make different keys
// collide: a hostile object of many keys costs n log n on integers, never n
// squared.
class KeyCollector {
 public:
  void add(std::string_view key);
  std::optional<std::string> find_duplicate() const;

 private:
  std::string bytes_;                                      // the keys, one after another
  std::vector<std::pair<std::size_t, std::size_t>> spans_;  // offset and length of each
};

// The key given twice among `keys` (the views may point anywhere), if any.
std::optional<std::string_view> find_duplicate_key(const std::vector<std::string_view>& keys);

// The reader's error for a duplicate key and for nesting beyond the limit.
std::string duplicate_key_error(std::string_view key);
std::string nesting_error();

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
