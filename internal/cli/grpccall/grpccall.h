// Calling any operation of a compiled-in gRPC service by name, with a request in the
// protocol-buffers JSON mapping: the "rpc" command group (list, describe, call), the
// connection every zerractl command dials, and the JSON printers.
//
//   grpccall::CommandConfig cfg{.Use = "rpc", .ServiceName = "zerra_management.Management", ...};
//   root.AddCommand(grpccall::NewCommand(std::move(cfg)));
#pragma once

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <grpcpp/channel.h>

#include <chrono>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

#include "base/err.h"
#include "controller/proto/management/client.h"
#include "modules/cmdline/command.h"

namespace zerra::grpccall {

namespace pb = google::protobuf;

// The access token to attach, or why there is none.
using TokenFunc = std::function<Result<std::string>()>;

struct CommandConfig {
  std::string Use;          // the group's name
  std::string Short;        // its short help
  std::string ServiceName;  // "zerra_management.Management"
  // Read when a call runs.
  std::function<std::string()> Endpoint;
  std::function<std::chrono::nanoseconds()> Timeout;  // not positive: 30 s
  TokenFunc Token;                                    // none: calls carry no token
  bool AuthByDefault = false;                         // call attaches the token unless --no-auth
  std::string DefaultJSON;                            // request body when none is given
  std::string ExampleCallText;
};

// The group with its sub-commands list, describe and call.
std::unique_ptr<cmdline::Command> NewCommand(CommandConfig cfg);

// A connection to the controller: the channel, and the unary caller over it that
// attaches the token when there is one.
struct Conn {
  std::shared_ptr<grpc::Channel> channel;
  std::shared_ptr<management::UnaryCaller> caller;
  std::string token;
};

// A plaintext connection to `endpoint` (unchanged), with gRPC's default limits.
// Contacts nothing: connection problems are the first call's error.
Result<Conn> Dial(const std::string& endpoint, const std::string& token);

// The call options with "authorization" = the bare token added to what they hold.
management::CallOptions withToken(management::CallOptions options, const std::string& token);

// The typed management client over the connection's caller.
management::ManagementClient NewManagementClient(const Conn& conn);

// "/<service full name>/<method name>".
std::string fullMethod(const pb::ServiceDescriptor& service, const pb::MethodDescriptor& method);

// One call of a unary method with `body` as its request; the answer as marshalJSON writes it.
Result<std::string> CallUnary(const management::CallOptions& options, const Conn& conn,
                              const pb::ServiceDescriptor& service, const pb::MethodDescriptor& method,
                              std::string_view body);

// One call of a server-streaming method; each answer is written to `out` and flushed as it arrives.
Err CallServerStream(const management::CallOptions& options, const Conn& conn,
                     const pb::ServiceDescriptor& service, const pb::MethodDescriptor& method,
                     std::ostream& out, std::string_view body);

// The message in the JSON mapping: protocol field names, enum names, unset fields left
// out, two-blank indentation, a final line feed.
Result<std::string> marshalJSON(const pb::Message& message);

// Every field of the type with a placeholder value, in declaration order (no final line feed).
Result<std::string> JSONTemplate(const pb::Descriptor& type);

// Descriptors of the program's compiled-in protocol files.
Result<const pb::ServiceDescriptor*> resolveService(const std::string& name);
std::string normalizeMethodName(std::string_view text);
Result<std::pair<const pb::ServiceDescriptor*, const pb::MethodDescriptor*>> resolveMethod(
    const std::string& service, const std::string& method_text);

// The request body: --json, else the --json-file's content, else `default_json`, else "{}".
Result<std::string> readPayload(const std::string& json, const std::string& json_file,
                                const std::string& default_json);

}  // namespace zerra::grpccall
