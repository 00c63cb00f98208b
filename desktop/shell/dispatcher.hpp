#pragma once
// The one handler of the page's commands: selects the command by its exact
// name, takes each argument out of the JSON object by its key, and runs the
// body at once (sync commands, on the calling thread) or as a task on the
// asynchronous runtime (async commands). Exactly one reply is sent for every
// call it accepts.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/shell/app_handle.hpp"
#include "desktop/shell/app_state.hpp"
#include "platform/base/bytes.hpp"
#include "platform/base/result.hpp"
#include "platform/json/strict_json.hpp"

namespace halvorstine::shell {

using Reply = std::function<void(Result<json::Json>)>;

// True when the name is a command; sync bodies run on the calling thread and
// reply before returning; async bodies run on the asynchronous runtime and
// reply from a runtime thread. False (and `reply` untouched) otherwise: the
// caller then rejects with unknown_command_text(name).
bool dispatch_command(std::string_view name, const json::Json& args, AppHandle& app, AppState& state,
                      Reply reply);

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
bool is_async_command(std::string_view name);

}  // namespace halvorstine::shell
