// MLS messages, key packages and ratchet trees as received from a peer.
// Every encoding is canonical (shortest lengths, known selectors), so what
// decodes encodes back to exactly its input; a received key package is
// checked without failing in any other way than by saying no. Decoding
// never holds much more memory than its input (the replay's heap limit).
#include <cstdint>

#include "fuzz/support/fuzz_check.hpp"
#include "platform/mls/group.hpp"
#include "platform/mls/messages.hpp"

using namespace halvorstine;
using namespace halvorstine::mls;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView input(data, size);

  auto format = peek_wire_format(input, "message");
  auto message = from_wire<MlsMessage>(input, "message");
  if (message) {
    FUZZ_CHECK(to_wire(*message) == Bytes(input.begin(), input.end()));
    FUZZ_CHECK(format && *format == message->wire_format);
    if (message->wire_format == kWireKeyPackage) (void)validate_key_package(message->key_package);
  } else if (format) {
    FUZZ_CHECK(*format >= kWirePublicMessage && *format <= kWireKeyPackage);
  }

  if (auto key_package = from_wire<KeyPackage>(input, "key package")) {
    FUZZ_CHECK(to_wire(*key_package) == Bytes(input.begin(), input.end()));
    (void)validate_key_package(*key_package);
  }

  TlsReader r(input);
  std::vector<OptionalNode> tree;
  decode_tree(r, tree);
  r.expect_end("ratchet tree");
  if (r.ok()) {
    FUZZ_CHECK(tree.size() <= kMaxTreeNodes);
    TlsWriter w;
    encode_tree(w, tree);
    FUZZ_CHECK(w.bytes() == Bytes(input.begin(), input.end()));
  }
  return 0;
}
