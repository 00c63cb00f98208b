/*
 * Prepares the directory the stores work in and pairs the message of a failed step with its cause.
 * ensure_data_dir is the way in: it refuses during shutdown, resolves the path, creates the
 * directory and narrows its mode before handing the path out.
 */
#include "desktop/stores/data_dir.hpp"

#include <sys/stat.h>

#include "desktop/shell/app_state.hpp"
#include "desktop/stores/atomic_file.hpp"

namespace halvorstine::stores {

namespace fs = std::filesystem;

ContextError with_mkdir_context(const fs::path& dir, const std::error_code& ec) {
  return ContextError("mkdir -p " + display_path(dir), error_text(ec));
}
ContextError with_write_context(const fs::path& file, const std::error_code& ec) {
  return ContextError("writing " + display_path(file), error_text(ec));
}
ContextError with_read_context(const fs::path& file, const std::error_code& ec) {
  return ContextError("reading " + display_path(file), error_text(ec));
}
ContextError with_load_sessions_context(const fs::path& file, std::string cause) {
  return ContextError("loading sessions from " + display_path(file), std::move(cause));
}
ContextError with_save_sessions_context(const fs::path& file, std::string cause) {
  return ContextError("saving sessions to " + display_path(file), std::move(cause));
}

StoreResult<fs::path> ensure_data_dir(const shell::AppHandle& app) {
  // Checked before anything is created, so that a late command does not bring the directory back
  // during a wipe. An app without a state skips the check.
  if (auto* state = app.app_state(); state != nullptr && state->shutting_down())
    return fail(ContextError("resolve app_data_dir: the data is being wiped"));
  fs::path dir = app.app_data_dir();
  if (dir.empty()) return fail(ContextError("resolve app_data_dir: unknown path"));
  std::error_code ec;
  bool created = fs::create_directories(dir, ec);
  if (ec) return fail(with_mkdir_context(dir, ec));
  if (!fs::is_directory(dir, ec)) {
    // When something other than a directory stands at the path, ec may hold no error, so
    // not_a_directory is given as the cause.
    return fail(with_mkdir_context(dir, ec ? ec : std::make_error_code(std::errc::not_a_directory)));
  }
  (void)created;
  ::chmod(dir.c_str(), kPrivateDirMode);  // ours alone, also when an older run made it wider
  return dir;
}

StoreResult<fs::path> keys_path(const shell::AppHandle& app) {
  auto dir = ensure_data_dir(app);
  if (!dir) return fail(std::move(dir).error());
  return *dir / kKeysFile;
}

bool entry_exists(const fs::path& path) {
  struct stat st;
  // stat follows symbolic links, so a link whose target is gone counts as absent, as does a path
  // that may not be searched.
  return ::stat(path.c_str(), &st) == 0;
}

// The result is a view into the caller's text and must not outlive it. Text of white space alone
// gives an empty view.
std::string_view trim(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace halvorstine::stores
