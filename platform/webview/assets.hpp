#pragma once
// The web interface travels inside the executable as a table of
// Brotli-compressed files. The window asks for them by path; a path that is
// not in the table gets the page, so the single-page interface can route on
// its own.
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "platform/base/result.hpp"

namespace halvorstine::webview {

struct EmbeddedAsset {
  std::string_view path;       // "/index.html", "/assets/index-3f2a.js"
  std::size_t size;            // length of the decompressed file
  const unsigned char* data;   // the Brotli stream
  std::size_t compressed_size;
};

struct ServedAsset {
  std::string path;       // the table entry that answered
  std::string body;       // decompressed bytes
  std::string mime_type;  // from the file extension
};

inline constexpr std::string_view kPagePath = "/index.html";

// Content type by file extension; unknown extensions are served as bytes.
std::string_view mime_type_for(std::string_view path);

// Decompresses one Brotli stream that must give exactly `expected_size` bytes.
Result<std::string> brotli_decompress(std::string_view compressed, std::size_t expected_size);

// Answers a request path ("/", "/assets/x.js", "/settings?tab=1") from the
// table: the entry with that path, else the page. Fails only when the table
// has no page or an entry does not decompress.
Result<ServedAsset> serve_asset(std::span<const EmbeddedAsset> table, std::string_view request_path);

// The page with `script` run first: a script element written right after the
// opening head tag. The page as it is when it has no head tag or the script
// could end its element early ("</script").
std::string with_first_script(std::string page, std::string_view script);

}  // namespace halvorstine::webview
