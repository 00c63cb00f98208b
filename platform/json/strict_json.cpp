#include "platform/json/strict_json.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/crypto/random.hpp"

namespace halvorstine::json {

namespace {

// nlohmann's messages end in "; last read: '<input excerpt>'": cut it, the
// input may be secret.
std::string describe(std::string msg) {
  if (auto p = msg.find("; last read"); p != std::string::npos) msg.erase(p);
  if (auto p = msg.find("parse error"); p != std::string::npos) msg.erase(0, p);
  return msg;
}

// Objects of at most this many keys are checked for duplicates as each key
// arrives; larger ones once, when they end.
constexpr std::size_t kDirectLimit = 32;

// Builds the document from SAX events. The members of an open object are
// gathered in a list of its nesting level and become the object in one
// step when it ends: the ordered object's own insert searches every key it
// holds, which made a frame of many keys cost quadratic time (the parser's
// callback interface has the same fault), and growing its storage member by
// member copies every key at each reallocation.
class StrictBuilder {
 public:
  using string_t = Json::string_t;
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using binary_t = Json::binary_t;

  bool null() { return put(Json(nullptr)); }
  bool boolean(bool v) { return put(Json(v)); }
  bool number_integer(number_integer_t v) { return put(Json(v)); }
  bool number_unsigned(number_unsigned_t v) { return put(Json(v)); }
  bool number_float(number_float_t v, const string_t&) { return put(Json(v)); }
  bool string(string_t& v) { return put(Json(std::move(v))); }
  bool binary(binary_t& v) { return put(Json::binary(std::move(v))); }

