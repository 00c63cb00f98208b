#pragma once
// Limits on this process that make file-system steps fail for whoever runs
// the tests, root included (file modes do not stop root; these limits do).
// Each lasts as long as its object. They hold for the whole process: use
// them in tests whose other threads open and write nothing meanwhile.
#include <sys/resource.h>

#include <csignal>
#include <filesystem>
#include <set>
#include <string>

namespace halvorstine::testing {

// No file of this process grows beyond `bytes`: a longer write fails with
// EFBIG (SIGXFSZ is ignored meanwhile), as on a full disk.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    saved_ = ::getrlimit(RLIMIT_FSIZE, &old_) == 0;
    if (!saved_) return;
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit lower = old_;
    lower.rlim_cur = bytes;
    set_ = ::setrlimit(RLIMIT_FSIZE, &lower) == 0;
  }
  ~FileSizeLimit() {
    if (!saved_) return;
    ::setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, old_handler_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;
  bool ok() const { return set_; }

 private:
  struct rlimit old_ {};
  void (*old_handler_)(int) = SIG_DFL;
  bool saved_ = false;
  bool set_ = false;
};

// This process can open only `spare` more files: the lowest free
// descriptors run out, and an open beyond them fails with EMFILE.
class OpenFileLimit {
 public:
  explicit OpenFileLimit(int spare) {
    std::set<long> open;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd"))
      open.insert(std::stol(e.path().filename().string()));
    // The limit is the number below which exactly `spare` descriptors are free.
    long limit = 0;
    for (int free = 0; free < spare; ++limit)
      if (!open.count(limit)) ++free;
    saved_ = ::getrlimit(RLIMIT_NOFILE, &old_) == 0;
    if (!saved_) return;
    struct rlimit lower = old_;
    lower.rlim_cur = static_cast<rlim_t>(limit);
    set_ = lower.rlim_cur <= old_.rlim_cur && ::setrlimit(RLIMIT_NOFILE, &lower) == 0;
  }
  ~OpenFileLimit() {
    if (saved_) ::setrlimit(RLIMIT_NOFILE, &old_);
  }
  OpenFileLimit(const OpenFileLimit&) = delete;
  OpenFileLimit& operator=(const OpenFileLimit&) = delete;
  bool ok() const { return set_; }

 private:
  struct rlimit old_ {};
  bool saved_ = false;
  bool set_ = false;
};

}  // namespace halvorstine::testing
