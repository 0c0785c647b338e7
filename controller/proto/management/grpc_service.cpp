#include "controller/proto/management/grpc_service.h"

#include <grpcpp/impl/codegen/proto_utils.h>
#include <grpcpp/impl/codegen/server_callback_handlers.h>
#include <grpcpp/impl/rpc_service_method.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/server_callback.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "base/handoff.h"
#include "common/error_handler.h"
#include "common/grpc_error.h"
#include "controller/proto/management/methods.h"
#include "controller/proto/management/status.h"

namespace zerra::management {

namespace {

// The handlers' closures are built on the thread that makes the service and run on
// gRPC's threads, before any member of ours could carry the hand-off: a token does.
char handlers_built;

class GrpcCallContext final : public CallContext {
 public:
  GrpcCallContext(grpc::CallbackServerContext& ctx, std::string_view full_method)
      : ctx_(ctx), full_method_(full_method) {}

  std::string_view FullMethod() const override { return full_method_; }

  std::optional<std::string> Metadata(std::string_view key) const override {
    const auto& md = ctx_.client_metadata();
    auto it = md.find(grpc::string_ref(key.data(), key.size()));
    if (it == md.end()) return std::nullopt;
    return std::string(it->second.data(), it->second.size());
  }

  std::string Peer() const override { return ctx_.peer(); }
  bool IsCancelled() const override { return ctx_.IsCancelled(); }
  std::optional<Time> Deadline() const override {
    const auto deadline = ctx_.deadline();
    if (deadline == std::chrono::system_clock::time_point::max()) return std::nullopt;  // infinite
    return Time::FromSystem(deadline);
  }

 private:
  grpc::CallbackServerContext& ctx_;
  std::string_view full_method_;
};

// Every method is served by one byte-buffer handler that decodes and encodes the
// messages itself with gRPC's own serialisation: one handler type for all
// operations instead of one per request and response pair keeps this file
// quick to compile.
class ManagementService final : public grpc::Service {
 public:
  ManagementService(std::shared_ptr<ManagementServer> impl, WorkerPool& pool, CallWrapper wrap,
                    WaitingCalls waiting)
      : impl_(std::move(impl)),
        pool_(pool),
        wrap_(wrap ? std::move(wrap) : LoggedCall),
        waits_({.max_threads = waiting.threads,
                .idle_timeout = std::chrono::seconds(10),
                .name = "zerra-waits"}),
        waiting_(waits_, {.in_flight = waiting.per_caller, .queued = waiting.queued_per_caller}) {
    // Methods are added in operation order, so the method index is the operation index.
    const std::span<const Method> methods = Methods();
    for (const Method& method : methods) {
      AddMethod(new grpc::internal::RpcServiceMethod(method.op->full_method.data(),
                                                     grpc::internal::RpcMethod::NORMAL_RPC, nullptr));
      // Operations may wait on locks, the store, the IAM server or plug-ins: they run
      // on the pool, and the callback thread goes back to gRPC at once. Those that
      // only read memory are answered here, which spares two thread hand-offs.
      const auto index = static_cast<std::size_t>(&method - methods.data());
      answersFromMemory_.push_back(impl_->AnswersFromMemory(index));
      // The closure stays within std::function's own storage (two pointers): a
      // larger one is kept on the heap and its pointer read before TakeOver below.
      MarkMethodRawCallback(
          static_cast<int>(index),
          new grpc::internal::CallbackUnaryHandler<grpc::ByteBuffer, grpc::ByteBuffer>(
              [this, &method](grpc::CallbackServerContext* ctx, const grpc::ByteBuffer* request,
                              grpc::ByteBuffer* response) {
                TakeOver(&handlers_built);  // before the closure's captures are read
                auto* reactor = ctx->DefaultReactor();
                if (answersFromMemory_[static_cast<std::size_t>(&method - Methods().data())]) {
                  reactor->Finish(Serve(*ctx, method, *request, *response));
                  return reactor;
                }
                CallStarts();
                if (WaitsForNodes(method)) {
                  if (!pool_.Submit([this, &method, ctx, request, response, reactor] {
                        AdmitWaiting(method, ctx, request, response, reactor);
                      })) {
                    reactor->Finish(grpc::Status(grpc::StatusCode::UNAVAILABLE, "server is shutting down"));
                    CallEnds();
                  }
                  return reactor;
                }
                const bool queued =
                    common::FinishOnPool(pool_, reactor, [this, &method, ctx, request, response] {
                      grpc::Status status = Serve(*ctx, method, *request, *response);
                      CallEnds();  // the last touch of this object
                      return status;
                    });
                if (!queued) CallEnds();
                return reactor;
              }));
    }
    HandOff(&handlers_built);  // to the gRPC threads that run the handlers
  }

