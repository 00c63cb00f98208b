/*
 * Passes events, notifications, window state and exit on to the running WindowApp, and answers
 * folder questions from the XDG lookups. Only the opener does work of its own: it hands a task to
 * the main thread and returns that task's Status to its caller.
 */
#include "desktop/shell/window_handle.hpp"

#include <gio/gio.h>

#include "desktop/shell/app_config.hpp"
#include "desktop/shell/xdg_paths.hpp"
#include "platform/webview/main_thread.hpp"

namespace halvorstine::shell {

void WindowAppHandle::emit(std::string_view event, const json::Json& payload) { app_.emit(event, payload); }

void WindowAppHandle::show_notification(std::string_view title, std::string_view body) {
  app_.show_notification(title, body);
}

bool WindowAppHandle::main_window_visible_and_focused() const { return app_.main_window_visible_and_focused(); }

std::filesystem::path WindowAppHandle::app_data_dir() const { return xdg_app_data_dir(config::kAppId); }

std::optional<std::filesystem::path> WindowAppHandle::downloads_dir() const { return xdg_download_dir(); }

std::optional<std::filesystem::path> WindowAppHandle::home_dir() const { return xdg_home_dir(); }

Status WindowAppHandle::open_with_system(const std::filesystem::path& path) {
  std::string target = path.string();
  return webview::call_on_main([target]() -> Status {
    // The launcher takes a URI, so the path goes through a GFile, which escapes special
    // characters. The GFile can be released once the URI string exists.
    GFile* file = g_file_new_for_path(target.c_str());
    gchar* uri = g_file_get_uri(file);
    g_object_unref(file);
    GError* err = nullptr;
    bool ok = g_app_info_launch_default_for_uri(uri, nullptr, &err);
    g_free(uri);
    if (ok) return {};
    // The text is copied before err is freed. A failure without a GError still gets a cause.
    std::string cause = err ? err->message : "no application";
    if (err) g_error_free(err);
    return fail("open " + target + ": " + cause);
  });
}

void WindowAppHandle::exit(int code) { app_.exit(code); }

}  // namespace halvorstine::shell
