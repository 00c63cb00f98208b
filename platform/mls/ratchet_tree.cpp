/*
 * Keeps the group's key tree as one flat array, with leaves at even indices, parents at odd ones
 * and an empty slot for a blank node. Updates and removals blank the parents above a leaf, while
 * an add lists the new leaf in them as unmerged. A commit refills the parents from a chain of path
 * secrets: encap_impl makes and encrypts the chain, and decap_impl joins it partway up. Both sides
 * must therefore agree on the filtered path, the resolution order and the group context. Private
 * keys live outside the tree in a NodeSecrets map, which prune_secrets brings back in line with
 * it.
 */
#include "platform/mls/ratchet_tree.hpp"

#include <algorithm>

#include "platform/crypto/keys.hpp"
#include "platform/crypto/random.hpp"
#include "platform/mls/hpke.hpp"

namespace halvorstine::mls {

using tree::NodeIndex;

Result<RatchetTree> RatchetTree::from_nodes(std::vector<OptionalNode> nodes) {
  if (nodes.empty()) return fail("ratchet tree has no nodes");
  // Trailing blanks may be left out of the input, so the width grows to the next full tree. Five
  // nodes need four leaves and are padded with blanks to seven slots.
  std::uint32_t leaves = 1;
  while (tree::node_width(leaves) < nodes.size()) leaves *= 2;
  nodes.resize(tree::node_width(leaves));
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (!nodes[i]) continue;
    // Later code relies on the kind matching the position: add_leaf and the key helpers use
    // std::get, which throws on the wrong alternative.
    const bool is_leaf_node = std::holds_alternative<LeafNode>(*nodes[i]);
    if (is_leaf_node != tree::is_leaf(static_cast<NodeIndex>(i)))
      return fail("ratchet tree node " + std::to_string(i) + " has the wrong kind");
  }
  RatchetTree t;
  t.nodes_ = std::move(nodes);
  return t;
}

const LeafNode* RatchetTree::leaf(std::uint32_t leaf_index) const {
  auto x = tree::leaf_to_node(leaf_index);
  if (blank(x)) return nullptr;
  return std::get_if<LeafNode>(&*nodes_[x]);
}

const ParentNode* RatchetTree::parent_node(NodeIndex x) const {
  if (blank(x)) return nullptr;
  return std::get_if<ParentNode>(&*nodes_[x]);
}

std::uint32_t RatchetTree::member_count() const {
  std::uint32_t n = 0;
  for (std::uint32_t l = 0; l < leaf_count(); ++l) n += leaf(l) ? 1 : 0;
  return n;
}

// The nodes whose keys together reach every occupied leaf below `x`. A filled node stands for its
// subtree except its unmerged leaves, which follow it; a blank parent is replaced by its
// children's results, left before right; a blank leaf gives nothing. The order matters, because
// ciphertexts in an update path are matched to these entries by position.
std::vector<NodeIndex> RatchetTree::resolution(NodeIndex x) const {
  if (!blank(x)) {
    std::vector<NodeIndex> out{x};
    if (const auto* p = parent_node(x))
      for (auto l : p->unmerged_leaves) out.push_back(tree::leaf_to_node(l));
    return out;
  }
  if (tree::is_leaf(x)) return {};
  auto out = resolution(*tree::left(x));
  auto r = resolution(*tree::right(x));
  out.insert(out.end(), r.begin(), r.end());
  return out;
}

// Hashes the subtree as it would look without the `excluded` leaves: they count as blank, and
// their indices are dropped from the unmerged lists. With an empty set this is the plain tree
// hash. The leading 1 or 2 keeps leaf and parent input apart.
Bytes RatchetTree::node_hash(NodeIndex x, const std::set<std::uint32_t>& excluded) const {
  TlsWriter w;
  if (tree::is_leaf(x)) {
    const auto l = tree::node_to_leaf(x);
    w.u8(1);
    w.u32(l);
    const LeafNode* ln = excluded.count(l) ? nullptr : leaf(l);
    w.u8(ln ? 1 : 0);
    if (ln) encode(w, *ln);
  } else {
    w.u8(2);
    const ParentNode* p = parent_node(x);
    w.u8(p ? 1 : 0);
    if (p) {
      if (excluded.empty()) {
        encode(w, *p);
      } else {
        ParentNode copy = *p;
        std::erase_if(copy.unmerged_leaves, [&](std::uint32_t l) { return excluded.count(l) > 0; });
        encode(w, copy);
      }
    }
    w.opaque(node_hash(*tree::left(x), excluded));
    w.opaque(node_hash(*tree::right(x), excluded));
  }
  return suite_hash(w.bytes());
}

