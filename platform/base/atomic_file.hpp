#pragma once
// Whole-file writes that a crash, a kill or a full disk cannot leave half
// done: the content goes to a temporary file in the same directory, is
// flushed to disk, and then renamed over the target, and the directory entry
// is flushed too. Readers therefore see the old content or the new one,
// never a mixture. Every file of the data directory is written through here.
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/base/bytes.hpp"
#include "platform/base/result.hpp"

namespace halvorstine {

// Files of the data directory hold keys, contacts or conversations: owner
// only. The directory itself is 0700.
inline constexpr unsigned kPrivateFileMode = 0600;
inline constexpr unsigned kPrivateDirMode = 0700;

// How the temporary file beside the target is named.
enum class TempName {
  // ".<name>.tmp-XXXXXX", new for every write, so that two writers of one
  // file stay apart. Such files left by a killed writer are removed by a
  // later write once they are clearly abandoned (ten minutes old).
  kUnique,
  // "<name>.tmp" with the target's extension replaced ("mls_state.bin" ->
  // "mls_state.tmp"); one left by an earlier run is emptied and reused.
  kFixed,
};

struct AtomicWriteOptions {
  unsigned mode = kPrivateFileMode;  // set on the file whatever the umask
  bool sync = true;                  // flush the file before the rename and the directory after it
  TempName temp_name = TempName::kUnique;
  // False: only when nothing stands at the target yet; an existing entry
  // fails with std::errc::file_exists and stays as it is, also when it
  // appears while the write runs.
  bool replace = true;
};

// Which step failed, on which temporary file, and the system's error.
struct AtomicWriteError {
  enum class Step { kCreate, kWrite, kSync, kClose, kRename };
  Step step = Step::kCreate;
  std::filesystem::path temp;
  std::error_code code;
};

// Replaces (or creates) `target` with `content`. On failure the target is
// untouched and the temporary file is removed. A symbolic link at `target`
// is replaced, not followed; one at a fixed temporary name is refused.
Result<void, AtomicWriteError> write_file_atomic(const std::filesystem::path& target, std::string_view content,
                                                 const AtomicWriteOptions& options = {});
Result<void, AtomicWriteError> write_file_atomic(const std::filesystem::path& target, ByteView content,
                                                 const AtomicWriteOptions& options = {});

// The whole content of a file, or the system's error (a missing file gives
// std::errc::no_such_file_or_directory).
Result<std::string, std::error_code> read_whole_file(const std::filesystem::path& path);

// For tests only: called at each step of write_file_atomic. A hook that
// returns an error makes that step fail with it (a full disk, a failed
// rename); a hook may also end the process there to simulate a crash.
enum class WriteStep { kTempCreated, kContentWritten, kSynced, kRenamed };
using WriteHook = std::function<std::error_code(WriteStep, const std::filesystem::path& target)>;
void set_write_hook_for_testing(WriteHook hook);

}  // namespace halvorstine
