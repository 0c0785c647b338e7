/*
 * Compares the exact text that Marshal writes, so field order, spacing and escaping all count.
 */
#include "service-api/common/load_info.h"

#include <gtest/gtest.h>

namespace zerra::commonapi {
namespace {

TEST(LoadServiceInfo, WritesItsFieldsInOrderAsCompactJson) {
  EXPECT_EQ((LoadServiceInfo{.AutoStop = true, .Timeout = 10}).Marshal(),
            R"({"AutoStart":false,"AutoStop":true,"Timeout":10,"Config":""})");
  // The expected text is a raw string, so each backslash in it is one that Marshal itself must
  // write.
  EXPECT_EQ((LoadServiceInfo{.AutoStart = true, .Timeout = -1, .Config = "a: \"<x>\"\nb: 1"}).Marshal(),
            R"({"AutoStart":true,"AutoStop":false,"Timeout":-1,"Config":"a: \"\u003cx\u003e\"\nb: 1"})");
}

}  // namespace
}  // namespace zerra::commonapi