Bytes RatchetTree::tree_hash() const { return node_hash(tree::root(leaf_count())); }

Bytes RatchetTree::parent_hash_for(NodeIndex parent, NodeIndex sibling) const {
  const ParentNode* p = parent_node(parent);
  if (!p) return {};
  // A leaf added under this parent later is listed as unmerged in it. Leaving those leaves out
  // gives the sibling hash from the time the parent was set, so an add doesn't invalidate the
  // stored parent hashes.
  std::set<std::uint32_t> excluded(p->unmerged_leaves.begin(), p->unmerged_leaves.end());
  TlsWriter w;
  w.opaque(p->encryption_key);
  w.opaque(p->parent_hash);
  w.opaque(node_hash(sibling, excluded));
  return suite_hash(w.bytes());
}

// Must run before the path's parents are replaced only in the sense that both sides use one list;
// the copath subtrees it looks at are not touched by set_path_nodes.
std::vector<std::pair<NodeIndex, NodeIndex>> RatchetTree::filtered_direct_path(std::uint32_t leaf_index) const {
  std::vector<std::pair<NodeIndex, NodeIndex>> out;
  const auto n = leaf_count();
  NodeIndex child = tree::leaf_to_node(leaf_index);
  for (auto p = tree::parent(child, n); p; child = *p, p = tree::parent(*p, n)) {
    // A left subtree has lower indices than its parent, so the comparison tells which side the
    // walk came from. With four leaves, leaf 1 is node 2: its parent 1 has copath 0, then 1 < 3
    // gives copath 5 under the root.
    NodeIndex copath = child < *p ? *tree::right(*p) : *tree::left(*p);
    if (!resolution(copath).empty()) out.emplace_back(*p, copath);
  }
  return out;
}

// Takes the leftmost blank leaf, and doubles the tree only when there is none.
std::uint32_t RatchetTree::add_leaf(const LeafNode& leaf_node) {
  std::uint32_t index = 0;
  while (index < leaf_count() && !blank(tree::leaf_to_node(index))) ++index;
  if (nodes_.empty()) {
    nodes_.resize(1);
  } else if (index == leaf_count()) {
    // The old tree becomes the left half, so existing nodes keep their indices. Two full leaves
    // fill three slots; growing to seven puts the new leaf at index 2, node 4, below blank parents
    // 5 and 3.
    nodes_.resize(tree::node_width(leaf_count() * 2));
  }
  nodes_[tree::leaf_to_node(index)] = leaf_node;
  for (auto p : tree::direct_path(tree::leaf_to_node(index), leaf_count())) {
    if (blank(p)) continue;
    auto& unmerged = std::get<ParentNode>(*nodes_[p]).unmerged_leaves;
    // The new member doesn't know the private keys of the filled parents above it, so it is listed
    // there and gets its own ciphertext. The list stays sorted because its order enters both the
    // hashes and the resolution.
    unmerged.insert(std::upper_bound(unmerged.begin(), unmerged.end(), index), index);
  }
  return index;
}

// The parents above are blanked because their keys came from secrets tied to the replaced leaf.
// Until a commit fills them again, resolution falls back to the nodes below. `leaf_index` must lie
// inside the tree, as it is used to index directly.
void RatchetTree::update_leaf(std::uint32_t leaf_index, const LeafNode& leaf_node) {
  const auto x = tree::leaf_to_node(leaf_index);
  nodes_[x] = leaf_node;
  for (auto p : tree::direct_path(x, leaf_count())) nodes_[p].reset();
}

