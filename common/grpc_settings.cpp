/*
 * Turns configured gRPC numbers into the units the transport takes, failing with a message that
 * names the setting. GrpcWindowSizes checks each window through GrpcSizeBytes before it compares
 * the two.
 */
#include "common/grpc_settings.h"

#include <absl/synchronization/mutex.h>

#include "base/printf.h"

namespace zerra::common {

Result<int32_t> GrpcSizeBytes(std::string_view key, int mb, bool optional) {
  // Tested ahead of the range, which would reject 0 as too small.
  if (optional && mb == 0) return 0;
  if (mb < 1 || mb > MaxGrpcSizeMB)
    return Fail(Errorf("%s must be between 1 and %d MB, got %d", key, MaxGrpcSizeMB, mb));
  // The limit keeps this product in range: 2047 MB is 2146435072 bytes, just under the int32_t
  // maximum of 2147483647.
  return static_cast<int32_t>(mb) * (1 << 20);
}

Result<GrpcWindows> GrpcWindowSizes(std::string_view keyPrefix, int streamMB, int connMB) {
  std::string prefix(keyPrefix);
  auto stream = GrpcSizeBytes(prefix + ".initial_window_size", streamMB, true);
  if (!stream) return Fail(stream.error());
  auto conn = GrpcSizeBytes(prefix + ".initial_conn_window_size", connMB, true);
  if (!conn) return Fail(conn.error());
  // A 0 stands for the transport's default, whose size is not known here, so such a pair is not
  // compared.
  if (*stream != 0 && *conn != 0 && *conn < *stream)
    return Fail(Errorf("%s.initial_window_size (%d MB) must not exceed %s.initial_conn_window_size (%d MB)",
                       prefix, streamMB, prefix, connMB));
  return GrpcWindows{*stream, *conn};
}

Result<GrpcKeepaliveTimes> GrpcKeepaliveDurations(std::string_view keyPrefix, int timeSec, int timeoutSec) {
  if (timeSec < 0 || timeoutSec < 0)
    return Fail(Errorf("%s.keepalive time and timeout must not be negative", keyPrefix));
  // The reverse, a time-out without a time, is accepted.
  if (timeSec > 0 && timeoutSec == 0)
    return Fail(Errorf("%s.keepalive.timeout must be greater than 0 when time is set", keyPrefix));
  return GrpcKeepaliveTimes{std::chrono::seconds(timeSec), std::chrono::seconds(timeoutSec)};
}

void SkipLockOrderChecksInRelease() {
#ifdef NDEBUG
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
#endif
}

}  // namespace zerra::common
