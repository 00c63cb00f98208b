#pragma once
// The ratchet tree of a group: its nodes, resolution, tree hash and parent
// hashes, the changes proposals make (add, update, remove, truncate), and
// TreeKEM: making an update path as committer and taking one in as member.
#include <functional>
#include <map>
#include <set>

#include "platform/mls/hpke.hpp"
#include "platform/mls/messages.hpp"
#include "platform/mls/tree_math.hpp"

namespace halvorstine::mls {

// Private keys of the tree nodes this member knows, by node index.
using NodeSecrets = std::map<tree::NodeIndex, SecretBytes>;

class RatchetTree {
 public:
  RatchetTree() = default;
  // From the nodes as carried by the ratchet-tree extension, padded to a
  // full tree.
  static Result<RatchetTree> from_nodes(std::vector<OptionalNode> nodes);

  const std::vector<OptionalNode>& nodes() const { return nodes_; }
  std::uint32_t leaf_count() const { return static_cast<std::uint32_t>((nodes_.size() + 1) / 2); }
  const LeafNode* leaf(std::uint32_t leaf_index) const;
  const ParentNode* parent_node(tree::NodeIndex x) const;
  bool blank(tree::NodeIndex x) const { return x >= nodes_.size() || !nodes_[x]; }
  std::uint32_t member_count() const;

  std::vector<tree::NodeIndex> resolution(tree::NodeIndex x) const;
  Bytes tree_hash() const;
  Bytes node_hash(tree::NodeIndex x, const std::set<std::uint32_t>& excluded_leaves = {}) const;
  // The hash a child of `parent` carries, with `sibling` the other child.
  Bytes parent_hash_for(tree::NodeIndex parent, tree::NodeIndex sibling) const;

  // The direct path without the nodes whose copath child resolves to nothing,
  // each with that copath child.
  std::vector<std::pair<tree::NodeIndex, tree::NodeIndex>> filtered_direct_path(std::uint32_t leaf_index) const;

  std::uint32_t add_leaf(const LeafNode& leaf);
  void update_leaf(std::uint32_t leaf_index, const LeafNode& leaf);
  void remove_leaf(std::uint32_t leaf_index);
  void truncate();

  // Checks every parent hash and every leaf signature, and the key rules of
  // check_unique_keys.
  Status validate(ByteView group_id) const;
  // No two leaves with one signature key, and no encryption key in two
  // nodes: a path secret encrypted to one of them would be readable by
  // whoever holds the other. Every change of the tree keeps this.
  Status check_unique_keys() const;
  // Whether any node, leaf or parent, holds that encryption key.
  bool holds_encryption_key(ByteView key) const;
  bool parent_hashes_valid() const;

  // Encrypts fresh path secrets for a commit; the committer's leaf takes the
  // key pair `leaf_keys`. `context_for` gives the group context once the new
  // tree hash is known.
  struct PathOutcome {
    UpdatePath path;
    SecretBytes commit_secret;
    // The path secret of every node on the filtered direct path, for welcomes.
    std::map<tree::NodeIndex, SecretBytes> path_secrets;
    GroupContext provisional_context;
  };
  template <class F>
  Result<PathOutcome> encap(std::uint32_t own_leaf, LeafNode leaf, const hpke::KeyPair& leaf_keys,
                            ByteView signature_seed, ByteView group_id, const std::set<std::uint32_t>& excluded_leaves,
                            NodeSecrets& secrets, F&& context_for);

  // Applies a received update path of `sender` and recovers the commit secret.
  template <class F>
  Result<SecretBytes> decap(std::uint32_t sender, std::uint32_t own_leaf, const UpdatePath& path, ByteView group_id,
                            const std::set<std::uint32_t>& excluded_leaves, NodeSecrets& secrets, F&& context_for,
                            GroupContext& provisional);

  // Derives the keys above `from` from a path secret received in a welcome.
  Status install_path_secret(tree::NodeIndex from, ByteView path_secret, std::uint32_t own_leaf, NodeSecrets& secrets) const;

  // Forgets private keys of nodes that are blank or hold another key now.
  void prune_secrets(NodeSecrets& secrets) const;

 private:
  Result<PathOutcome> encap_impl(std::uint32_t own_leaf, LeafNode leaf, const hpke::KeyPair& leaf_keys,
                                 ByteView signature_seed, ByteView group_id,
                                 const std::set<std::uint32_t>& excluded_leaves, NodeSecrets& secrets,
                                 const std::function<GroupContext(const Bytes&)>& context_for);
  Result<SecretBytes> decap_impl(std::uint32_t sender, std::uint32_t own_leaf, const UpdatePath& path,
                                 ByteView group_id, const std::set<std::uint32_t>& excluded_leaves,
                                 NodeSecrets& secrets, const std::function<GroupContext(const Bytes&)>& context_for,
                                 GroupContext& provisional);
  // Sets the path's parent nodes and returns the parent hash the leaf must carry.
  Bytes set_path_nodes(std::uint32_t leaf_index, const std::vector<std::pair<tree::NodeIndex, tree::NodeIndex>>& fdp,
                       const std::vector<Bytes>& public_keys);
  std::vector<OptionalNode> nodes_;
};

template <class F>
Result<RatchetTree::PathOutcome> RatchetTree::encap(std::uint32_t own_leaf, LeafNode leaf, const hpke::KeyPair& leaf_keys,
                                                    ByteView signature_seed, ByteView group_id,
                                                    const std::set<std::uint32_t>& excluded_leaves, NodeSecrets& secrets,
                                                    F&& context_for) {
  return encap_impl(own_leaf, std::move(leaf), leaf_keys, signature_seed, group_id, excluded_leaves, secrets,
                    std::function<GroupContext(const Bytes&)>(std::forward<F>(context_for)));
}

template <class F>
Result<SecretBytes> RatchetTree::decap(std::uint32_t sender, std::uint32_t own_leaf, const UpdatePath& path,
                                       ByteView group_id, const std::set<std::uint32_t>& excluded_leaves,
                                       NodeSecrets& secrets, F&& context_for, GroupContext& provisional) {
  return decap_impl(sender, own_leaf, path, group_id, excluded_leaves, secrets,
                    std::function<GroupContext(const Bytes&)>(std::forward<F>(context_for)), provisional);
}

}  // namespace halvorstine::mls
