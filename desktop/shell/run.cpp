#include "desktop/shell/run.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>
#include <unistd.h>

#include "desktop/groups/bundle.hpp"
#include "desktop/groups/wiring.hpp"
#include "desktop/messaging/listener.hpp"
#include "desktop/shell/app_config.hpp"
#include "desktop/shell/app_state.hpp"
#include "desktop/shell/dispatcher.hpp"
#include "desktop/shell/embedded_assets.hpp"
#include "desktop/shell/window_handle.hpp"
#include "desktop/stores/data_dir.hpp"
#include "desktop/stores/settings.hpp"
#include "desktop/shell/xdg_paths.hpp"
#include "desktop/shell/window_app.hpp"
#include "platform/webview/main_loop_probe.hpp"
#include "platform/webview/main_thread.hpp"

namespace halvorstine::shell {
namespace {

constexpr std::size_t kStartupStack = 8 * 1024 * 1024;

struct Switches {
  bool automation = false;
};

Switches parse_switches(int argc, char** argv) {
  Switches s;
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--automation") == 0) s.automation = true;
  return s;
}

bool test_hooks_enabled() {
  const char* v = std::getenv("HALVORSTINE_TEST_HOOKS");
  return v && std::strcmp(v, "1") == 0;
}

// The window configuration and the asset table, checked before the window
// exists: a table whose page does not decompress would show nothing.
Result<WindowConfig> build_context(const Switches& switches) {
  WindowConfig config;
  config.assets = embedded_assets();
  auto page = webview::serve_asset(config.assets, webview::kPagePath);
  if (!page) return fail("embedded assets: " + page.error());
  if (page->path != webview::kPagePath) return fail("embedded assets: no page");
  auto& w = config.window;
  w.start_page = std::move(page).value();
  w.title = std::string(config::kProductName);
  w.width = config::kWindowWidth;
  w.height = config::kWindowHeight;
  w.min_width = config::kWindowMinWidth;
  w.min_height = config::kWindowMinHeight;
  w.background = std::string(config::kWindowBackground);
  w.start_path = "/index.html";
  // The page's first screen waits for is_onboarded; the first page gets the
  // answer with it, instead of a round trip through the main loop that the
  // program's own start keeps busy.
  const char* onboarded = stores::is_onboarded_in(xdg_app_data_dir(config::kAppId)) ? "true" : "false";
  w.first_page_script = std::string("window.__halvorstineOnboarded = {asked: Promise.resolve(") + onboarded +
                        "), settled: {value: " + onboarded + "}};";
  w.automation = switches.automation;
  w.application_name = std::string(config::kProductName);
  w.version_major = 0;
  w.version_minor = 1;
  w.version_micro = 0;
  // WebKit's own storage (the interface's language choice) lives beside the
  // data directory, not in it: the data directory holds only our stores.
  w.data_dir = std::filesystem::path(g_get_user_data_dir()) / (std::string(config::kAppId) + ".webkit");
  w.cache_dir = std::filesystem::path(g_get_user_cache_dir()) / std::string(config::kAppId);
  return config;
}

// Builds the context on a thread with an 8 MiB stack. It runs while the main
// thread opens the display (the page's decompression and the onboarding
// check need no display); take() waits for it.
class StartupContext {
 public:
  explicit StartupContext(const Switches& switches) : switches_(switches) {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0 || pthread_attr_setstacksize(&attr, kStartupStack) != 0 ||
        pthread_create(
            &thread_, &attr,
            [](void* p) -> void* {
              auto* self = static_cast<StartupContext*>(p);
              pthread_setname_np(pthread_self(), "generate-context");
              self->result_.emplace(build_context(self->switches_));
              return nullptr;
            },
            this) != 0) {
      std::fprintf(stderr, "fatal: unable to create thread with 8MiB stack\n");
      std::abort();
    }
    pthread_attr_destroy(&attr);
  }
  StartupContext(const StartupContext&) = delete;
  StartupContext& operator=(const StartupContext&) = delete;
  ~StartupContext() {
    if (!joined_) pthread_join(thread_, nullptr);
  }

  WindowConfig take() {
    pthread_join(thread_, nullptr);
    joined_ = true;
    if (!result_ || !result_->ok()) {
      std::fprintf(stderr, "the generated context failed during its creation: %s\n",
                   result_ ? result_->error().c_str() : "no result");
      std::fflush(stderr);
      _exit(101);
    }
    return std::move(*result_).value();
  }

