#pragma once
// messages.json: the interface's conversation rows, kept whole.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "desktop/messaging/history_scan.hpp"
#include "desktop/messaging/message_record.hpp"
#include "desktop/messaging/record_text.hpp"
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
// while that file stays in place (the same inode, size and times): a search
// after a search, or after a save (which keeps the index of what it wrote),
// reads nothing. The errors are those of read_history_file.
Result<std::shared_ptr<const SearchIndex>> search_index_of(const std::filesystem::path& file);
// The index kept for the file as it stands now, without reading it; null
// when none is kept for it.
std::shared_ptr<const SearchIndex> kept_search_index(const std::filesystem::path& file);
void forget_search_index();

// A history on its way to messages.json: the records, as they are handed
// over, written in the pretty layout, and taken into the search's index at
// the same time. `texts` says whether the records' texts are known to be
// valid UTF-8 (read by one of the readers) or are to be checked as written.
class HistoryWriter : public RecordSink {
 public:
  explicit HistoryWriter(record_text::Texts texts = record_text::Texts::kUnchecked);
  // Room for this many records and bytes of the file's text.
  void reserve(std::size_t records, std::size_t text_bytes);
  void record(const RecordView& r) override;
  void clear() override;
  // Saves the records taken as save_history_file does.
  Status save(const std::filesystem::path& file) &&;

 private:
  record_text::Texts texts_;
  std::string text_;
  std::shared_ptr<SearchIndex> index_;
};

// Writes the whole list (pretty layout) through a temporary file in the same
// folder, flushed and renamed into place, mode 0600. A file already there
// that is not a readable history is first kept beside it under a new name
// ("messages.json.unreadable-YYYYmmddHHMMSS"), so that no history is lost to
// a save. The search keeps the index of the records written. Errors:
// "write {}: {}".
Status save_history_file(const std::filesystem::path& file, const std::vector<IncomingMessage>& messages);

}  // namespace halvorstine::messaging
