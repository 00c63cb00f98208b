#include "relays/event_reader.hpp"

#include <array>
#include <cstdint>
#include <vector>

#include "platform/json/strict_json.hpp"

namespace halvorstine::relays {

namespace {

using json::Json;

// The seven fields, in the order of the array form.
enum class Field : std::uint8_t { Id, Pubkey, CreatedAt, Kind, Tags, Content, Sig };
constexpr std::size_t kFieldCount = 7;

std::optional<Field> field_named(std::string_view key) {
  static constexpr std::array<std::string_view, kFieldCount> names = {"id",   "pubkey",  "created_at", "kind",
                                                                      "tags", "content", "sig"};
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == key) return static_cast<Field>(i);
  return std::nullopt;
}

// What the next value is to the reader, from where it stands.
enum class Role {
  FrameRoot,  // the frame: an array
  Event,      // the event: an object or an array of seven values
  Head,       // the frame's first element: the string "EVENT"
  Skipped,    // any value, checked and dropped
  Value,      // one of the event's fields (see Reader::field_)
  Tag,        // an element of the tags: an array
  TagText,    // an element of a tag: a string
  Excess,     // an eighth value in the array form
};

class Reader {
 public:
  using string_t = Json::string_t;
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using binary_t = Json::binary_t;

  Reader(EventText form, bool keep_tags) : form_(form), keep_tags_(keep_tags) {}

  bool null() { return other_scalar(); }
  bool boolean(bool) { return other_scalar(); }
  bool number_integer(number_integer_t v) {
    return v >= 0 ? number_unsigned(static_cast<number_unsigned_t>(v)) : other_scalar();
  }
  bool number_unsigned(number_unsigned_t v) {
    Role role = next_role();
    if (role == Role::Skipped) return true;
    if (role != Role::Value) return false;
    if (field_ == Field::CreatedAt) event_.created_at = v;
    else if (field_ == Field::Kind) event_.kind = v;
    else return false;
    return true;
  }
  bool number_float(number_float_t, const string_t&) { return other_scalar(); }
  bool binary(binary_t&) { return false; }

  bool string(string_t& v) {
    switch (next_role()) {
      case Role::Skipped: return true;
      case Role::Head: return v == "EVENT";
      case Role::TagText:
        if (keep_tags_) event_.tags.back().push_back(std::move(v));
        return true;
      case Role::Value: return take_text(v);
      default: return false;
    }
  }

  bool start_object(std::size_t) {
    Role role = next_role();
    if (role == Role::Event) return open(Level::EventObject);
    if (role == Role::Skipped) return open(Level::Skip);
    return false;
  }
  bool start_array(std::size_t) {
    switch (next_role()) {
      case Role::FrameRoot: return open(Level::Frame);
      case Role::Event: return open(Level::EventArray);
      case Role::Skipped: return open(Level::Skip);
      case Role::Value:
        if (field_ != Field::Tags) return false;
        if (keep_tags_) event_.tags.clear();
        return open(Level::Tags);
      case Role::Tag:
        if (keep_tags_) event_.tags.emplace_back();
        return open(Level::Tag);
      default: return false;
    }
  }

  bool key(string_t& k) {
    Level& top = stack_.back();
    if (top.kind == Level::EventObject) {
      top.field = field_named(k);
      if (top.field) {
        auto bit = 1u << static_cast<unsigned>(*top.field);
        if (seen_ & bit) return false;  // given twice
        seen_ |= bit;
      }
    }
    top.keys.add(k);
    return true;
  }

  bool end_object() {
    Level& top = stack_.back();
    if (top.keys.find_duplicate()) return false;
    if (top.kind == Level::EventObject) {
      if (seen_ != (1u << kFieldCount) - 1) return false;
      complete_ = true;
    }
    stack_.pop_back();
    return true;
  }
  bool end_array() {
    const Level& top = stack_.back();
    if (top.kind == Level::EventArray) {
      if (top.count != kFieldCount) return false;
      complete_ = true;
    }
    if (top.kind == Level::Frame && top.count < 3) return false;
    stack_.pop_back();
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  std::optional<NostrEvent> take() {
    if (!complete_) return std::nullopt;
    return std::move(event_);
  }

 private:
  struct Level {
    enum Kind { Frame, EventObject, EventArray, Tags, Tag, Skip } kind;
    std::size_t count = 0;       // values so far, in an array
    std::optional<Field> field;  // of the current key, in the event object
    json::KeyCollector keys;     // in an object
  };

  // The role of the value that begins now; counts it in its array.
  Role next_role() {
    if (stack_.empty()) return form_ == EventText::Frame ? Role::FrameRoot : Role::Event;
    Level& top = stack_.back();
    switch (top.kind) {
      case Level::Frame: {
        std::size_t i = top.count++;
        return i == 0 ? Role::Head : i == 2 ? Role::Event : Role::Skipped;
      }
      case Level::EventObject:
        if (!top.field) return Role::Skipped;
        field_ = *top.field;
        return Role::Value;
      case Level::EventArray:
        if (top.count == kFieldCount) return Role::Excess;
        field_ = static_cast<Field>(top.count++);
        return Role::Value;
      case Level::Tags: return Role::Tag;
      case Level::Tag: return Role::TagText;
      case Level::Skip: return Role::Skipped;
    }
    return Role::Excess;
  }

  bool other_scalar() { return next_role() == Role::Skipped; }

  bool open(Level::Kind kind) {
    if (stack_.size() >= json::kMaxNestingDepth) return false;
    stack_.push_back(Level{kind, 0, std::nullopt, {}});
    return true;
  }

  bool take_text(string_t& v) {
    switch (field_) {
      case Field::Id: event_.id = std::move(v); return true;
      case Field::Pubkey: event_.pubkey = std::move(v); return true;
      case Field::Content: event_.content = std::move(v); return true;
      case Field::Sig: event_.sig = std::move(v); return true;
      default: return false;
    }
  }

  EventText form_;
  bool keep_tags_;
  std::vector<Level> stack_;
  Field field_ = Field::Id;
  unsigned seen_ = 0;  // fields of the event object met so far, one bit each
  bool complete_ = false;
  NostrEvent event_;
};

}  // namespace

std::optional<NostrEvent> read_event_text(std::string_view text, EventText form, bool keep_tags) {
  Reader reader(form, keep_tags);
  bool ok = false;
  try {
    ok = Json::sax_parse(text.begin(), text.end(), &reader, nlohmann::detail::input_format_t::json,
                         /*strict=*/true, /*ignore_comments=*/false);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!ok) return std::nullopt;
  return reader.take();
}

}  // namespace halvorstine::relays
