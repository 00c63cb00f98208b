#pragma once
// The program's window: one GTK window holding one WebKit web view that shows
// the embedded web interface from the app's own secure scheme, and the bridge
// between that page and the program (docs/bridge.md).
//
// Everything here is created and used on the main thread, except `emit` and
// `Reply`, which any thread may call.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.hpp"
#include "platform/json/strict_json.hpp"
#include "platform/webview/assets.hpp"

typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;

namespace halvorstine::webview {

// The origin of the page; IPC from anywhere else is refused and navigation
// away from it is not allowed.
inline constexpr std::string_view kScheme = "app";
inline constexpr std::string_view kOrigin = "app://localhost";
// Where the page posts the parts of a long call.
inline constexpr std::string_view kCallPath = "/__call";

// True when `uri` belongs to the app's own origin.
bool is_app_uri(std::string_view uri);

// The answer to one call from the page. Copies share one answer: the first
// resolve or reject wins, later ones are ignored. Any thread may answer; the
// answer reaches the page through the main loop. A call whose every copy is
// dropped unanswered stays pending, as a command that never finishes does.
class Reply {
 public:
  struct State;
  explicit Reply(std::shared_ptr<State> state) : state_(std::move(state)) {}
  void resolve(const json::Json& value) const;
  // Resolves with a value already written as compact JSON text (a long
  // history), which is handed over as it is; a long list in parts cut at
  // `cuts`, commas between its elements (see cut_json_list).
  void resolve_json_text(std::string compact_json, const std::vector<std::size_t>& cuts = {}) const;
  void reject(std::string_view error_text) const;

 private:
  std::shared_ptr<State> state_;
};

struct WindowOptions {
  std::string title;
  int width = 800, height = 600;
  int min_width = 0, min_height = 0;
  std::string start_path = "/index.html";
  // What the window shows before the page paints and wherever it paints
  // nothing: the page's own background (a CSS colour), so that no light
  // frame shows before a dark page. Empty: the engine's white.
  std::string background;
  // A script the first page runs before its own (written at the start of its
  // head): what the program knows already when the window opens, so that the
  // page need not ask for it. Reloads come without it. Program text only,
  // never outside input.
  std::string first_page_script;
  // The page at start_path, when the program has read it already (it checks
  // the page before the window exists): the first load then takes it as it
  // is instead of decompressing it a second time on the main thread.
  std::optional<ServedAsset> start_page;
  // Lets WebKitWebDriver drive this window (the --automation switch).
  bool automation = false;
  std::string application_name;  // told to the automation session
  int version_major = 0, version_minor = 0, version_micro = 0;
  // Where WebKit keeps local storage and its caches.
  std::filesystem::path data_dir, cache_dir;
};

using AssetHandler = std::function<Result<ServedAsset>(std::string_view path)>;
// Called on the main thread for every call of the page, in the order of the
// calls; the arguments are the handler's to keep (they are moved, never
// copied: a call may carry tens of megabytes).
using InvokeHandler = std::function<void(const std::string& command, json::Json args, Reply reply)>;

class WebViewWindow {
 public:
  // After gtk_init, on the main thread. The window is shown and focused.
  static Result<std::unique_ptr<WebViewWindow>> create(const WindowOptions& options, AssetHandler assets,
                                                      InvokeHandler invoke);
  ~WebViewWindow();
  WebViewWindow(const WebViewWindow&) = delete;
  WebViewWindow& operator=(const WebViewWindow&) = delete;

  // Any thread. The payload reaches the page's listeners as parsed JSON; it
  // is never turned into script text. Dropped when no page is loaded.
  void emit(std::string_view event, const json::Json& payload);

  // Main thread.
  void show_and_focus();
  void hide();
  bool is_visible() const;
  bool has_focus() const;
  // The same path as the window's close button.
  void request_close();
  // What a close request does; the default hides the window.
  void set_close_handler(std::function<void()> handler);
  // Called with the page's first-paint time (Unix milliseconds) once the
  // first page load has been painted.
  void on_first_paint(std::function<void(double unix_ms)> handler);

  // How many navigations and new windows were refused so far.
  unsigned refused_navigations() const;
  // The colour the view shows where the page paints nothing, as "rgb(r,g,b)".
  std::string background() const;

  GtkWindow* gtk_window() const;
  WebKitWebView* web_view() const;

  struct Impl;

 private:
  explicit WebViewWindow(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The one-file open dialog of the desktop (portal-aware) with this title
// (the desktop's own when empty); `done` gets the chosen path, or nothing
// when the user cancels. Main thread.
void open_file_dialog(GtkWindow* parent, const std::string& title,
                      std::function<void(std::optional<std::string>)> done);

// The local paths of a text/uri-list as dropped by file managers; entries that
// are not file URIs are skipped.
std::vector<std::string> paths_from_uri_list(std::string_view uri_list);

}  // namespace halvorstine::webview
