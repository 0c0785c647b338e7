// The management service on a gRPC server (callback API), built from the
// operation list: one unary method per operation, in schema order, each
// decoding its request, calling the implementation on a worker pool and
// answering its result.
#pragma once

#include <grpcpp/impl/service_type.h>
#include <grpcpp/support/status.h>

#include <functional>
#include <memory>

#include "base/err.h"
#include "base/keyed_lanes.h"
#include "base/worker_pool.h"
#include "controller/proto/management/server.h"

namespace grpc {
class ServerBuilder;
}

namespace zerra::management {

// Runs the implementation's operation for one call and gives back its error.
using Invoke = std::function<Err()>;

// Wraps every call of every operation, e.g. to time it, convert its error and
// write a log line. It is handed the operation, the call and `invoke` (which it
// runs at most once) and answers the status the client gets. A request that
// does not decode never gets this far.
using CallWrapper = std::function<grpc::Status(const Operation& op, CallContext& ctx, const Invoke& invoke)>;

// The management server's wrapper, used when none is given: times the call,
// turns its error into the system's gRPC error (status Unknown with the error
// record's JSON) and writes the call's API-log line as module "managerGrpc".
grpc::Status LoggedCall(const Operation& op, CallContext& ctx, const Invoke& invoke);

// No timing, conversion or log: an error with a status of its own (StatusError)
// keeps it, any other answers UNKNOWN with its text.
grpc::Status PlainCall(const Operation& op, CallContext& ctx, const Invoke& invoke);

// The calls that wait for nodes' answers (the operations answering Ops.Responses:
// service operations and configuration operations, which wait up to the service's
// timeout) run on a pool of their own, so they never hold the pool that serves every
// other call. One caller (ManagementServer::CallerKey) has at most `per_caller` of
// them waiting at a time and `queued_per_caller` more in line; past that a call is
// refused with "shared.request.too_many".
struct WaitingCalls {
  size_t threads = 256;
  size_t per_caller = 8;
  size_t queued_per_caller = 64;
};

// The error of a waiting call refused past its caller's bound.
Err TooManyWaitingCalls();

// The service that serves `impl`, for grpc::ServerBuilder::RegisterService. An
// operation `impl` answers from memory (ManagementServer::AnswersFromMemory) is
// answered on gRPC's callback thread; every other call runs on `pool` (operations
// may block; gRPC's callback threads must not), so size its upper bound for the
// calls that may wait at once. The pool must outlive
// the server: shut the server down first.
std::unique_ptr<grpc::Service> NewManagementService(std::shared_ptr<ManagementServer> impl, WorkerPool& pool,
                                                    CallWrapper wrap = LoggedCall, WaitingCalls waiting = {});

// Registers the service on `builder`. The returned service must outlive the
// server that the builder makes.
[[nodiscard]] std::unique_ptr<grpc::Service> RegisterManagementServer(grpc::ServerBuilder& builder,
                                                                      std::shared_ptr<ManagementServer> impl,
                                                                      WorkerPool& pool,
                                                                      CallWrapper wrap = LoggedCall);

}  // namespace zerra::management
