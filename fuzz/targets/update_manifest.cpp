// The release endpoint's JSON manifest. An offer names a version newer than
// the running one; the offer written out as a manifest reads back to itself.
#include <cstdint>
#include <string_view>

#include "desktop/shell/updater/updater.hpp"
#include "fuzz/support/fuzz_check.hpp"

using namespace halvorstine;
using namespace halvorstine::shell;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto offer = read_update_manifest(text, "0.1.0");
  if (!offer) {
    FUZZ_CHECK(offer.error().rfind("manifest: ", 0) == 0);
    return 0;
  }
  if (!*offer) return 0;
  const UpdateOffer& o = **offer;
  auto offered = parse_version(o.version);
  FUZZ_CHECK(offered && *offered > *parse_version("0.1.0"));
  json::Json manifest = json::Json::object();
  manifest["version"] = o.version;
  manifest["notes"] = o.notes ? json::Json(*o.notes) : json::Json(nullptr);
  manifest["url"] = o.url;
  manifest["signature"] = o.signature;
  auto again = read_update_manifest(json::dump_compact(manifest), "0.1.0");
  FUZZ_CHECK(again && *again && (*again)->version == o.version && (*again)->notes == o.notes &&
             (*again)->url == o.url && (*again)->signature == o.signature);
  return 0;
}
