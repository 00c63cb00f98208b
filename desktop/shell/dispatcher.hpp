#pragma once
// The one handler of the page's commands: selects the command by its exact
// name, takes each argument out of the JSON object by its key, and runs the
// body at once (sync commands, on the calling thread), as a task on the
// asynchronous runtime (async commands), or on the history's own thread
// (load_history and save_history). Exactly one reply is sent for every call
// it accepts.
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "desktop/shell/app_handle.hpp"
#include "desktop/shell/app_state.hpp"
#include "platform/base/bytes.hpp"
#include "platform/base/result.hpp"
#include "platform/json/strict_json.hpp"

namespace halvorstine::shell {

// A JSON value that a body wrote as compact JSON text itself: the load of a
// long history writes its answer straight from the file, never as a tree.
struct JsonText {
  std::string text;
  // For a long list: the offsets of commas between its elements where it
  // may be cut into parts that the page fetches one by one (ascending).
  std::vector<std::size_t> cuts;
};

// Where the answer of one call goes. Every answer reaches the value sink,
// except a successful one that a body wrote as JSON text: that goes to the
// text sink when the caller gave one (the window hands it to the page as it
// is), and is parsed for the value sink otherwise.
class Reply {
 public:
  using ValueSink = std::function<void(Result<json::Json>)>;
  using TextSink = std::function<void(JsonText compact_json)>;

  template <class F>
    requires(std::is_constructible_v<ValueSink, F> && !std::is_same_v<std::decay_t<F>, Reply>)
  Reply(F value) : value_(std::move(value)) {}
  Reply(ValueSink value, TextSink text) : value_(std::move(value)), text_(std::move(text)) {}

  void operator()(Result<json::Json> answer) const { value_(std::move(answer)); }
  void answer_text(Result<JsonText> answer) const;

 private:
  ValueSink value_;
  TextSink text_;
};

// True when the name is a command. Sync bodies run on the calling thread and
// reply before returning; async bodies run on the asynchronous runtime and
// reply from a runtime thread; the history commands run one after the other
// on the history's own thread, in the order of their calls (a save is never
// overtaken by an earlier one, and answers once its file is in place), and
// reply from that thread. The arguments are moved along, never copied: a
// history can be tens of megabytes. False (and `reply` untouched) otherwise:
// the caller then rejects with unknown_command_text(name).
bool dispatch_command(std::string_view name, json::Json args, AppHandle& app, AppState& state, Reply reply);

// The same for a call whose payload is a raw byte body instead of a JSON
// object: commands that take arguments reject it; the others ignore it.
struct RawBody {
  ByteView bytes;
};
bool dispatch_command(std::string_view name, RawBody body, AppHandle& app, AppState& state, Reply reply);

// "Command {} not found".
std::string unknown_command_text(std::string_view name);

// The names of every command, in table order.
std::vector<std::string> command_names();
// Run on the asynchronous runtime.
bool is_async_command(std::string_view name);
// Answered after dispatch_command has returned: the async commands and the
// history commands.
bool answers_later(std::string_view name);

// Waits until the history commands called so far have answered, at most
// `limit`, and takes no more: the program calls it before it ends, so that
// no save that the page made is lost. True when they all answered.
bool finish_history_commands(std::chrono::milliseconds limit);

}  // namespace halvorstine::shell
