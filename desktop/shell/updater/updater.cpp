/*
 * Carries an update from settings to the replaced executable. Both commands build an Updater,
 * which validates the settings, then fetch the manifest and compare its version with the running
 * one. The check stops there and reports the result as JSON. The install goes on to download the
 * package into memory, verify its signature and only then write it over the install path, asking
 * the application to exit once that has succeeded. Errors gain a prefix on the way up that tells
 * which stage failed.
 */
#include "desktop/shell/updater/updater.hpp"

#include <sys/utsname.h>

#include <charconv>
#include <cstdlib>
#include <cstring>

#include "desktop/shell/updater/http_get.hpp"
#include "desktop/shell/updater/minisign.hpp"
#include "platform/base/atomic_file.hpp"

namespace halvorstine::shell {
namespace {

constexpr std::size_t kManifestLimit = 1 << 20;
// 512 MiB. The package is held in memory as one string until it has been verified and written.
constexpr std::size_t kPackageLimit = std::size_t(512) << 20;

// The search resumes behind the inserted text, so a replacement that contains `from` is not
// expanded again. `from` must not be empty, or the loop would never end.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (auto pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size()))
    text.replace(pos, from.size(), to);
  return text;
}


// Gives for example "linux-x86_64", or "linux-unknown" when uname fails.
std::string current_target() {
  struct utsname u {};
  std::string machine = uname(&u) == 0 ? u.machine : "unknown";
  return "linux-" + machine;
}

}  // namespace

UpdaterSettings updater_settings_from_environment() {
  UpdaterSettings s;
  const char* endpoint = std::getenv("HALVORSTINE_UPDATE_ENDPOINT");
  const char* key = std::getenv("HALVORSTINE_UPDATE_PUBKEY");
  // A variable that is set but empty counts as unset, here and for the key.
  s.endpoint = endpoint && *endpoint ? endpoint : std::string(kUpdateEndpoint);
  s.public_key = key && *key ? key : std::string(kUpdatePublicKey);
  s.current_version = "0.1.0";
  s.target = current_target();
  std::error_code ec;
  // With the error_code overload a failure yields an empty path instead of an exception;
  // Updater::build then refuses it.
  s.install_path = std::filesystem::read_symlink("/proc/self/exe", ec);
  return s;
}

// Each round takes one number and, except after the last, the dot behind it. "0.10.2" gives {0,
// 10, 2}, while "1.2" and "1.2.3-beta" give nothing. A number too large for unsigned long is
// refused as well, through the from_chars error.
std::optional<std::array<unsigned long, 3>> parse_version(std::string_view text) {
  std::array<unsigned long, 3> v{};
  for (int i = 0; i < 3; ++i) {
    if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v[i]);
    if (ec != std::errc()) return std::nullopt;
    text.remove_prefix(static_cast<std::size_t>(end - text.data()));
    if (i < 2) {
      if (text.empty() || text.front() != '.') return std::nullopt;
      text.remove_prefix(1);
    }
  }
  if (!text.empty()) return std::nullopt;
  return v;
}

// Settings are checked here so that a bad configuration fails before any network traffic. The
// parsed key is dropped, and download_and_install parses it again from the stored text.
Result<Updater> Updater::build(UpdaterSettings settings) {
  auto key = minisign::parse_encoded_public_key(settings.public_key);
  if (!key) return fail(key.error());
  if (!parse_version(settings.current_version)) return fail("invalid current version");
  // rfind with position 0 tests only the start of the string. The scheme has to be in lower case.
  if (settings.endpoint.rfind("https://", 0) != 0 && settings.endpoint.rfind("http://", 0) != 0)
    return fail("the endpoint is no http(s) address");
  if (settings.install_path.empty()) return fail("the executable's path is unknown");
  return Updater(std::move(settings));
}

// With target "linux-x86_64" and version "0.1.0", an endpoint ending in
// "/{{target}}/{{current_version}}" ends in "/linux-x86_64/0.1.0". An endpoint without
// placeholders is used unchanged.
std::string Updater::endpoint_url() const {
  return replace_all(replace_all(settings_.endpoint, "{{target}}", settings_.target), "{{current_version}}",
                     settings_.current_version);
}

Result<std::optional<UpdateOffer>> Updater::check() const {
  HttpGetOptions options;
  options.max_body = kManifestLimit;
  auto response = http_get(endpoint_url(), options);
  if (!response) return fail(response.error());
  // 204 has no manifest to parse, so it is answered before the body is looked at. Other statuses
  // except 200 are errors, not "no update".
  if (response->status == 204) return std::optional<UpdateOffer>();
  if (response->status != 200) return fail("endpoint answered HTTP " + std::to_string(response->status));
  return read_update_manifest(response->body, settings_.current_version);
}