 private:
  const Switches switches_;
  pthread_t thread_{};
  bool joined_ = false;
  std::optional<Result<WindowConfig>> result_;
};

[[noreturn]] void fatal(const std::string& message) {
  std::fprintf(stderr, "fatal: %s\n", message.c_str());
  std::fflush(stderr);
  std::abort();
}

// Hooks for the browser tests: the tray has no host under Xvfb, so its items
// are reached through signals, and a few commands reach what only the
// program side can do (emit from another thread, close the window).
// SIGUSR1 belongs to the web engine: its garbage collector suspends threads
// with it, and a handler of ours in its place would leave the collector
// waiting forever with the window frozen. "Show / Hide" takes SIGHUP instead.
void install_test_hooks(WindowApp& app) {
  g_unix_signal_add(SIGHUP, +[](gpointer d) -> gboolean {
    static_cast<WindowApp*>(d)->on_tray_menu_item("toggle");
    return G_SOURCE_CONTINUE;
  }, &app);
  g_unix_signal_add(SIGUSR2, +[](gpointer d) -> gboolean {
    static_cast<WindowApp*>(d)->on_tray_menu_item("quit");
    return G_SOURCE_CONTINUE;
  }, &app);
}

// The shown dialogs of the main window.
std::vector<GtkWindow*> dialogs_of(WindowApp& app) {
  std::vector<GtkWindow*> out;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next) {
    auto* window = GTK_WINDOW(l->data);
    bool ours = gtk_window_get_transient_for(window) == app.window().gtk_window();
    if (ours && gtk_widget_get_visible(GTK_WIDGET(window))) out.push_back(window);
  }
  g_list_free(all);
  return out;
}

bool route_test_hook(WindowApp& app, const std::string& cmd, const json::Json& args, const webview::Reply& reply) {
  auto text = [&](const char* key) -> std::string {
    const json::Json* v = json::find_member(args, key);
    return v && v->is_string() ? v->get<std::string>() : std::string();
  };
  if (cmd == "test_emit") {
    const json::Json* payload = json::find_member(args, "payload");
    std::thread([&app, event = text("event"), p = payload ? *payload : json::Json()] { app.emit(event, p); })
        .detach();
    reply.resolve(nullptr);
    return true;
  }
  if (cmd == "test_notify_message") {
    // What the inbox does for a text message: notify unless the window is
    // in front, then emit the event. From a thread of its own, as there.
    std::thread([&app, reply, title = text("title"), body = text("body")] {
      bool notified = app.notify_if_unfocused(title, body);
      json::Json message = json::Json::object();
      message["plaintext"] = body;
      message["sender_label"] = title;
      app.emit("message", message);
      json::Json answer = json::Json::object();
      answer["notified"] = notified;
      reply.resolve(answer);
    }).detach();
    return true;
  }
  if (cmd == "test_close_window") {
    reply.resolve(nullptr);
    g_idle_add(+[](gpointer d) -> gboolean {
      static_cast<WindowApp*>(d)->window().request_close();
      return G_SOURCE_REMOVE;
    }, &app);
    return true;
  }
  if (cmd == "test_close_dialogs") {
    for (GtkWindow* dialog : dialogs_of(app)) gtk_window_close(dialog);
    reply.resolve(nullptr);
    return true;
  }
  if (cmd == "test_window_state") {
    json::Json state = json::Json::object();
    state["visible"] = app.window().is_visible();
    state["focused"] = app.window().has_focus();
    state["refused_navigations"] = app.window().refused_navigations();
    state["background"] = app.window().background();
    state["dialogs"] = json::Json::array();
    for (GtkWindow* dialog : dialogs_of(app)) {
      const char* title = gtk_window_get_title(dialog);
      state["dialogs"].push_back(json::utf8_lossy(title ? title : ""));
    }
    state["pid"] = static_cast<long>(getpid());
    reply.resolve(state);
    return true;
  }
  return false;
}

// The tray's status line: the connection status at start-up, or "-".
std::string tray_status_text(AppState& state) {
  auto status = state.connection_status.lock();
  if (!status || (*status)->empty()) return "Status: -";
  return "Status: " + **status;
}

}  // namespace

