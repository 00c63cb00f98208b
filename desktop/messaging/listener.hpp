#pragma once
// The relay listener: one relay client subscribed to kind-1059 events, its
// envelopes fed to the inbox, its connection states to the connection
// status. At most one listener receives at a time.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "desktop/shell/app_handle.hpp"
#include "platform/async/runtime.hpp"
#include "platform/base/result.hpp"
#include "relays/relay.hpp"

namespace halvorstine::messaging {

// Commands.
async::Task<Result<std::string>> start_listener(shell::AppHandle& app, std::optional<std::string> relay_url);
async::Task<Result<std::string>> restart_listener(shell::AppHandle& app);
Result<std::string> get_connection_status(shell::AppHandle& app);
// The relay addresses of the listener this program runs, nothing while none
// runs: a page loaded again finds the listener that an earlier load started.
async::Task<std::optional<std::vector<std::string>>> listener_relays(shell::AppHandle& app);

// Starts a listener and puts it into the listener slot; answers "listening
// on {} relay(s)".
async::Task<Result<std::string>> spawn_listener(shell::AppHandle& app, std::optional<std::string> relay_url);

// Stores the word and emits "connection" {"status", "detail"}.
void set_connection_status(shell::AppHandle& app, const std::string& status, std::optional<std::string> detail);
// The word and detail of a relay client's report.
std::pair<std::string, std::optional<std::string>> describe_connection(const relays::ConnectionState& state);
void on_relay_status(shell::AppHandle& app, const relays::ConnectionState& state);

// Stops the running listener of this application, if any, and waits for it
// (shutdown, tests). Not from a runtime worker thread.
void stop_listener(shell::AppHandle& app);

// The end of the program: stops the listener and refuses any later start
// (also one already under way) with "listener not started: the program is
// shutting down", then waits up to `limit` for
// the tasks the inbox started (handlers, delivered receipts), so that none
// of them touches the application once it is torn down. False when some
// still run after `limit`. Not from a runtime worker thread.
bool stop_messaging(shell::AppHandle& app, std::chrono::milliseconds limit);

}  // namespace halvorstine::messaging
