/*
 * Reads and writes four small files in the data directory: relay list, privacy settings, own label
 * and onboarding marker. Lenient readers answer with a default on a fault, while read_relay_list
 * and read_privacy_config report a file that exists but cannot be read. Setters resolve the
 * directory and write atomically, the relay and privacy ones after checking their input. Apart
 * from the label's, they add an audit entry once the write has succeeded. Default relays are
 * written back to their file; default privacy settings are not.
 */
#include "desktop/stores/settings.hpp"

#include <cstdlib>

#include "desktop/shell/app_config.hpp"
#include "desktop/stores/atomic_file.hpp"
#include "desktop/stores/audit_log.hpp"

namespace halvorstine::stores {

namespace fs = std::filesystem;
using json::Json;

std::vector<std::string> default_relays() {
  if (const char* given = std::getenv("HALVORSTINE_DEFAULT_RELAYS")) {
    std::vector<std::string> urls;
    std::string_view rest = given;
    while (!rest.empty()) {
      auto end = rest.find_first_of(" ,\t\n");
      if (end != 0) urls.emplace_back(rest.substr(0, end));
      // Without this stop, npos + 1 would wrap to 0, nothing would be removed and the loop would
      // not end.
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
    // A variable that is empty or holds only separators counts as not set.
    if (!urls.empty()) return urls;
  }
  return {shell::config::kDefaultRelays.begin(), shell::config::kDefaultRelays.end()};
}

namespace {

std::string relays_text(const std::vector<std::string>& urls) {
  Json list = Json::array();
  for (const auto& u : urls) list.push_back(u);
  return json::dump_pretty(list);
}

// A settings file that exists but cannot be read; a missing file is none
// of these. A file gone because the data directory is being wiped is no
// missing file either: the directory then no longer resolves.
std::optional<ContextError> unreadable(const shell::AppHandle& app, const fs::path& path,
                                       const std::error_code& ec) {
  // The answer is an error to report, or nothing when the file is simply missing and the caller
  // may go on with its defaults.
  if (ec != std::errc::no_such_file_or_directory) return with_read_context(path, ec);
  if (auto dir = ensure_data_dir(app); !dir) return std::move(dir).error();
  return std::nullopt;
}

}  // namespace

// One element that is not a string rejects the whole list. An empty array yields an empty list and
// not nullopt, so callers test for emptiness themselves. The URLs are not examined here;
// check_relay_list does that for new lists.
std::optional<std::vector<std::string>> parse_relay_list(std::string_view text) {
  auto parsed = json::parse_strict(text);
  if (!parsed || !parsed->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& v : *parsed) {
    if (!v.is_string()) return std::nullopt;
    out.push_back(v.get<std::string>());
  }
  return out;
}

namespace {

// The default list, written back to relays.json.
std::vector<std::string> defaults_written_back(const fs::path& path) {
  // The write goes through a temporary file: a concurrent set_relays is
  // never seen half-written, so this never replaces a valid list.
  auto defaults = default_relays();
  (void)write_file_atomic(path, relays_text(defaults));
  // The outcome of the write is ignored: the caller gets the defaults either way, and a later read
  // that still finds no usable list tries again.
  return defaults;
}

}  // namespace

std::vector<std::string> list_relays(const shell::AppHandle& app) {
  auto dir = ensure_data_dir(app);
  // With no directory there is no place to write to, so the defaults are only returned.
  if (!dir) return default_relays();
  fs::path path = *dir / kRelaysFile;
  if (auto text = read_whole_file(path)) {
    if (auto list = parse_relay_list(*text); list && !list->empty()) return *list;
  }
  return defaults_written_back(path);
}

StoreResult<std::vector<std::string>> read_relay_list(const shell::AppHandle& app) {
  auto dir = ensure_data_dir(app);
  if (!dir) return fail(std::move(dir).error());
  fs::path path = *dir / kRelaysFile;
  auto text = read_whole_file(path);
  if (!text) {
    // When no error comes back the file is missing, and control falls through to the write-back,
    // as it does for a malformed or empty list.
    if (auto error = unreadable(app, path, text.error())) return fail(std::move(*error));
  } else if (auto list = parse_relay_list(*text); list && !list->empty()) {
    return *list;
  }
  return defaults_written_back(path);
}

std::optional<std::string> check_relay_list(const std::vector<std::string>& urls) {
  if (urls.empty()) return std::string("relay list must not be empty");
  for (const auto& url : urls) {
    std::string_view t = trim(url);
    if (t.empty()) return std::string("relay URL must not be empty");
    std::string_view rest;
    if (t.size() >= 6 && t.substr(0, 6) == "wss://") rest = t.substr(6);
    else if (t.size() >= 5 && t.substr(0, 5) == "ws://") rest = t.substr(5);
    else return "relay '" + url + "' must start with ws:// or wss://";
    std::string_view host = rest.substr(0, rest.find('/'));
    host = host.substr(0, host.find(':'));
    if (host.empty()) return "relay '" + url + "' is missing a host";
  }
  return std::nullopt;
}

Result<void> set_relays(const shell::AppHandle& app, const std::vector<std::string>& urls) {
  // A single bad URL refuses the whole list before anything is written.
  if (auto bad = check_relay_list(urls)) return fail(*bad);
  auto dir = ensure_data_dir(app);
  if (!dir) return fail(dir.error().message);
  fs::path path = *dir / kRelaysFile;
  if (auto w = write_file_atomic(path, relays_text(urls)); !w) return fail(with_write_context(path, w.error()).message);
  Json details = Json::object();
  // The audit entry records how many relays were set, not which.
  details["count"] = urls.size();
  append_audit(app, "relay", "changed", std::move(details));
  return {};
}

Json PrivacyConfigDto::to_json() const {
  Json o = Json::object();
  o["mode"] = mode;
  o["proxy_addr"] = proxy_addr;
  o["proxy_kind"] = proxy_kind;
  return o;
}

Result<PrivacyConfigDto> privacy_dto_from_json(const Json& v) {
  if (v.is_object()) {
    PrivacyConfigDto dto;
    // Pairs each key with the field it fills; the error names the first key in this order that is
    // missing or not a string.
    for (auto [key, field] : {std::pair<const char*, std::string*>{"mode", &dto.mode},
                              {"proxy_addr", &dto.proxy_addr},
                              {"proxy_kind", &dto.proxy_kind}}) {
      const Json* m = json::find_member(v, key);
      if (!m) return fail(std::string("missing field `") + key + "`");
      if (!m->is_string()) return fail(std::string("invalid type for `") + key + "`: expected a string");
      *field = m->get<std::string>();
    }
    return dto;
  }
  if (v.is_array()) {
    if (v.size() != 3) return fail(std::string("invalid length ") + std::to_string(v.size()) + ", expected 3 strings");
    for (const auto& e : v)
      if (!e.is_string()) return fail("invalid type: expected a string");
    // The elements fill the struct by position, so the order of the fields in PrivacyConfigDto is
    // part of the stored array form.
    return PrivacyConfigDto{v[0].get<std::string>(), v[1].get<std::string>(), v[2].get<std::string>()};
  }
  return fail("invalid type: expected struct PrivacyConfigDto");
}

// Goes through the core settings, so the default texts are spelled the way validate_privacy_config
// accepts them.
PrivacyConfigDto default_privacy_dto() { return privacy_dto_from_config(core::default_proxy_settings()); }

PrivacyConfigDto load_privacy_config(const shell::AppHandle& app) {
  // Drops the error that read_privacy_config reports; callers that must not run on defaults need
  // that function.
  return read_privacy_config(app).value_or(default_privacy_dto());
}

StoreResult<PrivacyConfigDto> read_privacy_config(const shell::AppHandle& app) {
  auto dir = ensure_data_dir(app);
  if (!dir) return fail(std::move(dir).error());
  fs::path path = *dir / kPrivacyFile;
  auto text = read_whole_file(path);
  if (!text) {
    if (auto error = unreadable(app, path, text.error())) return fail(std::move(*error));
    return default_privacy_dto();
  }
  auto parsed = json::parse_strict(*text);
  // Text that is not valid JSON counts like a missing file, and the file itself is left untouched.
  if (!parsed) return default_privacy_dto();
  auto dto = privacy_dto_from_json(*parsed);
  return dto ? *dto : default_privacy_dto();
}

// Turns the three texts into the typed settings. Names must match exactly, including case. The
// address is trimmed in the result, while the DTO stays as given.
Result<core::PrivacyConfig> validate_privacy_config(const PrivacyConfigDto& dto) {
  core::PrivacyConfig cfg;
  if (dto.mode == "MaximumStealth") cfg.mode = core::PrivacyMode::MaximumStealth;
  else if (dto.mode == "DailyUse") cfg.mode = core::PrivacyMode::DailyUse;
  else return fail("unknown privacy mode '" + dto.mode + "'");
  if (dto.proxy_kind == "Tor") cfg.proxy_kind = core::ProxyKind::Tor;
  else if (dto.proxy_kind == "Nym") cfg.proxy_kind = core::ProxyKind::Nym;
  else return fail("unknown proxy kind '" + dto.proxy_kind + "'");
  std::string_view addr = trim(dto.proxy_addr);
  if (addr.empty()) return fail("proxy_addr must not be empty");
  cfg.proxy_addr = std::string(addr);
  return cfg;
}

// The reverse of validate_privacy_config. Each choice tests for one value and gives the other name
// to everything else, so a new mode or proxy kind needs a case here as well as there.
PrivacyConfigDto privacy_dto_from_config(const core::PrivacyConfig& config) {
  return PrivacyConfigDto{
      config.mode == core::PrivacyMode::MaximumStealth ? "MaximumStealth" : "DailyUse",
      config.proxy_addr,
      config.proxy_kind == core::ProxyKind::Nym ? "Nym" : "Tor",
  };
}

Result<void> set_privacy_config(const shell::AppHandle& app, const PrivacyConfigDto& cfg) {
  // Used only as a check: the converted value is dropped, and the texts are stored as handed over.
  if (auto valid = validate_privacy_config(cfg); !valid) return fail(valid.error());
  auto dir = ensure_data_dir(app);
  if (!dir) return fail(dir.error().message);
  fs::path path = *dir / kPrivacyFile;
  if (auto w = write_file_atomic(path, json::dump_pretty(cfg.to_json())); !w)
    return fail(with_write_context(path, w.error()).message);
  Json details = Json::object();
  // Only the mode goes into the audit entry; the proxy address stays out of it.
  details["mode"] = cfg.mode;
  append_audit(app, "privacy", "changed", std::move(details));
  return {};
}

// Accepts {"label": "x"} and the positional form ["x"]. An empty array, a longer one, a missing
// member or a value that is not a string all give the empty text.
std::string get_my_label(const shell::AppHandle& app) {
  auto dir = ensure_data_dir(app);
  if (!dir) return {};
  auto text = read_whole_file(*dir / kMeFile);
  if (!text) return {};
  auto parsed = json::parse_strict(*text);
  if (!parsed) return {};
  const Json& v = *parsed;
  if (v.is_object()) {
    const Json* label = json::find_member(v, "label");
    if (!label) return {};
    return label->is_string() ? label->get<std::string>() : std::string{};
  }
  if (v.is_array() && v.size() <= 1) {
    // Must come before v[0], since indexing a const array past its end is undefined.
    if (v.empty()) return {};
    return v[0].is_string() ? v[0].get<std::string>() : std::string{};
  }
  return {};
}

Result<void> set_my_label(const shell::AppHandle& app, std::string_view label) {
  // A label of blanks alone is stored as the empty text, which reads back the same as no label.
  std::string trimmed(trim(label));
  auto dir = ensure_data_dir(app);
  if (!dir) return fail(dir.error().message);
  fs::path path = *dir / kMeFile;
  Json doc = Json::object();
  doc["label"] = trimmed;
  if (auto w = write_file_atomic(path, json::dump_pretty(doc)); !w)
    return fail(with_write_context(path, w.error()).message);
  return {};
}

bool is_onboarded(const shell::AppHandle& app) {
  auto dir = ensure_data_dir(app);
  if (!dir) return false;
  return is_onboarded_in(*dir);
}

bool is_onboarded_in(const std::filesystem::path& data_dir) {
  // An empty directory would leave a relative path, looked up in the working directory.
  return !data_dir.empty() && entry_exists(data_dir / kOnboardedFile);
}

Result<void> mark_onboarded(const shell::AppHandle& app) {
  auto dir = ensure_data_dir(app);
  if (!dir) return fail(dir.error().message);
  fs::path path = *dir / kOnboardedFile;
  // Only the existence of the file is ever tested here, so its content does not matter. Marking
  // again rewrites it and adds another audit entry.
  if (auto w = write_file_atomic(path, "1"); !w)
    return fail("write " + display_path(path) + ": " + error_text(w.error()));
  append_audit(app, "data", "onboarded", Json::object());
  return {};
}

}  // namespace halvorstine::stores
