#pragma once
// Writes records straight into JSON text, in exactly the bytes that the JSON
// library's writer gives for `to_json` of the same records (key order, escapes,
// the two layouts), without building a JSON tree first: a history of 100,000
// rows is written many times faster this way.
//
// One template serves every record type whose members carry the names and
// the optional-ness of `IncomingMessage` and `FileMeta`, whether they own
// their texts or only view them.
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace halvorstine::messaging::record_text {

enum class Layout { kCompact, kPretty };

// A JSON string with the writer's escapes: '"', '\' and the control
// characters below U+0020 (\b \t \n \f \r, others as \u00xx in lower-case
// hex); every other byte as it is. Texts that are not valid UTF-8 go through
// the JSON library, which replaces each invalid sequence with U+FFFD.
void append_string(std::string& out, std::string_view s);
// The same for a text known to be valid UTF-8 (one the one-pass reader read).
void append_valid_string(std::string& out, std::string_view s);

// Texts that are known to be valid UTF-8 skip the check.
enum class Texts { kUnchecked, kValidUtf8 };

// The members of one object, one after the other, in either layout.
class ObjectWriter {
 public:
  ObjectWriter(std::string& out, Layout layout, int depth, Texts texts)
      : out_(out), layout_(layout), depth_(depth), texts_(texts) {
    out_ += '{';
  }
  void key(std::string_view name) {
    out_ += first_ ? "" : ",";
    first_ = false;
    if (layout_ == Layout::kPretty) newline(depth_ + 1);
    out_ += '"';
    out_ += name;  // the record's own key names need no escapes
    out_ += layout_ == Layout::kPretty ? "\": " : "\":";
  }
  void text(std::string_view name, std::string_view value) {
    key(name);
    if (texts_ == Texts::kValidUtf8) append_valid_string(out_, value);
    else append_string(out_, value);
  }
  template <class T>
  void optional_text(std::string_view name, const std::optional<T>& value) {
    if (value) text(name, *value);
  }
  void boolean(std::string_view name, bool value) {
    key(name);
    out_ += value ? "true" : "false";
  }
  void unsigned_number(std::string_view name, std::uint64_t value) {
    key(name);
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out_.append(digits, end);
  }
  int depth() const { return depth_; }
  void close() {
    if (layout_ == Layout::kPretty && !first_) newline(depth_);
    out_ += '}';
  }
  std::string& out() { return out_; }

 private:
  void newline(int depth) {
    out_ += '\n';
    out_.append(static_cast<std::size_t>(depth) * 2, ' ');
  }
  std::string& out_;
  Layout layout_;
  int depth_;
  Texts texts_;
  bool first_ = true;
};

template <class Meta>
void append_file_meta(std::string& out, const Meta& m, Layout layout, int depth, Texts texts) {
  ObjectWriter w(out, layout, depth, texts);
  w.text("filename", m.filename);
  w.unsigned_number("size", m.size);
  w.optional_text("saved_path", m.saved_path);
  w.text("sha256_hex", m.sha256_hex);
  if (m.sha256_ok) w.boolean("sha256_ok", *m.sha256_ok);
  w.close();
}

// Keys in field order; absent optional fields are left out.
template <class Record>
void append_record(std::string& out, const Record& r, Layout layout, int depth, Texts texts = Texts::kUnchecked) {
  ObjectWriter w(out, layout, depth, texts);
  w.text("plaintext", r.plaintext);
  w.text("timestamp", r.timestamp);
  w.text("sender_label", r.sender_label);
  w.boolean("sig_ok", r.sig_ok);
  w.optional_text("sender_pub_hex", r.sender_pub_hex);
  w.text("direction", r.direction);
  w.optional_text("kind", r.kind);
  if (r.file_meta) {
    w.key("file_meta");
    append_file_meta(out, *r.file_meta, layout, depth + 1, texts);
  }
  w.optional_text("msg_id", r.msg_id);
  w.optional_text("delivery_state", r.delivery_state);
  w.close();
}

// A list of records: "[]" when empty; in the pretty layout every record on
// lines of its own, two spaces deeper than the brackets, and no line break
// after the closing bracket.
template <class List>
std::string write_list(const List& records, Layout layout) {
  std::string out;
  if (records.empty()) return "[]";
  out.reserve(records.size() * (layout == Layout::kPretty ? 256 : 192));
  out += '[';
  bool first = true;
  for (const auto& r : records) {
    if (!first) out += ',';
    first = false;
    if (layout == Layout::kPretty) out += "\n  ";
    append_record(out, r, layout, 1);
  }
  if (layout == Layout::kPretty) out += '\n';
  out += ']';
  return out;
}

}  // namespace halvorstine::messaging::record_text
