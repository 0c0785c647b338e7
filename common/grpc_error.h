// Error records over gRPC, and the API-log line of every served call.
//
// A failed call leaves the server as status Unknown whose message is the record's
// JSON form; the client turns the status back into the record. Handlers are wrapped
// (gRPC server interceptors never see the handler's record): the wrapper times the
// call, converts its error and writes one line on the API log of the default logger:
//
//   [managerGrpc] /zerra_management.Management/Login -> OK (1.503ms)
//   [managerGrpc] /zerra_management.Management/Login -> Unknown (2ms): {"code":...}
//
// Call the wrappers directly in the override of the generated method: the gRPC
// method's name is taken from the override's own name. A handler that may wait (on a
// named lock, the store, the IAM server or a plug-in) runs on a worker pool, never on
// the gRPC callback thread, which gRPC shares among all servers of the process:
//
//   grpc::ServerUnaryReactor* Login(grpc::CallbackServerContext* ctx, const LoginRequest* req,
//                                   LoginResponse* resp) override {
//     return common::HandleUnaryOn<Management>(pool_, ctx, common::kManagerGrpc,
//                                              [=, this] { return Login(*req, resp); });
//   }
//   grpc::ServerWriteReactor<Payload>* RegisterServiceNode(grpc::CallbackServerContext* ctx,
//                                                          const SnRegistrationRequest* req) override {
//     return new NodeStream(common::StartCall<Controller>(common::kControllerGrpc), ...);
//   }                                // NodeStream derives from ServerStream<Payload>
#pragma once

#include <grpcpp/server_context.h>
#include <grpcpp/support/server_callback.h>
#include <grpcpp/support/status.h>

#include <atomic>
#include <exception>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock.h"
#include "base/err.h"
#include "base/handoff.h"
#include "base/worker_pool.h"
#include "modules/log/format.h"

namespace zerra::common {

// Names a gRPC server in API-log lines.
using LogModule = std::string_view;
inline constexpr LogModule kControllerGrpc = "controllerGrpc";
inline constexpr LogModule kManagerGrpc = "managerGrpc";

// No error: OK. Otherwise the error is adopted (or converted) by the process-wide
// instance and becomes status Unknown with the record's JSON form as message.
grpc::Status ToGRPCError(const Err& err);

// An error that is a gRPC status of its own, code and message (a request that
// does not decode, an operation that is not implemented). Its text is the message.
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

// The error of a failed client call: the status as the server or the transport
// answered it. Its text is "rpc error: code = <code name> desc = <message>".
class CallError : public ErrorRecord {
 public:
  explicit CallError(grpc::Status status) : status_(std::move(status)) {}
  std::string Text() const override;
  const grpc::Status& status() const { return status_; }

 private:
  grpc::Status status_;
};

// No error for OK, else a CallError.
Err CallErr(grpc::Status status);

// OK: no error. Otherwise the record in the status message, adopted, or, for a
// status that carries none (a transport failure), a "shared.system.internal"
// record whose reason is the message.
Err DecodeGRPCError(const grpc::Status& status);

// The same for an error value: a call error (also when wrapped) decodes its status;
// an error holding a StatusError is read as a status with the error's text; any
// other error (a handler's record, a plain text) is adopted as it is.
Err DecodeGRPCError(const Err& err);

// The code of the record that DecodeGRPCError finds in `err` ("" for no error).
std::string GRPCErrCode(const Err& err);

// The canonical names: "OK", "Canceled", "Unknown", "InvalidArgument", ...
std::string_view StatusCodeName(grpc::StatusCode code);

// The message a failed status carries.
std::string errorToString(const grpc::Status& status);

// Writes the API-log line of one call.
void printLogs(LogModule module, std::string_view method, Duration elapsed, const grpc::Status& status);

// One served call as the API log sees it, timed from its creation.
class APICall {
 public:
  APICall(LogModule module, std::string method);

  // Converts `err`, writes the call's API-log line and returns the status to send.
  grpc::Status Finish(const Err& err) const;
  // Writes the call's API-log line for a status that is not an error record.
  grpc::Status Finish(grpc::Status status) const;

