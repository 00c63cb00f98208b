/*
 * Hands out message keys by generation for each sender leaf, starting from one secret at the root
 * of a binary tree. A leaf's first use expands the tree down to it, erases the secrets used on the
 * way and starts two ratchets, which then move forward one generation at a time. Sending takes the
 * next key; receiving may skip ahead and keeps the skipped keys for late messages. The remaining
 * state can be written out and read back, and two free functions derive the sender data key and
 * nonce from a ciphertext sample.
 */
#include "platform/mls/secret_tree.hpp"

#include "platform/mls/crypto_suite.hpp"
#include "platform/mls/messages.hpp"
#include "platform/mls/tree_math.hpp"

namespace halvorstine::mls {

SecretTree::SecretTree(ByteView encryption_secret, std::uint32_t leaves, RatchetLimits limits)
    : leaves_(leaves), limits_(limits) {
  node_secrets_.emplace(tree::root(leaves), SecretBytes(encryption_secret));
}

Result<SecretTree::LeafChains*> SecretTree::chains(std::uint32_t leaf) {
  if (leaf >= leaves_) return fail("sender leaf " + std::to_string(leaf) + " outside the tree");
  if (auto it = chains_.find(leaf); it != chains_.end()) return &it->second;
  const auto target = tree::leaf_to_node(leaf);
  // Walk down from the lowest ancestor whose secret is still held, deriving
  // both children and forgetting the parent each step.
  std::vector<tree::NodeIndex> path{target};
  // The path is ordered from the leaf to the root, so the first held secret found below is the
  // lowest one.
  for (auto p = tree::parent(target, leaves_); p; p = tree::parent(*p, leaves_)) path.push_back(*p);
  std::size_t start = path.size();
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (node_secrets_.count(path[i])) {
      start = i;
      break;
    }
  }
  if (start == path.size()) return fail("secrets of leaf " + std::to_string(leaf) + " are gone");
  // With four leaves and only the root held, leaf 2 has the path 4, 5, 3. Node 3 is split into 1
  // and 5, then 5 into 4 and 6, which leaves 1 and 6 for other senders. If the leaf's own secret
  // is held, the loop does nothing.
  for (std::size_t i = start; i > 0; --i) {
    auto node = path[i];
    auto secret = std::move(node_secrets_.at(node));
    node_secrets_.erase(node);
    node_secrets_[*tree::left(node)] = expand_with_label(secret.view(), "tree", as_bytes("left"), kHashBytes);
    node_secrets_[*tree::right(node)] = expand_with_label(secret.view(), "tree", as_bytes("right"), kHashBytes);
  }
  auto leaf_secret = std::move(node_secrets_.at(target));
  node_secrets_.erase(target);
  LeafChains c;
  c.handshake.secret = expand_with_label(leaf_secret.view(), "handshake", {}, kHashBytes);
  c.application.secret = expand_with_label(leaf_secret.view(), "application", {}, kHashBytes);
  // Inserting into a std::map doesn't move its elements, so the pointer stays valid when other
  // leaves are added.
  return &chains_.emplace(leaf, std::move(c)).first->second;
}

// The key and nonce must be taken before the secret is overwritten by its successor. After that
// this generation can't be derived again from the ratchet.
MessageKey SecretTree::derive(Ratchet& r) {
  MessageKey k;
  k.generation = r.next_generation;
  k.key = derive_tree_secret(r.secret.view(), "key", r.next_generation, kAeadKeyBytes);
  k.nonce = derive_tree_secret(r.secret.view(), "nonce", r.next_generation, kAeadNonceBytes);
  r.secret = derive_tree_secret(r.secret.view(), "secret", r.next_generation, kHashBytes);
  ++r.next_generation;
  return k;
}

void SecretTree::remember(Ratchet& r, MessageKey k) {
  r.skipped.emplace(k.generation, std::make_pair(std::move(k.key), std::move(k.nonce)));
  while (r.skipped.size() > limits_.out_of_order) r.skipped.erase(r.skipped.begin());
}

Result<MessageKey> SecretTree::next_for_sending(std::uint32_t leaf, RatchetKind kind) {
  auto c = chains(leaf);
  if (!c) return fail(c.error());
  auto& r = kind == RatchetKind::kHandshake ? (*c)->handshake : (*c)->application;
  return derive(r);
}

