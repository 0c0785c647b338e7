// Checks and conversions of the gRPC size, window and keep-alive settings, which
// the configuration gives in MB and seconds.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/clock.h"
#include "base/err.h"

namespace zerra::common {

// The largest size in MB the gRPC settings accept: 2047 MB still fits the signed
// 32-bit window sizes, 2048 MB would not.
inline constexpr int MaxGrpcSizeMB = 2047;

// `mb` in bytes: 1 to 2047 MB, or 0 (giving 0) when `optional`. Anything else
// fails with "<key> must be between 1 and 2047 MB, got <mb>".
Result<int32_t> GrpcSizeBytes(std::string_view key, int mb, bool optional);

struct GrpcWindows {
  int32_t Stream = 0;  // bytes; 0 = the transport's default
  int32_t Conn = 0;
};

// The stream and connection flow-control windows of "<keyPrefix>.initial_window_size"
// and "<keyPrefix>.initial_conn_window_size"; the stream window may not exceed the
// connection window when both are set.
Result<GrpcWindows> GrpcWindowSizes(std::string_view keyPrefix, int streamMB, int connMB);

struct GrpcKeepaliveTimes {
  Duration Time{};
  Duration Timeout{};
};

// The keep-alive time and time-out of "<keyPrefix>.keepalive": neither negative,
// and a time-out whenever a time is set.
Result<GrpcKeepaliveTimes> GrpcKeepaliveDurations(std::string_view keyPrefix, int timeSec, int timeoutSec);

// The distribution's build of gRPC's lock library checks the order of every lock
// taken against one graph shared by the whole process, which serialises all of
// gRPC's threads on it. A release build turns that off; a debug build keeps it.
// Call at the start of main, before gRPC starts a thread.
void SkipLockOrderChecksInRelease();

}  // namespace zerra::common