  const std::string& method() const { return method_; }

 private:
  LogModule module_;
  std::string method_;
  Duration start_;
};

// The call served by the generated method whose override calls this.
template <class Service>
APICall StartCall(LogModule module, std::source_location where = std::source_location::current()) {
  return APICall(module, "/" + std::string(Service::service_full_name()) + "/" +
                             log::CallerFunction(where.function_name()));
}

// Serves a unary call with `handler` (returning Err; empty: OK).
template <class Service, class Handler>
grpc::ServerUnaryReactor* HandleUnary(grpc::CallbackServerContext* ctx, LogModule module, Handler&& handler,
                                      std::source_location where = std::source_location::current()) {
  APICall call = StartCall<Service>(module, where);
  grpc::Status status = call.Finish(std::forward<Handler>(handler)());
  auto* reactor = ctx->DefaultReactor();
  reactor->Finish(std::move(status));
  return reactor;
}

// Runs `serve` on `pool` and finishes `reactor` with its status there; the calling
// thread returns at once. A stopped pool answers UNAVAILABLE at once (and false:
// `serve` never runs), an escaping exception answers INTERNAL.
bool FinishOnPool(WorkerPool& pool, grpc::ServerUnaryReactor* reactor,
                  std::move_only_function<grpc::Status()> serve);

// An exception out of a handler as an error value.
Err CaughtError(std::exception_ptr caught);

// HandleUnary with `handler` run on `pool`. The handler runs after this returns:
// capture by value (the request and response pointers stay valid until the call
// finishes).
template <class Service, class Handler>
grpc::ServerUnaryReactor* HandleUnaryOn(WorkerPool& pool, grpc::CallbackServerContext* ctx, LogModule module,
                                        Handler&& handler,
                                        std::source_location where = std::source_location::current()) {
  auto* reactor = ctx->DefaultReactor();
  FinishOnPool(
      pool, reactor,
      [call = StartCall<Service>(module, where), handler = std::forward<Handler>(handler)]() mutable {
        Err err;
        try {
          err = handler();
        } catch (...) {
          err = CaughtError(std::current_exception());
        }
        return call.Finish(err);
      });
  return reactor;
}

// The base of server-streaming reactors: the stream is timed from its start to its
// final status, which FinishWith converts and logs once. Derived streams write with
// StartWrite and react to a finished write in OnWritten; the base marks each hand-off
// to gRPC and back for the race checker (base/handoff.h).
template <class Response>
class ServerStream : public grpc::ServerWriteReactor<Response> {
 public:
  // gRPC may cancel the stream before its first write: the call record is handed over now.
  explicit ServerStream(APICall call) : call_(std::move(call)) { HandOff(this); }

  void OnWriteDone(bool ok) final {
    TakeOver(this);
    OnWritten(ok);
  }

  void OnCancel() final {
    TakeOver(this);
    OnCancelled();
  }

 protected:
  // The client left or its deadline passed. A stream idle at that moment would
  // otherwise never finish: its reactor would stay and its log line never come. The
  // default ends the stream CANCELLED; a stream that finishes on its own terms
  // overrides it and must still finish.
  virtual void OnCancelled() {
    FinishWith(grpc::Status(grpc::StatusCode::CANCELLED, "the call was cancelled"));
  }

  // A write started earlier has finished (`ok` false: the stream is broken).
  virtual void OnWritten(bool ok) {}

  void StartWrite(const Response* response) {
    HandOff(this);
    grpc::ServerWriteReactor<Response>::StartWrite(response);
  }

  // Ends the stream with `err` (empty: OK). Later calls do nothing.
  void FinishWith(const Err& err) {
    if (finished_.exchange(true)) return;
    Finish(call_.Finish(err));
  }
  // The same with a status that is not an error record.
  void FinishWith(grpc::Status status) {
    if (finished_.exchange(true)) return;
    Finish(call_.Finish(std::move(status)));
  }

 private:
  void Finish(grpc::Status status) {
    HandOff(this);
    grpc::ServerWriteReactor<Response>::Finish(std::move(status));
  }

  APICall call_;
  std::atomic<bool> finished_{false};
};

}  // namespace zerra::common
