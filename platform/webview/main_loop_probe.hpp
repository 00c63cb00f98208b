#pragma once
// Busy stretches of the window's main loop, for benchmarks. Between two
// looks for events (polls) the loop runs its ready sources one after the
// other, and input waits: that time is a stretch. When the environment variable
// HALVORSTINE_MAIN_LOOP_LOG names a file, every stretch of at least 1 ms is
// appended to it as a line "<start, Unix ms> <length, ms> loop"; otherwise
// nothing is measured.
#include <cstddef>
#include <cstdint>

namespace halvorstine::webview {

// On the main thread, before the main loop runs. Does nothing unless the
// variable is set; true when the probe is installed.
bool install_main_loop_probe_from_environment();

// A piece of the program's own work on the main thread (a page call taken
// over or dispatched, an answer handed back), noted while the probe runs as a line
// "<start, Unix ms> <length, ms> <what> <bytes>", so that a stretch can be
// told apart from the web engine's own work. Costs nothing otherwise.
class ProbeSpan {
 public:
  ProbeSpan(const char* what, std::size_t bytes);
  ~ProbeSpan();
  void set_bytes(std::size_t bytes) { bytes_ = bytes; }
  ProbeSpan(const ProbeSpan&) = delete;
  ProbeSpan& operator=(const ProbeSpan&) = delete;

 private:
  const char* what_;
  std::size_t bytes_;
  std::int64_t start_ = 0, start_wall_ = 0;
};

}  // namespace halvorstine::webview
