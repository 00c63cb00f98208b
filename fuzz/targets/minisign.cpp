// minisign signature files and public keys, as the updater reads them. The
// seeds are signatures of a fixed package made by Debian's minisign with the
// key below (its secret half was not kept): a signature that parses is
// checked against that package, and mutations of it are refused by the
// checks, never by a fault. Public key texts, plain and Base64, parse or not.
#include <cstdint>
#include <string_view>

#include "desktop/shell/updater/minisign.hpp"
#include "fuzz/support/fuzz_check.hpp"

using namespace halvorstine;
using namespace halvorstine::shell;

namespace {
constexpr std::string_view kPublicKey =
    "untrusted comment: minisign public key DFDB563A29F5F5\n"
    "RWT19Sk6VtvfAPJE6U12g+OEOBTDnDRh9xZ4TEW7dryVcAEt5iwptRGl\n";
constexpr std::string_view kPackage = "halvorstine fuzz package";
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const minisign::PublicKey key = minisign::parse_public_key(kPublicKey).value();
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto signature = minisign::parse_signature(text)) {
    auto verdict = minisign::verify(key, *signature, as_bytes(kPackage));
    if (!verdict) FUZZ_CHECK(!verdict.error().empty());
    auto again = minisign::verify(key, text, as_bytes(kPackage));
    FUZZ_CHECK(again.ok() == verdict.ok());
  }
  (void)minisign::parse_public_key(text);
  (void)minisign::parse_encoded_public_key(text);
  return 0;
}
