#pragma once
// The one key derivation shape the envelope and session use: HKDF-SHA256
// without salt, a label as info, 32 bytes out.
#include <string_view>

#include "platform/base/bytes.hpp"

namespace halvorstine::core {

SecretArray<32> derive_key32(ByteView ikm, std::string_view label);

}  // namespace halvorstine::core
