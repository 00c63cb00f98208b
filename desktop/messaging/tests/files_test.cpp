/*
 * Checks how names, sizes and contents of files sent in messages are cleaned, packed, verified and
 * given a place on disk. Most tests are tables of input and expected result, with error texts
 * compared word for word. A message body is a varint length, a JSON manifest of that length, then
 * the raw payload; building puts the eight bytes "FILE1:01" in front, and the receiving check
 * takes the body without them. The download tests work on real files in a temporary folder, and
 * their order of creation decides the names expected.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "desktop/messaging/control.hpp"
#include "desktop/messaging/files.hpp"
#include "platform/base/testing/temp_dir.hpp"
#include "platform/crypto/codec.hpp"
#include "platform/crypto/hash.hpp"

using namespace halvorstine;
using namespace halvorstine::messaging;
namespace fs = std::filesystem;

TEST(SanitizeFilename, Table) {
  struct Case {
    std::string in;
    std::string out;    // when accepted
    // An empty error is what marks a row as accepted, so a refused row must carry its message, and
    // its `out` is not looked at.
    std::string error;  // when refused
  };
  using namespace std::string_literals;
  // The last three rows with a NUL need the `s` suffix: a plain literal would end at the NUL,
  // turning "\0" into the empty name, which has a different error. A path ending in "." falls back
  // to the component before it, but one ending in ".." does not: "a/b/." gives "b", "a/.." is
  // refused.
  const Case cases[] = {
      {"report.pdf", "report.pdf", ""},
      {"  notes.txt \t", "notes.txt", ""},
      {"\xE2\x80\x83notes.txt\xC2\xA0", "notes.txt", ""},  // em space, no-break space
      {"dir/sub/report.pdf", "report.pdf", ""},
      {"C:report.pdf", "report.pdf", ""},
      {"C:\\Users\\eve\\Desktop\\plan.docx", "plan.docx", ""},
      {"..\\..\\evil.exe", "evil.exe", ""},
      {"../x", "x", ""},
      {"/etc/passwd", "passwd", ""},
      {"//server/share/doc.txt", "doc.txt", ""},
      {"//./pipe/x", "x", ""},
      {"a/b/.", "b", ""},
      {"a..b", "a..b", ""},
      {"...", "...", ""},
      {"in ner:na\x01me", "in ner:na\x01me", ""},
      // No component keeps white space at either end, and one of white
      // space alone is no component.
      {"dir/ report.pdf", "report.pdf", ""},
      {"dir/report.pdf\xE2\x80\x83/", "report.pdf", ""},
      {"a/ /", "a", ""},
      {"a/ . /\t", "a", ""},
      // A component that reads as a drive and a name once it stands alone.
      {"x/C:foo", "foo", ""},
      {"x/ C: foo ", "foo", ""},
      {"x/C:", "", "filename 'x/C:' has no basename"},
      {"x/C:..", "", "filename 'x/C:..' has no basename"},
      {" / ", "", "filename ' / ' has no basename"},
      {"a/..", "", "filename 'a/..' has no basename"},
      {"C:", "", "filename 'C:' has no basename"},
      {"//server/share", "", "filename '//server/share' has no basename"},
      {"/", "", "filename '/' has no basename"},
      {"   ", "", "filename '   ' has no basename"},
      {".", "", "invalid filename '.'"},
      {" .. ", "", "invalid filename '..'"},
      {"", "", "filename is empty"},
      {"a\0b"s, "", "filename contains NUL byte"},
      {"abc\0"s, "", "filename contains NUL byte"},
      {"\0"s, "", "filename contains NUL byte"},
  };
  for (const auto& c : cases) {
    auto r = sanitize_filename(c.in);
    if (c.error.empty()) {
      // Stops the whole test at the first wrong refusal, because reading `*r` below needs a value.
      ASSERT_TRUE(r.ok()) << c.in << " -> " << r.error();
      EXPECT_EQ(*r, c.out) << c.in;
      // Cleaned once for all: a second cleaning changes nothing.
      auto again = sanitize_filename(*r);
      ASSERT_TRUE(again.ok()) << *r << " -> " << again.error();
      // This is why "x/C:foo" has to come out as "foo": had the result been "C:foo", a second
      // cleaning would cut the drive off and change the name again.
      EXPECT_EQ(*again, *r) << c.in;
    } else {
      ASSERT_FALSE(r.ok()) << c.in << " -> " << *r;
      EXPECT_EQ(r.error(), c.error) << c.in;
    }
  }
}

TEST(HumanSize, Table) {
  // The unit is chosen before rounding, so 1048575 stays in KiB and prints as 1024.0 (1023.999
  // rounded) instead of 1.0 MiB. 1280 is exactly 1.25 KiB, and the tie goes to the even digit,
  // 1.2.
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KiB"},
      {1280, "1.2 KiB"},
      {1048575, "1024.0 KiB"},
      {1048576, "1.0 MiB"},
      {5242880, "5.0 MiB"},
      {5242881, "5.0 MiB"},
      {1073741824, "1.0 GiB"},
  };
  for (auto [n, text] : cases) EXPECT_EQ(human_size(n), text) << n;
}

TEST(Mime, ByLowerCasedExtension) {
  // Only the part after the last dot counts, so "archive.tar.gz" is judged by "gz". A leading dot
  // starts a name, not an extension, and a trailing dot leaves an empty one; both fall back to
  // octet-stream.
  const std::pair<const char*, const char*> cases[] = {
      {"PHOTO.JPG", "image/jpeg"},   {"archive.tar.gz", "application/gzip"},
      {".profile", "application/octet-stream"}, {"Makefile", "application/octet-stream"},
      {"notes.", "application/octet-stream"},   {"a.DocX", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"x.svg", "image/svg+xml"},   {"x.md", "text/plain"}, {"x.tgz", "application/gzip"}, {"x.exe", "application/octet-stream"},
  };
  for (auto [name, mime] : cases) EXPECT_EQ(mime_for_filename(name), mime) << name;
}

TEST(FileMessage, BuildAndCheckRoundTrip) {
  std::string content = "hello file";
  auto built = build_file_message("dir/Report.TXT", as_bytes(content));
  ASSERT_TRUE(built.ok()) << built.error();
  EXPECT_EQ(built->filename, "Report.TXT");
  EXPECT_EQ(built->size, content.size());
  std::string digest = crypto::hex_encode(crypto::sha256(as_bytes(content)));
  EXPECT_EQ(built->sha256_hex, digest);
  std::string meta = R"({"filename":"Report.TXT","size":10,"mime":"text/plain","sha256_hex":")" + digest + "\"}";
  // The manifest here is 135 bytes long. A varint byte carries seven bits, so lengths up to 127
  // would fit in one byte and leave the longer form untested.
  ASSERT_GT(meta.size(), 127u);  // the length takes two bytes
  Bytes want = to_bytes("FILE1:01");
  for (auto b : encode_varint(meta.size())) want.push_back(b);
  auto m = to_bytes(meta + content);
  want.insert(want.end(), m.begin(), m.end());
  EXPECT_EQ(built->plaintext, want);

  // Drops the eight bytes of "FILE1:01", which the check expects its caller to have removed.
  auto got = check_received_file(ByteView(built->plaintext).subspan(8));
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(got->name, "Report.TXT");
  EXPECT_TRUE(got->sha256_ok);
  EXPECT_EQ(as_chars(got->payload), content);
}

TEST(FileMessage, SizeCapOnContent) {
  Bytes exact(MAX_FILE_BYTES, 0x41);
  auto ok = build_file_message("big.bin", exact);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->size, MAX_FILE_BYTES);
  Bytes over(MAX_FILE_BYTES + 1, 0x41);
  auto refused = build_file_message("big.bin", over);
  ASSERT_FALSE(refused.ok());
  // One byte over the cap still rounds to 5.0 MiB, so both figures in the message read the same.
  EXPECT_EQ(refused.error(), "file too large: 5.0 MiB (max 5.0 MiB)");
  EXPECT_EQ(build_file_message("", as_bytes("x")).error(), "filename is empty");
}

namespace {
// The length prefix is always true to the manifest given; tests that need a false length build
// their bytes by hand.
Bytes file_body(const std::string& manifest, std::size_t payload_len) {
  Bytes body = encode_varint(manifest.size());
  auto m = to_bytes(manifest);
  body.insert(body.end(), m.begin(), m.end());
  body.insert(body.end(), payload_len, 'z');
  return body;
}
std::string manifest(const std::string& name_json, std::uint64_t size, const std::string& sha = std::string(64, '0')) {
  return R"({"filename":)" + name_json + R"(,"size":)" + std::to_string(size) + R"(,"mime":"x","sha256_hex":")" + sha +
         "\"}";
}
}  // namespace

TEST(FileMessage, HostileReceivedBodies) {
  struct Case {
    const char* what;
    Bytes body;
    std::string error;  // empty: accepted
  };
  // Digest of the ten 'z' bytes that `file_body` appends, needed by the one accepted row, which
  // also expects a matching digest.
  std::string z10 = crypto::hex_encode(crypto::sha256(as_bytes(std::string(10, 'z'))));
  // The high bit announces a further length byte, and the body ends before it.
  Bytes ends_in_length = {0x80};
  // Claims 20 bytes of manifest and holds 11. The error counts the whole body, length byte
  // included: 1 + 11 = 12.
  Bytes long_length = {20};
  long_length.insert(long_length.end(), 11, 'x');
  // The cap is tested before the two sizes are compared: a claim of 5242881 with 10 bytes present
  // is reported as oversized, not as a mismatch. Either number alone can break the cap.
  const Case cases[] = {
      {"ends in the length", ends_in_length, "FILE1:01 truncated meta length"},
      {"length beyond body", long_length, "FILE1:01 meta_len 20 exceeds body of 12 bytes"},
      {"claimed over cap", file_body(manifest("\"a\"", 5242881), 10),
       "FILE1:01 oversized: claimed 5242881 actual 10 (cap 5242880)"},
      {"actual over cap", file_body(manifest("\"a\"", 10), 5242881),
       "FILE1:01 oversized: claimed 10 actual 5242881 (cap 5242880)"},
      {"claimed less than actual", file_body(manifest("\"a\"", 10), 11),
       "FILE1:01 size mismatch: manifest 10 vs actual 11"},
      {"claimed more than actual", file_body(manifest("\"a\"", 12), 11),
       "FILE1:01 size mismatch: manifest 12 vs actual 11"},
      {"dot dot", file_body(manifest("\"..\"", 10), 10), "FILE1:01 unsafe filename: invalid filename '..'"},
      {"a/..", file_body(manifest("\"a/..\"", 10), 10),
       "FILE1:01 unsafe filename: filename 'a/..' has no basename"},
      {"NUL", file_body(manifest("\"a\\u0000b\"", 10), 10), "FILE1:01 unsafe filename: filename contains NUL byte"},
      {"empty name", file_body(manifest("\"\"", 10), 10), "FILE1:01 unsafe filename: filename is empty"},
      {"traversal is cut to the basename", file_body(manifest("\"../../x\"", 10, z10), 10), ""},
  };
  for (const auto& c : cases) {
    auto r = check_received_file(c.body);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << c.what << ": " << r.error();
      EXPECT_EQ(r->name, "x");
      EXPECT_TRUE(r->sha256_ok);
    } else {
      ASSERT_FALSE(r.ok()) << c.what;
      EXPECT_EQ(r.error(), c.error) << c.what;
    }
  }
}

TEST(FileMessage, ManifestReaderTable) {
  std::string sha(64, 'A');
  struct Case {
    std::string meta;
    bool ok;
  };
  // Keys may come in any order, unknown ones are ignored, and a plain array is read by position. A
  // missing, repeated, null or wrongly typed field is refused, and so is anything but white space
  // after the end.
  const Case cases[] = {
      {R"({"filename":"a","size":1,"mime":"m","sha256_hex":"h"})", true},
      {R"({"sha256_hex":"h","mime":"m","size":1,"filename":"a","extra":[null]})", true},
      {R"(["a",1,"m","h"])", true},
      {"{\"filename\":\"a\",\"size\":1,\"mime\":\"m\",\"sha256_hex\":\"h\"} \n", true},
      {R"({"filename":"a","size":1,"sha256_hex":"h"})", false},
      {R"({"filename":"a","size":1,"mime":"m","sha256_hex":"h","size":2})", false},
      {R"({"filename":"a","size":-1,"mime":"m","sha256_hex":"h"})", false},
      {R"({"filename":"a","size":"1","mime":"m","sha256_hex":"h"})", false},
      {R"({"filename":null,"size":1,"mime":"m","sha256_hex":"h"})", false},
      {R"(["a",1,"m"])", false},
      {R"({"filename":"a","size":1,"mime":"m","sha256_hex":"h"};)", false},
  };
  for (const auto& c : cases) {
    auto r = read_manifest(as_bytes(c.meta));
    EXPECT_EQ(r.ok(), c.ok) << c.meta;
    if (!c.ok) {
      Bytes body = file_body(c.meta, 1);
      auto checked = check_received_file(body);
      ASSERT_FALSE(checked.ok());
      // Searching backwards from position 0 can match only at the start, so this tests the prefix
      // and leaves the parser's own wording open.
      EXPECT_EQ(checked.error().rfind("FILE1:01 manifest JSON: ", 0), 0u) << checked.error();
    }
  }
}

TEST(FileMessage, DigestComparedWithoutCase) {
  std::string content = "0123456789";
  std::string digest = crypto::hex_encode(crypto::sha256(as_bytes(content)));
  std::string upper;
  for (char c : digest) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The claimed size is taken from the payload, so the size checks pass and only the digest can
  // differ.
  auto body_with = [&](const std::string& sha, const std::string& payload) {
    std::string m = manifest("\"f\"", payload.size(), sha);
    Bytes body = encode_varint(m.size());
    auto rest = to_bytes(m + payload);
    body.insert(body.end(), rest.begin(), rest.end());
    return body;
  };
  struct Case {
    std::string sha, payload;
    bool ok;
  };
  // Digests one digit short or long count as a mismatch too, not as a malformed message.
  const Case cases[] = {{digest, content, true},
                        {upper, content, true},
                        {digest, "9876543210", false},
                        {digest.substr(0, 63), content, false},
                        {digest + "0", content, false}};
  for (const auto& c : cases) {
    auto r = check_received_file(body_with(c.sha, c.payload));
    ASSERT_TRUE(r.ok()) << r.error();  // a wrong digest is reported, not refused
    EXPECT_EQ(r->sha256_ok, c.ok) << c.sha;
    // The manifest keeps the digest as it was sent, upper case included.
    EXPECT_EQ(r->manifest.sha256_hex, c.sha);
  }
}

class DownloadFolder : public ::testing::Test {
 protected:
  halvorstine::testing::TempDir tmp;
  // Members are initialised in order of declaration, so `tmp` must stay above `dir`.
  fs::path dir = tmp.path();
  void touch(const std::string& name) { std::ofstream(dir / name) << "x"; }
};

TEST_F(DownloadFolder, NumberedNames) {
  EXPECT_EQ(unique_download_path(dir, "a.txt"), dir / "a.txt");
  touch("a.txt");
  EXPECT_EQ(unique_download_path(dir, "a.txt"), dir / "a (2).txt");
  touch("a (2).txt");
  EXPECT_EQ(unique_download_path(dir, "a.txt"), dir / "a (3).txt");
  touch("archive.tar.gz");
  // The number goes before the last extension only. A name without one, like ".profile", gets it
  // at the end, while "notes." keeps its dot last.
  EXPECT_EQ(unique_download_path(dir, "archive.tar.gz"), dir / "archive.tar (2).gz");
  touch(".profile");
  EXPECT_EQ(unique_download_path(dir, ".profile"), dir / ".profile (2)");
  touch("notes.");
  EXPECT_EQ(unique_download_path(dir, "notes."), dir / "notes (2).");
  // A dangling symbolic link is not a free name.
  ASSERT_EQ(::symlink("/nonexistent/target", (dir / "link.txt").c_str()), 0);
  // A test that follows links would find no target and call the name free; the link itself has to
  // count.
  EXPECT_EQ(unique_download_path(dir, "link.txt"), dir / "link (2).txt");
}

TEST_F(DownloadFolder, TimeStampedAfterAllNumbersTaken) {
  touch("r.pdf");
  // Takes "r (2).pdf" to "r (999).pdf", which with "r.pdf" uses up all 999 names tried before the
  // time stamp.
  for (int n = 2; n <= 999; ++n) touch("r (" + std::to_string(n) + ").pdf");
  auto p = unique_download_path(dir, "r.pdf").filename().string();
  // "r-", 14 digits and ".pdf" make 20 characters, which puts the extension at index 16.
  ASSERT_EQ(p.size(), std::string("r-").size() + 14 + 4) << p;
  EXPECT_EQ(p.substr(0, 2), "r-");
  EXPECT_EQ(p.substr(16), ".pdf");
  for (char c : p.substr(2, 14)) EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(c))) << p;
}
