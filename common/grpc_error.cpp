/*
 * Carries errors across gRPC calls in both directions and logs how a served call ended. On the way
 * out, APICall::Finish turns an Err into a status through ToGRPCError, writes the log line and
 * hands the status back for sending. On the way in, the DecodeGRPCError overloads find the status
 * message and let the process-wide instance rebuild the record from it. FinishOnPool moves a unary
 * call to a worker and sees to it that its reactor is finished there or, if the pool refuses, at
 * once.
 */
#include "common/grpc_error.h"

#include "base/printf.h"
#include "base/text.h"
#include "common/error_handler.h"
#include "modules/errors/errors.h"
#include "modules/log/log.h"

namespace zerra::common {

grpc::Status ToGRPCError(const Err& err) {
  if (!err) return grpc::Status::OK;
  Err adopted = ErrHandler().FromError(err);
  return grpc::Status(grpc::StatusCode::UNKNOWN, adopted.As<errors::Error>()->Marshal());
}

Err StatusErr(grpc::StatusCode code, std::string message) {
  return Err::FromRecord(std::make_shared<StatusError>(code, std::move(message)));
}

Err DecodeGRPCError(const grpc::Status& status) {
  if (status.ok()) return {};
  return ErrHandler().FromErrorString(status.error_message());
}

std::string CallError::Text() const {
  return Sprintf("rpc error: code = %s desc = %s", StatusCodeName(status_.error_code()), status_.error_message());
}

Err CallErr(grpc::Status status) {
  if (status.ok()) return {};
  return Err::FromRecord(std::make_shared<CallError>(std::move(status)));
}

Err DecodeGRPCError(const Err& err) {
  if (!err) return {};
  // Looked up before any text is used: a CallError reads as "rpc error: code = ...", while the
  // record's JSON sits in the message of the status it holds.
  if (auto call = err.As<CallError>()) return DecodeGRPCError(call->status());
  // A wrapped status reads as the whole text, as its status message would.
  if (err.As<StatusError>()) return ErrHandler().FromErrorString(err.Message());
  return ErrHandler().FromError(err);
}

std::string GRPCErrCode(const Err& err) {
  Err decoded = DecodeGRPCError(err);
  auto record = decoded.As<errors::Error>();
  return record ? record->Code : "";
}

std::string_view StatusCodeName(grpc::StatusCode code) {
  static constexpr std::string_view kNames[] = {
      "OK",       "Canceled",       "Unknown",          "InvalidArgument",   "DeadlineExceeded",
      "NotFound", "AlreadyExists",  "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
      "Aborted",  "OutOfRange",     "Unimplemented",    "Internal",          "Unavailable",
      "DataLoss", "Unauthenticated"};
  auto i = static_cast<size_t>(code);
  // Codes 0 to 16 index the 17 names; 17 gives "Unknown", and so does a negative code, which the
  // cast to size_t makes huge.
  return i < std::size(kNames) ? kNames[i] : "Unknown";
}

std::string errorToString(const grpc::Status& status) {
  return status.error_message();
}

void printLogs(LogModule module, std::string_view method, Duration elapsed, const grpc::Status& status) {
  std::string took = FormatDuration(elapsed);
  if (status.ok()) {
    log::A().Infof("[%s] %s -> %s (%s)", module, method, StatusCodeName(status.error_code()), took);
  } else {
    log::A().Errorf("[%s] %s -> %s (%s): %s", module, method, StatusCodeName(status.error_code()), took,
                    errorToString(status));
  }
}

APICall::APICall(LogModule module, std::string method)
    : module_(module), method_(std::move(method)), start_(log::CurrentClock().Monotonic()) {}

grpc::Status APICall::Finish(const Err& err) const {
  // The conversion runs first, so its time counts towards the elapsed time that the other overload
  // logs.
  return Finish(ToGRPCError(err));
}

grpc::Status APICall::Finish(grpc::Status status) const {
  printLogs(module_, method_, log::CurrentClock().Monotonic() - start_, status);
  return status;
}

bool FinishOnPool(WorkerPool& pool, grpc::ServerUnaryReactor* reactor,
                  std::move_only_function<grpc::Status()> serve) {
  const bool queued = pool.Submit([reactor, serve = std::move(serve)]() mutable {
    grpc::Status status;
    try {
      status = serve();
    } catch (...) {
      // An exception that got past here would leave the reactor unfinished and the client waiting
      // for its status.
      status = grpc::Status(grpc::StatusCode::INTERNAL, CaughtError(std::current_exception()).Message());
    }
    reactor->Finish(std::move(status));
  });
  // A refused task never runs, so this is the reactor's one Finish; for a queued task the worker
  // makes that call.
  if (!queued) reactor->Finish(grpc::Status(grpc::StatusCode::UNAVAILABLE, "server is shutting down"));
  return queued;
}

// `caught` must hold an exception: rethrowing a null pointer is undefined behaviour.
Err CaughtError(std::exception_ptr caught) {
  try {
    std::rethrow_exception(caught);
  } catch (const std::exception& e) {
    return Errorf("exception: %s", e.what());
  } catch (...) {
    return Err::New("unknown exception");
  }
}

}  // namespace zerra::common
