// The MLS member's own record (mls_meta.json). A record that reads writes
// out and reads back to itself.
#include <cstdint>
#include <string_view>

#include "core/mls/mls_state.hpp"
#include "fuzz/support/fuzz_check.hpp"

using namespace halvorstine;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto meta = core::parse_mls_meta(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!meta) return 0;
  auto again = core::parse_mls_meta(core::encode_mls_meta(*meta));
  FUZZ_CHECK(again && again->identity_label == meta->identity_label &&
             again->signing_pub_b64 == meta->signing_pub_b64 && again->group_id_b64 == meta->group_id_b64);
  return 0;
}
