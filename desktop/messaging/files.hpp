#pragma once
// File transfer pieces that need no network: the size cap, safe names, the
// manifest, the "FILE1:01" message and the choice of a free name in the
// downloads folder.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/envelope/limits.hpp"
#include "platform/base/bytes.hpp"
#include "platform/base/result.hpp"

namespace halvorstine::messaging {

inline constexpr std::uint64_t MAX_FILE_BYTES = core::kMaxFileContentBytes;  // 5 MiB of content

// One path component that is never empty, ".", ".." and holds no slash,
// backslash or NUL, with no white space at either end; or the reason why the
// name has none. A cleaned name cleans to itself.
Result<std::string> sanitize_filename(std::string_view name);

// "512 B", "1.2 KiB", "5.0 MiB", "1.0 GiB".
std::string human_size(std::uint64_t bytes);

// From the ASCII-lower-cased extension; "application/octet-stream" otherwise.
std::string_view mime_for_filename(std::string_view filename);

struct FileManifest {
  std::string filename;
  std::uint64_t size = 0;
  std::string mime;
  std::string sha256_hex;
};
std::string write_manifest(const FileManifest& manifest);
Result<FileManifest> read_manifest(ByteView meta);

struct BuiltFileMessage {
  Bytes plaintext;
  std::string filename;
  std::string sha256_hex;
  std::uint64_t size = 0;
};
Result<BuiltFileMessage> build_file_message(std::string_view name, ByteView content);

// The checks of a received "FILE1:01" body before anything touches the disk:
// framing, manifest, both sizes against the cap, claimed against actual, the
// name. Errors are the event texts ("FILE1:01 ...").
struct ReceivedFile {
  FileManifest manifest;
  std::string name;  // sanitized
  ByteView payload;
  bool sha256_ok = false;
};
Result<ReceivedFile> check_received_file(ByteView body);

// "report.final.pdf" -> ("report.final", ".pdf"); ".profile" and "README" are not split.
std::pair<std::string, std::string> split_stem_ext(std::string_view name);
// "{stem} ({n}){ext}" for n = 2..999.
std::string numbered_name(std::string_view name, unsigned n);

// The first free candidate: the name itself, then "name (2).ext" ... "(999)",
// then a time-stamped "stem-YYYYmmddHHMMSS.ext".
std::filesystem::path unique_download_path(const std::filesystem::path& folder, std::string_view name);

}  // namespace halvorstine::messaging
