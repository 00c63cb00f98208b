/*
 * Appends audit entries as JSON lines and reads them back. An append stamps the entry with the UTC
 * time, sorts the keys of its details, serializes it and writes the line to the end of the file;
 * problems go to the diagnostics stream, not to the caller. A read loads the whole file, skips
 * lines that do not parse and returns the newest entries first. Both resolve the directory through
 * ensure_data_dir, which refuses once the application is shutting down.
 */
#include "desktop/stores/audit_log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <iostream>

#include "desktop/stores/atomic_file.hpp"

namespace halvorstine::stores {

namespace fs = std::filesystem;
using json::Json;

Json AuditEntry::to_json() const {
  Json o = Json::object();
  o["ts"] = ts;
  o["category"] = category;
  o["event"] = event;
  o["details"] = details;
  return o;
}

std::string utc_timestamp_now() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  // gmtime_r fills the local tm, where gmtime would use storage shared between threads.
  gmtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

Json sorted_keys(const Json& value) {
  if (value.is_object()) {
    // Sorts pointers, so the values are not copied until the result is built. The output keeps
    // insertion order: {"b":1,"a":{"d":2,"c":3}} becomes {"a":{"c":3,"d":2},"b":1}.
    std::vector<std::pair<std::string, const Json*>> members;
    for (auto it = value.begin(); it != value.end(); ++it) members.emplace_back(it.key(), &it.value());
    std::sort(members.begin(), members.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    Json out = Json::object();
    for (auto& [k, v] : members) out[k] = sorted_keys(*v);
    return out;
  }
  if (value.is_array()) {
    Json out = Json::array();
    // Elements keep their positions, since array order carries meaning; only objects inside them
    // are reordered.
    for (const auto& v : value) out.push_back(sorted_keys(v));
    return out;
  }
  return value;
}

void append_audit(const shell::AppHandle& app, std::string_view category, std::string_view event,
                  Json details) {
  append_audit(app, category, event, std::move(details), std::cerr);
}

void append_audit(const shell::AppHandle& app, std::string_view category, std::string_view event,
                  Json details, std::ostream& diagnostics) {
  auto dir = ensure_data_dir(app);
  if (!dir) {
    diagnostics << "audit: cannot resolve audit_log_path: " << dir.error().message << "\n";
    return;
  }
  fs::path path = *dir / kAuditFile;
  AuditEntry entry{utc_timestamp_now(), std::string(category), std::string(event), sorted_keys(details)};
  std::string line;
  try {
    // An indent of -1 keeps the entry on one line, and line breaks inside strings are escaped, so
    // the newline added below is the only one. Strict handling throws on invalid UTF-8; a single
    // such line in the file would make read_audit_log refuse the whole log.
    line = entry.to_json().dump(-1, ' ', false, Json::error_handler_t::strict);
  } catch (const std::exception&) {
    diagnostics << "audit: serialize failed: invalid UTF-8 in an entry\n";
    return;
  }
  line += '\n';
  // O_APPEND puts each write at the current end of the file, even when another thread has just
  // extended it. The mode applies only when this call creates the file.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, kPrivateFileMode);
  if (fd < 0) {
    std::error_code ec(errno, std::system_category());
    diagnostics << "audit: open " << display_path(path) << " failed: " << error_text(ec) << "\n";
    return;
  }
  // One write call per line: appends from several threads do not interleave
  // within a line.
  ssize_t n;
  do {
    // Repeated only when a signal interrupts the call before any byte is written, so a retry
    // cannot duplicate part of a line.
    n = ::write(fd, line.data(), line.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0 || static_cast<std::size_t>(n) != line.size()) {
    // A short write sets no errno, so EIO stands in as its cause.
    std::error_code ec(n < 0 ? errno : EIO, std::system_category());
    diagnostics << "audit: write " << display_path(path) << " failed: " << error_text(ec) << "\n";
  }
  ::close(fd);
}

std::optional<AuditEntry> parse_audit_line(std::string_view line) {
  auto parsed = json::parse_strict(line);
  if (!parsed) return std::nullopt;
  const Json& v = *parsed;
  AuditEntry e;
  if (v.is_object()) {
    auto* ts = json::find_member(v, "ts");
    auto* cat = json::find_member(v, "category");
    auto* ev = json::find_member(v, "event");
    if (!ts || !cat || !ev || !ts->is_string() || !cat->is_string() || !ev->is_string()) return std::nullopt;
    e.ts = ts->get<std::string>();
    e.category = cat->get<std::string>();
    e.event = ev->get<std::string>();
    auto* d = json::find_member(v, "details");
    // Missing details read as null and do not invalidate the line.
    e.details = d ? *d : Json(nullptr);
    return e;
  }
  // The positional form is read too: ["t","contact","added"] gives an entry with null details, and
  // a fourth element becomes the details.
  if (v.is_array() && (v.size() == 3 || v.size() == 4)) {
    if (!v[0].is_string() || !v[1].is_string() || !v[2].is_string()) return std::nullopt;
    e.ts = v[0].get<std::string>();
    e.category = v[1].get<std::string>();
    e.event = v[2].get<std::string>();
    e.details = v.size() == 4 ? v[3] : Json(nullptr);
    return e;
  }
  return std::nullopt;
}

Result<std::vector<AuditEntry>> read_audit_log(const shell::AppHandle& app,
                                               std::optional<std::uint32_t> limit) {
  auto dir = ensure_data_dir(app);
  if (!dir) return fail(dir.error().message);
  fs::path path = *dir / kAuditFile;
  if (!entry_exists(path)) return std::vector<AuditEntry>{};
  auto text = read_whole_file(path);
  if (!text) return fail("read " + display_path(path) + ": " + error_text(text.error()));
  if (!json::is_valid_utf8(*text))
    return fail("read " + display_path(path) + ": stream did not contain valid UTF-8");

  std::vector<AuditEntry> entries;
  std::string_view rest(*text);
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    // Without a further newline, nl is npos and substr takes all that is left, so an unterminated
    // last line is still read.
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (trim(line).empty()) continue;
    if (auto e = parse_audit_line(line)) entries.push_back(std::move(*e));
  }
  std::reverse(entries.begin(), entries.end());
  // The limit counts parsed entries, not lines, and is applied after the reversal so that the
  // newest survive. With 150 entries and no limit given, the last 100 written are returned; a
  // limit of 0 returns none.
  std::size_t keep = limit.value_or(kDefaultAuditLimit);
  if (entries.size() > keep) entries.resize(keep);
  return entries;
}

Result<std::string> export_audit_log(const shell::AppHandle& app) {
  auto dir = ensure_data_dir(app);
  if (!dir) return fail(dir.error().message);
  // Returns the path alone; the log itself is neither read nor required to exist.
  return display_path(*dir / kAuditFile);
}

}  // namespace halvorstine::stores