// Blanking the whole direct path means nothing is encrypted any more to a parent key the removed
// member may know. The array keeps its size; shrinking it is left to truncate.
void RatchetTree::remove_leaf(std::uint32_t leaf_index) {
  const auto x = tree::leaf_to_node(leaf_index);
  nodes_[x].reset();
  for (auto p : tree::direct_path(x, leaf_count())) nodes_[p].reset();
}

void RatchetTree::truncate() {
  while (leaf_count() > 1) {
    const auto half = leaf_count() / 2;
    bool right_blank = true;
    // The scan starts at the old root, which has to be blank as well. With four leaves it covers
    // nodes 3 to 6, and if all are blank the tree shrinks to nodes 0 to 2 and is tried again. One
    // leaf is the floor.
    for (auto i = tree::node_width(half); i < nodes_.size(); ++i) right_blank = right_blank && !nodes_[i];
    if (!right_blank) break;
    nodes_.resize(tree::node_width(half));
  }
}

namespace {
const Bytes& node_parent_hash(const Node& n) {
  if (const auto* l = std::get_if<LeafNode>(&n)) return l->parent_hash;
  return std::get<ParentNode>(n).parent_hash;
}
const Bytes& node_encryption_key(const Node& n) {
  if (const auto* l = std::get_if<LeafNode>(&n)) return l->encryption_key;
  return std::get<ParentNode>(n).encryption_key;
}
}  // namespace

// Each filled parent must be vouched for from one of its two sides: some node in that child's
// resolution carries the parent's hash. Blank parents are skipped.
bool RatchetTree::parent_hashes_valid() const {
  for (NodeIndex p = 1; p < nodes_.size(); p += 2) {
    const ParentNode* pn = parent_node(p);
    if (!pn) continue;
    bool ok = false;
    for (int side = 0; side < 2 && !ok; ++side) {
      NodeIndex child = side == 0 ? *tree::left(p) : *tree::right(p);
      NodeIndex sibling = side == 0 ? *tree::right(p) : *tree::left(p);
      // The hash covers the sibling's subtree, so the expected value differs between the two
      // sides.
      const Bytes expected = parent_hash_for(p, sibling);
      auto res = resolution(child);
      std::set<NodeIndex> unmerged_below;
      for (auto l : pn->unmerged_leaves) {
        auto x = tree::leaf_to_node(l);
        if (tree::in_subtree(x, child)) unmerged_below.insert(x);
      }
      for (auto d : res) {
        if (node_parent_hash(*nodes_[d]) != expected) continue;
        std::set<NodeIndex> rest(res.begin(), res.end());
        rest.erase(d);
        // Apart from the carrier, the resolution may hold just the leaves this parent lists as
        // unmerged on that side. If parent 3 lists leaf 1, and so does its child 1, the child
        // resolves to {1, 2}; node 1 carries the hash and the rest, {2}, matches.
        if (rest == unmerged_below) ok = true;
      }
    }
    if (!ok) return false;
  }
  return true;
}

Status RatchetTree::check_unique_keys() const {
  std::set<Bytes> signature_keys;
  for (std::uint32_t l = 0; l < leaf_count(); ++l)
    if (const LeafNode* ln = leaf(l); ln && !signature_keys.insert(ln->signature_key).second)
      return fail("leaf " + std::to_string(l) + " repeats another member's signature key");
  std::set<Bytes> encryption_keys;
  for (NodeIndex x = 0; x < nodes_.size(); ++x)
    if (!blank(x) && !encryption_keys.insert(node_encryption_key(*nodes_[x])).second)
      return fail("node " + std::to_string(x) + " repeats an encryption key of another node");
  return {};
}

bool RatchetTree::holds_encryption_key(ByteView key) const {
  return std::any_of(nodes_.begin(), nodes_.end(), [&](const OptionalNode& n) {
    if (!n) return false;
    const Bytes& k = node_encryption_key(*n);
    // The four-iterator form also compares lengths, so a key of another size is no match rather
    // than a read past the end.
    return std::equal(k.begin(), k.end(), key.begin(), key.end());
  });
}

