#include "desktop/messaging/history_scan.hpp"

#include <simdjson.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <unordered_set>

#include "desktop/messaging/record_text.hpp"

namespace halvorstine::messaging {

namespace od = simdjson::ondemand;
using simdjson::SUCCESS;

namespace {

// Records nest three levels deep (list, record, file_meta). Anything much
// deeper can only sit in keys that no reader knows; the strict reader, with
// its own limits, decides about such a file.
constexpr int kMaxDepth = 16;

enum MessageKey : int {
  kPlaintext,
  kTimestamp,
  kSenderLabel,
  kSigOk,
  kSenderPubHex,
  kDirection,
  kKind,
  kFileMeta,
  kMsgId,
  kDeliveryState,
  kMessageKeys,
};
constexpr std::array<std::string_view, kMessageKeys> kMessageKeyNames = {
    "plaintext", "timestamp", "sender_label", "sig_ok", "sender_pub_hex",
    "direction", "kind",      "file_meta",    "msg_id", "delivery_state"};
constexpr unsigned kRequiredMessageKeys = 1u << kPlaintext | 1u << kTimestamp | 1u << kSenderLabel | 1u << kSigOk;

enum MetaKey : int { kFilename, kSize, kSavedPath, kSha256Hex, kSha256Ok, kMetaKeys };
constexpr std::array<std::string_view, kMetaKeys> kMetaKeyNames = {"filename", "size", "saved_path", "sha256_hex",
                                                                    "sha256_ok"};
constexpr unsigned kRequiredMetaKeys = 1u << kFilename | 1u << kSize | 1u << kSha256Hex;

template <std::size_t N>
int key_index(const std::array<std::string_view, N>& names, std::string_view key) {
  for (std::size_t i = 0; i < N; ++i)
    if (names[i] == key) return static_cast<int>(i);
  return -1;
}

// Keys that an object holds besides the record's own: each may stand once.
class OtherKeys {
 public:
  bool first_time(std::string_view key) { return seen_.emplace(key).second; }

 private:
  std::unordered_set<std::string> seen_;
};

// Every value is read in full, so that the parser checks all of it the way
// the strict reader does; each function answers false at the first thing the
// strict reader might refuse.
class Pass {
 public:
  explicit Pass(const char* text_end) : text_end_(text_end) {}

  // A string without escapes is viewed where it stands in the text (the
  // parser has checked its bytes already); one with escapes is unescaped
  // into the parser's own buffer.
  bool text(od::value v, std::string_view& out) {
    std::string_view token = v.raw_json_token();
    while (!token.empty() && is_json_space(token.back())) token.remove_suffix(1);
    if (token.size() >= 2 && token.front() == '"' && token.back() == '"') {
      std::string_view content = token.substr(1, token.size() - 2);
      if (content.find('\\') == std::string_view::npos) {
        od::raw_json_string raw;
        if (v.get_raw_json_string().get(raw) != SUCCESS) return false;
        out = content;
        return true;
      }
    }
    return v.get_string().get(out) == SUCCESS;
  }

  // A key as it stands in the text when it has no escapes.
  bool key_text(od::field& f, std::string_view& out) {
    const char* start = f.key().raw();
    const void* quote = std::memchr(start, '"', static_cast<std::size_t>(text_end_ - start));
    if (quote != nullptr) {
      std::string_view content(start, static_cast<std::size_t>(static_cast<const char*>(quote) - start));
      if (content.find('\\') == std::string_view::npos) {
        out = content;
        return true;
      }
    }
    return f.unescaped_key().get(out) == SUCCESS;
  }

  // A text, or null for absent.
  bool optional_text(od::value v, std::optional<std::string_view>& out) {
    od::json_type type;
    if (v.type().get(type) != SUCCESS) return false;
    if (type == od::json_type::null) return null(v);
    std::string_view s;
    if (!text(v, s)) return false;
    out = s;
    return true;
  }

  bool boolean(od::value v, bool& out) { return v.get_bool().get(out) == SUCCESS; }

