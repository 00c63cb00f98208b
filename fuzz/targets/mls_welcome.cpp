// Welcomes as joining receives them ("MLS-WLC1", and the payload of
// "MLS-WLC2"), for the fixed member the seed welcomes invite: anything that
// is no welcome is refused from its header; a welcome is decoded and joined,
// so mutations of the seeds reach the group secrets, the group information,
// the ratchet tree and its checks. A joined group's state writes out and
// reads back to the same state.
#include <cstdint>

#include "fuzz/support/fixed_identity.hpp"
#include "fuzz/support/fuzz_check.hpp"
#include "platform/mls/group.hpp"
#include "platform/mls/messages.hpp"

using namespace halvorstine;
using namespace halvorstine::mls;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const KeyPackageBundle invited = fuzz::invited_key_package();
  const ByteView input(data, size);

  auto format = peek_wire_format(input, "message");
  if (!format || *format != kWireWelcome) return 0;
  auto message = from_wire<MlsMessage>(input, "message");
  if (!message) return 0;
  FUZZ_CHECK(message->wire_format == kWireWelcome);
  auto group = Group::join(message->welcome, invited, GroupConfig{});
  if (!group) return 0;
  FUZZ_CHECK(group->member_count() >= 2);
  const Bytes state = group->encode();
  auto reloaded = Group::decode(state);
  FUZZ_CHECK(reloaded.ok());
  FUZZ_CHECK(reloaded->encode() == state);
  return 0;
}
