#pragma once
#include <filesystem>
// The small settings stores: the relay list (relays.json), the privacy
// settings (privacy.json), the own label (me.json) and the onboarding marker
// ("onboarded").
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/privacy.hpp"
#include "desktop/shell/app_handle.hpp"
#include "desktop/stores/data_dir.hpp"
#include "platform/json/strict_json.hpp"

namespace halvorstine::stores {

// The relays a fresh installation uses. HALVORSTINE_DEFAULT_RELAYS (URLs
// separated by blanks or commas) replaces them, so that tests can see where
// a fallback to the defaults would go without reaching a public relay.
std::vector<std::string> default_relays();

// The stored relay list as stored; the default list, written back, when the
// file is missing, unreadable, not a list of texts or empty. Never fails.
std::vector<std::string> list_relays(const shell::AppHandle& app);
// The same for the builders of relay clients, which must never fall back to
// the defaults because the settings could not be read: fails with the data
// directory's error, or with "reading {}" (relays.json) when the file exists
// but cannot be read. A missing, malformed or empty list still gives the
// defaults, written back.
StoreResult<std::vector<std::string>> read_relay_list(const shell::AppHandle& app);
// The relay list of a relays.json text, or nothing when it is none.
std::optional<std::vector<std::string>> parse_relay_list(std::string_view text);
// The first failing check of a new relay list, or nothing when it passes.
std::optional<std::string> check_relay_list(const std::vector<std::string>& urls);
Result<void> set_relays(const shell::AppHandle& app, const std::vector<std::string>& urls);

// The stored form of the privacy settings: three texts as handed over.
struct PrivacyConfigDto {
  std::string mode;
  std::string proxy_addr;
  std::string proxy_kind;

  json::Json to_json() const;  // mode, proxy_addr, proxy_kind
  bool operator==(const PrivacyConfigDto&) const = default;
};

// Either an object with the three keys as strings (others ignored) or an
// array of exactly three strings in the order mode, proxy_addr, proxy_kind.
Result<PrivacyConfigDto> privacy_dto_from_json(const json::Json& value);
PrivacyConfigDto default_privacy_dto();
// The stored settings as stored (not validated), or the defaults. Never fails.
PrivacyConfigDto load_privacy_config(const shell::AppHandle& app);
// The same for the builders of relay clients: fails with the data
// directory's error, or with "reading {}" (privacy.json) when the file
// exists but cannot be read; a missing or malformed file gives the defaults.
StoreResult<PrivacyConfigDto> read_privacy_config(const shell::AppHandle& app);
Result<core::PrivacyConfig> validate_privacy_config(const PrivacyConfigDto& dto);
PrivacyConfigDto privacy_dto_from_config(const core::PrivacyConfig& config);
Result<void> set_privacy_config(const shell::AppHandle& app, const PrivacyConfigDto& cfg);

// The stored label as stored, or the empty text on any fault. Never fails.
std::string get_my_label(const shell::AppHandle& app);
Result<void> set_my_label(const shell::AppHandle& app, std::string_view label);

bool is_onboarded(const shell::AppHandle& app);
// The same answer for the data directory `data_dir`, read without the app
// (before the window exists); false for an empty path.
bool is_onboarded_in(const std::filesystem::path& data_dir);
Result<void> mark_onboarded(const shell::AppHandle& app);

}  // namespace halvorstine::stores
