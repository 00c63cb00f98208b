// Relay frames and events, as the subscription and publish paths read them.
// The frame reader, which builds no document, must agree with a reading of
// the strict reader's document by the rules of the frame: the same frames
// give the same envelope. An event read from text writes out and reads back
// to itself, and an envelope's byte form reads back to the envelope.
#include <cstdint>
#include <string_view>

#include "fuzz/support/fuzz_check.hpp"
#include "platform/crypto/codec.hpp"
#include "platform/json/strict_json.hpp"
#include "relays/event.hpp"

using namespace halvorstine;
using json::Json;

namespace {

// The frame's rules applied to the strict reader's document.
bool text_of(const Json& v) { return v.is_string(); }
bool count_of(const Json& v) { return json::exact_integer<std::uint64_t>(v).has_value(); }
bool tags_of(const Json& v) {
  if (!v.is_array()) return false;
  for (const auto& tag : v) {
    if (!tag.is_array()) return false;
    for (const auto& f : tag)
      if (!f.is_string()) return false;
  }
  return true;
}

std::optional<std::string> content_by_document(std::string_view text) {
  if (text.size() > relays::kMaxFrameBytes) return std::nullopt;
  auto doc = json::parse_strict(text);
  if (!doc || !doc->is_array() || doc->size() < 3) return std::nullopt;
  if (!(*doc)[0].is_string() || (*doc)[0].get<std::string>() != "EVENT") return std::nullopt;
  const Json& e = (*doc)[2];
  static const char* keys[] = {"id", "pubkey", "created_at", "kind", "tags", "content", "sig"};
  const Json* field[7];
  if (e.is_array()) {
    if (e.size() != 7) return std::nullopt;
    for (std::size_t i = 0; i < 7; ++i) field[i] = &e[i];
  } else if (e.is_object()) {
    for (std::size_t i = 0; i < 7; ++i)
      if (!(field[i] = json::find_member(e, keys[i]))) return std::nullopt;
  } else {
    return std::nullopt;
  }
  if (!text_of(*field[0]) || !text_of(*field[1]) || !count_of(*field[2]) || !count_of(*field[3]) ||
      !tags_of(*field[4]) || !text_of(*field[5]) || !text_of(*field[6]))
    return std::nullopt;
  return field[5]->get<std::string>();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  auto envelope = relays::envelope_from_frame(text);
  auto content = content_by_document(text);
  std::optional<core::Envelope> expected;
  if (content) {
    relays::NostrEvent by_document;
    by_document.content = *content;
    expected = relays::envelope_from_event(by_document);
  }
  FUZZ_CHECK(envelope.has_value() == expected.has_value());
  if (envelope) {
    FUZZ_CHECK(*envelope == *expected);
    auto again = core::envelope_from_bytes(core::envelope_to_bytes(*envelope));
    FUZZ_CHECK(again && *again == *envelope);
  }

  if (auto event = relays::event_from_json_text(text)) {
    auto again = relays::event_from_json_text(relays::event_json(*event));
    FUZZ_CHECK(again && *again == *event);
  }

  auto answer = relays::read_publish_answer(text, "0123");
  if (answer.kind == relays::PublishAnswer::Kind::Unrelated) FUZZ_CHECK(answer.message.empty());
  return 0;
}