Status RatchetTree::validate(ByteView group_id) const {
  for (std::uint32_t l = 0; l < leaf_count(); ++l) {
    const LeafNode* ln = leaf(l);
    if (!ln) continue;
    if (!ln->verify(group_id, l)) return fail("leaf " + std::to_string(l) + " signature does not verify");
    if (!ln->extensions_supported())
      return fail("leaf " + std::to_string(l) + " carries an extension its capabilities do not list");
  }
  if (auto unique = check_unique_keys(); !unique) return unique;
  for (NodeIndex p = 1; p < nodes_.size(); p += 2) {
    const ParentNode* pn = parent_node(p);
    if (!pn) continue;
    for (auto l : pn->unmerged_leaves) {
      const NodeIndex x = tree::leaf_to_node(l);
      if (!tree::in_subtree(x, p) || !leaf(l))
        return fail("parent node " + std::to_string(p) + " lists an impossible unmerged leaf");
      // A leaf added after `p` was set was also added after every node
      // between them was set, so each of those lists it as well.
      for (auto q : tree::direct_path(x, leaf_count())) {
        // The direct path runs upwards from the leaf, so the nodes before `p` are the ones between
        // them. Blank ones have no list and pass.
        if (q == p) break;
        const ParentNode* between = parent_node(q);
        if (between && std::find(between->unmerged_leaves.begin(), between->unmerged_leaves.end(), l) ==
                           between->unmerged_leaves.end())
          return fail("parent node " + std::to_string(q) + " lacks unmerged leaf " + std::to_string(l) +
                      " that parent node " + std::to_string(p) + " lists");
      }
    }
  }
  if (!parent_hashes_valid()) return fail("parent hashes do not verify");
  return {};
}

// Replaces the sender's direct path. Parents that are not in `fdp` stay blank, and `public_keys`
// needs an entry for each one that is.
Bytes RatchetTree::set_path_nodes(std::uint32_t leaf_index, const std::vector<std::pair<NodeIndex, NodeIndex>>& fdp,
                                  const std::vector<Bytes>& public_keys) {
  for (auto p : tree::direct_path(tree::leaf_to_node(leaf_index), leaf_count())) nodes_[p].reset();
  for (std::size_t i = 0; i < fdp.size(); ++i) nodes_[fdp[i].first] = ParentNode{public_keys[i], {}, {}};
  // Runs from the top down, because a node's hash includes its own parent_hash field, which must
  // be final first. With three path nodes the last keeps an empty parent hash, the second takes
  // its hash from the third, the first from the second, and the leaf from the first.
  for (std::size_t i = fdp.size(); i-- > 0;) {
    if (i + 1 < fdp.size())
      std::get<ParentNode>(*nodes_[fdp[i].first]).parent_hash = parent_hash_for(fdp[i + 1].first, fdp[i + 1].second);
  }
  return fdp.empty() ? Bytes{} : parent_hash_for(fdp[0].first, fdp[0].second);
}

void RatchetTree::prune_secrets(NodeSecrets& secrets) const {
  for (auto it = secrets.begin(); it != secrets.end();) {
    bool keep = false;
    // blank() is also true past the end of the array, so keys of nodes cut off by truncate go too.
    if (!blank(it->first)) {
      const Bytes& pub = node_encryption_key(*nodes_[it->first]);
      SecretArray<32> sk(it->second.view());
      // The index alone proves nothing, since a node may have been refilled; the private key stays
      // only if it still yields the node's public key.
      auto derived = crypto::x25519_public(sk);
      keep = pub.size() == 32 && std::equal(pub.begin(), pub.end(), derived.begin());
    }
    it = keep ? std::next(it) : secrets.erase(it);
  }
}

namespace {
struct DerivedNode {
  SecretBytes secret;
  Bytes public_key;
};
// The key pair comes from a separate \"node\" derivation, so holding a node's private key doesn't
// give the path secret from which the nodes above are derived.
DerivedNode node_keys(ByteView path_secret) {
  auto node_secret = derive_secret(path_secret, "node");
  auto kp = hpke::derive_key_pair(node_secret.view());
  return {SecretBytes(kp.secret.view()), Bytes(kp.public_key.begin(), kp.public_key.end())};
}
}  // namespace

