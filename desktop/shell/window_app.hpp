#pragma once
// The running desktop application on Linux: the window "main" with the web
// interface, the tray icon and its menu, notifications and the exit path.
#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "platform/webview/webview.hpp"

namespace halvorstine::shell {

struct WindowConfig {
  webview::WindowOptions window;
  std::span<const webview::EmbeddedAsset> assets;
};

class WindowApp {
 public:
  // The arguments are the router's to keep: moved along, never copied (a
  // call may carry tens of megabytes).
  using Router = webview::InvokeHandler;

  // Main thread, after gtk_init.
  static Result<std::unique_ptr<WindowApp>> create(const WindowConfig& config, Router router);

  webview::WebViewWindow& window() { return *window_; }

  // Thread-safe.
  void emit(std::string_view event, const json::Json& payload) { window_->emit(event, payload); }
  bool main_window_visible_and_focused() const;
  // Shows a notification unless the user is looking at the window; true when
  // one was sent to the notification server. Thread-safe.
  bool notify_if_unfocused(std::string_view title, std::string_view body);
  // A notification whatever the window's state (plain text). Thread-safe.
  bool show_notification(std::string_view title, std::string_view body);
  // Ends the main loop; run() then returns `code`. Thread-safe.
  void exit(int code);
  int exit_code() const { return exit_code_.load(); }

  // Main thread.
  void toggle_main_window();
  void on_tray_menu_item(std::string_view id);
  Result<void> setup_tray(const std::string& status_text);

 private:
  WindowApp() = default;
  std::unique_ptr<webview::WebViewWindow> window_;
  std::atomic<int> exit_code_{0};
  void* tray_ = nullptr;
  std::filesystem::path icon_cache_dir_;
};

}  // namespace halvorstine::shell
