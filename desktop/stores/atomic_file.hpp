#pragma once
// The stores' whole-file writes: the writer of platform/base with the
// system's error as the only error, and the helpers of the stores' messages.
// Every store of the application data directory writes through here.
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/base/atomic_file.hpp"
#include "platform/base/result.hpp"

namespace halvorstine::stores {

using halvorstine::kPrivateDirMode;
using halvorstine::kPrivateFileMode;
using halvorstine::read_whole_file;
using halvorstine::set_write_hook_for_testing;
using halvorstine::WriteHook;
using halvorstine::WriteStep;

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

// The text of a system error as shown in messages ("Permission denied").
std::string error_text(const std::error_code& ec);

// A path as shown in messages: bytes that are not valid UTF-8 become U+FFFD.
std::string display_path(const std::filesystem::path& path);

}  // namespace halvorstine::stores