Result<MessageKey> SecretTree::for_receiving(std::uint32_t leaf, RatchetKind kind, std::uint32_t generation) {
  auto c = chains(leaf);
  if (!c) return fail(c.error());
  auto& r = kind == RatchetKind::kHandshake ? (*c)->handshake : (*c)->application;
  // A generation behind the ratchet can only come from the skipped keys, and erasing the entry
  // makes a second request for it fail.
  if (generation < r.next_generation) {
    auto it = r.skipped.find(generation);
    if (it == r.skipped.end())
      return fail("generation " + std::to_string(generation) + " already used or too old");
    MessageKey k{generation, std::move(it->second.first), std::move(it->second.second)};
    r.skipped.erase(it);
    return k;
  }
  // The generation is not below next_generation here, so the unsigned difference can't wrap. The
  // check comes before any derivation, so a refused jump leaves the ratchet where it was. From 3,
  // a request for 6 stores 3, 4 and 5, returns 6 and leaves 7 as next.
  if (generation - r.next_generation > limits_.max_forward)
    return fail("generation " + std::to_string(generation) + " too far ahead");
  while (r.next_generation < generation) remember(r, derive(r));
  return derive(r);
}

// The field order is the stored format and must match decode. Ordered maps make equal states give
// equal bytes.
void SecretTree::encode(TlsWriter& w) const {
  w.u32(leaves_);
  w.u32(limits_.out_of_order);
  w.u32(limits_.max_forward);
  w.u32(static_cast<std::uint32_t>(node_secrets_.size()));
  for (const auto& [node, secret] : node_secrets_) {
    w.u32(node);
    w.opaque(secret.view());
  }
  w.u32(static_cast<std::uint32_t>(chains_.size()));
  auto write_ratchet = [&](const Ratchet& r) {
    w.u32(r.next_generation);
    w.opaque(r.secret.view());
    w.u32(static_cast<std::uint32_t>(r.skipped.size()));
    for (const auto& [gen, kn] : r.skipped) {
      w.u32(gen);
      w.opaque(kn.first.view());
      w.opaque(kn.second.view());
    }
  };
  for (const auto& [leaf, c] : chains_) {
    w.u32(leaf);
    write_ratchet(c.handshake);
    write_ratchet(c.application);
  }
}

// A failed read ends the loops, but the partly filled tree is still returned; the error is left in
// the reader for the caller to check.
SecretTree SecretTree::decode(TlsReader& r) {
  SecretTree t;
  t.leaves_ = r.u32();
  t.limits_.out_of_order = r.u32();
  t.limits_.max_forward = r.u32();
  auto nodes = r.u32();
  r.expect_count(nodes, 5, kMaxTreeNodes, "secret tree nodes");
  for (std::uint32_t i = 0; i < nodes && r.ok(); ++i) {
    auto node = r.u32();
    t.node_secrets_[node] = SecretBytes(r.opaque());
  }
  auto read_ratchet = [&](Ratchet& x) {
    x.next_generation = r.u32();
    x.secret = SecretBytes(r.opaque());
    auto n = r.u32();
    r.expect_count(n, 6, UINT32_MAX, "skipped generations");
    for (std::uint32_t i = 0; i < n && r.ok(); ++i) {
      auto gen = r.u32();
      auto key = SecretBytes(r.opaque());
      auto nonce = SecretBytes(r.opaque());
      x.skipped.emplace(gen, std::make_pair(std::move(key), std::move(nonce)));
    }
  };
  auto count = r.u32();
  r.expect_count(count, 22, kMaxGroupMembers, "sender ratchets");
  for (std::uint32_t i = 0; i < count && r.ok(); ++i) {
    auto leaf = r.u32();
    LeafChains c;
    read_ratchet(c.handshake);
    read_ratchet(c.application);
    t.chains_.emplace(leaf, std::move(c));
  }
  return t;
}

namespace {
// Takes at most kHashBytes from the front; a shorter ciphertext is used whole. The receiver can
// thus derive the same key and nonce before decrypting anything.
ByteView sample(ByteView ciphertext) { return ciphertext.first(std::min(ciphertext.size(), kHashBytes)); }
}  // namespace

SecretBytes sender_data_key(ByteView sender_data_secret, ByteView ciphertext) {
  return expand_with_label(sender_data_secret, "key", sample(ciphertext), kAeadKeyBytes);
}
SecretBytes sender_data_nonce(ByteView sender_data_secret, ByteView ciphertext) {
  return expand_with_label(sender_data_secret, "nonce", sample(ciphertext), kAeadNonceBytes);
}

}  // namespace halvorstine::mls
