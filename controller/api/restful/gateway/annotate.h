// What a REST route's call carries in from its request: the operation's full
// name, the route's template, a deadline from "Grpc-Timeout" and the incoming
// metadata made from the headers.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/err.h"
#include "controller/api/restful/gateway/mux.h"

namespace zerra::gateway {

struct Annotation {
  std::string fullMethod;           // "/zerra_management.Management/GetInfo"
  std::string_view pattern;         // the route's template, "/info"
  std::optional<Duration> timeout;  // none without "Grpc-Timeout" or with a zero one
  Metadata metadata;                // lower-case keys
};

// Reads the request's headers for the route of `fullMethod` and `pattern`:
//   "X-Auth-Token" values (any letter case), then "Authorization" values, under
//   "authorization", so a token header always wins over the other;
//   every other header the matcher passes, a "-Bin" one base64-decoded;
//   "client-ip".
// Fails with InvalidArgument on a "Grpc-Timeout" that is not digits and one
// unit of H, M, S, m, u, n, and on a "-Bin" value that is not base64.
Result<Annotation> annotateContext(const Request& req, std::string_view fullMethod, std::string_view pattern);

// A "Grpc-Timeout" value; a length beyond the clock's range is held at the
// longest duration.
std::optional<Duration> timeoutDecode(std::string_view text);

// The standard alphabet, with or without padding; fails with the offending
// byte's position.
Result<std::string> decodeBinHeader(std::string_view value);

// "grpc-metadata-trace-bin" -> "Grpc-Metadata-Trace-Bin"; a name with bytes
// that no header name has stays as it is.
std::string CanonicalHeaderKey(std::string_view name);

}  // namespace zerra::gateway
