#pragma once
// messages.json: the interface's conversation rows, kept whole.
#include <filesystem>
#include <vector>

#include "desktop/messaging/message_record.hpp"
#include "platform/base/result.hpp"

namespace halvorstine::messaging {

// A missing file is an empty history; a file that is not a list of records
// too. A file that cannot be read, or is not UTF-8, gives "read {}: {}".
Result<std::vector<IncomingMessage>> load_history_file(const std::filesystem::path& file);

// Writes the whole list (pretty layout) through a temporary file in the same
// folder, flushed and renamed into place, mode 0600. A file already there
// that is not a readable history is first kept beside it under a new name
// ("messages.json.unreadable-YYYYmmddHHMMSS"), so that no history is lost to
// a save. Errors: "write {}: {}".
Status save_history_file(const std::filesystem::path& file, const std::vector<IncomingMessage>& messages);

}  // namespace halvorstine::messaging
