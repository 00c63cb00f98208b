// The size limits on what a peer's envelope may carry, against the largest
// message the program really sends: a 5 MiB file, sealed for a hybrid
// address, as a relay hands it back in an "EVENT" frame.
#include <gtest/gtest.h>

#include "core/envelope/limits.hpp"
#include "core/keys.hpp"
#include "core/session/session_store.hpp"
#include "desktop/messaging/control.hpp"
#include "desktop/messaging/files.hpp"
#include "platform/crypto/random.hpp"
#include "relays/event.hpp"

using namespace halvorstine;
using namespace halvorstine::messaging;

TEST(Limits, TheLargestFileMessageTravelsWhole) {
  // The longest manifest a sender writes: a 255-byte name that escapes to
  // six bytes a character, with the longest MIME type.
  const std::string name = std::string(250, '\x01') + ".pptx";
  const Bytes content = crypto::os_random_bytes(MAX_FILE_BYTES);
  auto built = build_file_message(name, content);
  ASSERT_TRUE(built.ok()) << built.error();
  EXPECT_LE(built->plaintext.size(), core::kMaxPlaintextBytes);

  auto view = core::generate_x25519_keypair();
  auto spend = core::generate_x25519_keypair();
  auto kem = mlkem::generate();
  core::PeerAddress address{view.public_key, spend.public_key,
                            Bytes(kem.encapsulation_key.begin(), kem.encapsulation_key.end())};
  core::SessionStore sender;
  auto envelope = core::session_seal(sender, address, built->plaintext, core::generate_signing_secret(), 0);
  ASSERT_TRUE(envelope.ok());
  ASSERT_EQ(envelope->version, 2);
  const Bytes wire = core::envelope_to_bytes(*envelope);
  EXPECT_LE(wire.size(), core::kMaxEnvelopeBytes);

  relays::EventKeys keys;
  auto event = relays::build_signed_event(wire, keys);
  const std::string frame = R"(["EVENT",")" + std::string(relays::kStealthSubscriptionId) + R"(",)" +
                            relays::event_json(event) + "]";
  EXPECT_LE(frame.size(), relays::kMaxFrameBytes);
  auto received = relays::envelope_from_frame(frame);
  ASSERT_TRUE(received.has_value());
  EXPECT_EQ(*received, *envelope);

  core::SessionStore receiver;
  core::HybridSecret hybrid{spend.secret.clone(), kem.decapsulation_key.clone()};
  auto opened = core::session_open(receiver, *received, view.secret, spend, &hybrid);
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  ASSERT_TRUE(opened->has_value());
  const Bytes& plaintext = (*opened)->plaintext;
  ASSERT_EQ(plaintext, built->plaintext);
  auto file = check_received_file(ByteView(plaintext).subspan(kPrefixFile.size()));
  ASSERT_TRUE(file.ok()) << file.error();
  EXPECT_TRUE(file->sha256_ok);
  EXPECT_EQ(file->payload.size(), MAX_FILE_BYTES);
}

TEST(Limits, ControlMetadataBeyondItsLimitIsNotRead) {
  // Well-formed metadata, only too long: refused by its length before the
  // JSON reader sees it, for every kind that carries metadata.
  auto body_with_meta = [](std::size_t meta_bytes) {
    std::string meta = R"({"contact_label":")";
    meta += std::string(meta_bytes - meta.size() - 15, 'a');
    meta += R"(","ttl_secs":5})";
    EXPECT_EQ(meta.size(), meta_bytes);
    Bytes len = encode_varint(meta.size());
    return concat({len, as_bytes(meta)});
  };
  auto at_limit = decode_typing(body_with_meta(core::kMaxControlMetaBytes));
  ASSERT_TRUE(at_limit.ok()) << at_limit.error();
  EXPECT_EQ(at_limit->meta.contact_label.size(), core::kMaxControlMetaBytes - 33);

  const Bytes over = body_with_meta(core::kMaxControlMetaBytes + 1);
  auto typing = decode_typing(over);
  ASSERT_FALSE(typing.ok());
  EXPECT_EQ(typing.error(), "TYPN-1: meta_len 65537 exceeds the limit of 65536 bytes");
  auto receipt = decode_receipt(over);
  ASSERT_FALSE(receipt.ok());
  EXPECT_EQ(receipt.error(), "RCPT-1: meta_len 65537 exceeds the limit of 65536 bytes");
  auto file = check_received_file(over);
  ASSERT_FALSE(file.ok());
  EXPECT_EQ(file.error(), "FILE1:01 meta_len 65537 exceeds the limit of 65536 bytes");
}
