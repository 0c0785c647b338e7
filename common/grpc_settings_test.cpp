/*
 * Pins the limits of the size, window and keep-alive checks, along with the exact error texts,
 * which name the setting at fault.
 */
#include "common/grpc_settings.h"

#include <gtest/gtest.h>

namespace zerra::common {
namespace {

TEST(GrpcSettingsTest, Sizes) {
  // The largest size accepted: 2047 * 1048576 bytes.
  EXPECT_EQ(*GrpcSizeBytes("k", 2047, false), 2146435072);
  EXPECT_EQ(*GrpcSizeBytes("k", 1, false), 1 << 20);
  EXPECT_EQ(*GrpcSizeBytes("k", 0, true), 0);
  EXPECT_EQ(GrpcSizeBytes("k", 0, false).error().Message(), "k must be between 1 and 2047 MB, got 0");
  // Being optional excuses only 0; values past either end of the range still fail, as the next
  // check shows for -1.
  EXPECT_EQ(GrpcSizeBytes("k", 2048, true).error().Message(), "k must be between 1 and 2047 MB, got 2048");
  EXPECT_EQ(GrpcSizeBytes("k", -1, true).error().Message(), "k must be between 1 and 2047 MB, got -1");
}

TEST(GrpcSettingsTest, Windows) {
  auto unset = GrpcWindowSizes("p", 0, 0);
  ASSERT_TRUE(unset);
  EXPECT_EQ(unset->Stream, 0);
  EXPECT_EQ(unset->Conn, 0);
  // With the stream window unset there is nothing to compare, so the connection window stands
  // alone.
  auto only_conn = GrpcWindowSizes("p", 0, 16);
  ASSERT_TRUE(only_conn);
  EXPECT_EQ(only_conn->Conn, 16 << 20);
  // Equal windows pass; only a larger stream window is refused.
  EXPECT_TRUE(GrpcWindowSizes("p", 16, 16));
  EXPECT_EQ(GrpcWindowSizes("p", 32, 16).error().Message(),
            "p.initial_window_size (32 MB) must not exceed p.initial_conn_window_size (16 MB)");
  // Fails on its own size before any comparison: 4096 MB is 2^32 bytes, too large for int32_t.
  EXPECT_EQ(GrpcWindowSizes("p", 0, 4096).error().Message(),
            "p.initial_conn_window_size must be between 1 and 2047 MB, got 4096");
}

TEST(GrpcSettingsTest, Keepalive) {
  auto k = GrpcKeepaliveDurations("p", 5, 10);
  ASSERT_TRUE(k);
  EXPECT_EQ(k->Time, std::chrono::seconds(5));
  EXPECT_EQ(k->Timeout, std::chrono::seconds(10));
  EXPECT_TRUE(GrpcKeepaliveDurations("p", 0, 0));
  // One negative value is enough, even beside a valid time-out.
  EXPECT_EQ(GrpcKeepaliveDurations("p", -1, 1).error().Message(),
            "p.keepalive time and timeout must not be negative");
  EXPECT_EQ(GrpcKeepaliveDurations("p", 5, 0).error().Message(),
            "p.keepalive.timeout must be greater than 0 when time is set");
}

}  // namespace
}  // namespace zerra::common
