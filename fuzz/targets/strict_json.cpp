// The strict JSON reader. Whatever it accepts is JSON to nlohmann's own
// parser too, and writes out compact into a text that reads back to the same
// document (key order included) and writes out the same again.
#include <cstdint>
#include <string_view>

#include "fuzz/support/fuzz_check.hpp"
#include "platform/json/strict_json.hpp"

using namespace halvorstine;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = json::parse_strict(text);
  if (!parsed) {
    FUZZ_CHECK(!parsed.error().empty());
    return 0;
  }
  FUZZ_CHECK(nlohmann::json::accept(text));
  const std::string compact = json::dump_compact(*parsed);
  auto again = json::parse_strict(compact);
  FUZZ_CHECK(again.ok());
  FUZZ_CHECK(*again == *parsed);
  FUZZ_CHECK(json::dump_compact(*again) == compact);
  return 0;
}
