// The decode, call and encode table of the management operations: for every
// operation, prototypes of its request and response messages and a call of the
// implementation with the concrete types. The gRPC service decodes bytes into the
// request, the REST binding JSON; both call through this table.
//
//   const Method& m = Methods()[OperationIndex::GetInfo];
//   std::unique_ptr<Message> req(m.request->New()), resp(m.response->New());
//   ... decode into *req ...
//   if (Err e = CallMethod(m, impl, ctx, *req, *resp)) ...;
#pragma once

#include <google/protobuf/message.h>

#include <span>

#include "base/err.h"
#include "controller/proto/management/server.h"

namespace zerra::management {

struct Method {
  const Operation* op;
  const google::protobuf::Message* request;  // prototypes
  const google::protobuf::Message* response;
  Err (*call)(ManagementServer&, CallContext&, const google::protobuf::Message& request,
              google::protobuf::Message& response);
};

// One entry per operation, at its operation index.
std::span<const Method> Methods();

// Calls the operation of `method` on `impl`; the response is filled when it succeeds.
// An exception out of the implementation becomes an error naming the operation.
Err CallMethod(const Method& method, ManagementServer& impl, CallContext& ctx,
               const google::protobuf::Message& request, google::protobuf::Message& response);

}  // namespace zerra::management
