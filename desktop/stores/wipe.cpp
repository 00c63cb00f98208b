#include "desktop/stores/wipe.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "desktop/shell/app_state.hpp"
#include "desktop/stores/atomic_file.hpp"
#include "desktop/stores/audit_log.hpp"

namespace halvorstine::stores {

namespace fs = std::filesystem;

namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

// Empties the directory open as `dfd` (which this call closes). Entries are
// opened relative to their parent with O_NOFOLLOW, so a link is never
// entered, whatever it points to.
std::error_code empty_directory(int dfd) {
  DIR* d = ::fdopendir(dfd);
  if (d == nullptr) {
    auto ec = last_error();
    ::close(dfd);
    return ec;
  }
  std::vector<std::string> names;
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  std::error_code result;
  if (errno != 0) result = last_error();
  int fd = ::dirfd(d);
  for (const auto& name : names) {
    if (::unlinkat(fd, name.c_str(), 0) == 0) continue;
    if (errno == ENOENT) continue;
    if (errno != EISDIR && errno != EPERM) {
      if (!result) result = last_error();
      continue;
    }
    int child = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (child < 0) {
      if (!result) result = last_error();
      continue;
    }
    if (auto ec = empty_directory(child); ec && !result) result = ec;
    if (::unlinkat(fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT && !result) result = last_error();
  }
  ::closedir(d);
  return result;
}

}  // namespace

Result<void, std::error_code> remove_tree_nofollow(const fs::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return fail(last_error());
  if (!S_ISDIR(st.st_mode)) {
    if (::unlink(path.c_str()) != 0) return fail(last_error());
    return {};
  }
  int dfd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dfd < 0) return fail(last_error());
  if (auto ec = empty_directory(dfd)) return fail(ec);
  if (::rmdir(path.c_str()) != 0) return fail(last_error());
  return {};
}

Result<void> wipe_all_data(shell::AppHandle& app) {
  append_audit(app, "data", "wiped", json::Json::object());
  shell::AppState* state = app.app_state();
  // The listener and its tasks write sessions and history into the data
  // directory; they must be gone before it is, or they would bring a part
  // of it back.
  if (state != nullptr) state->stop_background_work();
  auto resume = [state] {
    if (state != nullptr) state->resume_background_work();
  };
  fs::path dir = app.app_data_dir();
  if (dir.empty()) {
    resume();
    return fail(std::string("resolve app_data_dir: unknown path"));
  }
  struct stat st;
  if (::lstat(dir.c_str(), &st) == 0) {
    if (auto removed = remove_tree_nofollow(dir); !removed) {
      resume();
      return fail("remove " + display_path(dir) + ": " + error_text(removed.error()));
    }
  }
  app.exit(0);
  return {};
}

}  // namespace halvorstine::stores
