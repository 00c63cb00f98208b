/*
 * Keeps the searched texts of all records in one string and scans them from the newest row back.
 * record appends one record's texts and a row of their lengths; texts_of cuts them out again in
 * the same order, so the two must change together. search tries match_ranges on each plaintext,
 * then falls back to the file name, and to_json turns the hits into the answer. Queries must come
 * in already lowered, which normalize_query does.
 */
#include "desktop/messaging/search.hpp"

#include "desktop/messaging/text.hpp"

namespace halvorstine::messaging {

using json::Json;

Json to_json(const SearchHit& hit) {
  Json j = Json::object();
  j["msg_idx"] = hit.msg_idx;
  j["timestamp"] = hit.timestamp;
  j["direction"] = hit.direction;
  j["sender_label"] = hit.sender_label;
  j["plaintext"] = hit.plaintext;
  if (hit.kind) j["kind"] = *hit.kind;
  Json ranges = Json::array();
  for (auto [s, e] : hit.match_ranges) ranges.push_back(Json::array({s, e}));
  j["match_ranges"] = std::move(ranges);
  return j;
}

Json to_json(const std::vector<SearchHit>& hits) {
  Json j = Json::array();
  for (const auto& h : hits) j.push_back(to_json(h));
  return j;
}

// Only the text is lowered here: a query with a capital ASCII letter finds nothing. Offsets found
// in the lowered copy fit the original because ASCII lowering keeps the byte count.
std::vector<ByteRange> match_ranges(std::string_view text, std::string_view q) {
  std::vector<ByteRange> out;
  if (q.empty()) return out;
  const std::string lowered = ascii_lower(text);
  std::size_t p = 0;
  while (p <= lowered.size()) {
    auto m = lowered.find(q, p);
    if (m == std::string::npos) break;
    out.emplace_back(m, m + q.size());
    // Steps one character, not one match, so overlaps are kept: "aa" in "aaa" gives [0,2) and
    // then, from p = 1, [1,3).
    p = m + utf8_char_length(static_cast<unsigned char>(lowered[m]));
  }
  return out;
}

std::optional<std::string> normalize_query(std::string_view query) {
  auto t = trim_unicode_whitespace(query);
  if (t.empty()) return std::nullopt;
  return ascii_lower(t);
}

std::vector<SearchHit> search_records(const std::vector<IncomingMessage>& records, std::string_view q,
                                      const std::optional<std::string>& sender_filter,
                                      std::optional<std::uint32_t> limit) {
  SearchIndex index;
  index.reserve(records.size(), 0);
  for (const auto& m : records) index.record(view_of(m));
  return index.search(q, sender_filter, limit);
}

void SearchIndex::reserve(std::size_t records, std::size_t text_bytes) {
  rows_.reserve(records);
  block_.reserve(text_bytes);
}

void SearchIndex::record(const RecordView& r) {
  Row row;
  row.start = block_.size();
  // A text that is not kept leaves its length at 0, so texts_of takes an empty view for it;
  // has_kind and has_filename tell absent from empty.
  auto keep = [&](Text which, std::string_view t) {
    row.lengths[which] = t.size();
    block_.append(t);
  };
  keep(kTimestamp, r.timestamp);
  keep(kDirection, r.direction);
  keep(kSenderLabel, r.sender_label);
  if (r.kind) {
    row.has_kind = true;
    keep(kKind, *r.kind);
  }
  if (r.file_meta) {
    row.has_filename = true;
    keep(kFilename, r.file_meta->filename);
  }
  block_.append(r.plaintext);
  rows_.push_back(row);
}

void SearchIndex::clear() {
  block_.clear();
  rows_.clear();
}

// The views point into block_, so they hold only until the next record or clear.
SearchIndex::Texts SearchIndex::texts_of(std::size_t i) const {
  const Row& row = rows_[i];
  const std::size_t end = i + 1 < rows_.size() ? rows_[i + 1].start : block_.size();
  std::string_view rest = std::string_view(block_).substr(row.start, end - row.start);
  auto take = [&](Text which) {
    std::string_view t = rest.substr(0, row.lengths[which]);
    rest.remove_prefix(t.size());
    return t;
  };
  Texts t;
  t.timestamp = take(kTimestamp);
  t.direction = take(kDirection);
  t.sender_label = take(kSenderLabel);
  t.kind = take(kKind);
  t.filename = take(kFilename);
  t.plaintext = rest;
  return t;
}

std::vector<SearchHit> SearchIndex::search(std::string_view q, const std::optional<std::string>& sender_filter,
                                           std::optional<std::uint32_t> limit) const {
  const std::uint64_t max_hits = limit.value_or(kDefaultSearchLimit);
  std::vector<SearchHit> hits;
  for (std::size_t i = rows_.size(); i-- > 0;) {
    const Row& r = rows_[i];
    const Texts t = texts_of(i);
    if (sender_filter && t.sender_label != *sender_filter) continue;
    auto ranges = match_ranges(t.plaintext, q);
    if (ranges.empty()) {
      // A file's name counts only when its plaintext did not match, and such a hit has empty
      // match_ranges. An empty query is shut out here because find would report it at 0 in every
      // name.
      bool by_name = r.has_kind && t.kind == "file" && r.has_filename && !q.empty() &&
                     ascii_lower(t.filename).find(q) != std::string::npos;
      if (!by_name) continue;
    }
    std::optional<std::string> kind;
    if (r.has_kind) kind = std::string(t.kind);
    hits.push_back(SearchHit{i, std::string(t.timestamp), std::string(t.direction), std::string(t.sender_label),
                             std::string(t.plaintext), std::move(kind), std::move(ranges)});
    if (hits.size() >= max_hits) break;
  }
  return hits;
}

}  // namespace halvorstine::messaging
