/*
 * Adapts the platform's atomic writer to the stores. Both public writers go through one helper and
 * differ only in whether an existing file may be replaced.
 */
#include "desktop/stores/atomic_file.hpp"

#include "platform/json/strict_json.hpp"

namespace halvorstine::stores {

namespace fs = std::filesystem;

namespace {

Result<void, std::error_code> write(const fs::path& path, std::string_view content, unsigned mode, bool replace) {
  AtomicWriteOptions options;
  options.mode = mode;
  options.replace = replace;
  // The qualified name selects the platform writer, not this namespace's function of the same
  // name.
  auto written = halvorstine::write_file_atomic(path, content, options);
  // Only the error code is passed on; callers add the step and the path themselves.
  if (!written) return fail(written.error().code);
  return {};
}

}  // namespace

Result<void, std::error_code> write_file_atomic(const fs::path& path, std::string_view content, unsigned mode) {
  return write(path, content, mode, true);
}

Result<void, std::error_code> create_file_atomic(const fs::path& path, std::string_view content, unsigned mode) {
  return write(path, content, mode, false);
}

std::string error_text(const std::error_code& ec) { return ec.message(); }

std::string display_path(const fs::path& path) { return json::utf8_lossy(path.string()); }

}  // namespace halvorstine::stores