int run(int argc, char** argv) {
  Switches switches = parse_switches(argc, argv);
  const bool hooks = test_hooks_enabled();
  // One state for the whole run, created before the window exists.
  static AppState state;
  StartupContext startup(switches);

  if (!gtk_init_check(&argc, &argv)) fatal("running the application failed: cannot open the display");
  WindowConfig config = startup.take();
  g_set_prgname("halvorstine");
  webview::install_main_loop_probe_from_environment();  // benchmarks only
  g_set_application_name("Halvorstine");

  WindowApp* app_ptr = nullptr;
  WindowAppHandle* handle_ptr = nullptr;
  auto router = [&app_ptr, &handle_ptr, hooks](const std::string& cmd, json::Json args, webview::Reply reply) {
    WindowApp& app = *app_ptr;
    if (cmd == "dialog_open_file") {
      const json::Json* asked = json::find_member(args, "title");
      std::string title = asked && asked->is_string() ? asked->get<std::string>() : std::string();
      webview::open_file_dialog(app.window().gtk_window(), title, [reply](std::optional<std::string> path) {
        reply.resolve(path ? json::Json(json::utf8_lossy(*path)) : json::Json(nullptr));
      });
      return;
    }
    if (cmd == "window_is_focused") {
      reply.resolve(app.window().is_visible() && app.window().has_focus());
      return;
    }
    if (hooks && route_test_hook(app, cmd, args, reply)) return;
    // Every other name is the program's: the dispatcher answers it, on this
    // thread or from the runtime.
    auto value = [reply](Result<json::Json> result) {
      if (result) {
        reply.resolve(*result);
      } else {
        reply.reject(result.error());
      }
    };
    auto text = [reply](shell::JsonText answer) {
      reply.resolve_json_text(std::move(answer.text), std::move(answer.cuts));
    };
    if (dispatch_command(cmd, std::move(args), *handle_ptr, state, Reply(value, text))) return;
    reply.reject(unknown_command_text(cmd));
  };
  auto app = WindowApp::create(config, router);
  if (!app) fatal("running the application failed: " + app.error());
  config.window.start_page.reset();  // the view has its own copy; reloads read the table
  app_ptr = app->get();
  static WindowAppHandle handle(**app);
  handle.attach_state(&state);
  groups::install_inbox_handlers();
  handle_ptr = &handle;

  // Setup: the data directory (a failure is not fatal here; the stores
  // report it when they need it), a stored group opened before any group
  // traffic can arrive.
  (void)stores::ensure_data_dir(handle);
  groups::open_stored_group(handle, state);
  // The tray is not needed for the window's first paint: it is set up once
  // the main loop runs, while the web engine starts its page (its D-Bus talk
  // would otherwise hold back the loop that the page's first requests need).
  g_idle_add_full(
      G_PRIORITY_LOW,
      +[](gpointer d) -> gboolean {
        if (auto tray = static_cast<WindowApp*>(d)->setup_tray(tray_status_text(state)); !tray) fatal(tray.error());
        return G_SOURCE_REMOVE;
      },
      app->get(), nullptr);
  if (hooks) install_test_hooks(**app);
  if (const char* report = std::getenv("HALVORSTINE_REPORT_FIRST_PAINT"); report && *report) {
    (*app)->window().on_first_paint([](double unix_ms) {
      std::printf("first-paint %.1f\n", unix_ms);
      std::fflush(stdout);
    });
  }

  gtk_main();
  int code = (*app)->exit_code();
  // Saves that the page made before the end are written out; none is taken
  // after this.
  finish_history_commands(std::chrono::seconds(30));
  // The listener ends and the messages it was handling finish (their
  // delivered receipts included) before the window goes away. Those tasks
  // may still ask the main loop (is the window in front, show an event), so
  // it keeps running while they end; a task that hangs past the limit is
  // left to the process end. Every store is written through a temporary
  // file and a rename, so ending here loses nothing.
  std::atomic<bool> stopped{false};
  std::thread stopper([&stopped] {
    messaging::stop_messaging(handle, std::chrono::seconds(10));
    stopped.store(true);
    g_main_context_wakeup(nullptr);
  });
  while (!stopped.load()) g_main_context_iteration(nullptr, TRUE);
  stopper.join();
  std::fflush(nullptr);
  _exit(code);
}

}  // namespace halvorstine::shell
