// The client side of the management service: a unary caller (the channel caller,
// or decorators around it that attach tokens), and ManagementClient with one
// typed operation per entry of the operation list.
//
//   auto channel = NewPlaintextChannel("localhost:52766", 1024 << 20, 1024 << 20);
//   ManagementClient client = NewManagementClient(std::make_shared<ChannelCaller>(channel));
//   Result<pb::ControllerInfo> info = client.GetInfo({}, pb::Empty());
//   if (!info) ... info.error().Message()   // "rpc error: code = Unavailable desc = ..."
//
// A failed call comes back as a common::CallError holding the status; the client
// adds no deadline and rewrites no error.
#pragma once

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/impl/channel_interface.h>
#include <grpcpp/impl/client_unary_call.h>
#include <grpcpp/impl/codegen/proto_utils.h>
#include <grpcpp/impl/rpc_method.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/err.h"
#include "controller/proto/management/operations.h"

namespace zerra::management {

// One unary call of the method `full_method` ("/zerra_management.Management/GetInfo",
// NUL-terminated). `request` and `response` must be of the method's message types;
// the response is filled when the status is OK.
inline grpc::Status CallOperation(grpc::ChannelInterface& channel, const char* full_method,
                                  grpc::ClientContext& ctx, const google::protobuf::Message& request,
                                  google::protobuf::Message* response) {
  const grpc::internal::RpcMethod method(full_method, grpc::internal::RpcMethod::NORMAL_RPC);
  return grpc::internal::BlockingUnaryCall<google::protobuf::Message, google::protobuf::Message>(
      &channel, method, &ctx, request, response);
}

// One unary call of `op`.
inline grpc::Status CallOperation(grpc::ChannelInterface& channel, const Operation& op,
                                  grpc::ClientContext& ctx, const google::protobuf::Message& request,
                                  google::protobuf::Message* response) {
  return CallOperation(channel, op.full_method.data(), ctx, request, response);
}

// What one call carries besides its messages.
struct CallOptions {
  std::optional<std::chrono::system_clock::time_point> deadline;  // absolute; none: no deadline
  std::vector<std::pair<std::string, std::string>> metadata;      // outgoing, in order
};

// Makes one unary call by full method name; a failed call is a common::CallError
// (or whatever error a decorator makes). Implementations may be shared by threads.
class UnaryCaller {
 public:
  virtual ~UnaryCaller() = default;
  virtual Err Call(std::string_view full_method, const google::protobuf::Message& request,
                   google::protobuf::Message& reply, const CallOptions& options) = 0;
};

// Calls over a gRPC channel, with a fresh client context per call.
class ChannelCaller final : public UnaryCaller {
 public:
  explicit ChannelCaller(std::shared_ptr<grpc::ChannelInterface> channel) : channel_(std::move(channel)) {}
  Err Call(std::string_view full_method, const google::protobuf::Message& request,
           google::protobuf::Message& reply, const CallOptions& options) override;
  const std::shared_ptr<grpc::ChannelInterface>& channel() const { return channel_; }

 private:
  std::shared_ptr<grpc::ChannelInterface> channel_;
};

// A plaintext channel to `target` ("host:port") with the largest message received
// and sent, in bytes. Making it contacts nothing: the first call connects.
std::shared_ptr<grpc::Channel> NewPlaintextChannel(const std::string& target, int max_recv_bytes,
                                                   int max_send_bytes);

// One operation per management operation, named as it: each makes a new reply,
// calls "/zerra_management.Management/<Name>" with the request unchanged, and
// answers the reply or the caller's error unchanged. It keeps no state but the
// shared caller, which it never closes.
class ManagementClient {
 public:
  explicit ManagementClient(std::shared_ptr<UnaryCaller> caller) : cc_(std::move(caller)) {}

#define ZERRA_MANAGEMENT_CLIENT_DECLARE(name, req, resp, verb, path)                                        \
  Result<::zerra_management::resp> name(const CallOptions& options, const ::zerra_management::req& request) \
      const;
  ZERRA_MANAGEMENT_OPERATIONS(ZERRA_MANAGEMENT_CLIENT_DECLARE)
#undef ZERRA_MANAGEMENT_CLIENT_DECLARE

  const std::shared_ptr<UnaryCaller>& caller() const {
    return cc_;
  }

 private:
  std::shared_ptr<UnaryCaller> cc_;
};

inline ManagementClient NewManagementClient(std::shared_ptr<UnaryCaller> caller) {
  return ManagementClient(std::move(caller));
}

// The device record a command line sends at login: `name` for this machine, the build's
// architecture and version, `serial` (the machine id; "" when unknown), and the user's language
// as LANG gives it.
::zerra_management::Device_Info CommandLineDevice(std::string name, std::string serial);

}  // namespace zerra::management
