/*
 * Runs the default GLib main context by hand with the probe installed, then reads the log back. An
 * idle source works for 40 ms inside a ProbeSpan, a timer makes the loop poll again so that the
 * stretch is closed, and the log must then hold both a loop line and a call line of at least that
 * length.
 */
#include "platform/webview/main_loop_probe.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/base/testing/temp_dir.hpp"

namespace halvorstine::webview {
namespace {

// Keeps the thread busy instead of sleeping, for at least the time asked.
void spin(std::chrono::milliseconds how_long) {
  auto until = std::chrono::steady_clock::now() + how_long;
  while (std::chrono::steady_clock::now() < until) {
  }
}

// Gives each line as its words, split at blanks; a file that cannot be opened gives no lines.
std::vector<std::vector<std::string>> lines_of(const std::filesystem::path& file) {
  std::vector<std::vector<std::string>> lines;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::vector<std::string> fields;
    for (std::string w; words >> w;) fields.push_back(w);
    lines.push_back(fields);
  }
  return lines;
}

// A stretch in which the loop ran a 40 ms source, with a piece of the
// program's own work in it, is noted once the loop waits again.
TEST(MainLoopProbe, NotesBusyStretchesAndTheProgramsOwnWorkInThem) {
  halvorstine::testing::TempDir tmp;
  const auto log = tmp.path() / "loop.log";
  ::setenv("HALVORSTINE_MAIN_LOOP_LOG", log.c_str(), 1);
  ASSERT_TRUE(install_main_loop_probe_from_environment());
  EXPECT_FALSE(install_main_loop_probe_from_environment()) << "installed once";

  bool ran = false;
  g_idle_add(
      [](gpointer data) -> gboolean {
        ProbeSpan span("call", 1234);
        spin(std::chrono::milliseconds(40));
        *static_cast<bool*>(data) = true;
        return G_SOURCE_REMOVE;
      },
      &ran);
  while (!ran) g_main_context_iteration(nullptr, TRUE);
  // The next look for events ends the stretch.
  bool fired = false;
  g_timeout_add(
      5,
      [](gpointer data) -> gboolean {
        *static_cast<bool*>(data) = true;
        return G_SOURCE_REMOVE;
      },
      &fired);
  while (!fired) g_main_context_iteration(nullptr, TRUE);

  bool loop_seen = false, call_seen = false;
  for (const auto& f : lines_of(log)) {
    ASSERT_GE(f.size(), 3u);
    const double length = std::stod(f[1]);
    if (f[2] == "loop" && length >= 40) loop_seen = true;
    // The fourth field is the byte count given to the span, 1234.
    if (f[2] == "call" && f.size() == 4 && f[3] == "1234" && length >= 40) call_seen = true;
  }
  EXPECT_TRUE(loop_seen);
  EXPECT_TRUE(call_seen);
}

}  // namespace
}  // namespace halvorstine::webview
