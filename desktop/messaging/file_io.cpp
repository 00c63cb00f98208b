/*
 * Reads a file under a size cap and stores a received one under a name that is still free. Reading
 * checks the path first and then the opened descriptor, since the two can differ. Saving writes a
 * temporary file in the target folder, flushes and closes it, and only then gives it its final
 * name, trying candidate names until one is not taken. Descriptors are held by a small owner
 * class, so early returns close them.
 */
#include "desktop/messaging/file_io.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "desktop/messaging/files.hpp"
#include "platform/crypto/codec.hpp"
#include "platform/crypto/random.hpp"
#include "platform/json/strict_json.hpp"

namespace halvorstine::messaging {

namespace fs = std::filesystem;

namespace {

// For error texts only: bytes that are not UTF-8 are replaced, so the result may no longer name
// the file.
std::string shown(const fs::path& p) { return json::utf8_lossy(p.string()); }
std::string sys_text(int err) { return std::strerror(err); }

// Sole owner of a descriptor. Copying is deleted because two owners would close the same number
// twice, and the second close could hit a file opened in between.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Hands back the result of close, which the destructor drops. The descriptor is forgotten even
  // when close fails, so it is not closed a second time.
  int release_and_close() {
    int r = fd_ >= 0 ? ::close(fd_) : 0;
    fd_ = -1;
    return r;
  }

 private:
  int fd_;
};

}  // namespace

Result<Bytes, ReadFailure> read_file_capped(const fs::path& path, std::uint64_t cap) {
  using Step = ReadFailure::Step;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0)
    return fail(ReadFailure{Step::Stat, "stat " + shown(path) + ": " + sys_text(errno)});
  auto too_large = [&](std::uint64_t n) {
    return fail(ReadFailure{Step::TooLarge,
                            "file too large: " + human_size(n) + " (max " + human_size(cap) + ")"});
  };
  if (static_cast<std::uint64_t>(st.st_size) > cap) return too_large(static_cast<std::uint64_t>(st.st_size));
  auto read_error = [&](const std::string& why) {
    return fail(ReadFailure{Step::Read, "read " + shown(path) + ": " + why});
  };
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return read_error(sys_text(errno));
  // The path may lead to something else by the time it is opened, so the type is taken from the
  // descriptor that is read.
  struct stat opened;
  if (::fstat(fd.get(), &opened) != 0) return read_error(sys_text(errno));
  if (!S_ISREG(opened.st_mode)) return read_error("not a regular file");
  Bytes out;
  out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(opened.st_size, cap) + 1));
  std::uint8_t buf[65536];
  // Stops at cap + 1 bytes: with a cap of 10, an eleventh byte ends the loop and is returned as a
  // success. The caller has to compare the size with the cap, as build_file_message does.
  while (out.size() <= cap) {
    // Never 0 while the loop condition holds, so a read of 0 bytes can only mean the end of the
    // file.
    std::size_t want = std::min<std::uint64_t>(sizeof buf, cap + 1 - out.size());
    ssize_t n = ::read(fd.get(), buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return read_error(sys_text(errno));
    }
    if (n == 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  return out;
}

namespace {

// For "report.pdf": k = 1 is the name itself, 2 is "report (2).pdf", 1000 is "report-STAMP.pdf"
// and 1001 is "report-STAMP-1.pdf".
std::string candidate_name(std::string_view name, unsigned k, const std::string& stamp) {
  if (k == 1) return std::string(name);
  if (k <= 999) return numbered_name(name, k);
  auto [stem, ext] = split_stem_ext(name);
  std::string base = stem + "-" + stamp;
  // Beyond the time-stamped name (taken as well): a further counter, so that
  // an existing file is still never replaced.
  if (k > 1000) base += "-" + std::to_string(k - 1000);
  return base + ext;
}

// Puts the finished temporary file under `target` unless that name exists.
// Answers 0 or the errno (EEXIST when the name is taken).
int place_without_replacing(int dirfd, const std::string& tmp, const std::string& target) {
  // linkat fails with EEXIST on a taken name, so the test and the claim are one step. On success
  // the file has two names until the caller unlinks the temporary one.
  if (::linkat(dirfd, tmp.c_str(), dirfd, target.c_str(), 0) == 0) return 0;
  int err = errno;
  if (err == EEXIST) return EEXIST;
  // File systems without hard links (FAT and the like): an exclusive rename.
  if (err == EPERM || err == EOPNOTSUPP || err == EXDEV || err == EMLINK) {
    if (::syscall(SYS_renameat2, dirfd, tmp.c_str(), dirfd, target.c_str(), RENAME_NOREPLACE) == 0) return 0;
    return errno;
  }
  return err;
}

}  // namespace

Result<fs::path, SaveFailure> save_received_file(const fs::path& folder, std::string_view name, ByteView payload) {
  const fs::path first = folder / std::string(name);
  // Later steps name files relative to this descriptor, so they stay in the same folder even if
  // its path is renamed meanwhile.
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return fail(SaveFailure{first, sys_text(errno)});

  const std::string tmp = ".halvorstine-" + crypto::hex_encode(crypto::os_random_bytes(12)) + ".part";
  Fd out(::openat(dir.get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out) return fail(SaveFailure{first, sys_text(errno)});
  // `err` is passed by value, so the cause survives when close and unlinkat change errno.
  auto abandon = [&](int err) {
    out.reset();
    ::unlinkat(dir.get(), tmp.c_str(), 0);
    return fail(SaveFailure{first, sys_text(err)});
  };
  std::size_t done = 0;
  while (done < payload.size()) {
    // A write may take fewer bytes than asked; the next round goes on from `done`.
    ssize_t n = ::write(out.get(), payload.data() + done, payload.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return abandon(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  // Flushed before the file gets its final name, so that name does not appear ahead of the
  // contents.
  if (::fsync(out.get()) != 0) return abandon(errno);
  if (out.release_and_close() != 0) return abandon(errno);

  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &tm);

  // Only a taken name leads to another try; other errors end the search, since a different name
  // would not cure them.
  for (unsigned k = 1; k <= 2000; ++k) {
    std::string target = candidate_name(name, k, stamp);
    int err = place_without_replacing(dir.get(), tmp, target);
    if (err == EEXIST) continue;
    if (err != 0) {
      ::unlinkat(dir.get(), tmp.c_str(), 0);
      return fail(SaveFailure{folder / target, sys_text(err)});
    }
    ::unlinkat(dir.get(), tmp.c_str(), 0);  // a no-op after the exclusive rename
    ::fsync(dir.get());
    return folder / target;
  }
  ::unlinkat(dir.get(), tmp.c_str(), 0);
  return fail(SaveFailure{first, sys_text(EEXIST)});
}

}  // namespace halvorstine::messaging
