#pragma once
// The history commands and the search.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "desktop/messaging/history_scan.hpp"
#include "desktop/messaging/message_record.hpp"
#include "desktop/shell/app_handle.hpp"
#include "desktop/shell/app_state.hpp"
#include "platform/async/runtime.hpp"
#include "platform/base/result.hpp"
#include "platform/json/strict_json.hpp"

namespace halvorstine::messaging {

inline constexpr const char* kMessagesFile = "messages.json";

// The records of messages.json in file order (an empty list when there is
// none or it holds no list of records); "read {}: {}" when it cannot be read.
Result<std::vector<IncomingMessage>> load_history(const shell::AppHandle& app);
// The answer of the load is cut into parts that the page fetches one by one:
// the newest records first, in a short part that shows at once, then the
// older ones in longer parts.
inline constexpr std::size_t kNewestHistoryPart = 256 * 1024;
inline constexpr std::size_t kHistoryPart = 1024 * 1024;
// The answer of the load: the records in the compact layout, as JSON text,
// with where it may be cut into parts.
Result<CompactList> load_history_text(const shell::AppHandle& app);
// The same, as the command answers it (compact JSON list).
Result<json::Json> load_history_command(const shell::AppHandle& app);
// Replaces messages.json with `messages` under the history write lock.
Status save_history(const shell::AppHandle& app, shell::AppState& state, const std::vector<IncomingMessage>& messages);

async::Task<Result<json::Json>> search_messages(shell::AppHandle& app, std::string query,
                                                std::optional<std::string> sender_filter,
                                                std::optional<std::uint32_t> limit);

}  // namespace halvorstine::messaging
