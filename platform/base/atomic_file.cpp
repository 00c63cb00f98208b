#include "platform/base/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <vector>

namespace halvorstine {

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
  TempFile(int fd, fs::path path) : fd_(fd), path_(std::move(path)) {}
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!released_) ::unlink(path_.c_str());
  }
  int fd() const { return fd_; }
  const fs::path& path() const { return path_; }
  std::error_code close() {
    int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0 ? std::error_code{} : last_error();
  }
  void release() { released_ = true; }

 private:
  int fd_;
  fs::path path_;
  bool released_ = false;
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
    if (n == 0) return std::make_error_code(std::errc::io_error);
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return {};
}

// Moves the finished temporary file into place without replacing anything:
// renameat2 where the file system has it, else a hard link (which fails on
// an existing name) and the removal of the temporary name.
std::error_code rename_no_replace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno != EINVAL && errno != ENOSYS) return last_error();
  if (::link(from.c_str(), to.c_str()) != 0) return last_error();
  ::unlink(from.c_str());
  return {};
}

// A writer killed before its rename leaves its temporary file behind, for
// keys.json a whole copy of the secrets. Such leftovers of the same target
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

// Opens the temporary file for writing: a fresh unique name, or the fixed
// name truncated (never through a symbolic link).
struct OpenedTemp {
  int fd;
  fs::path path;
};

Result<OpenedTemp, AtomicWriteError> open_temp(const fs::path& dir, const fs::path& target, TempName policy,
                                             unsigned mode) {
  if (policy == TempName::kFixed) {
    fs::path temp = target;
    temp.replace_extension("tmp");
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, static_cast<mode_t>(mode));
    if (fd < 0) return fail(AtomicWriteError{AtomicWriteError::Step::kCreate, temp, last_error()});
    return OpenedTemp{fd, std::move(temp)};
  }
  const std::string prefix = "." + target.filename().string() + ".tmp-";
  remove_abandoned_temp_files(dir, prefix);
  // The dot keeps the temporary file out of listings; the random suffix
  // keeps two concurrent writers of one target apart.
  std::string templ = (dir / (prefix + "XXXXXX")).string();
  std::vector<char> name(templ.begin(), templ.end());
  name.push_back('\0');
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return fail(AtomicWriteError{AtomicWriteError::Step::kCreate, fs::path(templ), last_error()});
  return OpenedTemp{fd, fs::path(name.data())};
}

}  // namespace

void set_write_hook_for_testing(WriteHook h) {
  std::lock_guard<std::mutex> g(hook_mutex());
  hook() = std::move(h);
}

Result<void, AtomicWriteError> write_file_atomic(const fs::path& target, std::string_view content,
                                                 const AtomicWriteOptions& options) {
  using Step = AtomicWriteError::Step;
  fs::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  auto opened = open_temp(dir, target, options.temp_name, options.mode);
  if (!opened) return fail(opened.error());
  TempFile temp(opened->fd, std::move(opened->path));
  auto failed = [&](Step step, std::error_code ec) { return fail(AtomicWriteError{step, temp.path(), ec}); };

  // The mode of a reused file, or one that the umask narrowed, is set here.
  if (::fchmod(temp.fd(), static_cast<mode_t>(options.mode)) != 0) return failed(Step::kCreate, last_error());
  if (auto ec = run_hook(WriteStep::kTempCreated, target)) return failed(Step::kCreate, ec);
  if (auto ec = write_all(temp.fd(), content)) return failed(Step::kWrite, ec);
  if (auto ec = run_hook(WriteStep::kContentWritten, target)) return failed(Step::kWrite, ec);
  // A failed flush or close means the data may never reach the disk: the old
  // file must stay in place rather than be replaced by a possibly empty one.
  if (options.sync && ::fsync(temp.fd()) != 0) return failed(Step::kSync, last_error());
  if (auto ec = run_hook(WriteStep::kSynced, target)) return failed(Step::kSync, ec);
  if (auto ec = temp.close()) return failed(Step::kClose, ec);
  if (options.replace) {
    if (::rename(temp.path().c_str(), target.c_str()) != 0) return failed(Step::kRename, last_error());
  } else if (auto ec = rename_no_replace(temp.path(), target)) {
    return failed(Step::kRename, ec);
  }
  temp.release();
  // Make the rename itself durable. The new content is in place already, so
  // a failure here is not reported as a failed write.
  if (options.sync) {
    if (int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
      ::fsync(dfd);
      ::close(dfd);
    }
  }
  run_hook(WriteStep::kRenamed, target);  // only to simulate a crash after the rename
  return {};
}

Result<void, AtomicWriteError> write_file_atomic(const fs::path& target, ByteView content,
                                                 const AtomicWriteOptions& options) {
  return write_file_atomic(target, std::string_view(reinterpret_cast<const char*>(content.data()), content.size()),
                           options);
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

}  // namespace halvorstine
