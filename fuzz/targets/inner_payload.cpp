// The inner payload of an envelope. What reads writes back, unpadded, as
// the bytes it was read from (bytes after it are ignored; a sender flag other
// than 1 reads as "no sender" and is written as 0), and those read again to
// the same payload. Checking the sender's signature never fails in any other
// way than by saying no.
#include <algorithm>
#include <cstdint>

#include "core/envelope/payload.hpp"
#include "fuzz/support/fuzz_check.hpp"

using namespace halvorstine;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView input(data, size);
  auto payload = core::decode_inner_payload(input);
  if (!payload) return 0;
  const Bytes written = core::encode_padded_payload(*payload, /*pad=*/false);
  FUZZ_CHECK(written.size() <= input.size());
  Bytes read(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(written.size()));
  const std::size_t flag = 24 + payload->ratchet_header.size() + payload->ratchet_ciphertext.size();
  if (read[flag] != 1) read[flag] = 0;
  FUZZ_CHECK(written == read);
  auto again = core::decode_inner_payload(written);
  FUZZ_CHECK(again && *again == *payload);
  if (payload->sender) (void)core::verify_sender(*payload->sender, payload->ratchet_header, payload->ratchet_ciphertext);
  const Bytes padded = core::encode_padded_payload(*payload, /*pad=*/true);
  FUZZ_CHECK(padded.size() % core::kPaddingBlock == 0);
  return 0;
}
