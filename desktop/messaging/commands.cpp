/*
 * Loads, saves and searches the message history kept in one file of the data folder. Every path to
 * that file goes through messages_file, so a refused data folder ends the call with an error
 * before any reading or writing. Saves run one at a time under history_lock and announce
 * themselves to a wipe; loads and searches take no lock here.
 */
#include "desktop/messaging/commands.hpp"

#include <future>
#include <optional>

#include "desktop/messaging/history.hpp"
#include "desktop/messaging/search.hpp"
#include "desktop/stores/data_dir.hpp"

namespace halvorstine::messaging {

namespace {
Result<std::filesystem::path> messages_file(const shell::AppHandle& app) {
  auto dir = stores::ensure_data_dir(app);
  if (!dir) return fail(dir.error().message);
  return *dir / kMessagesFile;
}

// A save under way, for a wipe of the data to wait for: a save that went on
// could put messages.json back after the wipe removed the files, and the
// wipe would then fail to remove their folder. Once a wipe has begun no save
// starts (ensure_data_dir refuses).
class SaveUnderWay {
 public:
  explicit SaveUnderWay(shell::AppState& state) : state_(state) {
    // The future is shared so that the stopper can be copied; calling it blocks until the
    // destructor sets the promise.
    id_ = state_.register_stopper([finished = done_.get_future().share()] { finished.wait(); });
  }
  ~SaveUnderWay() {
    // The promise is set before unregistering, so a wipe already waiting in the stopper is
    // released first.
    done_.set_value();
    if (id_) state_.unregister_stopper(*id_);
  }
  SaveUnderWay(const SaveUnderWay&) = delete;
  SaveUnderWay& operator=(const SaveUnderWay&) = delete;

 private:
  shell::AppState& state_;
  std::promise<void> done_;
  std::optional<shell::AppState::StopperId> id_;
};

}  // namespace

Result<std::vector<IncomingMessage>> load_history(const shell::AppHandle& app) {
  auto file = messages_file(app);
  if (!file) return fail(std::move(file).error());
  return load_history_file(*file);
}

Result<CompactList> load_history_text(const shell::AppHandle& app) {
  auto file = messages_file(app);
  if (!file) return fail(std::move(file).error());
  std::error_code ec;
  auto bytes = std::filesystem::file_size(*file, ec);
  // The file size is only a hint for the writer: if it cannot be read, 0 is used and loading goes
  // on.
  CompactListWriter answer(ec ? 0 : static_cast<std::size_t>(bytes));
  if (auto read = read_history_file(*file, answer); !read) return fail(read.error());
  return std::move(answer).finish_in_parts(kNewestHistoryPart, kHistoryPart);
}

Result<json::Json> load_history_command(const shell::AppHandle& app) {
  auto list = load_history(app);
  if (!list) return fail(list.error());
  return to_json(*list);
}

Status save_history(const shell::AppHandle& app, shell::AppState& state, const std::vector<IncomingMessage>& messages) {
  auto guard = state.history_lock.lock();
  if (!guard) return fail(guard.error());
  // Registered before messages_file asks for the folder. A wipe that begins after that check finds
  // the stopper and waits, and one that began earlier makes the check fail; in the opposite order
  // a wipe could slip in between.
  SaveUnderWay under_way(state);
  auto file = messages_file(app);
  if (!file) return fail(std::move(file).error());
  return save_history_file(*file, messages);
}

async::Task<Result<json::Json>> search_messages(shell::AppHandle& app, std::string query,
                                                std::optional<std::string> sender_filter,
                                                std::optional<std::uint32_t> limit) {
  auto lowered = normalize_query(query);
  // A query that normalizes to nothing gives an empty list, not an error, and the data folder is
  // not touched.
  if (!lowered) co_return json::Json::array();
  auto file = messages_file(app);
  if (!file) co_return fail(std::move(file).error());
  auto index = search_index_of(*file);
  if (!index) co_return fail(std::move(index).error());
  co_return to_json((*index)->search(*lowered, sender_filter, limit));
}

}  // namespace halvorstine::messaging
