// The message record reader of the history (messages.json). A history that
// reads writes out, compact or pretty, and reads back to the same records.
#include <cstdint>
#include <string_view>

#include "desktop/messaging/message_record.hpp"
#include "fuzz/support/fuzz_check.hpp"

using namespace halvorstine;
using namespace halvorstine::messaging;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto records = read_incoming_messages_text(text);
  if (!records) {
    FUZZ_CHECK(!records.error().empty());
    return 0;
  }
  auto compact = read_incoming_messages_text(write_compact(*records));
  FUZZ_CHECK(compact && *compact == *records);
  auto pretty = read_incoming_messages_text(write_pretty(*records));
  FUZZ_CHECK(pretty && *pretty == *records);
  return 0;
}
