#pragma once
// The identity of an installation: keys.json in the data directory, eight
// strings: "identity_private", "identity_public" (the same 32 random bytes),
// "signing_private", "spend_private", "view_private" in standard Base64, and
// "signing_public", "spend_public", "view_public" in lower-case hex.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/keys.hpp"
#include "desktop/shell/app_handle.hpp"
#include "desktop/stores/data_dir.hpp"
#include "platform/base/bytes.hpp"
#include "platform/json/strict_json.hpp"

namespace halvorstine::stores {

struct SecretKeys {
  core::X25519KeyPair view;
  core::X25519KeyPair spend;
  SecretArray<32> signing_secret;  // Ed25519 seed
  // True when the key file had no signing key and this call added one.
  bool upgraded = false;
};

// The three secrets of keys.json, their public keys recomputed. A key file
// without "signing_private" gains a fresh signing key, written back before
// the call answers; when that write fails the call fails with it (a key that
// is not stored would sign each message with a different key).
StoreResult<SecretKeys> load_secret_keys(const std::filesystem::path& path);
// "velmora:" + view_public + ":" + spend_public, exactly as stored.
StoreResult<std::string> read_own_address(const std::filesystem::path& path);
// "signing_public" as stored, or nothing on any fault.
std::optional<std::string> read_signing_public(const shell::AppHandle& app);

// keys.json text as written: pretty, members in ascending byte order.
std::string serialize_key_file(const json::Json& document);

// The QR code of a text as an SVG document (level M, raised when the text
// still fits the same version; quiet zone of 4 modules).
Result<std::string> qr_svg(std::string_view text);

// Command bodies.
Result<json::Json> generate_identity(const shell::AppHandle& app);
Result<std::string> get_address(const shell::AppHandle& app);
Result<std::string> address_qr_svg(const shell::AppHandle& app);
Result<std::string> export_keyfile(const shell::AppHandle& app);
Result<void> import_keyfile(const shell::AppHandle& app, std::string_view json_text);

}  // namespace halvorstine::stores
