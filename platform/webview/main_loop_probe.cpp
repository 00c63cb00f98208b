#include "platform/webview/main_loop_probe.hpp"

#include <glib.h>

#include <cstdio>
#include <cstdlib>

namespace halvorstine::webview {

namespace {

GPollFunc g_poll = nullptr;      // the loop's own poll
std::FILE* g_log = nullptr;
gint64 g_busy_since = 0;         // monotonic µs: when the last poll returned
gint64 g_busy_since_wall = 0;    // the same moment, Unix µs

// Every poll ends a stretch: the loop looks for input there (the display's
// events among its sources), so the work between two polls is the time in
// which input had to wait.
gint probing_poll(GPollFD* fds, guint count, gint timeout) {
  const gint64 length = g_get_monotonic_time() - g_busy_since;
  if (length >= 1000) {
    std::fprintf(g_log, "%.3f %.3f loop\n", static_cast<double>(g_busy_since_wall) / 1000.0,
                 static_cast<double>(length) / 1000.0);
    std::fflush(g_log);
  }
  gint ready = g_poll(fds, count, timeout);
  g_busy_since = g_get_monotonic_time();
  g_busy_since_wall = g_get_real_time();
  return ready;
}

}  // namespace

bool install_main_loop_probe_from_environment() {
  const char* path = std::getenv("HALVORSTINE_MAIN_LOOP_LOG");
  if (path == nullptr || *path == '\0' || g_log != nullptr) return false;
  g_log = std::fopen(path, "a");
  if (g_log == nullptr) return false;
  GMainContext* context = g_main_context_default();
  g_poll = g_main_context_get_poll_func(context);
  g_main_context_set_poll_func(context, probing_poll);
  g_busy_since = g_get_monotonic_time();
  g_busy_since_wall = g_get_real_time();
  return true;
}

ProbeSpan::ProbeSpan(const char* what, std::size_t bytes) : what_(what), bytes_(bytes) {
  if (g_log == nullptr) return;
  start_ = g_get_monotonic_time();
  start_wall_ = g_get_real_time();
}

ProbeSpan::~ProbeSpan() {
  if (g_log == nullptr || start_ == 0) return;
  const gint64 length = g_get_monotonic_time() - start_;
  std::fprintf(g_log, "%.3f %.3f %s %zu\n", static_cast<double>(start_wall_) / 1000.0,
               static_cast<double>(length) / 1000.0, what_, bytes_);
  std::fflush(g_log);
}

}  // namespace halvorstine::webview
