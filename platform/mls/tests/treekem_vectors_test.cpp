/*
 * Tests both directions of the path encryption in a ratchet tree. For each recorded update path,
 * the other listed members decrypt it and must reach the recorded commit secret and tree hash.
 * Then the test makes a fresh path from the same sender's leaf and checks that those members agree
 * with the sender on the secret and the tree. Each run begins from the same recorded nodes, since
 * applying a path changes the tree.
 */
#include <gtest/gtest.h>

#include "platform/mls/hpke.hpp"
#include "platform/mls/ratchet_tree.hpp"
#include "platform/mls/tests/vectors.hpp"

namespace halvorstine::mls {
namespace {

using testing::hex;

TEST(TreeKemVectors, EveryMemberRecoversEveryUpdatePath) {
  std::size_t n = 0;
  for (const auto& c : testing::load_vectors("treekem.json")) {
    SCOPED_TRACE("case " + std::to_string(n++));
    auto bytes = hex(c["ratchet_tree"]);
    TlsReader r(bytes);
    std::vector<OptionalNode> nodes;
    decode_tree(r, nodes);
    ASSERT_TRUE(r.ok()) << r.error();
    auto before = RatchetTree::from_nodes(nodes);
    ASSERT_TRUE(before.ok()) << before.error();
    const Bytes group_id = hex(c["group_id"]);
    // The starting tree must be valid for this group, or a later failure could not be put down to
    // the path.
    ASSERT_TRUE(before->validate(group_id).ok());

    for (const auto& up : c["update_paths"]) {
      const auto sender = up["sender"].get<std::uint32_t>();
      auto path = from_wire<UpdatePath>(hex(up["update_path"]), "update path");
      ASSERT_TRUE(path.ok()) << path.error();
      for (std::size_t li = 0; li < c["leaves_private"].size(); ++li) {
        const auto& lp = c["leaves_private"][li];
        const auto own = lp["index"].get<std::uint32_t>();
        // The sender made the path, and its secrets are encrypted to the other members, so there
        // is nothing for it to decrypt.
        if (own == sender) continue;
        SCOPED_TRACE("sender " + std::to_string(sender) + " receiver " + std::to_string(own));
        NodeSecrets secrets;
        // Private keys are filed by node index, not leaf index: the key of leaf 3 goes under node
        // 6.
        secrets[tree::leaf_to_node(own)] = SecretBytes(hex(lp["encryption_priv"]));
        for (const auto& ps : lp["path_secrets"]) {
          // The vectors give path secrets, not private keys. A node's key pair comes from the node
          // secret, which is itself derived from the path secret under the label "node".
          auto node_secret = derive_secret(hex(ps["path_secret"]), "node");
          auto kp = hpke::derive_key_pair(node_secret.view());
          secrets[ps["node"].get<std::uint32_t>()] = SecretBytes(kp.secret.view());
        }
        // Each receiver gets its own tree, because decap merges the path into it and the next
        // receiver must start from the state before the commit.
        RatchetTree t = *RatchetTree::from_nodes(nodes);
        GroupContext provisional;
        // The path secrets are encrypted under a group context that holds the tree hash after the
        // path is merged. That hash is known only inside decap, so the caller passes a function
        // that completes the context from it.
        auto commit_secret = t.decap(sender, own, *path, group_id, {}, secrets,
                                     [&](const Bytes& tree_hash) {
                                       GroupContext g;
                                       g.group_id = group_id;
                                       g.epoch = c["epoch"].get<std::uint64_t>();
                                       g.tree_hash = tree_hash;
                                       g.confirmed_transcript_hash = hex(c["confirmed_transcript_hash"]);
                                       return g;
                                     },
                                     provisional);
        ASSERT_TRUE(commit_secret.ok()) << commit_secret.error();
        EXPECT_EQ(Bytes(commit_secret->view().begin(), commit_secret->view().end()), hex(up["commit_secret"]));
        EXPECT_EQ(t.tree_hash(), hex(up["tree_hash_after"]));
        EXPECT_TRUE(t.parent_hashes_valid());
      }
      // Our own encapsulation from the sender's seat reaches every other member.
      RatchetTree mine = *RatchetTree::from_nodes(nodes);
      // The new path replaces the sender's leaf, which must be signed again, so encap needs the
      // signature key listed for this sender.
      const auto& sender_private = [&]() -> const json::Json& {
        for (const auto& lp : c["leaves_private"])
          if (lp["index"].get<std::uint32_t>() == sender) return lp;
        return c["leaves_private"][0];
      }();
      NodeSecrets sender_secrets;
      // One function serves encap and decap below, so both sides build the same context for the
      // same tree hash. A difference in any field would make decryption fail.
      auto ctx_for = [&](const Bytes& tree_hash) {
        GroupContext g;
        g.group_id = group_id;
        g.epoch = c["epoch"].get<std::uint64_t>();
        g.tree_hash = tree_hash;
        g.confirmed_transcript_hash = hex(c["confirmed_transcript_hash"]);
        return g;
      };
      // The leaf key pair is freshly generated, so the result cannot be compared with recorded
      // bytes. The checks below look for agreement between sender and receivers instead.
      auto outcome = mine.encap(sender, *mine.leaf(sender), hpke::generate_key_pair(),
                                hex(sender_private["signature_priv"]), group_id, {}, sender_secrets, ctx_for);
      ASSERT_TRUE(outcome.ok()) << outcome.error();
      EXPECT_TRUE(mine.validate(group_id).ok());
      for (const auto& lp : c["leaves_private"]) {
        const auto own = lp["index"].get<std::uint32_t>();
        if (own == sender) continue;
        NodeSecrets secrets;
        secrets[tree::leaf_to_node(own)] = SecretBytes(hex(lp["encryption_priv"]));
        for (const auto& ps : lp["path_secrets"]) {
          auto kp = hpke::derive_key_pair(derive_secret(hex(ps["path_secret"]), "node").view());
          secrets[ps["node"].get<std::uint32_t>()] = SecretBytes(kp.secret.view());
        }
        // Receivers start from the recorded nodes, not from the sender's tree, which already
        // contains the new path.
        RatchetTree t = *RatchetTree::from_nodes(nodes);
        GroupContext provisional;
        auto cs = t.decap(sender, own, outcome->path, group_id, {}, secrets, ctx_for, provisional);
        ASSERT_TRUE(cs.ok()) << "receiver " << own << ": " << cs.error();
        EXPECT_EQ(Bytes(cs->view().begin(), cs->view().end()),
                  Bytes(outcome->commit_secret.view().begin(), outcome->commit_secret.view().end()));
        // Equal hashes show that the receiver merged the same public keys and leaf as the sender,
        // beyond sharing the secret.
        EXPECT_EQ(t.tree_hash(), mine.tree_hash());
      }
    }
  }
}

}  // namespace
}  // namespace halvorstine::mls
