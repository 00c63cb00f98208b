#include "desktop/shell/window_app.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libnotify/notify.h>

#include <cstring>
#include <filesystem>
#include <mutex>

#include "desktop/shell/notification_text.hpp"
#include "platform/webview/main_thread.hpp"

namespace halvorstine::shell {

Result<std::unique_ptr<WindowApp>> WindowApp::create(const WindowConfig& config, Router router) {
  std::unique_ptr<WindowApp> app(new WindowApp());
  auto assets = config.assets;
  auto window = webview::WebViewWindow::create(
      config.window, [assets](std::string_view path) { return webview::serve_asset(assets, path); },
      std::move(router));
  if (!window) return fail(window.error());
  app->window_ = std::move(window).value();
  app->icon_cache_dir_ = config.window.cache_dir;
  // Closing the window only hides it; the program lives on in the tray.
  WindowApp* self = app.get();
  app->window_->set_close_handler([self] { self->window_->hide(); });
  return app;
}

bool WindowApp::main_window_visible_and_focused() const {
  return webview::call_on_main([this] { return window_->is_visible() && window_->has_focus(); });
}

bool WindowApp::notify_if_unfocused(std::string_view title, std::string_view body) {
  if (main_window_visible_and_focused()) return false;  // the user is looking at the window
  return show_notification(title, body);
}

bool WindowApp::show_notification(std::string_view title, std::string_view body) {
  // libnotify talks to the server synchronously; one call at a time, and
  // never on the main thread's behalf, so a slow server stalls no window.
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  if (!notify_is_initted() && !notify_init("Halvorstine")) return false;
  std::string summary = json::utf8_lossy(title);
  std::string text = escape_markup(shorten_notification_body(body));
  NotifyNotification* n = notify_notification_new(summary.c_str(), text.c_str(), nullptr);
  GError* err = nullptr;
  bool shown = notify_notification_show(n, &err);
  if (err) g_error_free(err);
  g_object_unref(n);
  return shown;
}

void WindowApp::exit(int code) {
  exit_code_.store(code);
  webview::run_on_main([] { gtk_main_quit(); });
}

void WindowApp::toggle_main_window() {
  if (window_->is_visible()) {
    window_->hide();
  } else {
    window_->show_and_focus();
  }
}

void WindowApp::on_tray_menu_item(std::string_view id) {
  if (id == "quit") {
    exit(0);
  } else if (id == "toggle") {
    toggle_main_window();
  }
}

namespace {

// The application icon (icons/icon.svg): the default icon of every window,
// and the tray icon's image.
constexpr const char* kIconSvg = R"SVG(<svg xmlns="http://www.w3.org/2000/svg" width="256" height="256" viewBox="0 0 256 256">
  <rect x="8" y="8" width="240" height="240" rx="40" fill="#0A0A0F" stroke="#00FF9F" stroke-width="12"/>
  <path d="M80 64v128M176 64v128M80 128h96" stroke="#00FF9F" stroke-width="24" stroke-linecap="round" fill="none"/>
  <circle cx="200" cy="56" r="20" fill="#FF00FF"/>
</svg>
)SVG";

GtkWidget* menu_item(const char* text, bool enabled) {
  GtkWidget* item = gtk_menu_item_new_with_label(text);
  gtk_widget_set_sensitive(item, enabled);
  return item;
}

void install_app_icon(std::filesystem::path cache_dir, std::string& icon_path) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("svg", nullptr);
  if (loader && gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(kIconSvg), std::strlen(kIconSvg),
                                        nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    if (GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader)) gtk_window_set_default_icon(pixbuf);
  }
  if (loader) g_object_unref(loader);
  // The tray host loads the image by file name.
  std::error_code ec;
  std::filesystem::create_directories(cache_dir, ec);
  std::filesystem::path file = cache_dir / "halvorstine-tray.svg";
  if (g_file_set_contents(file.c_str(), kIconSvg, -1, nullptr)) icon_path = file.string();
}

}  // namespace

Result<void> WindowApp::setup_tray(const std::string& status_text) {
  GtkWidget* menu = gtk_menu_new();
  GtkWidget* toggle = menu_item("Show / Hide", true);
  GtkWidget* status = menu_item(status_text.c_str(), false);
  GtkWidget* quit = menu_item("Quit", true);
  if (!menu || !toggle || !status || !quit) return fail("tray: cannot build the menu");
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), toggle);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), status);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), quit);
  g_signal_connect(toggle, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer d) {
                     static_cast<WindowApp*>(d)->on_tray_menu_item("toggle");
                   }),
                   this);
  g_signal_connect(quit, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer d) {
                     static_cast<WindowApp*>(d)->on_tray_menu_item("quit");
                   }),
                   this);
  gtk_widget_show_all(menu);

  // StatusNotifierItem: the host shows the menu on a right click; a middle
  // or secondary activation (where the host offers one) toggles the window.
  std::string icon = "mail-unread";  // the theme's, when the own image cannot be written
  install_app_icon(icon_cache_dir_, icon);
  AppIndicator* indicator =
      app_indicator_new("halvorstine-tray", icon.c_str(), APP_INDICATOR_CATEGORY_COMMUNICATIONS);
  if (!indicator) return fail("tray: cannot create the tray icon");
  app_indicator_set_title(indicator, "Halvorstine");
  app_indicator_set_menu(indicator, GTK_MENU(menu));
  app_indicator_set_secondary_activate_target(indicator, toggle);
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  tray_ = indicator;  // kept for the whole run
  return {};
}

}  // namespace halvorstine::shell