  bool optional_boolean(od::value v, std::optional<bool>& out) {
    od::json_type type;
    if (v.type().get(type) != SUCCESS) return false;
    if (type == od::json_type::null) return null(v);
    bool b = false;
    if (!boolean(v, b)) return false;
    out = b;
    return true;
  }

  // An integer from 0 to 2^64-1, written without fraction or exponent.
  bool size(od::value v, std::uint64_t& out) {
    od::number n;
    if (v.get_number().get(n) != SUCCESS) return false;
    switch (n.get_number_type()) {
      case simdjson::ondemand::number_type::signed_integer: {
        std::int64_t i = n.get_int64();
        if (i < 0) return false;
        out = static_cast<std::uint64_t>(i);
        return true;
      }
      case simdjson::ondemand::number_type::unsigned_integer:
        out = n.get_uint64();
        return true;
      default:
        return false;
    }
  }

  bool null(od::value v) {
    bool is_null = false;
    return v.is_null().get(is_null) == SUCCESS && is_null;
  }

  // A value of a key that no reader knows: checked whole, kept nowhere.
  bool other(od::value v, int depth) {
    if (depth > kMaxDepth) return false;
    od::json_type type;
    if (v.type().get(type) != SUCCESS) return false;
    switch (type) {
      case od::json_type::array: {
        od::array a;
        if (v.get_array().get(a) != SUCCESS) return false;
        for (auto element : a) {
          od::value e;
          if (std::move(element).get(e) != SUCCESS || !other(e, depth + 1)) return false;
        }
        return true;
      }
      case od::json_type::object: {
        od::object o;
        if (v.get_object().get(o) != SUCCESS) return false;
        OtherKeys keys;
        for (auto member : o) {
          od::field f;
          std::string_view key;
          if (std::move(member).get(f) != SUCCESS || !key_text(f, key)) return false;
          if (!keys.first_time(key) || !other(f.value(), depth + 1)) return false;
        }
        return true;
      }
      case od::json_type::number: {
        od::number n;
        return v.get_number().get(n) == SUCCESS;
      }
      case od::json_type::string: {
        std::string_view s;
        return text(v, s);
      }
      case od::json_type::boolean: {
        bool b = false;
        return boolean(v, b);
      }
      case od::json_type::null:
        return null(v);
    }
    return false;
  }

  // A file_meta value: null (absent), an object or an array.
  bool file_meta(od::value v, int depth, std::optional<FileMetaView>& out) {
    od::json_type type;
    if (v.type().get(type) != SUCCESS) return false;
    if (type == od::json_type::null) return null(v);
    FileMetaView m;
    if (type == od::json_type::object) {
      od::object o;
      if (v.get_object().get(o) != SUCCESS || !meta_object(o, depth, m)) return false;
    } else if (type == od::json_type::array) {
      od::array a;
      if (v.get_array().get(a) != SUCCESS || !meta_array(a, m)) return false;
    } else {
      return false;
    }
    out = m;
    return true;
  }

  bool record(od::value v, RecordView& r) {
    od::json_type type;
    if (v.type().get(type) != SUCCESS) return false;
    if (type == od::json_type::object) {
      od::object o;
      return v.get_object().get(o) == SUCCESS && record_object(o, r);
    }
    if (type == od::json_type::array) {
      od::array a;
      return v.get_array().get(a) == SUCCESS && record_array(a, r);
    }
    return false;
  }

 private:
  static constexpr int kRecordDepth = 2;  // the list is 1

  bool message_field(int index, od::value v, RecordView& r) {
    switch (index) {
      case kPlaintext: return text(v, r.plaintext);
      case kTimestamp: return text(v, r.timestamp);
      case kSenderLabel: return text(v, r.sender_label);
      case kSigOk: return boolean(v, r.sig_ok);
      case kSenderPubHex: return optional_text(v, r.sender_pub_hex);
      case kDirection: return text(v, r.direction);  // absent reads as "incoming"; null is refused
      case kKind: return optional_text(v, r.kind);
      case kFileMeta: return file_meta(v, kRecordDepth + 1, r.file_meta);
      case kMsgId: return optional_text(v, r.msg_id);
      case kDeliveryState: return optional_text(v, r.delivery_state);
    }
    return false;
  }

