#pragma once
// Whole-file writes that a crash, a kill or a full disk cannot leave half
// done: the content goes to a temporary file in the same directory, is
// flushed to disk, and then renamed over the target, and the directory entry
// is flushed too. Readers therefore see the old content or the new one,
// never a mixture. Every store of the application data directory (and the
// message history, the session store and the MLS files) writes through here.
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/base/result.hpp"

namespace halvorstine::stores {

// Files of the data directory hold keys, contacts or conversations: owner
// only. The directory itself is 0700.
inline constexpr unsigned kPrivateFileMode = 0600;
inline constexpr unsigned kPrivateDirMode = 0700;

// Replaces `path` with `content`. On failure the target is untouched, the
// temporary file is removed, and the error is the system's ("No space left
// on device"). A symbolic link at `path` is replaced, not followed.
Result<void, std::error_code> write_file_atomic(const std::filesystem::path& path,
                                                std::string_view content,
                                                unsigned mode = kPrivateFileMode);

// The same, but only when nothing stands at `path` yet: an existing entry
// fails with std::errc::file_exists and stays as it is, also when it
// appears while this call runs.
Result<void, std::error_code> create_file_atomic(const std::filesystem::path& path, std::string_view content,
                                                 unsigned mode = kPrivateFileMode);

// The whole content of a file, or the system's error (a missing file gives
// std::errc::no_such_file_or_directory).
Result<std::string, std::error_code> read_whole_file(const std::filesystem::path& path);

// The text of a system error as shown in messages ("Permission denied").
std::string error_text(const std::error_code& ec);

// A path as shown in messages: bytes that are not valid UTF-8 become U+FFFD.
std::string display_path(const std::filesystem::path& path);

// For tests only: called at each step of write_file_atomic. A hook that
// returns an error makes that step fail with it (a full disk, a failed
// rename); a hook may also end the process there to simulate a crash.
enum class WriteStep { kTempCreated, kContentWritten, kSynced, kRenamed };
using WriteHook = std::function<std::error_code(WriteStep, const std::filesystem::path& target)>;
void set_write_hook_for_testing(WriteHook hook);

}  // namespace halvorstine::stores
