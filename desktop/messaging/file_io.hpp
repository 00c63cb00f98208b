#pragma once
// The file-system side of file transfer: reading a file to send without
// letting a device, a FIFO or a growing file take the worker, and saving a
// received file so that it never replaces anything and leaves nothing
// behind when the write fails.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/base/bytes.hpp"
#include "platform/base/result.hpp"

namespace halvorstine::messaging {

struct ReadFailure {
  enum class Step { Stat, TooLarge, Read } step;
  std::string text;  // the whole error text
};

// Stats `path` (links followed) and refuses a size above `cap` before
// reading; then reads a regular file only (opened without blocking, checked
// on the open descriptor) and at most `cap + 1` bytes, so a file that grew
// shows up as too large without filling memory. Texts: "stat {}: {}",
// "file too large: {} (max {})", "read {}: {}".
Result<Bytes, ReadFailure> read_file_capped(const std::filesystem::path& path, std::uint64_t cap);

// Writes `payload` to a temporary file in `folder` (created exclusively,
// never through a link), flushes it, and links it under the first free name
// of the sequence `name`, "name (2)", ... "name (999)", "name-<time>": a
// name that exists, also as a dangling link, is never replaced. On any
// failure the temporary file is removed; the error names the path it
// concerns and the system's text.
struct SaveFailure {
  std::filesystem::path path;
  std::string cause;
};
Result<std::filesystem::path, SaveFailure> save_received_file(const std::filesystem::path& folder,
                                                              std::string_view name, ByteView payload);

}  // namespace halvorstine::messaging
