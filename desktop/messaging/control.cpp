/*
 * Turns typing and receipt records into framed control messages and takes received bodies apart
 * again. A builder writes its record as compact JSON and passes it to encode_control_message; a
 * decoder expects a body whose prefix has already been removed, splits it, then reads the JSON
 * against a table of fields. Split and metadata failures in the decoders end as event texts. A
 * decoded payload is a view into the caller's body, so that buffer has to outlive it.
 */
#include "desktop/messaging/control.hpp"

#include "core/envelope/limits.hpp"
#include "desktop/messaging/record_reader.hpp"
#include "platform/json/strict_json.hpp"

namespace halvorstine::messaging {

using json::Json;
using record::Field;
using record::Presence;

// Seven bits go out per byte, lowest first, with 0x80 set while more follow: 300 gives 0xAC (44
// plus the flag), then 0x02.
Bytes encode_varint(std::uint64_t value) {
  Bytes out;
  // The body runs once even for 0, which gives the single byte 0x00, so empty metadata still has a
  // length in the message.
  do {
    std::uint8_t b = value & 0x7F;
    value >>= 7;
    if (value != 0) b |= 0x80;
    out.push_back(b);
  } while (value != 0);
  return out;
}

// Undoes encode_varint: 0xAC 0x02 gives 44 + (2 << 7) = 300 with a count of 2. Longer spellings
// are read too (0x80 0x00 is 0 with a count of 2), so a caller must skip `count` bytes and not
// derive the width from the value.
std::optional<Varint> read_varint(ByteView bytes) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < bytes.size() && i < 10; ++i) {
    std::uint8_t b = bytes[i];
    // At index 9 the shift is 63: only the lowest bit of that byte can still
    // reach the value; its other bits are ignored, not refused.
    value |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
    if ((b & 0x80) == 0) return Varint{value, i + 1};
  }
  return std::nullopt;
}

Bytes encode_control_message(std::string_view prefix, ByteView meta, ByteView payload) {
  Bytes len = encode_varint(meta.size());
  // The length covers `meta` alone; the payload has none of its own and runs to the end of the
  // body.
  return concat({as_bytes(prefix), len, meta, payload});
}

std::variant<ControlMessage, SplitError> split_control_message(ByteView body) {
  auto v = read_varint(body);
  if (!v) return SplitError{TruncatedLength{}};
  const std::uint64_t n = v->count;
  // Tested by subtraction because the sum can wrap: for UINT64_MAX with n = 10 it would come out
  // as 9 and could pass the next check.
  if (v->value > UINT64_MAX - n) return SplitError{LengthOverflow{}};
  if (n + v->value > body.size()) return SplitError{LengthBeyondBody{v->value, body.size()}};
  // Comes after the body check, so a length that breaks both rules is reported as
  // LengthBeyondBody.
  if (v->value > core::kMaxControlMetaBytes) return SplitError{MetaTooLarge{v->value}};
  auto meta = body.subspan(n, static_cast<std::size_t>(v->value));
  auto payload = body.subspan(n + static_cast<std::size_t>(v->value));
  return ControlMessage{meta, payload};
}

namespace {
// "TYPN-1: " / "FILE1:01 " / "" (the welcome handler adds its own context).
std::string lead(std::string_view prefix) {
  if (prefix == kPrefixMlsWelcomeV2) return "";
  return std::string(prefix) + " ";
}
}  // namespace

std::string split_error_text(std::string_view prefix, const SplitError& error) {
  std::string l = lead(prefix);
  if (std::holds_alternative<TruncatedLength>(error)) return l + "truncated meta length";
  if (std::holds_alternative<LengthOverflow>(error)) return l + "meta_len overflow";
  if (const auto* big = std::get_if<MetaTooLarge>(&error))
    return l + "meta_len " + std::to_string(big->meta_len) + " exceeds the limit of " +
           std::to_string(core::kMaxControlMetaBytes) + " bytes";
  // The other three alternatives have returned by now. A new one in SplitError needs its own
  // branch above, or std::get throws here.
  const auto& b = std::get<LengthBeyondBody>(error);
  return l + "meta_len " + std::to_string(b.meta_len) + " exceeds body of " + std::to_string(b.body_len) + " bytes";
}

