/*
 * Carries out the calls: dials a channel, builds request and reply messages from descriptors at
 * run time, and turns answers into JSON. Unary calls go through conn.caller, which Dial wraps so
 * that it adds the token; a streaming call uses conn.channel directly and adds conn.token itself.
 * Both parse the body before sending, so a malformed request fails locally.
 */
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/util/json_util.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/impl/rpc_method.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/sync_stream.h>

#include "base/file.h"
#include "base/printf.h"
#include "base/text.h"
#include "common/grpc_error.h"
#include "internal/cli/grpccall/grpccall.h"

namespace zerra::grpccall {
namespace {

// Adds the token to every call's metadata, keeping what the call already carries.
class TokenAttacher final : public management::UnaryCaller {
 public:
  TokenAttacher(std::shared_ptr<management::UnaryCaller> next, std::string token)
      : next_(std::move(next)), token_(std::move(token)) {}
  Err Call(std::string_view full_method, const pb::Message& request, pb::Message& reply,
           const management::CallOptions& options) override {
    // withToken takes its options by value, so the caller's own options stay unchanged and can be
    // reused without gathering a token per call.
    return next_->Call(full_method, request, reply, withToken(options, token_));
  }

 private:
  std::shared_ptr<management::UnaryCaller> next_;
  std::string token_;
};

// Empty messages of a method's types, made from their descriptors.
class Messages {
 public:
  // The new message depends on its prototype, which factory_ owns. A Messages object must
  // therefore outlive what it makes, which is why the callers declare it first.
  std::unique_ptr<pb::Message> New(const pb::Descriptor& type) {
    return std::unique_ptr<pb::Message>(factory_.GetPrototype(&type)->New());
  }

 private:
  pb::DynamicMessageFactory factory_{pb::DescriptorPool::generated_pool()};
};

// Default parse options reject unknown fields, so a misspelt member is an error instead of being
// dropped.
Err ParseRequest(std::string_view body, pb::Message& request) {
  auto status = pb::util::JsonStringToMessage(body, &request, pb::util::JsonParseOptions());
  if (status.ok()) return Err();
  const Err cause = Err::New(std::string(status.message()));
  return Err::Wrap("invalid request json: " + cause.Message(), cause);
}

}  // namespace

management::CallOptions withToken(management::CallOptions options, const std::string& token) {
  // This appends and does not replace: an "authorization" entry already present would be sent as
  // well.
  options.metadata.emplace_back("authorization", token);
  return options;
}

Result<Conn> Dial(const std::string& endpoint, const std::string& token) {
  // Trimming serves this check alone; the channel gets the endpoint as it was passed in.
  if (TrimSpace(endpoint).empty()) return Fail(Err::New("endpoint cannot be empty"));
  Conn conn;
  conn.channel = grpc::CreateChannel(endpoint, grpc::InsecureChannelCredentials());
  conn.caller = std::make_shared<management::ChannelCaller>(conn.channel);
  // Without a token the plain caller stays, so no empty "authorization" entry is sent.
  if (!token.empty()) conn.caller = std::make_shared<TokenAttacher>(conn.caller, token);
  conn.token = token;
  return conn;
}

management::ManagementClient NewManagementClient(const Conn& conn) {
  return management::NewManagementClient(conn.caller);
}

Result<std::string> CallUnary(const management::CallOptions& options, const Conn& conn,
                              const pb::ServiceDescriptor& service, const pb::MethodDescriptor& method,
                              std::string_view body) {
  Messages messages;
  auto request = messages.New(*method.input_type());
  if (Err e = ParseRequest(body, *request)) return Fail(e);
  auto reply = messages.New(*method.output_type());
  if (Err e = conn.caller->Call(fullMethod(service, method), *request, *reply, options)) return Fail(e);
  return marshalJSON(*reply);
}

Err CallServerStream(const management::CallOptions& options, const Conn& conn,
                     const pb::ServiceDescriptor& service, const pb::MethodDescriptor& method,
                     std::ostream& out, std::string_view body) {
  Messages messages;
  auto request = messages.New(*method.input_type());
  if (Err e = ParseRequest(body, *request)) return e;

  // The context has to outlive the reader, so it is declared before it.
  grpc::ClientContext ctx;
  if (options.deadline) ctx.set_deadline(*options.deadline);
  const management::CallOptions sent = conn.token.empty() ? options : withToken(options, conn.token);
  for (const auto& [key, value] : sent.metadata) ctx.AddMetadata(key, value);
  // RpcMethod keeps just the pointer to the name, so the string needs a variable that lives as
  // long as rpc.
  const std::string name = fullMethod(service, method);
  const grpc::internal::RpcMethod rpc(name.c_str(), grpc::internal::RpcMethod::SERVER_STREAMING);
  // Sends the request and closes the sending side.
  std::unique_ptr<grpc::ClientReader<pb::Message>> reader(
      grpc::internal::ClientReaderFactory<pb::Message>::Create(conn.channel.get(), rpc, &ctx, *request));
  for (;;) {
    auto reply = messages.New(*method.output_type());
    // Read returns false both at the normal end and on a failure; the status from Finish below
    // tells them apart.
    if (!reader->Read(reply.get())) break;
    auto text = marshalJSON(*reply);
    if (!text) {
      // Finish waits for the stream to end, so the call is cancelled first; otherwise it could
      // block on answers nobody reads. The formatting error is what gets reported, not the
      // cancelled status.
      ctx.TryCancel();
      reader->Finish();
      return text.error();
    }
    out << *text << std::flush;
  }
  return common::CallErr(reader->Finish());
}

Result<std::string> readPayload(const std::string& json, const std::string& json_file,
                                const std::string& default_json) {
  // Emptiness stands for "not given", so an empty --json value falls through to the file, then the
  // default, then "{}".
  if (!json.empty() && !json_file.empty())
    return Fail(Err::New("use either --json or --json-file, not both"));
  if (!json.empty()) return json;
  if (!json_file.empty()) return ReadFile(json_file);
  if (!default_json.empty()) return default_json;
  return std::string("{}");
}

}  // namespace zerra::grpccall
