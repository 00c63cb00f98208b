#pragma once
// The application data directory and the error value of every failed
// file-system step of the stores.
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "desktop/shell/app_handle.hpp"
#include "platform/base/result.hpp"

namespace halvorstine::stores {

// A failed step: the message names the step and the path ("writing
// /home/a/.local/share/x/keys.json"); the cause is the system's error.
// Commands show the message alone; diagnostics may show the whole chain.
struct ContextError {
  std::string message;
  std::optional<std::string> cause;

  ContextError() = default;
  explicit ContextError(std::string msg, std::optional<std::string> c = std::nullopt)
      : message(std::move(msg)), cause(std::move(c)) {}
  // "message: cause", or the message alone.
  std::string full() const { return cause ? message + ": " + *cause : message; }
};

template <class T>
using StoreResult = Result<T, ContextError>;

ContextError with_mkdir_context(const std::filesystem::path& dir, const std::error_code& ec);
ContextError with_write_context(const std::filesystem::path& file, const std::error_code& ec);
ContextError with_read_context(const std::filesystem::path& file, const std::error_code& ec);
ContextError with_load_sessions_context(const std::filesystem::path& file, std::string cause);
ContextError with_save_sessions_context(const std::filesystem::path& file, std::string cause);

// The data directory, created 0700 with its missing parents on every call
// (a directory removed behind the program's back comes back). Fails with
// "resolve app_data_dir: {}" when no directory can be named or the
// application is shutting down for a wipe, and with "mkdir -p {}" when it
// cannot be created.
StoreResult<std::filesystem::path> ensure_data_dir(const shell::AppHandle& app);
// ensure_data_dir joined with "keys.json".
StoreResult<std::filesystem::path> keys_path(const shell::AppHandle& app);

// The file names of the stores.
inline constexpr const char* kKeysFile = "keys.json";
inline constexpr const char* kContactsFile = "contacts.json";
inline constexpr const char* kAuditFile = "audit.log";
inline constexpr const char* kMeFile = "me.json";
inline constexpr const char* kRelaysFile = "relays.json";
inline constexpr const char* kPrivacyFile = "privacy.json";
inline constexpr const char* kOnboardedFile = "onboarded";

// True when an entry of that name exists (its metadata can be read).
bool entry_exists(const std::filesystem::path& path);

// ASCII white space removed at both ends.
std::string_view trim(std::string_view s);

}  // namespace halvorstine::stores
