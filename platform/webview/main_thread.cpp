/*
 * Compares the calling thread with the id that mark_main_thread stored, and either runs a function
 * at once or moves it to the heap and hands it to GLib's default main context.
 */
#include "platform/webview/main_thread.hpp"

#include <glib.h>

#include <atomic>
#include <memory>
#include <thread>

namespace halvorstine::webview {

namespace {
// Until marked it holds the id of no thread, so on_main_thread is false everywhere.
std::atomic<std::thread::id> g_main_id{};
}

void mark_main_thread() { g_main_id.store(std::this_thread::get_id()); }

bool on_main_thread() { return g_main_id.load() == std::this_thread::get_id(); }

void run_on_main(std::function<void()> fn) {
  if (on_main_thread()) {
    fn();
    return;
  }
  auto* heap = new std::function<void()>(std::move(fn));
  g_main_context_invoke_full(
      g_main_context_default(), G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace halvorstine::webview
