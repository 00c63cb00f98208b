/*
 * Checks which addresses count as the app's own and which local paths a dropped list of URIs
 * gives.
 */
#include <gtest/gtest.h>

#include "platform/webview/webview.hpp"

using namespace halvorstine::webview;

TEST(AppOrigin, OnlyTheAppsOwnHostAndScheme) {
  struct Case {
    const char* uri;
    bool own;
  } cases[] = {
      {"app://localhost", true},
      {"app://localhost/", true},
      {"app://localhost/index.html", true},
      {"app://localhost?x", true},
      {"app://localhost#top", true},
      {"app://localhost.evil.example/", false},
      {"app://localhost@evil.example/", false},
      {"app://localhost:8080/", false},
      {"app://other/", false},
      {"https://localhost/", false},
      {"file:///etc/passwd", false},
      {"about:blank", false},
      {"", false},
      {"APP://localhost/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_app_uri(c.uri), c.own) << c.uri;
}

TEST(UriList, LocalPathsOnly) {
  auto paths = paths_from_uri_list(
      "# a comment line\r\n"
      "file:///tmp/a%20b.txt\r\n"
      "https://example.org/x.txt\r\n"
      "file:///home/u/%C3%BCbung.pdf\r\n"
      "\r\n"
      "file://remotehost/share/y\r\n");
  // Only two of the lines name local files: the comment, the web address, the empty line and the
  // file on another host give nothing.
  ASSERT_EQ(paths.size(), 2u);
  EXPECT_EQ(paths[0], "/tmp/a b.txt");
  // The literal is split because b is a hex digit and would be read as part of the escape before
  // it.
  EXPECT_EQ(paths[1], "/home/u/\xC3\xBC" "bung.pdf");
  EXPECT_TRUE(paths_from_uri_list("").empty());
  EXPECT_TRUE(paths_from_uri_list("not a uri").empty());
}