Result<std::optional<UpdateOffer>> read_update_manifest(std::string_view body, std::string_view current_version) {
  auto manifest = json::parse_strict(body);
  if (!manifest || !manifest->is_object()) return fail("manifest: not a JSON object");
  // A member of the wrong type is treated like an absent one, so a numeric version is also
  // reported as missing.
  auto text_field = [&](const char* key) -> const json::Json* {
    const json::Json* v = json::find_member(*manifest, key);
    return v && v->is_string() ? v : nullptr;
  };
  const json::Json* version = text_field("version");
  if (!version) return fail("manifest: missing version");
  auto offered = parse_version(version->get<std::string>());
  if (!offered) return fail("manifest: invalid version");
  auto current = parse_version(current_version);
  if (!current) return fail("invalid current version");
  // Arrays compare element by element from the left as numbers, so 0.10.0 is newer than 0.9.5,
  // which a text comparison would get wrong. Equal and older versions end here, before url and
  // signature are required, so a manifest without news may omit both.
  if (*offered <= *current) return std::optional<UpdateOffer>();
  const json::Json* url = text_field("url");
  const json::Json* signature = text_field("signature");
  if (!url) return fail("manifest: missing url");
  if (!signature) return fail("manifest: missing signature");
  UpdateOffer offer{version->get<std::string>(), std::nullopt, url->get<std::string>(), signature->get<std::string>()};
  // Absent and null notes both leave the field empty; any other non-string rejects the whole
  // manifest.
  if (const json::Json* notes = json::find_member(*manifest, "notes"); notes && !notes->is_null()) {
    if (!notes->is_string()) return fail("manifest: notes are no text");
    offer.notes = notes->get<std::string>();
  }
  return std::optional<UpdateOffer>(std::move(offer));
}

Status Updater::download_and_install(const UpdateOffer& offer) const {
  // The signature is checked before anything is downloaded into place: a
  // signature that does not even parse stops the install at once.
  auto signature = minisign::parse_signature(offer.signature);
  if (!signature) return fail(signature.error());
  auto key = minisign::parse_encoded_public_key(settings_.public_key);
  if (!key) return fail(key.error());
  HttpGetOptions options;
  options.max_body = kPackageLimit;
  // A package may be far larger than a manifest, so each step gets 120 seconds instead of the
  // default 30.
  options.timeout = std::chrono::seconds(120);
  auto package = http_get(offer.url, options);
  if (!package) return fail("download: " + package.error());
  if (package->status != 200) return fail("download: HTTP " + std::to_string(package->status));
  const auto* data = reinterpret_cast<const std::uint8_t*>(package->body.data());
  // Verification covers the very buffer that is written below. Until it succeeds nothing has
  // touched the install path, so a failed download or check leaves the old executable as it was.
  if (auto ok = minisign::verify(*key, *signature, ByteView(data, package->body.size())); !ok)
    return fail(ok.error());
  return replace_file_atomically(settings_.install_path, package->body);
}

Status replace_file_atomically(const std::filesystem::path& target, std::string_view bytes) {
  AtomicWriteOptions options;
  // The new file has to be executable, since it takes the place of the program.
  options.mode = 0755;
  auto written = write_file_atomic(target, bytes, options);
  if (written) return {};
  const auto& e = written.error();
  std::string step;
  // Names the failed step with the path concerned: the temporary file for the early steps, the
  // target for the final rename.
  switch (e.step) {
    case AtomicWriteError::Step::kCreate: step = "create " + e.temp.string(); break;
    case AtomicWriteError::Step::kWrite: step = "write " + e.temp.string(); break;
    case AtomicWriteError::Step::kSync: step = "sync " + e.temp.string(); break;
    case AtomicWriteError::Step::kClose: step = "close " + e.temp.string(); break;
    case AtomicWriteError::Step::kRename: step = "replace " + target.string(); break;
  }
  return fail(step + ": " + e.code.message());
}

// The answer has the same three keys in every successful case; version and release_notes are null
// when there is no offer.
Result<json::Json> check_for_updates(const UpdaterSettings& settings) {
  auto updater = Updater::build(settings);
  if (!updater) return fail("updater init: " + updater.error());
  auto offer = updater->check();
  if (!offer) return fail("update check failed: " + offer.error());
  json::Json info = json::Json::object();
  info["available"] = offer->has_value();
  info["version"] = offer->has_value() ? json::Json((*offer)->version) : json::Json(nullptr);
  info["release_notes"] =
      offer->has_value() && (*offer)->notes ? json::Json(*(*offer)->notes) : json::Json(nullptr);
  return info;
}

// Asks the endpoint again instead of taking an offer from an earlier check, so what gets installed
// is whatever it offers now. Finding no newer version is an error here, unlike in
// check_for_updates.
Result<json::Json> install_update(const UpdaterSettings& settings, const std::function<void(int)>& exit_app) {
  auto updater = Updater::build(settings);
  if (!updater) return fail("updater init: " + updater.error());
  auto offer = updater->check();
  if (!offer) return fail("update check failed: " + offer.error());
  if (!offer->has_value()) return fail("no update available");
  if (auto installed = updater->download_and_install(**offer); !installed)
    return fail("install failed: " + installed.error());
  // Reached only once the new file is in place. `exit_app` runs on the calling thread and has to
  // return for the null answer to be delivered.
  exit_app(0);
  return json::Json(nullptr);
}

}  // namespace halvorstine::shell
