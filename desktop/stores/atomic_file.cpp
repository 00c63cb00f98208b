#include "desktop/stores/atomic_file.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/json/strict_json.hpp"

namespace halvorstine::stores {

namespace fs = std::filesystem;

namespace {

std::mutex& hook_mutex() {
  static std::mutex m;
  return m;
}
WriteHook& hook() {
  static WriteHook h;
  return h;
}

std::error_code run_hook(WriteStep step, const fs::path& target) {
  WriteHook h;
  {
    std::lock_guard<std::mutex> g(hook_mutex());
    h = hook();
  }
  return h ? h(step, target) : std::error_code{};
}

std::error_code last_error() { return {errno, std::system_category()}; }

// Closes the descriptor and removes the temporary file unless released.
class TempFile {
 public:
  TempFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  std::error_code close() {
    int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0 ? std::error_code{} : last_error();
  }
  void release() { path_.clear(); }

 private:
  int fd_;
  std::string path_;
};

std::error_code write_all(int fd, std::string_view content) {
  const char* p = content.data();
  std::size_t left = content.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

void set_write_hook_for_testing(WriteHook h) {
  std::lock_guard<std::mutex> g(hook_mutex());
  hook() = std::move(h);
}

namespace {

// Moves the finished temporary file into place without replacing anything:
// renameat2 where the file system has it, else a hard link (which fails on
// an existing name) and the removal of the temporary name.
std::error_code rename_no_replace(const std::string& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno != EINVAL && errno != ENOSYS) return last_error();
  if (::link(from.c_str(), to.c_str()) != 0) return last_error();
  ::unlink(from.c_str());
  return {};
}

// A writer killed before its rename leaves its temporary file behind, for
// keys.json a whole copy of the secrets. Such leftovers of the same store
// are removed once they are clearly abandoned; a younger one may belong to a
// writer that is still running.
void remove_abandoned_temp_files(const fs::path& dir, const std::string& prefix) {
  constexpr auto kAbandonedAfter = std::chrono::minutes(10);
  std::error_code ec;
  const auto now = fs::file_time_type::clock::now();
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() != prefix.size() + 6 || name.compare(0, prefix.size(), prefix) != 0) continue;
    std::error_code tec;
    if (!it->is_regular_file(tec) || tec) continue;
    auto written = it->last_write_time(tec);
    if (!tec && now - written > kAbandonedAfter) ::unlink(it->path().c_str());
  }
}

Result<void, std::error_code> write_atomic(const fs::path& path, std::string_view content, unsigned mode,
                                           bool replace) {
  fs::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  remove_abandoned_temp_files(dir, "." + path.filename().string() + ".tmp-");
  // The dot keeps the temporary file out of listings; the random suffix
  // keeps two concurrent writers of one store apart.
  std::string templ = (dir / ("." + path.filename().string() + ".tmp-XXXXXX")).string();
  std::vector<char> name(templ.begin(), templ.end());
  name.push_back('\0');
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return fail(last_error());
  TempFile temp(fd, std::string(name.data()));

  if (::fchmod(temp.fd(), static_cast<mode_t>(mode)) != 0) return fail(last_error());
  if (auto ec = run_hook(WriteStep::kTempCreated, path)) return fail(ec);
  if (auto ec = write_all(temp.fd(), content)) return fail(ec);
  if (auto ec = run_hook(WriteStep::kContentWritten, path)) return fail(ec);
  if (::fsync(temp.fd()) != 0) return fail(last_error());
  if (auto ec = run_hook(WriteStep::kSynced, path)) return fail(ec);
  if (auto ec = temp.close()) return fail(ec);
  if (replace) {
    if (::rename(temp.path().c_str(), path.c_str()) != 0) return fail(last_error());
  } else if (auto ec = rename_no_replace(temp.path(), path)) {
    return fail(ec);
  }
  temp.release();
  // Make the rename itself durable. The new content is in place already, so
  // a failure here is not reported as a failed write.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  run_hook(WriteStep::kRenamed, path);  // only to simulate a crash after the rename
  return {};
}

}  // namespace

Result<void, std::error_code> write_file_atomic(const fs::path& path, std::string_view content, unsigned mode) {
  return write_atomic(path, content, mode, true);
}

Result<void, std::error_code> create_file_atomic(const fs::path& path, std::string_view content, unsigned mode) {
  return write_atomic(path, content, mode, false);
}

Result<std::string, std::error_code> read_whole_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(last_error());
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      auto ec = last_error();
      ::close(fd);
      return fail(ec);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

std::string error_text(const std::error_code& ec) { return ec.message(); }

std::string display_path(const fs::path& path) { return json::utf8_lossy(path.string()); }

}  // namespace halvorstine::stores
