#pragma once
// Reading an event, alone or inside a received "EVENT" frame, straight from
// the JSON parser's events, without building a document. What the reader
// does not use (the subscription id, elements after the event, keys it does
// not know, and the tags when the caller does not want them) is checked as
// strictly as the rest and dropped at once, so memory stays near the size of
// the strings kept and time linear in the frame's length, whatever else the
// frame holds. Relays send frames of up to 64 MiB.
#include <optional>
#include <string_view>

#include "relays/event.hpp"

namespace halvorstine::relays {

enum class EventText {
  Frame,  // ["EVENT", <subscription id>, <event>, ...]
  Event,  // <event>
};

// The event of `text` when the whole text is strict JSON (no duplicate key
// at any depth, valid UTF-8, nesting within json::kMaxNestingDepth) and the
// event holds each field once with its type. Without `keep_tags` the tags
// are checked but not kept.
std::optional<NostrEvent> read_event_text(std::string_view text, EventText form, bool keep_tags);

}  // namespace halvorstine::relays
