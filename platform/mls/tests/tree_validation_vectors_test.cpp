/*
 * Checks ratchet trees read from recorded bytes. One test compares node hashes, resolutions and
 * validation of whole trees; the other applies a single proposal to a tree and compares the
 * encoded tree and its hash before and after. Both get their trees through the same strict parsing
 * step.
 */
#include <gtest/gtest.h>

#include "platform/mls/ratchet_tree.hpp"
#include "platform/mls/tests/vectors.hpp"

namespace halvorstine::mls {
namespace {

using testing::hex;

// Reads a whole tree and refuses leftover bytes. The end check reports through the reader's error,
// so it has to run before ok() is asked.
Result<RatchetTree> parse_tree(const Bytes& bytes) {
  TlsReader r(bytes);
  std::vector<OptionalNode> nodes;
  decode_tree(r, nodes);
  r.expect_end("ratchet tree");
  if (!r.ok()) return fail(r.error());
  return RatchetTree::from_nodes(std::move(nodes));
}

TEST(TreeValidationVectors, HashesResolutionsSignaturesAndParentHashes) {
  std::size_t n = 0;
  for (const auto& c : testing::load_vectors("tree-validation.json")) {
    SCOPED_TRACE("case " + std::to_string(n++));
    auto t = parse_tree(hex(c["tree"]));
    ASSERT_TRUE(t.ok()) << t.error();
    const auto& hashes = c["tree_hashes"];
    // The loop below indexes nodes by position in the hash list, so a different count must stop
    // the test first.
    ASSERT_EQ(hashes.size(), t->nodes().size());
    for (std::uint32_t x = 0; x < hashes.size(); ++x) {
      EXPECT_EQ(t->node_hash(x), hex(hashes[x])) << "node " << x;
      std::vector<std::uint32_t> expected;
      for (const auto& r : c["resolutions"][x]) expected.push_back(r.get<std::uint32_t>());
      EXPECT_EQ(t->resolution(x), expected) << "node " << x;
    }
    auto valid = t->validate(hex(c["group_id"]));
    EXPECT_TRUE(valid.ok()) << valid.error();
    // Another group id breaks the signatures of update and commit leaves.
    bool any_bound = false;
    // The signature of a key package leaf does not cover a group id, so a tree with only such
    // leaves would still validate under another one. The negative check runs only if at least one
    // leaf came from an update or a commit.
    for (std::uint32_t l = 0; l < t->leaf_count(); ++l)
      if (t->leaf(l) && t->leaf(l)->source != LeafNodeSource::kKeyPackage) any_bound = true;
    if (any_bound) {
      EXPECT_FALSE(t->validate(as_bytes("another group")).ok());
    }
  }
}

TEST(TreeOperationsVectors, ProposalsChangeTheTreeAsExpected) {
  std::size_t n = 0;
  for (const auto& c : testing::load_vectors("tree-operations.json")) {
    SCOPED_TRACE("case " + std::to_string(n++));
    auto t = parse_tree(hex(c["tree_before"]));
    ASSERT_TRUE(t.ok()) << t.error();
    EXPECT_EQ(t->tree_hash(), hex(c["tree_hash_before"]));
    auto p = from_wire<Proposal>(hex(c["proposal"]), "proposal");
    ASSERT_TRUE(p.ok()) << p.error();
    const auto sender = c["proposal_sender"].get<std::uint32_t>();
    switch (p->type) {
      case kProposalAdd: t->add_leaf(p->add.leaf_node); break;
      case kProposalUpdate: t->update_leaf(sender, p->update); break;
      case kProposalRemove:
        t->remove_leaf(p->removed);
        // A removal can leave the right part of the tree empty; the expected bytes and hash are
        // those of the tree after it has shrunk.
        t->truncate();
        break;
      default: FAIL() << "unexpected proposal type " << p->type;
    }
    TlsWriter w;
    encode_tree(w, t->nodes());
    EXPECT_EQ(w.bytes(), hex(c["tree_after"]));
    EXPECT_EQ(t->tree_hash(), hex(c["tree_hash_after"]));
  }
}

}  // namespace
}  // namespace halvorstine::mls
