// halvorstine-headless: the application without a window, for tests that
// drive whole installations. The same command dispatcher and application
// state as the window; the folders come from the environment like the
// window's (HOME, XDG_DATA_HOME, XDG_CONFIG_HOME), so several installations
// run side by side, each with its own HOME.
//
// Protocol: one JSON object a line on standard input, one a line on standard
// output (UTF-8, compact, "\n"-terminated). Standard error carries
// diagnostics only (the audit writer's, the logger's).
//
//   in   {"id": ID, "cmd": "name", "args": {...}}
//          ID is any JSON value and comes back unchanged; "args" may be left
//          out (an empty object).
//        {"id": ID, "cmd": "name", "bytes": "<standard Base64>"}
//          the same call with a raw byte body instead of arguments.
//   out  {"id": ID, "ok": <answer>}       the command's answer
//        {"id": ID, "err": "text"}        its rejection, the exact text; an
//                                         unknown name gives
//                                         "Command <name> not found"
//        {"event": "name", "payload": <JSON>}   an event of the program
//                                         (null payload for none)
//        {"notification": {"title": "...", "body": "..."}}
//        {"opened": "path"}               a folder opened with the system
//        {"exit": code}                   the program asked to exit; the
//                                         process ends with that code
//        {"id": null, "err": "bad request: ..."}  a line that is no call
//
// Sync commands run on the thread that reads standard input, one at a time,
// and answer before the next line is read; async commands answer from the
// runtime's threads whenever they finish, and the history commands
// (load_history, save_history) from the history's thread, in call order. At the end of standard input the
// host waits for the async calls still running, stops the relay listener and
// waits for the messages it was still handling (their delivered receipts
// included), then exits with code 0.
//
// HALVORSTINE_HEADLESS_FOCUSED=1 makes the host report its (absent) main
// window as visible and focused, which suppresses notifications.
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>

#include "desktop/groups/bundle.hpp"
#include "desktop/groups/wiring.hpp"
#include "desktop/messaging/listener.hpp"
#include "desktop/shell/app_config.hpp"
#include "desktop/shell/app_handle.hpp"
#include "desktop/shell/app_state.hpp"
#include "desktop/shell/dispatcher.hpp"
#include "desktop/shell/xdg_paths.hpp"
#include "platform/crypto/codec.hpp"
#include "platform/json/strict_json.hpp"

namespace {

using halvorstine::json::Json;
namespace shell = halvorstine::shell;

class Output {
 public:
  void line(const Json& value) { text_line(halvorstine::json::dump_compact(value)); }
  // A line already written as compact JSON text.
  void text_line(std::string text) {
    text += '\n';
    std::lock_guard<std::mutex> g(mutex_);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  }

 private:
  std::mutex mutex_;
};

class HeadlessApp : public shell::AppHandle {
 public:
  explicit HeadlessApp(Output& out) : out_(out) {
    const char* f = std::getenv("HALVORSTINE_HEADLESS_FOCUSED");
    focused_ = f != nullptr && std::string(f) == "1";
  }
  void emit(std::string_view event, const Json& payload) override {
    Json line = Json::object();
    line["event"] = std::string(event);
    line["payload"] = payload;
    out_.line(line);
  }
  void show_notification(std::string_view title, std::string_view body) override {
    Json n = Json::object();
    n["title"] = std::string(title);
    n["body"] = std::string(body);
    Json line = Json::object();
    line["notification"] = std::move(n);
    out_.line(line);
  }
  bool main_window_visible_and_focused() const override { return focused_; }
  std::filesystem::path app_data_dir() const override {
    return shell::xdg_app_data_dir(shell::config::kAppId);
  }
  std::optional<std::filesystem::path> downloads_dir() const override { return shell::xdg_download_dir(); }
  std::optional<std::filesystem::path> home_dir() const override { return shell::xdg_home_dir(); }
  halvorstine::Status open_with_system(const std::filesystem::path& path) override {
    Json line = Json::object();
    line["opened"] = path.string();
    out_.line(line);
    return {};
  }
  void exit(int code) override {
    Json line = Json::object();
    line["exit"] = code;
    out_.line(line);
    // Like the window's event loop ending: no further answers.
    std::_Exit(code);
  }

