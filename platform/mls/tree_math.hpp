#pragma once
// Index arithmetic of the left-balanced binary tree that holds the group:
// leaves sit at even node indices (leaf i is node 2i), parents at odd ones,
// and the number of leaves is always a power of two.
#include <cstdint>
#include <optional>
#include <vector>

namespace halvorstine::mls::tree {

using NodeIndex = std::uint32_t;
using LeafIndex = std::uint32_t;

inline NodeIndex leaf_to_node(LeafIndex l) { return 2 * l; }
inline LeafIndex node_to_leaf(NodeIndex n) { return n / 2; }
inline bool is_leaf(NodeIndex x) { return (x & 1) == 0; }

// Number of trailing one bits: 0 for leaves.
inline std::uint32_t level(NodeIndex x) {
  std::uint32_t k = 0;
  while ((x >> k) & 1) ++k;
  return k;
}

inline std::uint32_t node_width(std::uint32_t leaves) { return leaves == 0 ? 0 : 2 * (leaves - 1) + 1; }

inline NodeIndex root(std::uint32_t leaves) {
  std::uint32_t w = node_width(leaves);
  std::uint32_t k = 0;
  while ((1u << (k + 1)) <= w) ++k;
  return (1u << k) - 1;
}

inline std::optional<NodeIndex> left(NodeIndex x) {
  auto k = level(x);
  if (k == 0) return std::nullopt;
  return x ^ (1u << (k - 1));
}

inline std::optional<NodeIndex> right(NodeIndex x) {
  auto k = level(x);
  if (k == 0) return std::nullopt;
  return x ^ (3u << (k - 1));
}

inline std::optional<NodeIndex> parent(NodeIndex x, std::uint32_t leaves) {
  if (x == root(leaves)) return std::nullopt;
  auto k = level(x);
  std::uint32_t b = (x >> (k + 1)) & 1;
  return (x | (1u << k)) ^ (b << (k + 1));
}

inline std::optional<NodeIndex> sibling(NodeIndex x, std::uint32_t leaves) {
  auto p = parent(x, leaves);
  if (!p) return std::nullopt;
  return x < *p ? right(*p) : left(*p);
}

// The parents from x's parent up to the root.
inline std::vector<NodeIndex> direct_path(NodeIndex x, std::uint32_t leaves) {
  std::vector<NodeIndex> out;
  for (auto p = parent(x, leaves); p; p = parent(*p, leaves)) out.push_back(*p);
  return out;
}

// The siblings of x and of every node of its direct path but the root.
inline std::vector<NodeIndex> copath(NodeIndex x, std::uint32_t leaves) {
  std::vector<NodeIndex> out;
  if (x == root(leaves)) return out;
  out.push_back(*sibling(x, leaves));
  auto dp = direct_path(x, leaves);
  for (std::size_t i = 0; i + 1 < dp.size(); ++i) out.push_back(*sibling(dp[i], leaves));
  return out;
}

// The lowest node that has both x and y in its subtree.
inline NodeIndex common_ancestor(NodeIndex x, NodeIndex y) {
  auto lx = level(x) + 1, ly = level(y) + 1;
  if (lx <= ly && (x >> ly) == (y >> ly)) return y;
  if (ly <= lx && (x >> lx) == (y >> lx)) return x;
  std::uint32_t xn = x, yn = y, k = 0;
  while (xn != yn) {
    xn >>= 1;
    yn >>= 1;
    ++k;
  }
  return (xn << k) + (1u << (k - 1)) - 1;
}

// Whether node x lies in the subtree below (or at) node top.
inline bool in_subtree(NodeIndex x, NodeIndex top) {
  const std::uint32_t half = (1u << level(top)) - 1;
  return x + half >= top && x <= top + half;
}

}  // namespace halvorstine::mls::tree
