/*
 * Converts conversation rows between records and JSON in both directions. Reading is driven by one
 * static field table per record type, which record::read_record matches by key for objects and by
 * position for arrays, so the table order is part of the format. Writing goes two ways: to_json
 * builds a tree, while write_compact and write_pretty append text directly through record_text. A
 * new field needs the same place in the table, in to_json and in record_text, or the forms stop
 * agreeing.
 */
#include "desktop/messaging/message_record.hpp"

#include "desktop/messaging/record_reader.hpp"
#include "desktop/messaging/record_text.hpp"

namespace halvorstine::messaging {

using json::Json;
using record::Field;
using record::Presence;

namespace {

// Builds the table entry for a plain string. The member pointer is captured by value, so the entry
// refers to no particular record and one table serves every read.
template <class Rec>
Field<Rec> text_field(const char* key, Presence p, std::string Rec::*member) {
  return {key, p, [member](Rec& r, const Json& v) { return record::expect_string(v, r.*member); }};
}

// Null never reaches this reader, since read_record skips it for Optional fields. The text goes
// through a local string, so a value of the wrong type leaves the member unset.
template <class Rec>
Field<Rec> optional_text(const char* key, std::optional<std::string> Rec::*member) {
  return {key, Presence::Optional, [member](Rec& r, const Json& v) -> Status {
            std::string s;
            if (auto st = record::expect_string(v, s); !st) return st;
            r.*member = std::move(s);
            return {};
          }};
}

const std::vector<Field<FileMeta>>& file_meta_fields() {
  static const std::vector<Field<FileMeta>> fields = {
      text_field<FileMeta>("filename", Presence::Required, &FileMeta::filename),
      {"size", Presence::Required, [](FileMeta& r, const Json& v) { return record::expect_u64(v, r.size); }},
      optional_text<FileMeta>("saved_path", &FileMeta::saved_path),
      text_field<FileMeta>("sha256_hex", Presence::Required, &FileMeta::sha256_hex),
      {"sha256_ok", Presence::Optional,
       [](FileMeta& r, const Json& v) -> Status {
         bool b = false;
         if (auto st = record::expect_bool(v, b); !st) return st;
         r.sha256_ok = b;
         return {};
       }},
  };
  return fields;
}

// The entry for direction is the only Defaulted one: an absent key keeps the record's initial
// "incoming", but null is refused by expect_string.
const std::vector<Field<IncomingMessage>>& message_fields() {
  static const std::vector<Field<IncomingMessage>> fields = {
      text_field<IncomingMessage>("plaintext", Presence::Required, &IncomingMessage::plaintext),
      text_field<IncomingMessage>("timestamp", Presence::Required, &IncomingMessage::timestamp),
      text_field<IncomingMessage>("sender_label", Presence::Required, &IncomingMessage::sender_label),
      {"sig_ok", Presence::Required,
       [](IncomingMessage& r, const Json& v) { return record::expect_bool(v, r.sig_ok); }},
      optional_text<IncomingMessage>("sender_pub_hex", &IncomingMessage::sender_pub_hex),
      text_field<IncomingMessage>("direction", Presence::Defaulted, &IncomingMessage::direction),
      optional_text<IncomingMessage>("kind", &IncomingMessage::kind),
      {"file_meta", Presence::Optional,
       [](IncomingMessage& r, const Json& v) -> Status {
         // A fault inside the nested record gets the outer key in front, as in "field `file_meta`:
         // missing field `size`".
         auto m = read_file_meta(v);
         if (!m) return fail(std::move(m).error());
         r.file_meta = std::move(*m);
         return {};
       }},
      optional_text<IncomingMessage>("msg_id", &IncomingMessage::msg_id),
      optional_text<IncomingMessage>("delivery_state", &IncomingMessage::delivery_state),
  };
  return fields;
}

}  // namespace

Json to_json(const FileMeta& m) {
  Json j = Json::object();
  j["filename"] = m.filename;
  j["size"] = m.size;
  if (m.saved_path) j["saved_path"] = *m.saved_path;
  j["sha256_hex"] = m.sha256_hex;
  // Tests presence, not the value: a stored false is still written.
  if (m.sha256_ok) j["sha256_ok"] = *m.sha256_ok;
  return j;
}

Json to_json(const IncomingMessage& m) {
  Json j = Json::object();
  j["plaintext"] = m.plaintext;
  j["timestamp"] = m.timestamp;
  j["sender_label"] = m.sender_label;
  j["sig_ok"] = m.sig_ok;
  if (m.sender_pub_hex) j["sender_pub_hex"] = *m.sender_pub_hex;
  j["direction"] = m.direction;
  if (m.kind) j["kind"] = *m.kind;
  if (m.file_meta) j["file_meta"] = to_json(*m.file_meta);
  if (m.msg_id) j["msg_id"] = *m.msg_id;
  if (m.delivery_state) j["delivery_state"] = *m.delivery_state;
  return j;
}

Json to_json(const std::vector<IncomingMessage>& messages) {
  Json j = Json::array();
  for (const auto& m : messages) j.push_back(to_json(m));
  return j;
}

std::string write_compact(const IncomingMessage& message) {
  std::string out;
  record_text::append_record(out, message, record_text::Layout::kCompact, 0);
  return out;
}
std::string write_compact(const std::vector<IncomingMessage>& messages) {
  return record_text::write_list(messages, record_text::Layout::kCompact);
}
std::string write_pretty(const std::vector<IncomingMessage>& messages) {
  return record_text::write_list(messages, record_text::Layout::kPretty);
}

Result<FileMeta> read_file_meta(const Json& value) {
  // In the array form saved_path lies before the required sha256_hex, so its position must be
  // filled, with null when there is no path. Only sha256_ok may be left off the end: 4 or 5
  // elements are accepted.
  return record::read_record<FileMeta>(value, "struct FileMeta", file_meta_fields(), 4);
}

Result<IncomingMessage> read_incoming_message(const Json& value) {
  // The four required fields come first, so arrays of 4 to 10 elements are accepted and a missing
  // tail keeps the record's defaults.
  return record::read_record<IncomingMessage>(value, "struct IncomingMessage", message_fields(), 4);
}

Result<std::vector<IncomingMessage>> read_incoming_messages(const Json& value) {
  if (!value.is_array())
    return fail("invalid type: " + record::describe_value(value) + ", expected a sequence");
  std::vector<IncomingMessage> out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    auto m = read_incoming_message(value[i]);
    // One bad record fails the whole list. The index counts from 0: a third row without a
    // timestamp gives "record 2: missing field `timestamp`".
    if (!m) return fail("record " + std::to_string(i) + ": " + m.error());
    out.push_back(std::move(*m));
  }
  return out;
}

Result<std::vector<IncomingMessage>> read_incoming_messages_text(std::string_view text) {
  auto parsed = json::parse_strict(text);
  if (!parsed) return fail(std::move(parsed).error());
  return read_incoming_messages(*parsed);
}

}  // namespace halvorstine::messaging
