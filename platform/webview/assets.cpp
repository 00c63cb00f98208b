/*
 * Serves files from a compressed table in memory and can put a script into the page. A request
 * runs through serve_asset: the path is cut and looked up, the entry is decompressed to its
 * recorded size, and the content type is read from the entry's extension. Failures come back as
 * error results. with_first_script works on a page already decompressed and touches no table.
 */
#include "platform/webview/assets.hpp"

#include <cctype>

#include <brotli/decode.h>

namespace halvorstine::webview {
namespace {

// The length test comes first: without it the subtraction would wrap around for a text shorter
// than the suffix, and substr would throw.
bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Gives a pointer into the caller's table, so it is valid only as long as the table's entries are.
// With duplicate paths the first entry wins.
const EmbeddedAsset* find(std::span<const EmbeddedAsset> table, std::string_view path) {
  for (const auto& a : table)
    if (a.path == path) return &a;
  return nullptr;
}

}  // namespace

std::string_view mime_type_for(std::string_view path) {
  struct Entry {
    std::string_view ext, type;
  };
  // The dot is part of each suffix, so "/a.mjs" does not match ".js", and "/a.json" matches only
  // ".json". The comparison is case-sensitive.
  static constexpr Entry kTypes[] = {
      {".html", "text/html; charset=utf-8"},  {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"}, {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},          {".svg", "image/svg+xml"},
      {".png", "image/png"},                  {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},               {".woff", "font/woff"},
      {".txt", "text/plain; charset=utf-8"},  {".webp", "image/webp"},
  };
  for (const auto& e : kTypes)
    if (ends_with(path, e.ext)) return e.type;
  return "application/octet-stream";
}

Result<std::string> brotli_decompress(std::string_view compressed, std::size_t expected_size) {
  std::string out(expected_size, '\0');
  // Goes in as the room in the buffer and comes back as the number of bytes written.
  size_t out_size = expected_size;
  // One spare byte would let a stream that is longer than announced pass
  // unnoticed; BrotliDecoderDecompress refuses when the output does not fit.
  auto rc = BrotliDecoderDecompress(compressed.size(), reinterpret_cast<const uint8_t*>(compressed.data()),
                                    &out_size, reinterpret_cast<uint8_t*>(out.data()));
  if (rc != BROTLI_DECODER_RESULT_SUCCESS) return fail("brotli: corrupt or oversized stream");
  // A valid stream of 90 bytes recorded as 100 decodes without error; only this test keeps ten
  // trailing zero bytes out of the result.
  if (out_size != expected_size) return fail("brotli: stream shorter than its recorded size");
  return out;
}

Result<ServedAsset> serve_asset(std::span<const EmbeddedAsset> table, std::string_view request_path) {
  std::string_view path = request_path;
  // "/settings?tab=1" becomes "/settings"; with no such entry in the table, the lookup below falls
  // back to the page.
  if (auto cut = path.find_first_of("?#"); cut != std::string_view::npos) path = path.substr(0, cut);
  if (path.empty() || path == "/") path = kPagePath;
  const EmbeddedAsset* asset = find(table, path);
  if (!asset) asset = find(table, kPagePath);
  if (!asset) return fail("asset table holds no page");
  auto body = brotli_decompress(
      std::string_view(reinterpret_cast<const char*>(asset->data), asset->compressed_size), asset->size);
  if (!body) return fail("asset " + std::string(asset->path) + ": " + body.error());
  // Path and type come from the entry, not the request: "/settings" answered by the page is
  // reported as "/index.html" with the HTML type.
  return ServedAsset{std::string(asset->path), std::move(body).value(), std::string(mime_type_for(asset->path))};
}

std::string with_first_script(std::string page, std::string_view script) {
  auto lower = [](std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
  };
  if (lower(script).find("</script") != std::string::npos) return page;
  // Only the document's start is searched: the head tag comes before any script text.
  std::string start = lower(std::string_view(page).substr(0, 1024));
  // Only a bare head tag that lies wholly within the first 1024 bytes is found; one with
  // attributes leaves the page unchanged.
  std::size_t head = start.find("<head>");
  if (head == std::string::npos) return page;
  // Lowering replaces byte for byte, so the offset found in the copy holds in the page; 6 is the
  // length of "<head>".
  page.insert(head + 6, "<script>" + std::string(script) + "</script>");
  return page;
}

}  // namespace halvorstine::webview