  bool start_object(std::size_t) {
    if (!open(Json::object())) return false;
    members_at(stack_.size() - 1).clear();
    return true;
  }
  bool key(string_t& k) {
    const auto& members = members_at(stack_.size() - 1);
    if (members.size() < kDirectLimit) {
      for (const auto& m : members)
        if (m.first == k) return fail(duplicate_key_error(k));
    }
    key_ = std::move(k);
    return true;
  }
  bool end_object() {
    auto& members = members_at(stack_.size() - 1);
    if (members.size() > kDirectLimit) {
      std::vector<std::string_view> keys;
      keys.reserve(members.size());
      for (const auto& m : members) keys.emplace_back(m.first);
      if (auto dup = find_duplicate_key(keys)) return fail(duplicate_key_error(*dup));
    }
    Json::object_t::Container& object = stack_.back()->get_ref<Json::object_t&>();
    object.reserve(members.size());
    for (auto& [k, v] : members) object.emplace_back(std::move(k), std::move(v));
    members.clear();
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_array() {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    return fail(describe(ex.what()));
  }

  Json take() { return std::move(root_); }
  const std::string& error() const { return error_; }

 private:
  using Members = std::vector<std::pair<std::string, Json>>;

  // The members gathered for the object open at `level` of the stack; the
  // lists are kept and reused by later objects at the same level.
  Members& members_at(std::size_t level) {
    if (members_.size() <= level) members_.resize(level + 1);
    return members_[level];
  }

  bool open(Json container) {
    if (stack_.size() >= kMaxNestingDepth) return fail(nesting_error());
    Json* placed = put_value(std::move(container));
    stack_.push_back(placed);
    return true;
  }
  bool put(Json v) {
    put_value(std::move(v));
    return true;
  }
  // Places a value in the open container (or as the root) and answers where
  // it lives. Only the innermost open container grows, so the addresses of
  // the open containers on the stack stay valid.
  Json* put_value(Json v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Json& top = *stack_.back();
    if (top.is_array()) {
      auto& items = top.get_ref<Json::array_t&>();
      items.push_back(std::move(v));
      return &items.back();
    }
    auto& members = members_at(stack_.size() - 1);
    members.emplace_back(std::move(key_), std::move(v));
    return &members.back().second;
  }
  bool fail(std::string why) {
    error_ = std::move(why);
    return false;
  }

  Json root_;
  std::vector<Json*> stack_;
  std::vector<Members> members_;
  std::string key_;
  std::string error_;
};

}  // namespace

Result<Json> parse_strict(std::string_view text) {
  StrictBuilder builder;
  bool ok = false;
  try {
    ok = Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json,
                         /*strict=*/true, /*ignore_comments=*/false);
  } catch (const std::exception&) {
    return fail(std::string("invalid JSON"));
  }
  if (!ok) return fail(builder.error().empty() ? std::string("invalid JSON") : builder.error());
  return builder.take();
}

std::string dump_pretty(const Json& value) { return value.dump(2, ' ', false, Json::error_handler_t::replace); }
std::string dump_compact(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string duplicate_key_error(std::string_view key) { return "duplicate key \"" + utf8_lossy(key) + "\""; }

std::string nesting_error() {
  return "nesting deeper than " + std::to_string(kMaxNestingDepth) + " levels";
}

namespace {
// SipHash under a key drawn once per process: no input can be made whose
// keys collide in the table below, so finding duplicates stays linear.
std::uint64_t keyed_hash(std::string_view key) {
  static const auto secret = crypto::os_random_array<crypto_shorthash_KEYBYTES>();
  std::uint8_t out[crypto_shorthash_BYTES];
  crypto_shorthash(out, reinterpret_cast<const unsigned char*>(key.data()), key.size(), secret.data());
  std::uint64_t h;
  std::memcpy(&h, out, sizeof h);
  return h;
}
}  // namespace

std::optional<std::string_view> find_duplicate_key(const std::vector<std::string_view>& keys) {
  if (keys.size() <= kDirectLimit) {
    for (std::size_t i = 0; i < keys.size(); ++i)
      for (std::size_t j = i + 1; j < keys.size(); ++j)
        if (keys[i] == keys[j]) return keys[i];
    return std::nullopt;
  }
  // The keys' hashes sorted: equal keys have equal hashes, and only keys of
  // equal hash (almost never different keys) are compared as text. Sorting
  // integers in one array stays fast where a table of the keys would miss
  // the cache on every lookup.
  std::vector<std::pair<std::uint64_t, std::size_t>> hashed(keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) hashed[i] = {keyed_hash(keys[i]), i};
  std::sort(hashed.begin(), hashed.end());
  for (std::size_t run = 0; run < hashed.size();) {
    std::size_t end = run + 1;
    while (end < hashed.size() && hashed[end].first == hashed[run].first) ++end;
    for (std::size_t i = run; i < end; ++i)
      for (std::size_t j = i + 1; j < end; ++j)
        if (keys[hashed[i].second] == keys[hashed[j].second]) return keys[hashed[i].second];
    run = end;
  }
  return std::nullopt;
}

void KeyCollector::add(std::string_view key) {
  spans_.emplace_back(bytes_.size(), key.size());
  bytes_.append(key);
}

std::optional<std::string> KeyCollector::find_duplicate() const {
  std::vector<std::string_view> views;
  views.reserve(spans_.size());
  for (auto [at, size] : spans_) views.emplace_back(std::string_view(bytes_).substr(at, size));
  if (auto dup = find_duplicate_key(views)) return std::string(*dup);
  return std::nullopt;
}

const Json* find_member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(std::string(key));
  return it == object.end() ? nullptr : &*it;
}

namespace {
// One step of UTF-8 decoding at s[i]: how many bytes the sequence there
// spans and whether they form a character. An invalid sequence spans its
// longest prefix that could still have been valid, at least one byte: that
// is where one U+FFFD goes (the WHATWG rule).
struct Utf8Step {
  std::size_t length;
  bool valid;
};

Utf8Step utf8_step(std::string_view s, std::size_t i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = byte(i);
  if (c < 0x80) return {1, true};
  std::size_t n;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  if (c >= 0xC2 && c <= 0xDF) n = 2;
  else if (c == 0xE0) { n = 3; lo = 0xA0; }
  else if (c >= 0xE1 && c <= 0xEC) n = 3;
  else if (c == 0xED) { n = 3; hi = 0x9F; }
  else if (c >= 0xEE && c <= 0xEF) n = 3;
  else if (c == 0xF0) { n = 4; lo = 0x90; }
  else if (c >= 0xF1 && c <= 0xF3) n = 4;
  else if (c == 0xF4) { n = 4; hi = 0x8F; }
  else return {1, false};
  std::size_t k = 1;
  if (i + 1 < s.size() && byte(i + 1) >= lo && byte(i + 1) <= hi) {
    k = 2;
    while (k < n && i + k < s.size() && byte(i + k) >= 0x80 && byte(i + k) <= 0xBF) ++k;
  }
  return {k, k == n};
}
}  // namespace

bool is_valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    auto step = utf8_step(s, i);
    if (!step.valid) return false;
    i += step.length;
  }
  return true;
}

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    auto step = utf8_step(s, i);
    if (step.valid) out.append(s.substr(i, step.length));
    else out += "\xEF\xBF\xBD";
    i += step.length;
  }
  return out;
}

}  // namespace halvorstine::json
