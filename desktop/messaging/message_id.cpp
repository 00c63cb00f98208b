/*
 * Derives the id from the content alone, so equal plaintexts give equal ids; 8 digest bytes become
 * 16 digits.
 */
#include "desktop/messaging/message_id.hpp"

#include "platform/crypto/codec.hpp"
#include "platform/crypto/hash.hpp"

namespace halvorstine::messaging {

std::string message_id(ByteView plaintext) {
  std::string text = "v1|" + crypto::hex_encode(plaintext);
  auto digest = crypto::sha256(as_bytes(text));
  return crypto::hex_encode(ByteView(digest.data(), 8));
}

}  // namespace halvorstine::messaging
