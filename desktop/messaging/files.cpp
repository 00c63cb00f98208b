/*
 * Holds the rules for file messages: cleaning names, describing a file in a manifest, and building
 * and checking the framed body. A name goes through sanitize_filename both when sending and when
 * receiving, because the manifest comes from the other side. Building hashes the content and puts
 * the manifest in front of it; checking splits the body, compares the sizes, cleans the name and
 * hashes the payload again. The naming helpers at the end supply the variants used when a name is
 * already taken.
 */
#include "desktop/messaging/files.hpp"

#include <sys/stat.h>

#include <cstdio>
#include <ctime>
#include <optional>
#include <vector>

#include "desktop/messaging/control.hpp"
#include "desktop/messaging/record_reader.hpp"
#include "desktop/messaging/text.hpp"
#include "platform/crypto/codec.hpp"
#include "platform/crypto/hash.hpp"
#include "platform/json/strict_json.hpp"

namespace halvorstine::messaging {

using json::Json;

namespace {

// What follows a leading drive ("C:") or network prefix ("//server/share",
// "//./name"): neither is a component.
std::string_view without_path_prefix(std::string_view path) {
  // Drops everything up to and including the next slash, or the whole path when there is none, so
  // "//server" alone leaves nothing.
  auto take_component = [&path]() {
    auto p = path.find('/');
    path = p == std::string_view::npos ? std::string_view() : path.substr(p + 1);
  };
  // "//server/share/a.txt" and "//./name/a.txt" both leave "a.txt": two components go in either
  // case.
  if (path.starts_with("//")) {
    path.remove_prefix(2);
    if (path == "." || path.starts_with("./")) {
      take_component();  // "."
      take_component();  // the device name
    } else {
      take_component();  // server
      take_component();  // share
    }
  } else if (path.size() >= 2 && path[1] == ':' &&
             ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'))) {
    // Only the two characters go: "C:name" leaves "name", and "C:/x" leaves "/x", whose empty
    // first component last_component skips.
    path.remove_prefix(2);
  }
  return path;
}

// The last component of a path, white space trimmed off it; components that
// are empty or "." once trimmed are skipped. Nothing when none is left. A
// name such as " report.pdf" would be hard to tell from "report.pdf" in a
// folder, and a name of spaces alone is no name.
std::optional<std::string_view> last_component(std::string_view path) {
  // Backslashes separate too, though the system here allows them in names: "C:\dir\a.txt" is cut
  // to "a.txt" before drives and slashes are looked at.
  if (auto p = path.rfind('\\'); p != std::string_view::npos) path.remove_prefix(p + 1);
  std::string_view rest = without_path_prefix(path);
  std::optional<std::string_view> last;
  for (;;) {
    auto p = rest.find('/');
    // At the last component `p` is npos, and substr then takes all that is left.
    std::string_view c = trim_unicode_whitespace(rest.substr(0, p));
    // "a/b/." gives "b". A ".." is kept as the last component and not skipped, so that
    // sanitize_filename can refuse "a/.." instead of falling back to "a".
    if (!c.empty() && c != ".") last = c;
    if (p == std::string_view::npos) break;
    rest.remove_prefix(p + 1);
  }
  return last;
}

}  // namespace

Result<std::string> sanitize_filename(std::string_view name) {
  if (name.empty()) return fail("filename is empty");
  // System calls take a path as a C string, which would end at the NUL and name a different file.
  if (name.find('\0') != std::string_view::npos) return fail("filename contains NUL byte");
  std::string_view t = trim_unicode_whitespace(name);
  if (t == "." || t == "..") return fail("invalid filename '" + std::string(t) + "'");

  // A component can still read as a path of its own ("x/C:name" leaves
  // "C:name", a drive and a name): taken apart until nothing changes, so that
  // a cleaned name comes through a second cleaning as it is.
  std::optional<std::string_view> base = last_component(t);
  // "x/C:name" becomes "C:name", then "name", and the next round changes nothing. Each round
  // yields a piece of the one before, so the loop ends.
  while (base && *base != "..") {
    auto again = last_component(*base);
    if (again == base) break;
    base = again;
  }
  if (!base || *base == "..") return fail("filename '" + std::string(name) + "' has no basename");
  // The views so far point into the caller's `name`; the copy makes the result independent of it.
  return std::string(*base);
}

// The unit is chosen from the exact count and rounding comes after: 1536 is "1.5 KiB", while
// 1048575, one byte short of a MiB, shows as "1024.0 KiB".
std::string human_size(std::uint64_t bytes) {
  const double n = static_cast<double>(bytes);
  char buf[64];
  if (bytes < 1024ULL) {
    std::snprintf(buf, sizeof buf, "%llu B", static_cast<unsigned long long>(bytes));
  } else if (bytes < 1024ULL * 1024) {
    std::snprintf(buf, sizeof buf, "%.1f KiB", n / 1024.0);
  } else if (bytes < 1024ULL * 1024 * 1024) {
    std::snprintf(buf, sizeof buf, "%.1f MiB", n / 1048576.0);
  } else {
    std::snprintf(buf, sizeof buf, "%.1f GiB", n / 1073741824.0);
  }
  return buf;
}

// Goes by the last extension in any ASCII case: "a.tar.GZ" is application/gzip. A name without a
// dot, with only a leading one (".pdf") or with an unlisted extension gets the general binary
// type. The result points to literals, so it stays valid after the call.
std::string_view mime_for_filename(std::string_view filename) {
  std::string lower = ascii_lower(filename);
  auto dot = lower.rfind('.');
  if (dot == std::string::npos || dot == 0) return "application/octet-stream";
  std::string_view ext = std::string_view(lower).substr(dot + 1);
  struct Entry {
    std::string_view ext, mime;
  };
  static constexpr Entry table[] = {
      {"txt", "text/plain"},
      {"md", "text/plain"},
      {"log", "text/plain"},
      {"pdf", "application/pdf"},
      {"json", "application/json"},
      {"html", "text/html"},
      {"htm", "text/html"},
      {"csv", "text/csv"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"svg", "image/svg+xml"},
      {"zip", "application/zip"},
      {"tar", "application/x-tar"},
      {"gz", "application/gzip"},
      {"tgz", "application/gzip"},
      {"doc", "application/msword"},
      {"xls", "application/vnd.ms-excel"},
      {"ppt", "application/vnd.ms-powerpoint"},
      {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
  };
  for (const auto& e : table)
    if (e.ext == ext) return e.mime;
  return "application/octet-stream";
}

// These keys and the table in read_manifest describe the same record; a key changed on one side
// only would make the other side fail to read it.
std::string write_manifest(const FileManifest& m) {
  Json j = Json::object();
  j["filename"] = m.filename;
  j["size"] = m.size;
  j["mime"] = m.mime;
  j["sha256_hex"] = m.sha256_hex;
  return json::dump_compact(j);
}

Result<FileManifest> read_manifest(ByteView meta) {
  using record::Field;
  using record::Presence;
  // Built once, on the first call. The size is read as 64 bits, the width that check_received_file
  // compares with the payload.
  static const std::vector<Field<FileManifest>> fields = {
      {"filename", Presence::Required,
       [](FileManifest& r, const Json& v) { return record::expect_string(v, r.filename); }},
      {"size", Presence::Required, [](FileManifest& r, const Json& v) { return record::expect_u64(v, r.size); }},
      {"mime", Presence::Required, [](FileManifest& r, const Json& v) { return record::expect_string(v, r.mime); }},
      {"sha256_hex", Presence::Required,
       [](FileManifest& r, const Json& v) { return record::expect_string(v, r.sha256_hex); }},
  };
  auto parsed = json::parse_strict(as_chars(meta));
  if (!parsed) return fail(std::move(parsed).error());
  return record::read_record<FileManifest>(*parsed, "struct FileManifest", fields, fields.size());
}

namespace {
std::string too_large(std::uint64_t size) {
  return "file too large: " + human_size(size) + " (max " + human_size(MAX_FILE_BYTES) + ")";
}
}  // namespace

Result<BuiltFileMessage> build_file_message(std::string_view name, ByteView content) {
  // Tested before hashing and copying, so an oversized file costs neither. This also catches the
  // extra byte that read_file_capped lets through.
  if (content.size() > MAX_FILE_BYTES) return fail(too_large(content.size()));
  auto filename = sanitize_filename(name);
  if (!filename) return fail(std::move(filename).error());
  std::string digest = crypto::hex_encode(crypto::sha256(content));
  // The type is derived from the cleaned name, the same one the receiver sees.
  FileManifest manifest{*filename, content.size(), std::string(mime_for_filename(*filename)), digest};
  std::string meta = write_manifest(manifest);
  BuiltFileMessage out;
  out.plaintext = encode_control_message(kPrefixFile, as_bytes(meta), content);
  // The name and digest may be moved only now: the manifest took its copies above, and `meta` was
  // written from those.
  out.filename = std::move(*filename);
  out.sha256_hex = std::move(digest);
  out.size = content.size();
  return out;
}

Result<ReceivedFile> check_received_file(ByteView body) {
  auto split = split_control_message(body);
  if (auto* err = std::get_if<SplitError>(&split)) return fail(split_error_text(kPrefixFile, *err));
  const auto& msg = std::get<ControlMessage>(split);
  auto manifest = read_manifest(msg.meta);
  if (!manifest) return fail(meta_error_text(kPrefixFile, manifest.error()));
  const std::uint64_t actual = msg.payload.size();
  const std::uint64_t claimed = manifest->size;
  // Looks at both numbers, so a manifest that claims too much is reported as oversized even when
  // the payload is small.
  if (actual > MAX_FILE_BYTES || claimed > MAX_FILE_BYTES)
    return fail("FILE1:01 oversized: claimed " + std::to_string(claimed) + " actual " + std::to_string(actual) +
                " (cap " + std::to_string(MAX_FILE_BYTES) + ")");
  // The payload runs to the end of the body without a length of its own, so this comparison is
  // what notices missing or extra bytes.
  if (actual != claimed)
    return fail("FILE1:01 size mismatch: manifest " + std::to_string(claimed) + " vs actual " +
                std::to_string(actual));
  // The manifest's name is cleaned again here, because nothing shows that the sender did so. The
  // result becomes the name used for saving.
  auto name = sanitize_filename(manifest->filename);
  if (!name) return fail("FILE1:01 unsafe filename: " + name.error());
  std::string digest = crypto::hex_encode(crypto::sha256(msg.payload));
  ReceivedFile out;
  // A mismatch is recorded, not refused. Only the manifest's digest is lower-cased, so upper-case
  // hex from a sender matches as long as hex_encode writes lower case.
  out.sha256_ok = digest.size() == manifest->sha256_hex.size() && ascii_lower(manifest->sha256_hex) == digest;
  // Moved last, since the name and digest above are read from `manifest`.
  out.manifest = std::move(*manifest);
  out.name = std::move(*name);
  out.payload = msg.payload;
  return out;
}

// The extension keeps its dot, so the two parts joined give the name back: "a.tar.gz" splits into
// "a.tar" and ".gz". A name whose only dot comes first, such as ".profile", is all stem.
std::pair<std::string, std::string> split_stem_ext(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {std::string(name), ""};
  return {std::string(name.substr(0, dot)), std::string(name.substr(dot))};
}

// The number goes before the last extension, so the file type stays recognisable: "a.tar.gz" with
// 2 gives "a.tar (2).gz".
std::string numbered_name(std::string_view name, unsigned n) {
  auto [stem, ext] = split_stem_ext(name);
  return stem + " (" + std::to_string(n) + ")" + ext;
}

namespace {
bool is_free(const std::filesystem::path& p) {
  // A dangling symbolic link counts as taken: nothing is ever created through one.
  struct stat st;
  return ::lstat(p.c_str(), &st) != 0;
}
}  // namespace

// Only proposes a path and creates nothing, so the answer describes the folder at the moment of
// the check. save_received_file does not use it and claims its name while placing the file.
std::filesystem::path unique_download_path(const std::filesystem::path& folder, std::string_view name) {
  auto first = folder / std::string(name);
  if (is_free(first)) return first;
  // Starts at 2 because the plain name counts as the first.
  for (unsigned n = 2; n <= 999; ++n) {
    auto candidate = folder / numbered_name(name, n);
    if (is_free(candidate)) return candidate;
  }
  auto [stem, ext] = split_stem_ext(name);
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  // Local time in digits only, so the stamp brings no separator into the name.
  std::strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &tm);
  return folder / (stem + "-" + stamp + ext);
}

}  // namespace halvorstine::messaging
