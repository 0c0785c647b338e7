// A listener check before a gRPC server is built: the library binds only when the
// server starts, after the options and services are in place.
#pragma once

#include <string_view>

#include "base/err.h"

namespace zerra::grpcapi {

// Binds and releases `address` (":port", "host:port", "[v6]:port") once, so a port
// in use or an unknown host is reported before anything else is done.
Err probeListen(std::string_view address);

}  // namespace zerra::grpcapi
