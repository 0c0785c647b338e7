// Transport settings shared by the node-facing and the management gRPC servers:
// size limits, keep-alive and flow-control windows from the server's section, and
// the one runtime-log line that tells what a server runs with.
#pragma once

#include <grpcpp/server_builder.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/err.h"
#include "controller/config/config.h"

namespace zerra::grpcapi {

// "grpc-default" for 0, else whole megabytes and "MB".
std::string windowDesc(int32_t bytes);

// One channel argument of a server.
using ServerOption = std::function<void(grpc::ServerBuilder&)>;

// The stream window option when `window` > 0, then the connection window option
// when `connWindow` > 0.
std::vector<ServerOption> windowOptions(int32_t window, int32_t connWindow);

// Size limits, keep-alive parameters and enforcement, then the windows, from a
// server's section. A keep-alive value of 0 leaves the library's default.
std::vector<ServerOption> serverOptions(const controller::config::GrpcServer& sizes,
                                        const controller::config::GrpcKeepalive& keepalive);

// "<name> transport on <addr>: max_recv=..MB max_send=..MB window=.. conn_window=..
// keepalive_time=.. min_time=.." to the runtime log.
void logEffectiveServerTransport(std::string_view name, std::string_view addr, int maxRecv, int maxSend,
                                 int32_t window, int32_t connWindow, Duration keepaliveTime,
                                 Duration minTime);

// The address gRPC binds for a configured one: ":port" is every interface.
std::string grpcBindAddress(std::string_view address);

// Binds and releases `address` once, so a port in use or an unknown host is
// reported before anything else is built.
Err probeListen(std::string_view address);

}  // namespace zerra::grpcapi
