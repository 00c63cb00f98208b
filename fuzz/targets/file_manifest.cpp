// Received "FILE1:01" bodies and their manifests. A body that passes the
// checks carries exactly the content its manifest claims, at most 5 MiB,
// under a name that is one safe path component; a manifest that reads
// writes out and reads back to itself.
#include <cstdint>

#include "desktop/messaging/control.hpp"
#include "desktop/messaging/files.hpp"
#include "fuzz/support/fuzz_check.hpp"

using namespace halvorstine;
using namespace halvorstine::messaging;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView input(data, size);

  if (auto manifest = read_manifest(input)) {
    auto again = read_manifest(as_bytes(write_manifest(*manifest)));
    FUZZ_CHECK(again && again->filename == manifest->filename && again->size == manifest->size &&
               again->mime == manifest->mime && again->sha256_hex == manifest->sha256_hex);
  }

  auto file = check_received_file(input);
  if (!file) {
    FUZZ_CHECK(file.error().rfind("FILE1:01 ", 0) == 0);
    return 0;
  }
  FUZZ_CHECK(file->payload.size() == file->manifest.size);
  FUZZ_CHECK(file->manifest.size <= MAX_FILE_BYTES);
  const std::string& name = file->name;
  FUZZ_CHECK(!name.empty() && name != "." && name != "..");
  FUZZ_CHECK(name.find('/') == std::string::npos && name.find('\\') == std::string::npos &&
             name.find('\0') == std::string::npos);
  auto resanitized = sanitize_filename(name);
  FUZZ_CHECK(resanitized && *resanitized == name);
  return 0;
}
