/*
 * Carries each management operation from a typed method down to a blocking gRPC unary call. The
 * macro-generated methods make an empty reply, pass it with the method's full name to the caller
 * they hold, and return the filled reply or the error. ChannelCaller turns the options into a
 * client context, makes the call on its channel and converts the status into an Err.
 */
#include "controller/proto/management/client.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include <cstdlib>

#include "base/text.h"
#include "base/version.h"
#include "common/grpc_error.h"

namespace zerra::management {

Err ChannelCaller::Call(std::string_view full_method, const google::protobuf::Message& request,
                        google::protobuf::Message& reply, const CallOptions& options) {
  // A context serves one call only; a retried call gets a new one.
  grpc::ClientContext ctx;
  if (options.deadline) ctx.set_deadline(*options.deadline);
  for (const auto& [key, value] : options.metadata) ctx.AddMetadata(key, value);
  // CallOperation needs a NUL-terminated string, which a string_view does not promise, so the name
  // is copied; the copy outlives the blocking call.
  const std::string method(full_method);
  return common::CallErr(CallOperation(*channel_, method.c_str(), ctx, request, &reply));
}

std::shared_ptr<grpc::Channel> NewPlaintextChannel(const std::string& target, int max_recv_bytes,
                                                   int max_send_bytes) {
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(max_recv_bytes);
  args.SetMaxSendMessageSize(max_send_bytes);
  return grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), args);
}

// #name puts the operation's identifier into the path, so renaming a list entry also changes the
// method called on the wire.
#define ZERRA_MANAGEMENT_CLIENT_DEFINE(name, req, resp, verb, path)                                        \
  Result<::zerra_management::resp> ManagementClient::name(const CallOptions& options,                      \
                                                          const ::zerra_management::req& request) const {  \
    ::zerra_management::resp reply;                                                                        \
    if (Err e = cc_->Call("/zerra_management.Management/" #name, request, reply, options)) return Fail(e); \
    return reply;                                                                                          \
  }
ZERRA_MANAGEMENT_OPERATIONS(ZERRA_MANAGEMENT_CLIENT_DEFINE)
#undef ZERRA_MANAGEMENT_CLIENT_DEFINE

::zerra_management::Device_Info CommandLineDevice(std::string name, std::string serial) {
  ::zerra_management::Device_Info info;
  info.set_name(std::move(name));
  info.set_model(std::string(BuildArch));
  info.set_serial_number(std::move(serial));
  info.set_version(std::string(ProgramVersion));
  info.set_category(7);
  info.set_type(4);
  info.set_os("linux");
  const char* lang = std::getenv("LANG");
  // An unset LANG gives 1, as does "en_US.UTF-8"; "zh_CN.UTF-8" gives 2. The null test has to come
  // before ToLower.
  info.set_language(lang && ToLower(lang).starts_with("zh") ? 2 : 1);
  return info;
}

}  // namespace zerra::management
