/*
 * Checks how requests are served from a table of brotli-compressed assets, how bad streams are
 * reported, which MIME type a name gets and where a first script goes into a page. Fixture
 * compresses the given contents and builds a table pointing into its own streams, so it has to
 * live as long as the table is used. serve_asset is tested with such tables, while
 * brotli_decompress also gets damaged streams and wrong sizes directly.
 */
#include "platform/webview/assets.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace halvorstine::webview;

namespace {

// The encoder takes size as the room in out and writes the real length back into it, so out is cut
// to that length afterwards.
std::string compress(const std::string& in) {
  size_t size = BrotliEncoderMaxCompressedSize(in.size()) + 16;
  std::string out(size, '\0');
  EXPECT_TRUE(BrotliEncoderCompress(11, 22, BROTLI_MODE_TEXT, in.size(), reinterpret_cast<const uint8_t*>(in.data()),
                                    &size, reinterpret_cast<uint8_t*>(out.data())));
  out.resize(size);
  return out;
}

struct Fixture {
  std::vector<std::string> streams;
  std::vector<EmbeddedAsset> table;
  // Paths and contents; streams are kept alive by the fixture.
  Fixture(std::initializer_list<std::pair<const char*, std::string>> files) {
    // The table points into these strings. Without the reserve a growing vector would move them,
    // and a short stream kept inside its string object, such as that of body{}, would leave a
    // dangling pointer.
    streams.reserve(files.size());
    for (const auto& [path, body] : files) {
      streams.push_back(compress(body));
      table.push_back({path, body.size(), reinterpret_cast<const unsigned char*>(streams.back().data()),
                       streams.back().size()});
    }
  }
};

const std::string kPage = "<!doctype html><title>Halvorstine</title><div id=root></div>";
const std::string kScript = std::string(5000, 'x') + "console.log('hi')";

}  // namespace

TEST(Assets, ServesEachPathAndFallsBackToThePage) {
  Fixture f{{"/index.html", kPage}, {"/assets/index-ab12.js", kScript}, {"/assets/index-cd34.css", "body{}"}};
  struct Case {
    const char* request;
    const char* served_path;
    const std::string* body;
    const char* mime;
  } cases[] = {
      {"/index.html", "/index.html", &kPage, "text/html; charset=utf-8"},
      {"/", "/index.html", &kPage, "text/html; charset=utf-8"},
      {"", "/index.html", &kPage, "text/html; charset=utf-8"},
      {"/assets/index-ab12.js", "/assets/index-ab12.js", &kScript, "text/javascript; charset=utf-8"},
      {"/assets/index-ab12.js?v=2", "/assets/index-ab12.js", &kScript, "text/javascript; charset=utf-8"},
      {"/settings/audit", "/index.html", &kPage, "text/html; charset=utf-8"},
      {"/assets/missing.js", "/index.html", &kPage, "text/html; charset=utf-8"},
      {"/ASSETS/index-ab12.js", "/index.html", &kPage, "text/html; charset=utf-8"},
      {"/../index.html", "/index.html", &kPage, "text/html; charset=utf-8"},
  };
  // The query is dropped before the lookup, letter case counts, and a path that names no entry,
  // /../index.html included, gets the page instead of an error.
  for (const auto& c : cases) {
    auto r = serve_asset(f.table, c.request);
    ASSERT_TRUE(r.ok()) << c.request << ": " << r.error();
    EXPECT_EQ(r->path, c.served_path) << c.request;
    EXPECT_EQ(r->body, *c.body) << c.request;
    EXPECT_EQ(r->mime_type, c.mime) << c.request;
  }
  auto css = serve_asset(f.table, "/assets/index-cd34.css");
  ASSERT_TRUE(css.ok());
  EXPECT_EQ(css->body, "body{}");
  EXPECT_EQ(css->mime_type, "text/css; charset=utf-8");
}

TEST(Assets, TableWithoutPageFailsForUnknownPaths) {
  Fixture f{{"/assets/a.js", kScript}};
  EXPECT_TRUE(serve_asset(f.table, "/assets/a.js").ok());
  auto r = serve_asset(f.table, "/anything");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "asset table holds no page");
}

TEST(Assets, CorruptOrMisrecordedStreamsAreRefused) {
  std::string good = compress(kScript);
  std::string corrupt = good;
  // Four bits of the middle byte change, so the length stays right and only the content is wrong.
  corrupt[corrupt.size() / 2] ^= 0x5a;
  std::string truncated = good.substr(0, good.size() - 3);

  struct Case {
    std::string stream;
    size_t recorded;
  } cases[] = {
      {corrupt, kScript.size()},
      {truncated, kScript.size()},
      {good, kScript.size() + 1},  // recorded longer than the stream gives
      {good, kScript.size() - 1},  // recorded shorter: must not be cut silently
      {"not brotli at all", 17},
  };
  for (const auto& c : cases) {
    auto r = brotli_decompress(c.stream, c.recorded);
    if (r.ok()) {
      // A corrupt stream may still decode by chance, but never to the original.
      EXPECT_NE(*r, kScript);
      continue;
    }
    EXPECT_EQ(r.error().rfind("brotli: ", 0), 0u) << r.error();
  }
  auto ok = brotli_decompress(good, kScript.size());
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, kScript);

  // The entry records 65 bytes for the page (60 and 5), but its stream holds the 5017 of the
  // script. The error names the entry, /index.html, though the request was for /.
  EmbeddedAsset bad[] = {{"/index.html", kPage.size() + 5, reinterpret_cast<const unsigned char*>(good.data()),
                          good.size()}};
  auto served = serve_asset(bad, "/");
  ASSERT_FALSE(served.ok());
  EXPECT_EQ(served.error().rfind("asset /index.html: brotli: ", 0), 0u) << served.error();
}

// The last extension counts: x.js.map is judged by .map, which is unknown and gets the general
// binary type, as does a name without extension.
TEST(Assets, MimeTypesByExtension) {
  EXPECT_EQ(mime_type_for("/a/b.html"), "text/html; charset=utf-8");
  EXPECT_EQ(mime_type_for("/x.mjs"), "text/javascript; charset=utf-8");
  EXPECT_EQ(mime_type_for("/icon.svg"), "image/svg+xml");
  EXPECT_EQ(mime_type_for("/f.woff2"), "font/woff2");
  EXPECT_EQ(mime_type_for("/data.bin"), "application/octet-stream");
  EXPECT_EQ(mime_type_for("/noext"), "application/octet-stream");
  EXPECT_EQ(mime_type_for("/x.js.map"), "application/octet-stream");
}

TEST(Assets, FirstScriptGoesRightAfterTheHeadTag) {
  const std::string page = "<!doctype html>\n<html lang=\"en\">\n  <HEAD>\n    <script>ask()</script>\n";
  EXPECT_EQ(with_first_script(page, "known = 1;"),
            "<!doctype html>\n<html lang=\"en\">\n  <HEAD><script>known = 1;</script>\n    <script>ask()</script>\n");
  // Nothing is written where it could not run first or would end its element early.
  EXPECT_EQ(with_first_script("<!doctype html><body>x</body>", "known = 1;"), "<!doctype html><body>x</body>");
  // HTML ends a script element at its closing tag in any letter case, so this text would be cut
  // off inside its string.
  EXPECT_EQ(with_first_script(page, "a = '</SCRIPT><b>';"), page);
}
