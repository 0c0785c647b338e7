// gRPC statuses as error values, and the status a client gets for an error.
#pragma once

#include <grpcpp/support/status.h>

#include "base/err.h"
#include "common/grpc_error.h"

namespace zerra::management {

// An error that is a gRPC status of its own, code and message (the
// not-implemented answer of an operation). Its text is the message.
using common::StatusErr;
using common::StatusError;

// No error is OK; a StatusError keeps its code and message; any other error
// answers UNKNOWN with the error's text.
grpc::Status ToStatus(const Err& err);

}  // namespace zerra::management
