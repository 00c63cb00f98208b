#pragma once
#include <string>

#include "platform/base/bytes.hpp"

namespace halvorstine::messaging {

// The id that sender and receiver both derive from the plaintext bytes:
// the first 16 hex digits of SHA-256("v1|" + lower-case hex of the bytes).
std::string message_id(ByteView plaintext);

}  // namespace halvorstine::messaging