  bool record_object(od::object o, RecordView& r) {
    return keyed_object(o, kMessageKeyNames, kRequiredMessageKeys, kRecordDepth, r, &Pass::message_field);
  }

  // An object of known keys, each at most once and the required ones present,
  // each read by `field`; any other key at most once, its value only checked.
  template <class View, std::size_t N>
  bool keyed_object(od::object o, const std::array<std::string_view, N>& names, unsigned required, int depth,
                    View& view, bool (Pass::*field)(int, od::value, View&)) {
    unsigned seen = 0;
    std::optional<OtherKeys> others;
    for (auto member : o) {
      od::field f;
      std::string_view key;
      if (std::move(member).get(f) != SUCCESS || !key_text(f, key)) return false;
      const int index = key_index(names, key);
      if (index < 0) {
        if (!others) others.emplace();
        if (!others->first_time(key) || !other(f.value(), depth + 1)) return false;
        continue;
      }
      if (seen & (1u << index)) return false;  // a key twice
      seen |= 1u << index;
      if (!(this->*field)(index, f.value(), view)) return false;
    }
    return (seen & required) == required;
  }

  // Positions in field order; the first four are required; null in an
  // optional position is absent; at most ten values.
  bool record_array(od::array a, RecordView& r) {
    int count = 0;
    for (auto element : a) {
      od::value v;
      if (std::move(element).get(v) != SUCCESS || count == kMessageKeys) return false;
      if (!message_field(count, v, r)) return false;
      ++count;
    }
    return count >= 4;
  }

  bool meta_field(int index, od::value v, FileMetaView& m) {
    switch (index) {
      case kFilename: return text(v, m.filename);
      case kSize: return size(v, m.size);
      case kSavedPath: return optional_text(v, m.saved_path);
      case kSha256Hex: return text(v, m.sha256_hex);
      case kSha256Ok: return optional_boolean(v, m.sha256_ok);
    }
    return false;
  }

  bool meta_object(od::object o, int depth, FileMetaView& m) {
    return keyed_object(o, kMetaKeyNames, kRequiredMetaKeys, depth, m, &Pass::meta_field);
  }

  static bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

  bool meta_array(od::array a, FileMetaView& m) {
    int count = 0;
    for (auto element : a) {
      od::value v;
      if (std::move(element).get(v) != SUCCESS || count == kMetaKeys) return false;
      if (!meta_field(count, v, m)) return false;
      ++count;
    }
    return count >= 4;
  }

