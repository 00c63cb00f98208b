// The MLS member's state file (mls_state.bin) and the records inside it: the
// group states, key packages with their private keys, and signature key
// pairs. A state file that loads writes out and loads again to the same
// entries; a record that decodes encodes to bytes that decode and encode to
// the same bytes again (flags other than 0 and 1 read as one of them, so the
// first encoding need not equal the file).
#include <cstdint>

#include "core/mls/mls_state.hpp"
#include "fuzz/support/fuzz_check.hpp"
#include "platform/mls/group.hpp"
#include "platform/mls/storage.hpp"

using namespace halvorstine;

namespace {
bool starts_with(ByteView b, ByteView prefix) {
  return b.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), b.begin());
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto entries = core::load_mls_state(ByteView(data, size));
  if (!entries) return 0;
  std::vector<std::pair<ByteView, ByteView>> views;
  for (const auto& [key, value] : *entries) views.emplace_back(key, value.view());
  const SecretBytes written = core::encode_mls_state(views);
  auto again = core::load_mls_state(written.view());
  FUZZ_CHECK(again.ok() && again->size() == entries->size());
  for (const auto& [key, value] : *entries) {
    auto it = again->find(key);
    FUZZ_CHECK(it != again->end() && it->second.view().size() == value.view().size() &&
               std::equal(value.view().begin(), value.view().end(), it->second.view().begin()));

    const ByteView v = value.view();
    if (starts_with(key, mls::group_state_key({}))) {
      if (auto group = mls::Group::decode(v)) {
        const Bytes once = group->encode();
        auto again = mls::Group::decode(once);
        FUZZ_CHECK(again.ok() && again->encode() == once);
      }
    } else if (starts_with(key, mls::key_package_key({}))) {
      if (auto bundle = mls::decode_key_package_bundle(v)) {
        const Bytes once = mls::encode_key_package_bundle(*bundle);
        auto again = mls::decode_key_package_bundle(once);
        FUZZ_CHECK(again.ok() && mls::encode_key_package_bundle(*again) == once);
      }
    } else if (starts_with(key, mls::signer_key({}))) {
      (void)mls::decode_signer(v);
    }
  }
  return 0;
}
