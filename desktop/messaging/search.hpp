#pragma once
// Search over the stored history: newest first, byte ranges of every match
// after ASCII lowering, an optional exact sender filter and a hit limit.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "desktop/messaging/message_record.hpp"
#include "platform/json/strict_json.hpp"

namespace halvorstine::messaging {

using ByteRange = std::pair<std::size_t, std::size_t>;  // [start, end) into the UTF-8 bytes

struct SearchHit {
  std::size_t msg_idx = 0;
  std::string timestamp;
  std::string direction;
  std::string sender_label;
  std::string plaintext;
  std::optional<std::string> kind;
  std::vector<ByteRange> match_ranges;
  bool operator==(const SearchHit&) const = default;
};

inline constexpr std::uint32_t kDefaultSearchLimit = 100;

json::Json to_json(const SearchHit& hit);
json::Json to_json(const std::vector<SearchHit>& hits);

// Every occurrence of the lowered query in the ASCII-lowered text, overlapping
// ones included; empty for an empty query.
std::vector<ByteRange> match_ranges(std::string_view text, std::string_view lowered_query);

// The trimmed, ASCII-lowered query, or nothing when only white space is left.
std::optional<std::string> normalize_query(std::string_view query);

// Scans from the last record to the first; stops once the hits reach the
// limit (checked after each hit, so 0 still gives one).
std::vector<SearchHit> search_records(const std::vector<IncomingMessage>& records, std::string_view lowered_query,
                                      const std::optional<std::string>& sender_filter,
                                      std::optional<std::uint32_t> limit);

}  // namespace halvorstine::messaging
