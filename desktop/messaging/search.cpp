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
  const std::uint64_t max_hits = limit.value_or(kDefaultSearchLimit);
  std::vector<SearchHit> hits;
  for (std::size_t i = records.size(); i-- > 0;) {
    const auto& r = records[i];
    if (sender_filter && r.sender_label != *sender_filter) continue;
    auto ranges = match_ranges(r.plaintext, q);
    if (ranges.empty()) {
      bool by_name = r.kind && *r.kind == "file" && r.file_meta && !q.empty() &&
                     ascii_lower(r.file_meta->filename).find(q) != std::string::npos;
      if (!by_name) continue;
    }
    hits.push_back(SearchHit{i, r.timestamp, r.direction, r.sender_label, r.plaintext, r.kind, std::move(ranges)});
    if (hits.size() >= max_hits) break;
  }
  return hits;
}

}  // namespace halvorstine::messaging
