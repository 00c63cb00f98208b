#pragma once
// messages.json: the interface's conversation rows, kept whole.
#include <filesystem>
#include <vector>

#include <memory>

#include "desktop/messaging/history_scan.hpp"
#include "desktop/messaging/message_record.hpp"
#include "desktop/messaging/search.hpp"
#include "platform/base/result.hpp"

namespace halvorstine::messaging {

// Hands the records of messages.json to `sink` in file order. A missing
// file is an empty history; a file that is not a list of records too. A file
// that cannot be read, or is not UTF-8, gives "read {}: {}".
Status read_history_file(const std::filesystem::path& file, RecordSink& sink);
// The same records, owned.
Result<std::vector<IncomingMessage>> load_history_file(const std::filesystem::path& file);

// What the search reads of messages.json. The index of the file is kept
// while that file stays in place (the same inode, size and times), so a
// search after a search reads nothing; a save forgets it. The errors are
// those of read_history_file.
Result<std::shared_ptr<const SearchIndex>> search_index_of(const std::filesystem::path& file);
void forget_search_index();

// Writes the whole list (pretty layout) through a temporary file in the same
// folder, flushed and renamed into place, mode 0600. A file already there
// that is not a readable history is first kept beside it under a new name
// ("messages.json.unreadable-YYYYmmddHHMMSS"), so that no history is lost to
// a save. The search's kept index is forgotten. Errors: "write {}: {}".
Status save_history_file(const std::filesystem::path& file, const std::vector<IncomingMessage>& messages);

}  // namespace halvorstine::messaging
