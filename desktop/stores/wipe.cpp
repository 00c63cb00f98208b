#include "desktop/stores/wipe.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>
#include <vector>

#include "desktop/shell/app_state.hpp"
#include "desktop/stores/atomic_file.hpp"
#include "desktop/stores/audit_log.hpp"

namespace halvorstine::stores {

namespace fs = std::filesystem;

namespace {

std::error_code last_error() { return {errno, std::system_category()}; }
std::error_code error_of(int e) { return {e, std::system_category()}; }

std::mutex g_hook_mutex;
RemoveHook g_remove_hook;

RemoveHook remove_hook() {
  std::lock_guard lock(g_hook_mutex);
  return g_remove_hook;
}

// unlinkat, or the refusal of the test hook: 0, or the errno of the failure.
int remove_entry(int dirfd, const fs::path& full, const char* name, int flags) {
  if (auto hook = remove_hook()) {
    if (auto ec = hook(full)) return ec.value();
  }
  return ::unlinkat(dirfd, name, flags) == 0 ? 0 : errno;
}

// Empties the directory open as `dfd` (which this call closes) and named
// `dir`. Entries are opened relative to their parent with O_NOFOLLOW, so a
// link is never entered, whatever it points to. Every entry is tried; the
// first failure is answered.
std::error_code empty_directory(int dfd, const fs::path& dir) {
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
  auto note = [&result](std::error_code ec) {
    if (ec && !result) result = ec;
  };
  int fd = ::dirfd(d);
  for (const auto& name : names) {
    const fs::path full = dir / name;
    int refused = remove_entry(fd, full, name.c_str(), 0);
    if (refused == 0 || refused == ENOENT) continue;
    // A directory is refused with EISDIR (some systems say EPERM); anything
    // else is the real cause and is what the wipe reports.
    if (refused != EISDIR && refused != EPERM) {
      note(error_of(refused));
      continue;
    }
    int child = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (child < 0) {
      // Not a directory (or a link) after all: the refusal was the cause.
      note(errno == ENOTDIR || errno == ELOOP ? error_of(refused) : last_error());
      continue;
    }
    note(empty_directory(child, full));
    int left = remove_entry(fd, full, name.c_str(), AT_REMOVEDIR);
    if (left != 0 && left != ENOENT) note(error_of(left));
  }
  ::closedir(d);
  return result;
}

}  // namespace

void set_remove_hook_for_testing(RemoveHook hook) {
  std::lock_guard lock(g_hook_mutex);
  g_remove_hook = std::move(hook);
}

Result<void, std::error_code> remove_tree_nofollow(const fs::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return fail(last_error());
  if (!S_ISDIR(st.st_mode)) {
    if (int e = remove_entry(AT_FDCWD, path, path.c_str(), 0); e != 0) return fail(error_of(e));
    return {};
  }
  int dfd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dfd < 0) return fail(last_error());
  if (auto ec = empty_directory(dfd, path)) return fail(ec);
  if (int e = remove_entry(AT_FDCWD, path, path.c_str(), AT_REMOVEDIR); e != 0) return fail(error_of(e));
  return {};
}

Result<void> wipe_all_data(shell::AppHandle& app) {
  append_audit(app, "data", "wiped", json::Json::object());
  fs::path dir = app.app_data_dir();
  if (dir.empty()) return fail(std::string("resolve app_data_dir: unknown path"));
  shell::AppState* state = app.app_state();
  // The listener and its tasks write sessions and history into the data
  // directory; they must be gone before it is, or they would bring a part
  // of it back. Should the removal fail, the program goes on with what is
  // left, and what was stopped runs again.
  if (state != nullptr) state->stop_background_work();
  struct stat st;
  if (::lstat(dir.c_str(), &st) == 0) {
    if (auto removed = remove_tree_nofollow(dir); !removed) {
      if (state != nullptr) state->resume_background_work();
      return fail("remove " + display_path(dir) + ": " + error_text(removed.error()));
    }
  }
  app.exit(0);
  return {};
}

}  // namespace halvorstine::stores
