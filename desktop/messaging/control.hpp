#pragma once
// Control messages inside sealed plaintexts: a short ASCII prefix, for most
// kinds a LEB128 metadata length and a compact JSON metadata record, then a
// raw payload.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/base/bytes.hpp"
#include "platform/base/result.hpp"

namespace halvorstine::messaging {

inline constexpr std::string_view kPrefixMlsWelcomeV2 = "MLS-WLC2";
inline constexpr std::string_view kPrefixMlsWelcomeV1 = "MLS-WLC1";
inline constexpr std::string_view kPrefixMlsApp = "MLS-APP1";
inline constexpr std::string_view kPrefixFile = "FILE1:01";
inline constexpr std::string_view kPrefixReceipt = "RCPT-1:";
inline constexpr std::string_view kPrefixTyping = "TYPN-1:";

// Unsigned LEB128, shortest form.
Bytes encode_varint(std::uint64_t value);

struct Varint {
  std::uint64_t value;
  std::size_t count;  // 1..10 bytes read
};
// Reads at most ten bytes; nothing when the input ends inside the number or
// the tenth byte still has its continuation bit set.
std::optional<Varint> read_varint(ByteView bytes);

// prefix, LEB128 length of meta, meta, payload.
Bytes encode_control_message(std::string_view prefix, ByteView meta, ByteView payload);

struct ControlMessage {
  ByteView meta;
  ByteView payload;
};

struct TruncatedLength {};
struct LengthOverflow {};
struct LengthBeyondBody {
  std::uint64_t meta_len;
  std::size_t body_len;
};
// Metadata longer than any sender writes (core::kMaxControlMetaBytes); it is
// refused before it is read as JSON.
struct MetaTooLarge {
  std::uint64_t meta_len;
};
using SplitError = std::variant<TruncatedLength, LengthOverflow, LengthBeyondBody, MetaTooLarge>;

// Splits the bytes after the prefix into metadata and payload (views into `body`).
std::variant<ControlMessage, SplitError> split_control_message(ByteView body);

// The event text of a split failure for a prefix: "TYPN-1: truncated meta
// length", "FILE1:01 meta_len 20 exceeds body of 12 bytes", "RCPT-1: meta_len
// 70000 exceeds the limit of 65536 bytes", ...; for
// "MLS-WLC2" the bare text ("truncated meta length"), which its handler wraps.
std::string split_error_text(std::string_view prefix, const SplitError& error);
// The event text of unreadable metadata: "TYPN-1: meta JSON: {}", "FILE1:01 manifest JSON: {}", ...
std::string meta_error_text(std::string_view prefix, std::string_view reader_error);

struct TypingMetaV1 {
  std::string contact_label;
  std::uint32_t ttl_secs = 0;
};

struct ReceiptMetaV1 {
  std::string msg_id;
  std::string kind;
};

std::string write_typing_meta(const TypingMetaV1& meta);
std::string write_receipt_meta(const ReceiptMetaV1& meta);
Result<TypingMetaV1> read_typing_meta(ByteView meta);
Result<ReceiptMetaV1> read_receipt_meta(ByteView meta);

// "TYPN-1:" + length + {"contact_label":..,"ttl_secs":..}
Result<Bytes> build_typing_message(std::string_view contact_label, std::uint32_t ttl_secs);
// "RCPT-1:" + length + {"msg_id":..,"kind":..}
Result<Bytes> build_receipt_message(std::string_view msg_id, std::string_view kind);

// Decodes a received body of a kind with metadata: the split and the record
// read, with the prefix's event texts as the error.
template <class Meta>
struct Decoded {
  Meta meta;
  ByteView payload;
};
Result<Decoded<TypingMetaV1>> decode_typing(ByteView body);
Result<Decoded<ReceiptMetaV1>> decode_receipt(ByteView body);

}  // namespace halvorstine::messaging
