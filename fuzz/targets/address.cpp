// Address texts. An address that parses, written again in its canonical form
// (lower-case hex, the hybrid key in URL-safe Base64 without padding),
// parses to the same address.
#include <cstdint>
#include <string_view>

#include "core/address.hpp"
#include "fuzz/support/fuzz_check.hpp"
#include "platform/crypto/codec.hpp"

using namespace halvorstine;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto address = core::parse_address(text);
  if (!address) return 0;
  std::string canonical = crypto::hex_encode(address->view_public) + ":" + crypto::hex_encode(address->spend_public);
  if (address->mlkem_public) {
    FUZZ_CHECK(address->mlkem_public->size() == core::kMlkemPublicBytes);
    canonical = "velmorax:" + canonical + ":" + crypto::base64url_encode(*address->mlkem_public);
  } else {
    canonical = "velmora:" + canonical;
  }
  auto again = core::parse_address(canonical);
  FUZZ_CHECK(again && *again == *address);
  return 0;
}
