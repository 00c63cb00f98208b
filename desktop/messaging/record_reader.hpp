#pragma once
// A reader for the small records that travel as JSON (history rows, wire
// metadata). Every record may come as an object (keys in any order, unknown
// keys skipped) or as an array of its values in field order. Errors name the
// key or the record; they never quote the input.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.hpp"
#include "platform/json/strict_json.hpp"

namespace halvorstine::messaging::record {

using json::Json;

enum class Presence {
  Required,   // must be there; null refused
  Optional,   // absent or null both read as absent
  Defaulted,  // absent reads as the default the record already holds; null refused
};

template <class Rec>
struct Field {
  const char* key;
  Presence presence;
  // Reads the value into the record; gives the expectation text on a type fault.
  std::function<Status(Rec&, const Json&)> read;
};

// What a value is, for "invalid type: X, expected Y" texts.
std::string describe_value(const Json& v);

Status expect_string(const Json& v, std::string& out);
Status expect_bool(const Json& v, bool& out);
Status expect_u64(const Json& v, std::uint64_t& out);
Status expect_u32(const Json& v, std::uint32_t& out);

// Reads `value` as the record `name` ("struct IncomingMessage"). `min_array`
// is the number of leading array positions that must be present.
template <class Rec>
Result<Rec> read_record(const Json& value, std::string_view name, const std::vector<Field<Rec>>& fields,
                        std::size_t min_array, Rec initial = {}) {
  Rec rec = std::move(initial);
  auto field_error = [](const Field<Rec>& f, const std::string& why) {
    return fail("field `" + std::string(f.key) + "`: " + why);
  };
  if (value.is_object()) {
    for (const auto& f : fields) {
      const Json* v = json::find_member(value, f.key);
      if (v == nullptr) {
        if (f.presence == Presence::Required) return fail("missing field `" + std::string(f.key) + "`");
        continue;
      }
      if (v->is_null() && f.presence == Presence::Optional) continue;
      if (auto st = f.read(rec, *v); !st) return field_error(f, st.error());
    }
    return rec;
  }
  if (value.is_array()) {
    const std::size_t n = value.size();
    if (n < min_array || n > fields.size()) {
      std::string expected = std::string(name) + " with " + std::to_string(fields.size()) + " elements";
      return fail("invalid length " + std::to_string(n) + ", expected " + expected);
    }
    for (std::size_t i = 0; i < n; ++i) {
      const auto& f = fields[i];
      const Json& v = value[i];
      if (v.is_null() && f.presence == Presence::Optional) continue;
      if (auto st = f.read(rec, v); !st) return field_error(f, st.error());
    }
    return rec;
  }
  return fail("invalid type: " + describe_value(value) + ", expected " + std::string(name));
}

}  // namespace halvorstine::messaging::record