  // A call still running on the pool reads this object: wait for it.
  ~ManagementService() override {
    {
      std::unique_lock lock(calls_mu_);
      calls_done_.wait(lock, [&] { return calls_ == 0; });
    }
    waits_.Stop();  // the lanes' last steps end before the lanes go
  }

 private:
  static bool WaitsForNodes(const Method& method) {
    return method.response->GetDescriptor() == ::zerra_management::Ops_Responses::descriptor();
  }

  // On the pool: learns the caller, then queues the call in the caller's lane on the
  // pool of waiting calls, or answers it here.
  void AdmitWaiting(const Method& method, grpc::CallbackServerContext* ctx, const grpc::ByteBuffer* request,
                    grpc::ByteBuffer* response, grpc::ServerUnaryReactor* reactor) {
    GrpcCallContext call_ctx(*ctx, method.op->full_method);
    Result<std::string> caller = CallerOf(call_ctx);
    if (caller && waiting_.Submit(*caller, [this, &method, ctx, request, response, reactor](bool run) {
          grpc::Status status = run ? Serve(*ctx, method, *request, *response)
                                    : grpc::Status(grpc::StatusCode::UNAVAILABLE, "server is shutting down");
          reactor->Finish(std::move(status));
          CallEnds();
        }))
      return;
    const Err refused = caller ? TooManyWaitingCalls() : caller.error();
    reactor->Finish(wrap_(*method.op, call_ctx, [&] { return refused; }));
    CallEnds();
  }

  Result<std::string> CallerOf(CallContext& ctx) {
    try {
      return impl_->CallerKey(ctx);
    } catch (...) {
      return Fail(common::CaughtError(std::current_exception()));
    }
  }

  void CallStarts() {
    std::lock_guard lock(calls_mu_);
    calls_++;
  }
  void CallEnds() {
    std::lock_guard lock(calls_mu_);
    if (--calls_ == 0) calls_done_.notify_all();
  }

  grpc::Status Serve(grpc::CallbackServerContext& ctx, const Method& method, grpc::ByteBuffer request_bytes,
                     grpc::ByteBuffer& response_bytes) {
    using Traits = grpc::SerializationTraits<google::protobuf::Message>;
    std::unique_ptr<google::protobuf::Message> request(method.request->New());
    // A request that does not decode is answered here: neither the wrapper nor the operation sees it.
    if (grpc::Status status = Traits::Deserialize(&request_bytes, request.get()); !status.ok()) return status;

    std::unique_ptr<google::protobuf::Message> response(method.response->New());
    GrpcCallContext call_ctx(ctx, method.op->full_method);
    Invoke invoke = [&]() -> Err { return CallMethod(method, *impl_, call_ctx, *request, *response); };
    grpc::Status status = wrap_(*method.op, call_ctx, invoke);
    if (!status.ok()) return status;
    bool own_buffer = false;
    return Traits::Serialize(*response, &response_bytes, &own_buffer);
  }

  std::shared_ptr<ManagementServer> impl_;
  WorkerPool& pool_;
  CallWrapper wrap_;
  std::mutex calls_mu_;
  std::condition_variable calls_done_;
  int calls_ = 0;  // on the pool or waiting for it
  WorkerPool waits_;  // calls that wait for nodes
  KeyedLanes waiting_;
  std::vector<bool> answersFromMemory_;  // by operation index; written before the hand-off to gRPC
};

}  // namespace

grpc::Status LoggedCall(const Operation& op, CallContext&, const Invoke& invoke) {
  const common::APICall call(common::kManagerGrpc, std::string(op.full_method));
  return call.Finish(invoke());
}

grpc::Status PlainCall(const Operation&, CallContext&, const Invoke& invoke) {
  return ToStatus(invoke());
}

Err TooManyWaitingCalls() {
  return common::NewError("shared.request.too_many",
                          errors::WithReason("too many of the caller's calls are waiting for nodes"));
}

std::unique_ptr<grpc::Service> NewManagementService(std::shared_ptr<ManagementServer> impl, WorkerPool& pool,
                                                    CallWrapper wrap, WaitingCalls waiting) {
  return std::make_unique<ManagementService>(std::move(impl), pool, std::move(wrap), waiting);
}

std::unique_ptr<grpc::Service> RegisterManagementServer(grpc::ServerBuilder& builder,
                                                        std::shared_ptr<ManagementServer> impl, WorkerPool& pool,
                                                        CallWrapper wrap) {
  auto service = NewManagementService(std::move(impl), pool, std::move(wrap));
  builder.RegisterService(service.get());
  return service;
}

}  // namespace zerra::management
