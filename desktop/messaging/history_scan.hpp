#pragma once
// A one-pass reader of messages.json for the load and the search: every
// record is handed over as views into the text as it is read, without a JSON
// tree (a history of 100,000 rows reads several times faster than into a
// tree, and with a fraction of the memory). What it accepts, and the records
// it gives, are exactly those of the strict reader of JSON text
// (read_incoming_messages_text); where it is not certain, it says so, and the
// caller asks the strict reader.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/messaging/message_record.hpp"

namespace halvorstine::messaging {

struct FileMetaView {
  std::string_view filename;
  std::uint64_t size = 0;
  std::optional<std::string_view> saved_path;
  std::string_view sha256_hex;
  std::optional<bool> sha256_ok;
};

// `IncomingMessage` with its texts viewed, not owned.
struct RecordView {
  std::string_view plaintext;
  std::string_view timestamp;
  std::string_view sender_label;
  bool sig_ok = false;
  std::optional<std::string_view> sender_pub_hex;
  std::string_view direction = "incoming";
  std::optional<std::string_view> kind;
  std::optional<FileMetaView> file_meta;
  std::optional<std::string_view> msg_id;
  std::optional<std::string_view> delivery_state;
};

RecordView view_of(const IncomingMessage& message);
IncomingMessage message_of(const RecordView& view);

// Takes the records of a history one at a time, in file order. The views
// live only for the call; their texts are valid UTF-8 (both readers make
// sure of it).
class RecordSink {
 public:
  virtual ~RecordSink() = default;
  virtual void record(const RecordView& r) = 0;
  // Drops every record taken so far: the text turned out not to be one the
  // pass decides, and the strict reader hands the records over again.
  virtual void clear() = 0;
};

// Collects the records as owned values.
class MessageCollector : public RecordSink {
 public:
  void record(const RecordView& r) override { messages.push_back(message_of(r)); }
  void clear() override { messages.clear(); }
  std::vector<IncomingMessage> messages;
};

// A list written as compact JSON text, and where it may be cut into parts.
struct CompactList {
  std::string text;
  // Offsets of commas between elements, ascending: cut there, the list's
  // last part is about `newest_part` bytes long and every earlier one about
  // `part` bytes (the first takes what is left). Empty: one part.
  std::vector<std::size_t> cuts;
};

// Writes the records in the compact layout (the load's answer).
class CompactListWriter : public RecordSink {
 public:
  explicit CompactListWriter(std::size_t expected_bytes = 0);
  void record(const RecordView& r) override;
  void clear() override;
  // The list written so far, closed.
  std::string finish() &&;
  // The same, with the places to cut it into parts of at least the given
  // lengths (whole records: a part is longer by less than its first record).
  CompactList finish_in_parts(std::size_t newest_part, std::size_t part) &&;

 private:
  std::string out_;
  std::vector<std::size_t> commas_;  // where each comma between two records is
};

// The parser reads this many bytes past the end of a text (their content
// does not matter).
inline constexpr std::size_t kScanPadding = 64;

// The one-pass reader over a text followed by kScanPadding readable bytes.
// True when the text is certainly a list of records as the strict reader
// reads it, each handed to `sink`; such a text is also valid UTF-8. False
// when it is not, or when the pass leaves the text to the strict reader (a
// byte order mark, numbers beyond 64 bits, deep nesting in keys that no
// reader knows): what `sink` took must then be dropped.
bool scan_history(std::string_view padded_text, RecordSink& sink);

// The same for a text in a string, which gains the room for the padding.
bool scan_history_text(std::string& text, RecordSink& sink);

// What read_incoming_messages_text gives, with the pass first and the strict
// reader where the pass is not certain; `sink` gets the records of a list
// that reads (the error is the strict reader's).
Status read_history_text(std::string& text, RecordSink& sink);

}  // namespace halvorstine::messaging
