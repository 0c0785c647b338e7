/*
 * Tests the accepted set from both sides: the eight names pass, while a capital, an unknown word,
 * empty text and a trailing space fail.
 */
#include "service-api/common/node_type.h"

#include <gtest/gtest.h>

namespace zerra::commonapi {
namespace {

TEST(NodeTypeTest, ExactlyTheEightTypes) {
  for (const char* t : {"router", "switch", "appliance", "firewall", "lb", "ap", "device", "server"})
    EXPECT_TRUE(NodeTypeSupported(t)) << t;
  for (const char* t : {"Router", "gateway", "", "server "}) EXPECT_FALSE(NodeTypeSupported(t)) << t;
}

}  // namespace
}  // namespace zerra::commonapi
