// Control messages as the inbox dispatches them: the LEB128 metadata length,
// the split into metadata and payload, and the typing and receipt records.
// A split stays inside the body and within the metadata limit; a record
// that reads writes out and reads back to itself; a length reads back from
// its own encoding.
#include <cstdint>

#include "core/envelope/limits.hpp"
#include "desktop/messaging/control.hpp"
#include "fuzz/support/fuzz_check.hpp"

using namespace halvorstine;
using namespace halvorstine::messaging;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView input(data, size);

  if (auto v = read_varint(input)) {
    FUZZ_CHECK(v->count >= 1 && v->count <= 10 && v->count <= input.size());
    const Bytes shortest = encode_varint(v->value);
    auto again = read_varint(shortest);
    FUZZ_CHECK(again && again->value == v->value && again->count == shortest.size());
  }

  // The inbox hands over the bytes after a 7- or 8-byte prefix; every
  // decoder sees the same body here.
  auto split = split_control_message(input);
  if (const auto* message = std::get_if<ControlMessage>(&split)) {
    FUZZ_CHECK(message->meta.size() <= core::kMaxControlMetaBytes);
    FUZZ_CHECK(message->meta.size() + message->payload.size() <= input.size());
    FUZZ_CHECK(message->payload.data() + message->payload.size() == input.data() + input.size());
  } else {
    FUZZ_CHECK(!split_error_text(kPrefixFile, std::get<SplitError>(split)).empty());
  }

  if (auto typing = decode_typing(input)) {
    auto again = read_typing_meta(as_bytes(write_typing_meta(typing->meta)));
    FUZZ_CHECK(again && again->contact_label == typing->meta.contact_label &&
               again->ttl_secs == typing->meta.ttl_secs);
  }
  if (auto receipt = decode_receipt(input)) {
    auto again = read_receipt_meta(as_bytes(write_receipt_meta(receipt->meta)));
    FUZZ_CHECK(again && again->msg_id == receipt->meta.msg_id && again->kind == receipt->meta.kind);
  }
  return 0;
}
