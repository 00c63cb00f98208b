#include <gtest/gtest.h>

#include "platform/mls/messages.hpp"
#include "platform/mls/tests/vectors.hpp"
#include "platform/crypto/codec.hpp"

namespace halvorstine::mls {
namespace {

struct VarintCase {
  std::uint64_t value;
  const char* encoded;
};

TEST(TlsCodec, LengthPrefixesUseTheShortestForm) {
  const VarintCase cases[] = {{0, "00"}, {63, "3f"}, {64, "4040"}, {16383, "7fff"},
                              {16384, "80004000"}, {1073741823, "bfffffff"}};
  for (const auto& c : cases) {
    TlsWriter w;
    w.varint(c.value);
    EXPECT_EQ(crypto::hex_encode(w.bytes()), c.encoded) << c.value;
    auto bytes = *crypto::hex_decode(c.encoded);
    TlsReader r(bytes);
    EXPECT_EQ(r.varint(), c.value);
    EXPECT_TRUE(r.ok() && r.done());
  }
}

TEST(TlsCodec, RefusesLongFormsReservedPrefixAndShortData) {
  const char* bad[] = {"4000", "403f", "80000000", "80003fff", "c000000000000000", "40", "8000"};
  for (const char* h : bad) {
    auto bytes = *crypto::hex_decode(h);
    TlsReader r(bytes);
    r.varint();
    EXPECT_FALSE(r.ok()) << h;
  }
}

TEST(TlsCodec, VectorLongerThanDataIsRefusedWithoutReadingPastIt) {
  auto bytes = *crypto::hex_decode("bfffffff0102");
  TlsReader r(bytes);
  auto v = r.opaque();
  EXPECT_FALSE(r.ok());
  EXPECT_TRUE(v.empty());
}

TEST(TlsCodec, LeftoverBytesAfterAStructureAreRefused) {
  KeyPackage kp;
  kp.init_key = Bytes(32, 7);
  kp.leaf_node.encryption_key = Bytes(32, 8);
  kp.leaf_node.signature_key = Bytes(32, 9);
  auto wire = to_wire(kp);
  ASSERT_TRUE(from_wire<KeyPackage>(wire, "key package").ok());
  wire.push_back(0);
  auto again = from_wire<KeyPackage>(wire, "key package");
  ASSERT_FALSE(again.ok());
  EXPECT_NE(again.error().find("1 bytes left"), std::string::npos) << again.error();
}

TEST(TlsCodec, UnknownSelectorsAreRefused) {
  // MLSMessage version 1 with wire formats outside the known ones; a
  // proposal of an unknown type; an optional with a presence byte of 2.
  const char* cases[] = {"00010006", "00010000", "00020003"};
  for (const char* h : cases) {
    EXPECT_FALSE(from_wire<MlsMessage>(*crypto::hex_decode(h), "message").ok()) << h;
  }
  EXPECT_FALSE(from_wire<Proposal>(*crypto::hex_decode("0009"), "proposal").ok());
  EXPECT_FALSE(from_wire<Commit>(*crypto::hex_decode("0002"), "commit").ok());
}

}  // namespace
}  // namespace halvorstine::mls