  const char* text_end_;
};

}  // namespace

RecordView view_of(const IncomingMessage& m) {
  RecordView v;
  v.plaintext = m.plaintext;
  v.timestamp = m.timestamp;
  v.sender_label = m.sender_label;
  v.sig_ok = m.sig_ok;
  v.sender_pub_hex = m.sender_pub_hex;
  v.direction = m.direction;
  v.kind = m.kind;
  if (m.file_meta) {
    const FileMeta& f = *m.file_meta;
    v.file_meta = FileMetaView{f.filename, f.size, f.saved_path, f.sha256_hex, f.sha256_ok};
  }
  v.msg_id = m.msg_id;
  v.delivery_state = m.delivery_state;
  return v;
}

namespace {
std::optional<std::string> owned(const std::optional<std::string_view>& v) {
  return v ? std::optional<std::string>(std::string(*v)) : std::nullopt;
}
}  // namespace

IncomingMessage message_of(const RecordView& v) {
  IncomingMessage m;
  m.plaintext = std::string(v.plaintext);
  m.timestamp = std::string(v.timestamp);
  m.sender_label = std::string(v.sender_label);
  m.sig_ok = v.sig_ok;
  m.sender_pub_hex = owned(v.sender_pub_hex);
  m.direction = std::string(v.direction);
  m.kind = owned(v.kind);
  if (v.file_meta) {
    const FileMetaView& f = *v.file_meta;
    m.file_meta = FileMeta{std::string(f.filename), f.size, owned(f.saved_path), std::string(f.sha256_hex),
                           f.sha256_ok};
  }
  m.msg_id = owned(v.msg_id);
  m.delivery_state = owned(v.delivery_state);
  return m;
}

CompactListWriter::CompactListWriter(std::size_t expected_bytes) {
  out_.reserve(expected_bytes);
  out_ += '[';
}

void CompactListWriter::record(const RecordView& r) {
  if (out_.size() > 1) {
    commas_.push_back(out_.size());
    out_ += ',';
  }
  // Both readers hand over valid UTF-8 only.
  record_text::append_record(out_, r, record_text::Layout::kCompact, 1, record_text::Texts::kValidUtf8);
}

void CompactListWriter::clear() {
  out_.resize(1);
  commas_.clear();
}

std::string CompactListWriter::finish() && {
  out_ += ']';
  return std::move(out_);
}

CompactList CompactListWriter::finish_in_parts(std::size_t newest_part, std::size_t part) && {
  out_ += ']';
  // From the end: each cut is the last comma that leaves at least the
  // part's length after it, up to the cut before.
  std::vector<std::size_t> cuts;
  std::size_t part_end = out_.size() - 1;
  std::size_t length = newest_part;
  for (auto comma = commas_.rbegin(); comma != commas_.rend(); ++comma) {
    if (part_end - *comma < length) continue;
    cuts.push_back(*comma);
    part_end = *comma;
    length = part;
  }
  std::reverse(cuts.begin(), cuts.end());
  commas_.clear();
  return CompactList{std::move(out_), std::move(cuts)};
}

namespace {

// The parser's buffers grow as large as the history. Made afresh for every
// pass they cost more than the pass itself (fresh memory is touched page by
// page), so one parser is kept for the passes to share; a pass that finds
// it busy makes its own.
struct SharedParser {
  std::mutex mutex;
  od::parser parser;
};

SharedParser& shared_parser() {
  static SharedParser* shared = new SharedParser();  // lives as long as the process
  return *shared;
}

bool scan_with(od::parser& parser, std::string_view text, RecordSink& sink) {
  od::document doc;
  if (parser.iterate(simdjson::padded_string_view(text.data(), text.size(), text.size() + kScanPadding)).get(doc) !=
      SUCCESS)
    return false;
  od::array list;
  if (doc.get_array().get(list) != SUCCESS) return false;
  Pass pass(text.data() + text.size());
  for (auto element : list) {
    od::value v;
    RecordView r;
    if (std::move(element).get(v) != SUCCESS || !pass.record(v, r)) return false;
    sink.record(r);
  }
  // Only white space may follow the list: past the list's last token the
  // parser has no location left.
  return doc.current_location().error() == simdjson::OUT_OF_BOUNDS;
}

}  // namespace

bool scan_history(std::string_view text, RecordSink& sink) {
  SharedParser& shared = shared_parser();
  std::unique_lock lock(shared.mutex, std::try_to_lock);
  if (lock.owns_lock()) return scan_with(shared.parser, text, sink);
  od::parser own;
  return scan_with(own, text, sink);
}

bool scan_history_text(std::string& text, RecordSink& sink) {
  if (text.capacity() < text.size() + kScanPadding) text.reserve(text.size() + kScanPadding);
  return scan_history(text, sink);
}

Status read_history_text(std::string& text, RecordSink& sink) {
  if (scan_history_text(text, sink)) return {};
  sink.clear();
  auto strict = read_incoming_messages_text(text);
  if (!strict) return fail(std::move(strict).error());
  for (const auto& m : *strict) sink.record(view_of(m));
  return {};
}

}  // namespace halvorstine::messaging
