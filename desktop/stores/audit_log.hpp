#pragma once
// The audit log: one compact JSON object a line in audit.log, appended after
// each action on the identity, the contacts, the settings and the group.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/shell/app_handle.hpp"
#include "desktop/stores/data_dir.hpp"
#include "platform/json/strict_json.hpp"

namespace halvorstine::stores {

struct AuditEntry {
  std::string ts;        // UTC "%Y-%m-%dT%H:%M:%SZ"
  std::string category;  // "identity", "contact", "relay", "privacy", "data", "mls"
  std::string event;
  json::Json details;    // null when a line has none

  json::Json to_json() const;  // members in the order ts, category, event, details
};

// Appends one entry; never fails towards the caller. Failures are written
// to `diagnostics` (standard error by default) and the entry is lost.
// Members of `details` objects are stored in ascending byte order.
void append_audit(const shell::AppHandle& app, std::string_view category, std::string_view event,
                  json::Json details);
void append_audit(const shell::AppHandle& app, std::string_view category, std::string_view event,
                  json::Json details, std::ostream& diagnostics);

// One line of audit.log read as an entry, or nothing when it does not read.
std::optional<AuditEntry> parse_audit_line(std::string_view line);

// Command bodies.
inline constexpr std::uint32_t kDefaultAuditLimit = 100;
Result<std::vector<AuditEntry>> read_audit_log(const shell::AppHandle& app,
                                               std::optional<std::uint32_t> limit);
Result<std::string> export_audit_log(const shell::AppHandle& app);

// The current UTC time as "%Y-%m-%dT%H:%M:%SZ".
std::string utc_timestamp_now();

// A copy of `value` whose objects have their members in ascending byte order
// of the keys, at every depth.
json::Json sorted_keys(const json::Json& value);

}  // namespace halvorstine::stores
