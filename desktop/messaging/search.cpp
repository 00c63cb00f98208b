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

std::vector<ByteRange> match_ranges(std::string_view text, std::string_view q) {
  std::vector<ByteRange> out;
  if (q.empty()) return out;
  const std::string lowered = ascii_lower(text);
  std::size_t p = 0;
  while (p <= lowered.size()) {
    auto m = lowered.find(q, p);
    if (m == std::string::npos) break;
    out.emplace_back(m, m + q.size());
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
  for (const auto& m : records) index.record(view_of(m));
  return index.search(q, sender_filter, limit);
}

SearchIndex::Span SearchIndex::keep(std::string_view t) {
  Span s{texts_.size(), t.size()};
  texts_.append(t);
  return s;
}

void SearchIndex::record(const RecordView& r) {
  Row row;
  row.plaintext = keep(r.plaintext);
  row.timestamp = keep(r.timestamp);
  row.direction = keep(r.direction);
  row.sender_label = keep(r.sender_label);
  if (r.kind) row.kind = keep(*r.kind);
  if (r.file_meta) row.filename = keep(r.file_meta->filename);
  rows_.push_back(row);
}

void SearchIndex::clear() {
  texts_.clear();
  rows_.clear();
}

std::vector<SearchHit> SearchIndex::search(std::string_view q, const std::optional<std::string>& sender_filter,
                                           std::optional<std::uint32_t> limit) const {
  const std::uint64_t max_hits = limit.value_or(kDefaultSearchLimit);
  std::vector<SearchHit> hits;
  for (std::size_t i = rows_.size(); i-- > 0;) {
    const Row& r = rows_[i];
    if (sender_filter && text(r.sender_label) != *sender_filter) continue;
    auto ranges = match_ranges(text(r.plaintext), q);
    if (ranges.empty()) {
      bool by_name = r.kind && text(*r.kind) == "file" && r.filename && !q.empty() &&
                     ascii_lower(text(*r.filename)).find(q) != std::string::npos;
      if (!by_name) continue;
    }
    std::optional<std::string> kind;
    if (r.kind) kind = std::string(text(*r.kind));
    hits.push_back(SearchHit{i, std::string(text(r.timestamp)), std::string(text(r.direction)),
                             std::string(text(r.sender_label)), std::string(text(r.plaintext)), std::move(kind),
                             std::move(ranges)});
    if (hits.size() >= max_hits) break;
  }
  return hits;
}

}  // namespace halvorstine::messaging