 private:
  Output& out_;
  bool focused_ = false;
};

// Counts the async calls that have not answered yet.
class Pending {
 public:
  void add() {
    std::lock_guard<std::mutex> g(mutex_);
    ++count_;
  }
  void done() {
    std::lock_guard<std::mutex> g(mutex_);
    if (--count_ == 0) cv_.notify_all();
  }
  void wait_all(std::chrono::seconds limit) {
    std::unique_lock<std::mutex> g(mutex_);
    cv_.wait_for(g, limit, [&] { return count_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int count_ = 0;
};

Json bad_request(const std::string& why) {
  Json line = Json::object();
  line["id"] = nullptr;
  line["err"] = "bad request: " + why;
  return line;
}

}  // namespace

int main() {
  std::ios::sync_with_stdio(false);
  Output out;
  HeadlessApp app(out);
  shell::AppState state;
  app.attach_state(&state);
  halvorstine::groups::install_inbox_handlers();
  // As the window does at start-up.
  halvorstine::groups::open_stored_group(app, state);
  Pending pending;

  std::string text;
  while (std::getline(std::cin, text)) {
    if (!text.empty() && text.back() == '\r') text.pop_back();
    if (text.find_first_not_of(" \t") == std::string::npos) continue;
    auto parsed = halvorstine::json::parse_strict(text);
    if (!parsed || !parsed->is_object()) {
      out.line(bad_request(parsed ? "not an object" : parsed.error()));
      continue;
    }
    const Json* id = halvorstine::json::find_member(*parsed, "id");
    const Json* cmd = halvorstine::json::find_member(*parsed, "cmd");
    if (id == nullptr || cmd == nullptr || !cmd->is_string()) {
      out.line(bad_request("needs \"id\" and a text \"cmd\""));
      continue;
    }
    std::string name = cmd->get<std::string>();
    Json call_id = *id;
    bool async = shell::answers_later(name);
    if (async) pending.add();
    auto value = [&out, &pending, call_id, async](halvorstine::Result<Json> result) {
      Json line = Json::object();
      line["id"] = call_id;
      if (result.ok()) line["ok"] = std::move(result).value();
      else line["err"] = result.error();
      out.line(line);
      if (async) pending.done();
    };
    // An answer that the program wrote as JSON text goes out as it is, as
    // the window hands it to the page.
    auto text = [&out, &pending, call_id, async](shell::JsonText answer) {
      out.text_line("{\"id\":" + halvorstine::json::dump_compact(call_id) + ",\"ok\":" + answer.text + "}");
      if (async) pending.done();
    };
    shell::Reply reply(value, text);
    bool handled;
    if (const Json* bytes = halvorstine::json::find_member(*parsed, "bytes")) {
      auto raw = bytes->is_string() ? halvorstine::crypto::base64_decode(bytes->get<std::string>()) : std::nullopt;
      if (!raw) {
        if (async) pending.done();
        out.line(bad_request("\"bytes\" must be standard Base64"));
        continue;
      }
      handled = shell::dispatch_command(name, shell::RawBody{*raw}, app, state, reply);
    } else {
      auto args = parsed->find("args");
      handled = shell::dispatch_command(name, args != parsed->end() ? std::move(*args) : Json::object(), app, state,
                                        reply);
    }
    if (!handled) {
      Json line = Json::object();
      line["id"] = call_id;
      line["err"] = shell::unknown_command_text(name);
      out.line(line);
    }
  }
  pending.wait_all(std::chrono::seconds(120));
  // As the window does on quitting: the listener ends and the inbox's tasks
  // finish before the application they hold goes away.
  halvorstine::messaging::stop_messaging(app, std::chrono::seconds(30));
  std::fflush(stdout);
  std::_Exit(0);
}