std::string meta_error_text(std::string_view prefix, std::string_view reader_error) {
  std::string what = prefix == kPrefixFile ? "manifest JSON: " : "meta JSON: ";
  return lead(prefix) + what + std::string(reader_error);
}

namespace {

// The table is built on the first call and shared by later ones; each entry pairs a key with the
// function that stores its value in the record.
const std::vector<Field<TypingMetaV1>>& typing_fields() {
  static const std::vector<Field<TypingMetaV1>> f = {
      {"contact_label", Presence::Required,
       [](TypingMetaV1& r, const Json& v) { return record::expect_string(v, r.contact_label); }},
      {"ttl_secs", Presence::Required,
       [](TypingMetaV1& r, const Json& v) { return record::expect_u32(v, r.ttl_secs); }},
  };
  return f;
}

const std::vector<Field<ReceiptMetaV1>>& receipt_fields() {
  static const std::vector<Field<ReceiptMetaV1>> f = {
      {"msg_id", Presence::Required,
       [](ReceiptMetaV1& r, const Json& v) { return record::expect_string(v, r.msg_id); }},
      {"kind", Presence::Required,
       [](ReceiptMetaV1& r, const Json& v) { return record::expect_string(v, r.kind); }},
  };
  return f;
}

template <class Rec>
Result<Rec> read_meta(ByteView meta, std::string_view name, const std::vector<Field<Rec>>& fields) {
  auto parsed = json::parse_strict(as_chars(meta));
  if (!parsed) return fail(std::move(parsed).error());
  return record::read_record<Rec>(*parsed, name, fields, fields.size());
}

// Both kinds of failure leave here as finished event texts, so a caller can emit the error without
// adding the prefix again.
template <class Meta>
Result<Decoded<Meta>> decode(std::string_view prefix, ByteView body,
                             Result<Meta> (*reader)(ByteView)) {
  auto split = split_control_message(body);
  if (auto* err = std::get_if<SplitError>(&split)) return fail(split_error_text(prefix, *err));
  const auto& msg = std::get<ControlMessage>(split);
  auto meta = reader(msg.meta);
  if (!meta) return fail(meta_error_text(prefix, meta.error()));
  return Decoded<Meta>{std::move(*meta), msg.payload};
}

}  // namespace

// The keys must stay the same as in typing_fields, which read_typing_meta uses for the way back.
std::string write_typing_meta(const TypingMetaV1& meta) {
  Json j = Json::object();
  j["contact_label"] = meta.contact_label;
  j["ttl_secs"] = meta.ttl_secs;
  return json::dump_compact(j);
}

std::string write_receipt_meta(const ReceiptMetaV1& meta) {
  Json j = Json::object();
  j["msg_id"] = meta.msg_id;
  j["kind"] = meta.kind;
  return json::dump_compact(j);
}

Result<TypingMetaV1> read_typing_meta(ByteView meta) {
  return read_meta<TypingMetaV1>(meta, "struct TypingMetaV1", typing_fields());
}

Result<ReceiptMetaV1> read_receipt_meta(ByteView meta) {
  return read_meta<ReceiptMetaV1>(meta, "struct ReceiptMetaV1", receipt_fields());
}

Result<Bytes> build_typing_message(std::string_view contact_label, std::uint32_t ttl_secs) {
  // The JSON writer replaces invalid UTF-8 instead of failing, so the
  // "serialize typing meta" failure cannot arise here.
  std::string meta = write_typing_meta({std::string(contact_label), ttl_secs});
  return encode_control_message(kPrefixTyping, as_bytes(meta), {});
}

Result<Bytes> build_receipt_message(std::string_view msg_id, std::string_view kind) {
  std::string meta = write_receipt_meta({std::string(msg_id), std::string(kind)});
  // No payload, so the message ends with the metadata: msg_id "a" and kind "b" make 25 bytes of
  // JSON, and 7 + 1 + 25 = 33 in all.
  return encode_control_message(kPrefixReceipt, as_bytes(meta), {});
}

Result<Decoded<TypingMetaV1>> decode_typing(ByteView body) {
  return decode<TypingMetaV1>(kPrefixTyping, body, &read_typing_meta);
}

Result<Decoded<ReceiptMetaV1>> decode_receipt(ByteView body) {
  return decode<ReceiptMetaV1>(kPrefixReceipt, body, &read_receipt_meta);
}

}  // namespace halvorstine::messaging
