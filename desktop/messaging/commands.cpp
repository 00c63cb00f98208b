#include "desktop/messaging/commands.hpp"

#include "desktop/messaging/history.hpp"
#include "desktop/messaging/search.hpp"
#include "desktop/stores/data_dir.hpp"

namespace halvorstine::messaging {

Result<std::vector<IncomingMessage>> load_history(const shell::AppHandle& app) {
  auto dir = stores::ensure_data_dir(app);
  if (!dir) return fail(dir.error().message);
  return load_history_file(*dir / kMessagesFile);
}

Result<json::Json> load_history_command(const shell::AppHandle& app) {
  auto list = load_history(app);
  if (!list) return fail(list.error());
  return to_json(*list);
}

Status save_history(const shell::AppHandle& app, shell::AppState& state, const std::vector<IncomingMessage>& messages) {
  auto guard = state.history_lock.lock();
  if (!guard) return fail(guard.error());
  auto dir = stores::ensure_data_dir(app);
  if (!dir) return fail(dir.error().message);
  return save_history_file(*dir / kMessagesFile, messages);
}

async::Task<Result<json::Json>> search_messages(shell::AppHandle& app, std::string query,
                                                std::optional<std::string> sender_filter,
                                                std::optional<std::uint32_t> limit) {
  auto lowered = normalize_query(query);
  if (!lowered) co_return json::Json::array();
  auto history = load_history(app);
  if (!history) co_return fail(history.error());
  co_return to_json(search_records(*history, *lowered, sender_filter, limit));
}

}  // namespace halvorstine::messaging
