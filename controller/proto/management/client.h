// Calling a management operation over a gRPC channel, chosen at run time from
// the operation list (a generic caller by name) or by a typed message pair.
#pragma once

#include <grpcpp/client_context.h>
#include <grpcpp/impl/channel_interface.h>
#include <grpcpp/impl/client_unary_call.h>
#include <grpcpp/impl/codegen/proto_utils.h>
#include <grpcpp/impl/rpc_method.h>

#include "controller/proto/management/operations.h"

namespace zerra::management {

// One unary call of `op`. `request` and `response` must be of the operation's
// message types; the response is filled when the status is OK.
inline grpc::Status CallOperation(grpc::ChannelInterface& channel, const Operation& op,
                                  grpc::ClientContext& ctx, const google::protobuf::Message& request,
                                  google::protobuf::Message* response) {
  const grpc::internal::RpcMethod method(op.full_method.data(), grpc::internal::RpcMethod::NORMAL_RPC);
  return grpc::internal::BlockingUnaryCall<google::protobuf::Message, google::protobuf::Message>(
      &channel, method, &ctx, request, response);
}

}  // namespace zerra::management
