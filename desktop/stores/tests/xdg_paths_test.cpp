/*
 * Checks how the data, download and home directories are derived from environment variables and
 * the user-dirs.dirs file. Each case sets its variables through a guard that restores them at the
 * end of its scope, so cases do not influence one another.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "desktop/shell/xdg_paths.hpp"
#include "tests/support/recording_app_handle.hpp"

namespace halvorstine::shell {
namespace {

namespace fs = std::filesystem;

// Sets environment variables for one test and puts the old values back.
class EnvGuard {
 public:
  void set(const char* name, const char* value) {
    // The value is copied into a string before setenv runs, because a later change to the
    // environment may invalidate this pointer.
    const char* old = std::getenv(name);
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  ~EnvGuard() {
    // Undoing in reverse order matters when a name was set twice: the value saved first is the
    // original and must be restored last.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) ::setenv(it->first.c_str(), it->second->c_str(), 1);
      else ::unsetenv(it->first.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// An empty or relative XDG_DATA_HOME is ignored in favour of .local/share under HOME. Without an
// absolute HOME either, the result is an empty path.
TEST(XdgPaths, DataDirectoryFromTheEnvironment) {
  struct Case {
    const char* home;
    const char* data_home;
    std::string expected;
  } cases[] = {
      {"/h", "/d", "/d/org.x"},
      {"/h", nullptr, "/h/.local/share/org.x"},
      {"/h", "", "/h/.local/share/org.x"},
      {"/h", "relative/dir", "/h/.local/share/org.x"},
      {nullptr, nullptr, ""},
      {"relative", nullptr, ""},
  };
  for (const auto& c : cases) {
    EnvGuard env;
    env.set("HOME", c.home);
    env.set("XDG_DATA_HOME", c.data_home);
    EXPECT_EQ(xdg_app_data_dir("org.x").string(), c.expected) << (c.home ? c.home : "-");
  }
}

// Only a quoted, absolute or $HOME-based value counts, and the last assignment wins: "/first"
// followed by "/second" gives "/second".
TEST(XdgPaths, DownloadDirectoryFromUserDirs) {
  halvorstine::testing::TempDir tmp;
  std::string home = tmp.path().string();
  struct Case {
    std::optional<std::string> file;  // nothing: no user-dirs.dirs
    std::optional<std::string> expected;
  } cases[] = {
      {std::nullopt, std::nullopt},
      {"# comment\nXDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n", home + "/Downloads"},
      {"XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n  XDG_DOWNLOAD_DIR = \"/srv/dl\"\n", "/srv/dl"},
      {"XDG_DOWNLOAD_DIR=\"$HOME/\"\n", home},
      {"XDG_DOWNLOAD_DIR=\"$HOME/With\\\"Quote\"\n", home + "/With\"Quote"},
      {"XDG_DOWNLOAD_DIR=\"relative\"\n", std::nullopt},
      {"XDG_DOWNLOAD_DIR=$HOME/unquoted\n", std::nullopt},
      {"XDG_DOWNLOAD_DIRX=\"/a\"\n", std::nullopt},
      {"XDG_DOWNLOAD_DIR=\"/first\"\nXDG_DOWNLOAD_DIR=\"/second\"\n", "/second"},
  };
  for (const auto& c : cases) {
    EnvGuard env;
    env.set("HOME", home.c_str());
    env.set("XDG_CONFIG_HOME", nullptr);
    // Clears the previous case's file so that the case without one really finds none.
    fs::remove(tmp.path() / ".config" / "user-dirs.dirs");
    if (c.file) {
      fs::create_directories(tmp.path() / ".config");
      std::ofstream(tmp.path() / ".config" / "user-dirs.dirs") << *c.file;
    }
    auto got = xdg_download_dir();
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.file.value_or("-");
    if (got) {
      EXPECT_EQ(got->string(), *c.expected);
    }
  }
  EnvGuard env;
  env.set("HOME", home.c_str());
  EXPECT_EQ(xdg_home_dir(), fs::path(home));
}

}  // namespace
}  // namespace halvorstine::shell
