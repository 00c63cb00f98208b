// The body of an "MLS-WLC2" message: the split into metadata and welcome,
// and the metadata naming the inviter. Metadata that reads writes out and
// reads back to itself; the welcome behind it is judged by its header.
#include <cstdint>

#include "core/address.hpp"
#include "desktop/groups/invite.hpp"
#include "desktop/messaging/control.hpp"
#include "fuzz/support/fuzz_check.hpp"
#include "platform/mls/messages.hpp"

using namespace halvorstine;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView input(data, size);
  auto split = messaging::split_control_message(input);
  const auto* message = std::get_if<messaging::ControlMessage>(&split);
  if (message == nullptr) return 0;
  auto meta = groups::read_welcome_meta(message->meta);
  if (!meta) return 0;
  auto again = groups::read_welcome_meta(as_bytes(groups::write_welcome_meta(*meta)));
  FUZZ_CHECK(again && *again == *meta);
  (void)core::parse_address(meta->inviter_address);
  const Bytes body = groups::encode_welcome_v2(*meta, message->payload);
  FUZZ_CHECK(body.size() >= messaging::kPrefixMlsWelcomeV2.size());
  (void)mls::peek_wire_format(message->payload, "message");
  return 0;
}
