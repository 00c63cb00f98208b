/*
 * Tests the per-sender ratchets that give each message its key and nonce, first against published
 * vectors and then for their own rules. A receiver may jump ahead within a limit, keeps a few
 * skipped keys for late messages, and gives out each key once. That bookkeeping must also survive
 * encoding.
 */
#include <gtest/gtest.h>

#include "platform/mls/secret_tree.hpp"
#include "platform/mls/tests/vectors.hpp"

namespace halvorstine::mls {
namespace {

using testing::hex;

Bytes b(const SecretBytes& s) { return Bytes(s.view().begin(), s.view().end()); }

TEST(SecretTreeVectors, SenderDataAndEveryLeafGenerationMatch) {
  for (const auto& c : testing::load_vectors("secret-tree.json")) {
    const auto& sd = c["sender_data"];
    // The sender data key and nonce depend on the message's ciphertext as well as on the secret.
    EXPECT_EQ(b(sender_data_key(hex(sd["sender_data_secret"]), hex(sd["ciphertext"]))), hex(sd["key"]));
    EXPECT_EQ(b(sender_data_nonce(hex(sd["sender_data_secret"]), hex(sd["ciphertext"]))), hex(sd["nonce"]));

    const auto leaves = static_cast<std::uint32_t>(c["leaves"].size());
    // Generations far apart need a wide forward window; the tree is used as a receiver.
    SecretTree t(hex(c["encryption_secret"]), leaves, RatchetLimits{5, 1u << 20});
    for (std::uint32_t leaf = 0; leaf < leaves; ++leaf) {
      for (const auto& g : c["leaves"][leaf]) {
        const auto gen = g["generation"].get<std::uint32_t>();
        SCOPED_TRACE("leaf " + std::to_string(leaf) + " generation " + std::to_string(gen));
        // A leaf has separate handshake and application ratchets, so both can be asked for the
        // same generation.
        auto hs = t.for_receiving(leaf, RatchetKind::kHandshake, gen);
        ASSERT_TRUE(hs.ok()) << hs.error();
        EXPECT_EQ(b(hs->key), hex(g["handshake_key"]));
        EXPECT_EQ(b(hs->nonce), hex(g["handshake_nonce"]));
        auto app = t.for_receiving(leaf, RatchetKind::kApplication, gen);
        ASSERT_TRUE(app.ok()) << app.error();
        EXPECT_EQ(b(app->key), hex(g["application_key"]));
        EXPECT_EQ(b(app->nonce), hex(g["application_nonce"]));
      }
    }
  }
}

TEST(SecretTree, ToleranceWindowAndSingleUse) {
  // Both sides start from the same secret, so equal generations must give equal keys.
  SecretTree sender(Bytes(32, 1), 2);
  SecretTree receiver(Bytes(32, 1), 2);
  std::vector<MessageKey> sent;
  for (int i = 0; i < 8; ++i) sent.push_back(*sender.next_for_sending(0, RatchetKind::kApplication));
  // Generation 7 first: 0 and 1 fall out of the five remembered ones.
  auto last = receiver.for_receiving(0, RatchetKind::kApplication, 7);
  ASSERT_TRUE(last.ok());
  EXPECT_EQ(b(last->key), b(sent[7].key));
  // After 7 was opened, 2 to 6 are remembered. So 2, 6 and 4 work once, the second 6 and 7 are
  // already used, and 1 and 0 are too old.
  struct Case { std::uint32_t gen; bool ok; } cases[] = {{2, true}, {6, true}, {6, false}, {7, false}, {1, false}, {0, false}, {4, true}};
  for (auto c : cases) {
    auto k = receiver.for_receiving(0, RatchetKind::kApplication, c.gen);
    EXPECT_EQ(k.ok(), c.ok) << c.gen;
    if (k.ok()) {
      EXPECT_EQ(b(k->key), b(sent[c.gen].key));
    }
  }
  // Leaf 1 is untouched so far: a jump from the start to 1000 is the furthest allowed, and 1001 on
  // its other ratchet is refused.
  EXPECT_TRUE(receiver.for_receiving(1, RatchetKind::kApplication, 1000).ok());
  EXPECT_FALSE(receiver.for_receiving(1, RatchetKind::kHandshake, 1001).ok());
  // With two leaves the valid indexes are 0 and 1.
  EXPECT_FALSE(receiver.for_receiving(2, RatchetKind::kHandshake, 0).ok());
}

TEST(SecretTree, StateSurvivesEncoding) {
  SecretTree a(Bytes(32, 3), 4);
  // Skips 0 to 2, leaving remembered keys in the state that gets encoded.
  ASSERT_TRUE(a.for_receiving(1, RatchetKind::kApplication, 3).ok());
  TlsWriter w;
  a.encode(w);
  TlsReader r(w.bytes());
  auto copy = SecretTree::decode(r);
  ASSERT_TRUE(r.ok() && r.done());
  SecretTree fresh(Bytes(32, 3), 4);
  // A tree that never went through encoding supplies the expected key.
  auto expect = fresh.for_receiving(1, RatchetKind::kApplication, 1);
  auto got = copy.for_receiving(1, RatchetKind::kApplication, 1);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(b(got->key), b(expect->key));
  // Generation 3 was used before encoding and must stay used in the copy, or a replay would open
  // after a reload.
  EXPECT_FALSE(copy.for_receiving(1, RatchetKind::kApplication, 3).ok());
}

}  // namespace
}  // namespace halvorstine::mls