Result<RatchetTree::PathOutcome> RatchetTree::encap_impl(std::uint32_t own_leaf, LeafNode leaf_node,
                                                         const hpke::KeyPair& leaf_keys, ByteView signature_seed,
                                                         ByteView group_id,
                                                         const std::set<std::uint32_t>& excluded,
                                                         NodeSecrets& secrets,
                                                         const std::function<GroupContext(const Bytes&)>& context_for) {
  const auto fdp = filtered_direct_path(own_leaf);
  PathOutcome out;
  std::vector<SecretBytes> path_secrets;
  std::vector<DerivedNode> keys;
  SecretBytes current(crypto::os_random_bytes(kHashBytes));
  for (std::size_t i = 0; i < fdp.size(); ++i) {
    // The first path node uses the random secret itself and each later one is a step further. For
    // two nodes the chain is s0, s1 = path(s0), and the commit secret is path(s1). With an empty
    // path the commit secret is path(s0).
    if (i > 0) current = derive_secret(current.view(), "path");
    keys.push_back(node_keys(current.view()));
    path_secrets.push_back(current.clone());
  }
  out.commit_secret = derive_secret(current.view(), "path");

  leaf_node.encryption_key.assign(leaf_keys.public_key.begin(), leaf_keys.public_key.end());
  leaf_node.source = LeafNodeSource::kCommit;
  std::vector<Bytes> pubs;
  for (const auto& k : keys) pubs.push_back(k.public_key);
  // The key, source and parent hash must all be in the leaf before it is signed, and the signed
  // leaf must be in the tree before the tree hash is taken below.
  leaf_node.parent_hash = set_path_nodes(own_leaf, fdp, pubs);
  leaf_node.sign(signature_seed, group_id, own_leaf);
  nodes_[tree::leaf_to_node(own_leaf)] = leaf_node;
  prune_secrets(secrets);
  secrets[tree::leaf_to_node(own_leaf)] = SecretBytes(leaf_keys.secret.view());
  for (std::size_t i = 0; i < fdp.size(); ++i) secrets[fdp[i].first] = keys[i].secret.clone();

  // The context is bound into each encryption, so it is built from the finished tree; decap_impl
  // has to arrive at the same bytes.
  out.provisional_context = context_for(tree_hash());
  const Bytes context = to_wire(out.provisional_context);
  out.path.leaf_node = leaf_node;
  for (std::size_t i = 0; i < fdp.size(); ++i) {
    UpdatePathNode node{pubs[i], {}};
    for (auto r : resolution(fdp[i].second)) {
      // Excluded leaves get no ciphertext. If the copath resolves to {8, 10} and leaf 5 is
      // excluded, only node 8 gets one. decap_impl filters in the same way, which keeps the
      // positions aligned.
      if (tree::is_leaf(r) && excluded.count(tree::node_to_leaf(r))) continue;
      const Bytes& pub = node_encryption_key(*nodes_[r]);
      auto ct = encrypt_with_label(pub, "UpdatePathNode", context, path_secrets[i].view());
      if (!ct) return fail("encrypt path secret: " + ct.error());
      node.encrypted_path_secret.push_back(std::move(*ct));
    }
    out.path.nodes.push_back(std::move(node));
    out.path_secrets.emplace(fdp[i].first, std::move(path_secrets[i]));
  }
  return out;
}

