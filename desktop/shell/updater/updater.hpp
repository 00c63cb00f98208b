#pragma once
// Signed updates: ask the release endpoint whether a newer version exists,
// download it, verify its minisign signature against the configured key and
// put it in place of the per-user executable.
//
// The endpoint answers GET <endpoint> with 204 (or a manifest of a version
// that is not newer) when there is no update, else 200 and a JSON manifest:
//   {"version": "0.2.0", "notes": "..." | null, "url": "https://...",
//    "signature": "<the .minisig file of the package>"}
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/result.hpp"
#include "platform/json/strict_json.hpp"

namespace halvorstine::shell {

// The release endpoint and its key as built in. Both are settings: the
// environment variables HALVORSTINE_UPDATE_ENDPOINT and
// HALVORSTINE_UPDATE_PUBKEY replace them (tests point them at loopback).
inline constexpr std::string_view kUpdateEndpoint =
    "https://updates.halvorstine.org/halvorstine/{{target}}/{{current_version}}";
// Base64 of the minisign public key file of the release key.
inline constexpr std::string_view kUpdatePublicKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgNTY3OUQ4QjEzNkYwNUZEOApSV1RZWC9BMnNkaDVWa3V2RFlXbUpmVExTSkFBNC81dy9sNjdKWVlsTDRuV3BvclBCUWVOYUNoaQo=";

struct UpdaterSettings {
  std::string endpoint;          // with the {{target}} and {{current_version}} placeholders
  std::string public_key;        // Base64 of a minisign public key file
  std::string current_version;   // "0.1.0"
  std::string target;            // "linux-x86_64"
  std::filesystem::path install_path;  // the executable an update replaces
};

// The built-in values, overridden by the environment; the install path is the
// running executable.
UpdaterSettings updater_settings_from_environment();

struct UpdateOffer {
  std::string version;
  std::optional<std::string> notes;
  std::string url;
  std::string signature;
};

// The endpoint's JSON manifest: the offer when it names a version newer
// than `current_version`, nothing when it does not, or the fault.
Result<std::optional<UpdateOffer>> read_update_manifest(std::string_view body, std::string_view current_version);

// Numeric "MAJOR.MINOR.PATCH"; nothing for any other form.
std::optional<std::array<unsigned long, 3>> parse_version(std::string_view text);

class Updater {
 public:
  // Fails for a malformed key, endpoint or version.
  static Result<Updater> build(UpdaterSettings settings);

  std::string endpoint_url() const;
  // Nothing when the endpoint offers no newer version.
  Result<std::optional<UpdateOffer>> check() const;
  // Downloads the package, verifies it, and replaces the executable. Returns
  // only after the new file is in place (or nothing changed).
  Status download_and_install(const UpdateOffer& offer) const;

 private:
  explicit Updater(UpdaterSettings s) : settings_(std::move(s)) {}
  UpdaterSettings settings_;
};

// Replaces `target` with `bytes` (mode 0755) so that a crash leaves the old or
// the new file, never a broken one.
Status replace_file_atomically(const std::filesystem::path& target, std::string_view bytes);

// The bodies of the two commands.
Result<json::Json> check_for_updates(const UpdaterSettings& settings);
// On success asks the application to exit with code 0 through `exit_app` and
// answers null.
Result<json::Json> install_update(const UpdaterSettings& settings, const std::function<void(int)>& exit_app);

}  // namespace halvorstine::shell
