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

// A public message from a member carrying a commit of `proposals`.
Bytes public_commit(std::vector<ProposalOrRef> proposals) {
  MlsMessage m;
  m.wire_format = kWirePublicMessage;
  auto& c = m.public_message.content;
  c.group_id = Bytes(16, 1);
  c.sender = Sender{kSenderMember, 0};
  c.content_type = kContentCommit;
  c.commit.proposals = std::move(proposals);
  m.public_message.auth.signature = Bytes(64, 2);
  m.public_message.auth.confirmation_tag = Bytes(32, 3);
  m.public_message.membership_tag = Bytes(32, 4);
  return to_wire(m);
}

std::vector<ProposalOrRef> references(std::size_t n, std::size_t ref_bytes) {
  ProposalOrRef ref;
  ref.type = 2;
  ref.reference = Bytes(ref_bytes, 5);
  return std::vector<ProposalOrRef>(n, ref);
}

TEST(TlsCodec, ElementCountsHaveProtocolLimits) {
  // A commit may carry as many proposals as a group has members; a ratchet
  // tree has at most 2 * members - 1 nodes. One more is refused where it is
  // met, before anything after it is read.
  auto at_limit = from_wire<MlsMessage>(public_commit(references(kMaxProposals, 32)), "message");
  ASSERT_TRUE(at_limit.ok()) << at_limit.error();
  EXPECT_EQ(at_limit->public_message.content.commit.proposals.size(), kMaxProposals);
  auto over = from_wire<MlsMessage>(public_commit(references(kMaxProposals + 1, 32)), "message");
  ASSERT_FALSE(over.ok());
  EXPECT_NE(over.error().find("more than 1024 elements"), std::string::npos) << over.error();

  LeafNode leaf;
  leaf.encryption_key = Bytes(32, 1);
  leaf.signature_key = Bytes(32, 2);
  for (std::size_t nodes : {kMaxTreeNodes, kMaxTreeNodes + 1}) {
    std::vector<OptionalNode> tree(nodes);
    tree.back() = Node(leaf);
    TlsWriter w;
    encode_tree(w, tree);
    TlsReader r(w.bytes());
    std::vector<OptionalNode> read;
    decode_tree(r, read);
    EXPECT_EQ(r.ok(), nodes == kMaxTreeNodes) << nodes << ": " << r.error();
    if (r.ok()) { EXPECT_EQ(read, tree); }
  }
}

TEST(TlsCodec, DecodedMemoryStaysWithinAMultipleOfTheInput) {
  // Proposals of 768 bytes that each decode into 256 extensions of 32 bytes
  // in memory (plus the proposal itself): about 11 times the input.
  ProposalOrRef p;
  p.type = 1;
  p.proposal.type = kProposalGroupContextExtensions;
  p.proposal.extensions.assign(256, Extension{7, {}});
  auto wire = public_commit(std::vector<ProposalOrRef>(512, p));
  auto refused = from_wire<MlsMessage>(wire, "message");
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().find("more memory than its input justifies"), std::string::npos) << refused.error();

  // The same shape at a size the budget's floor covers still decodes, and
  // every message of real proportions comes out as it went in.
  auto small = public_commit(std::vector<ProposalOrRef>(16, p));
  auto decoded = from_wire<MlsMessage>(small, "message");
  ASSERT_TRUE(decoded.ok()) << decoded.error();
  EXPECT_EQ(to_wire(*decoded), small);
}

TEST(TlsCodec, PeekReadsOnlyTheHeader) {
  struct Case {
    const char* hex;
    std::optional<std::uint16_t> format;
  };
  const Case cases[] = {
      {"00010003", kWireWelcome},          // a welcome header, body not looked at
      {"0001000100ff", kWirePublicMessage},  // garbage body: still a public message
      {"00010005", kWireKeyPackage},
      {"00020003", std::nullopt},           // protocol version 2
      {"00010006", std::nullopt},           // unknown wire format
      {"000100", std::nullopt},             // cut inside the header
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto peeked = peek_wire_format(*crypto::hex_decode(c.hex), "message");
    EXPECT_EQ(peeked.ok(), c.format.has_value()) << c.hex;
    if (peeked.ok() && c.format) { EXPECT_EQ(*peeked, *c.format) << c.hex; }
  }
}

}  // namespace
}  // namespace halvorstine::mls