Result<SecretBytes> RatchetTree::decap_impl(std::uint32_t sender, std::uint32_t own_leaf, const UpdatePath& path,
                                            ByteView group_id, const std::set<std::uint32_t>& excluded,
                                            NodeSecrets& secrets,
                                            const std::function<GroupContext(const Bytes&)>& context_for,
                                            GroupContext& provisional) {
  const auto fdp = filtered_direct_path(sender);
  // set_path_nodes indexes the keys by path position, so the lengths must agree before the tree is
  // touched.
  if (path.nodes.size() != fdp.size()) return fail("update path has the wrong length");
  const LeafNode& leaf_node = path.leaf_node;
  if (leaf_node.source != LeafNodeSource::kCommit) return fail("update path leaf is not a commit leaf");
  if (!leaf_node.verify(group_id, sender)) return fail("update path leaf signature does not verify");
  if (!leaf_node.extensions_supported())
    return fail("update path leaf carries an extension its capabilities do not list");
  std::vector<Bytes> pubs;
  for (const auto& n : path.nodes) pubs.push_back(n.encryption_key);
  const Bytes expected_ph = set_path_nodes(sender, fdp, pubs);
  nodes_[tree::leaf_to_node(sender)] = leaf_node;
  // The tree has taken the path by now, and a failure from here on returns without undoing that.
  if (leaf_node.parent_hash != expected_ph) return fail("update path parent hash does not verify");
  prune_secrets(secrets);
  provisional = context_for(tree_hash());
  const Bytes context = to_wire(provisional);

  const NodeIndex own = tree::leaf_to_node(own_leaf);
  // Finds the path node where this member's branch meets the sender's. With four leaves, sender 0
  // has copaths 2 and 5; member 3 is node 6, below 5, so `i` is 1. The sender's own leaf is under
  // no copath, so it ends in the error.
  std::size_t i = 0;
  while (i < fdp.size() && !tree::in_subtree(own, fdp[i].second)) ++i;
  if (i == fdp.size()) return fail("update path does not cover this member");
  std::vector<NodeIndex> res;
  for (auto r : resolution(fdp[i].second))
    if (!(tree::is_leaf(r) && excluded.count(tree::node_to_leaf(r)))) res.push_back(r);
  if (path.nodes[i].encrypted_path_secret.size() != res.size())
    return fail("update path node has the wrong number of ciphertexts");
  // Pruning has removed outdated keys, so a key found here fits the node's current public key, and
  // its position picks the ciphertext.
  std::size_t j = 0;
  while (j < res.size() && !secrets.count(res[j])) ++j;
  if (j == res.size()) return fail("no private key for the update path");
  const auto& ct = path.nodes[i].encrypted_path_secret[j];
  auto ps = decrypt_with_label(secrets.at(res[j]).view(), "UpdatePathNode", context, ct.kem_output, ct.ciphertext);
  if (!ps) return fail("path secret: " + ps.error());
  SecretBytes current = std::move(*ps);
  for (std::size_t k = i; k < fdp.size(); ++k) {
    if (k > i) current = derive_secret(current.view(), "path");
    auto keys = node_keys(current.view());
    // Each derived key must equal the one the sender published. Nodes below the meeting point get
    // no entry, as their secrets can't be derived from this one.
    if (keys.public_key != pubs[k]) return fail("derived path key does not match the update path");
    secrets[fdp[k].first] = std::move(keys.secret);
  }
  return derive_secret(current.view(), "path");
}

Status RatchetTree::install_path_secret(NodeIndex from, ByteView path_secret, std::uint32_t own_leaf,
                                        NodeSecrets& secrets) const {
  SecretBytes current(path_secret);
  std::vector<NodeIndex> chain{from};
  // Keeps only the own ancestors above `from`. In an eight-leaf tree with own leaf 0 and `from` 3,
  // the direct path 1, 3, 7 leaves the chain 3, 7.
  for (auto p : tree::direct_path(tree::leaf_to_node(own_leaf), leaf_count()))
    if (p != from && tree::in_subtree(from, p)) chain.push_back(p);
  bool first = true;
  for (auto node : chain) {
    const ParentNode* pn = parent_node(node);
    // Blank nodes take no step in the chain, just as the committer's filtered path leaves them
    // out. The received secret is used as it is for the first filled node and is derived once more
    // for each later one.
    if (!pn) continue;
    if (!first) current = derive_secret(current.view(), "path");
    first = false;
    auto keys = node_keys(current.view());
    if (keys.public_key != pn->encryption_key) return fail("path secret does not match the tree");
    secrets[node] = std::move(keys.secret);
  }
  return {};
}

}  // namespace halvorstine::mls
