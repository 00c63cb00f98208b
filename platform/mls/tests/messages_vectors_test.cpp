/*
 * Decodes each structure of the published message vectors and encodes it again, expecting the
 * identical bytes. Types with their own codec go through round_trip or from_wire, while trees,
 * bare integers, opaque fields and extension lists are read and written by hand with a TlsReader
 * and TlsWriter.
 */
#include <gtest/gtest.h>

#include "platform/mls/messages.hpp"
#include "platform/mls/tests/vectors.hpp"

namespace halvorstine::mls {
namespace {

using testing::hex;

// Decodes `bytes` with `decode_fn` and checks that re-encoding gives them back.
template <class T>
void round_trip(const char* field, const Bytes& bytes, std::size_t index) {
  TlsReader r(bytes);
  T value{};
  // Decoding returns nothing; a failure is remembered in the reader and checked once below.
  decode(r, value);
  // Turns leftover bytes into an error, so a decoder that stops early is caught.
  r.expect_end(field);
  ASSERT_TRUE(r.ok()) << field << " #" << index << ": " << r.error();
  EXPECT_EQ(to_wire(value), bytes) << field << " #" << index;
}

TEST(MessagesVectors, EveryStructureParsesAndReencodesByteForByte) {
  std::size_t index = 0;
  for (const auto& c : testing::load_vectors("messages.json")) {
    // These seven carry the outer message header, so all of them decode as MlsMessage whatever
    // they hold.
    for (const char* f : {"mls_welcome", "mls_group_info", "mls_key_package", "public_message_application",
                          "public_message_proposal", "public_message_commit", "private_message"})
      round_trip<MlsMessage>(f, hex(c[f]), index);
    {
      auto bytes = hex(c["ratchet_tree"]);
      TlsReader r(bytes);
      std::vector<OptionalNode> nodes;
      // The tree is a list of optional nodes with its own pair of functions, so round_trip does
      // not fit.
      decode_tree(r, nodes);
      r.expect_end("ratchet tree");
      ASSERT_TRUE(r.ok()) << r.error();
      TlsWriter w;
      encode_tree(w, nodes);
      EXPECT_EQ(w.bytes(), bytes);
    }
    {
      auto bytes = hex(c["group_secrets"]);
      auto gs = from_wire<GroupSecrets>(bytes, "group secrets");
      ASSERT_TRUE(gs.ok()) << gs.error();
      EXPECT_EQ(to_wire(*gs), bytes);
    }
    // The file gives proposal bodies without the proposal type in front: an add is just a key
    // package, an update just a leaf node.
    round_trip<KeyPackage>("add_proposal", hex(c["add_proposal"]), index);
    round_trip<LeafNode>("update_proposal", hex(c["update_proposal"]), index);
    round_trip<PreSharedKeyId>("pre_shared_key_proposal", hex(c["pre_shared_key_proposal"]), index);
    round_trip<ReInit>("re_init_proposal", hex(c["re_init_proposal"]), index);
    round_trip<Commit>("commit", hex(c["commit"]), index);
    {
      auto bytes = hex(c["remove_proposal"]);
      TlsReader r(bytes);
      TlsWriter w;
      // A remove proposal is a single 32-bit leaf index.
      w.u32(r.u32());
      r.expect_end("remove");
      EXPECT_TRUE(r.ok());
      EXPECT_EQ(w.bytes(), bytes);
    }
    {
      auto bytes = hex(c["external_init_proposal"]);
      TlsReader r(bytes);
      TlsWriter w;
      // The body is one length-prefixed byte string.
      w.opaque(r.opaque());
      r.expect_end("external init");
      EXPECT_TRUE(r.ok());
      EXPECT_EQ(w.bytes(), bytes);
    }
    {
      auto bytes = hex(c["group_context_extensions_proposal"]);
      TlsReader r(bytes);
      Extensions ext;
      decode_vector(r, ext);
      r.expect_end("extensions");
      EXPECT_TRUE(r.ok());
      TlsWriter w;
      encode_vector(w, ext);
      EXPECT_EQ(w.bytes(), bytes);
    }
    ++index;
  }
  // Guards against a missing or shortened file, with which the loop would pass having checked
  // little or nothing.
  EXPECT_EQ(index, 300u);
}

}  // namespace
}  // namespace halvorstine::mls
