// Loading the session store (sessions.json). A store that loads writes out
// and loads again to a store that writes out the same text.
#include <cstdint>
#include <string_view>

#include "core/session/session_store.hpp"
#include "fuzz/support/fuzz_check.hpp"

using namespace halvorstine;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto store = core::SessionStore::from_json_text(text);
  if (!store) {
    FUZZ_CHECK(store.error().kind() == core::SessionError::Kind::Json);
    return 0;
  }
  const std::string written = store->to_json_text();
  auto again = core::SessionStore::from_json_text(written);
  FUZZ_CHECK(again.ok());
  FUZZ_CHECK(again->to_json_text() == written);
  FUZZ_CHECK(again->sessions.size() == store->sessions.size());
  return 0;
}
