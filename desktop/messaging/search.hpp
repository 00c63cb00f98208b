#pragma once
// Search over the stored history: newest first, byte ranges of every match
// after ASCII lowering, an optional exact sender filter and a hit limit.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "desktop/messaging/history_scan.hpp"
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

// What the search reads of each record (plaintext, timestamp, direction,
// sender_label, kind and a file's name), the texts of all records kept
// together in one block, each record's one after the other: a history of
// 100,000 records is kept in about the size of its texts.
class SearchIndex : public RecordSink {
 public:
  void record(const RecordView& r) override;
  void clear() override;
  // Room for this many records and bytes of their texts.
  void reserve(std::size_t records, std::size_t text_bytes);
  std::size_t size() const { return rows_.size(); }
  // search_records over the records taken.
  std::vector<SearchHit> search(std::string_view lowered_query, const std::optional<std::string>& sender_filter,
                                std::optional<std::uint32_t> limit) const;

 private:
  // The texts of one record in the block, in this order, the plaintext last:
  // its length is what is left up to the next record's texts.
  enum Text { kTimestamp, kDirection, kSenderLabel, kKind, kFilename, kShortTexts };
  struct Row {
    std::size_t start = 0;
    std::size_t lengths[kShortTexts] = {};
    bool has_kind = false, has_filename = false;
  };
  struct Texts {
    std::string_view timestamp, direction, sender_label, kind, filename, plaintext;
  };
  Texts texts_of(std::size_t row) const;
  std::string block_;
  std::vector<Row> rows_;
};

}  // namespace halvorstine::messaging
