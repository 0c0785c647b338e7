/*
 * Checks that the four record types map to their collection names, and that the options made for a
 * name carry that name's indexes and the fixed settings.
 */
#include "controller/structs/collections.h"

#include <gtest/gtest.h>

namespace zerra::structs {
namespace {

static_assert(GetCollName(Network{}) == "Network" && CollName<Node>() == "Node" &&
              CollName<NodeGroup>() == "NodeGroup" && CollName<Link>() == "Link");

TEST(Collections, OptionsCarryTheIndexTable) {
  auto node = GetDocDBCollOptions("Node");
  EXPECT_TRUE(node.UseRawFormat);
  EXPECT_FALSE(node.RebuildIndex);
  // ASSERT ends the test on a wrong count, before at() could throw for a missing key.
  ASSERT_EQ(node.Indexes.size(), 2u);
  EXPECT_TRUE(node.Indexes.at("id").Unique);
  EXPECT_TRUE(node.Indexes.at("rootid;name").Unique);
  EXPECT_FALSE(node.Indexes.at("rootid;name").Sparse);

  auto groups = GetDocDBCollOptions("NodeGroup");
  EXPECT_TRUE(groups.Indexes.at("nodes").Sparse);
  EXPECT_FALSE(groups.Indexes.at("nodes").Unique);
  EXPECT_EQ(GetDocDBCollOptions("Link").Indexes.size(), 1u);
  EXPECT_EQ(GetDocDBCollOptions("Network").Indexes.size(), 2u);

  // A name without a table entry gets no indexes but still the raw format.
  auto other = GetDocDBCollOptions("Elsewhere");
  EXPECT_TRUE(other.Indexes.empty());
  EXPECT_TRUE(other.UseRawFormat);
}

}  // namespace
}  // namespace zerra::structs
