/*
 * Checks the type of single JSON values for the record readers and words the refusal. Each expect
 * function writes its output only on success and otherwise returns a text built with
 * describe_value, to which read_record adds the key.
 */
#include "desktop/messaging/record_reader.hpp"

namespace halvorstine::messaging::record {

// Booleans and integers are shown with their value, strings, arrays and objects by type alone, so
// no message text ends up in an error.
std::string describe_value(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return v.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Json::value_t::string: return "string";
    case Json::value_t::number_integer: return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
    case Json::value_t::number_unsigned: return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
    case Json::value_t::number_float: return "floating point number";
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

Status expect_string(const Json& v, std::string& out) {
  if (!v.is_string()) return fail("invalid type: " + describe_value(v) + ", expected a string");
  out = v.get<std::string>();
  return {};
}

Status expect_bool(const Json& v, bool& out) {
  if (!v.is_boolean()) return fail("invalid type: " + describe_value(v) + ", expected a boolean");
  out = v.get<bool>();
  return {};
}

Status expect_u64(const Json& v, std::uint64_t& out) {
  auto n = json::exact_integer<std::uint64_t>(v);
  if (!n) return fail("invalid value: " + describe_value(v) + ", expected an unsigned 64-bit integer");
  out = *n;
  return {};
}

// The range counts as well as the type: 4294967296 is one too large and gives "invalid value:
// integer `4294967296`, expected an unsigned 32-bit integer".
Status expect_u32(const Json& v, std::uint32_t& out) {
  auto n = json::exact_integer<std::uint32_t>(v);
  if (!n) return fail("invalid value: " + describe_value(v) + ", expected an unsigned 32-bit integer");
  out = *n;
  return {};
}

}  // namespace halvorstine::messaging::record
