// gRPC statuses as error values, and the status a client gets for an error.
#pragma once

#include <grpcpp/support/status.h>

#include <string>

#include "base/err.h"

namespace zerra::management {

// An error that is a gRPC status of its own, code and message (the
// not-implemented answer of an operation). Its text is the message.
class StatusError : public ErrorRecord {
 public:
  StatusError(grpc::StatusCode code, std::string message) : code_(code), message_(std::move(message)) {}
  std::string Text() const override { return message_; }
  grpc::StatusCode code() const { return code_; }

 private:
  grpc::StatusCode code_;
  std::string message_;
};

Err StatusErr(grpc::StatusCode code, std::string message);

// No error is OK; a StatusError keeps its code and message; any other error
// answers UNKNOWN with the error's text.
grpc::Status ToStatus(const Err& err);

}  // namespace zerra::management
