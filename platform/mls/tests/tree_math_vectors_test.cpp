/*
 * Checks the index arithmetic of the tree in two ways: against recorded tables that list the
 * relatives of each node for a given leaf count, and against small hand-made cases for ancestors,
 * subtrees and paths.
 */
#include <gtest/gtest.h>

#include "platform/mls/tests/vectors.hpp"
#include "platform/mls/tree_math.hpp"

namespace halvorstine::mls {
namespace {

using testing::load_vectors;

// The tables write null where a node has no such relative, which matches the nullopt of the tree
// functions.
std::optional<std::uint32_t> opt(const json::Json& v) {
  if (v.is_null()) return std::nullopt;
  return v.get<std::uint32_t>();
}

TEST(TreeMathVectors, EveryCaseMatches) {
  for (const auto& c : load_vectors("tree-math.json")) {
    const auto n = c["n_leaves"].get<std::uint32_t>();
    SCOPED_TRACE("n_leaves " + std::to_string(n));
    EXPECT_EQ(tree::node_width(n), c["n_nodes"].get<std::uint32_t>());
    EXPECT_EQ(tree::root(n), c["root"].get<std::uint32_t>());
    for (std::uint32_t x = 0; x < tree::node_width(n); ++x) {
      EXPECT_EQ(tree::left(x), opt(c["left"][x])) << x;
      EXPECT_EQ(tree::right(x), opt(c["right"][x])) << x;
      EXPECT_EQ(tree::parent(x, n), opt(c["parent"][x])) << x;
      EXPECT_EQ(tree::sibling(x, n), opt(c["sibling"][x])) << x;
    }
  }
}

TEST(TreeMath, CommonAncestorAndSubtree) {
  // The last pair, 3 and 4, has one node above the other, so the ancestor is 3 itself.
  struct Case { std::uint32_t x, y, ancestor; } cases[] = {{0, 2, 1}, {0, 6, 3}, {4, 6, 5}, {2, 4, 3}, {0, 14, 7}, {8, 10, 9}, {1, 5, 3}, {3, 4, 3}};
  for (auto c : cases) {
    EXPECT_EQ(tree::common_ancestor(c.x, c.y), c.ancestor) << c.x << "," << c.y;
    EXPECT_TRUE(tree::in_subtree(c.x, c.ancestor));
    EXPECT_TRUE(tree::in_subtree(c.y, c.ancestor));
  }
  // Node 3 has level 2 and so reaches 3 nodes to each side, 0 to 6; node 7 is just outside.
  EXPECT_FALSE(tree::in_subtree(7, 3));
  EXPECT_FALSE(tree::in_subtree(8, 3));
  EXPECT_EQ(tree::direct_path(0, 4), (std::vector<std::uint32_t>{1, 3}));
  EXPECT_EQ(tree::copath(0, 4), (std::vector<std::uint32_t>{2, 5}));
}

}  // namespace
}  // namespace halvorstine::mls
