// Pieces every call of the IAM client shares: the driver's names, and the registry
// of calls in flight that lets closing the client end them all at once.
#pragma once

#include <grpcpp/grpcpp.h>

#include <mutex>
#include <string_view>
#include <unordered_set>

#include "base/clock.h"
#include "base/err.h"

namespace zerra::iamdriver {

// The service name of the driver's own error records.
inline constexpr char kErrorService[] = "qv.drivers.tarnel.iam";
// The IAM server's version must start with this text and a point.
inline constexpr std::string_view version = "v26.10";

// The contexts of the calls and streams in flight. Close cancels them and every
// context added later, so nothing outlives a closed client.
class CallRegistry {
 public:
  // Registers `ctx` before its call starts; once closed, cancels it at once.
  void Add(grpc::ClientContext* ctx);
  void Remove(grpc::ClientContext* ctx);
  // Cancels every registered call and refuses later ones. False when already closed.
  bool Close();

 private:
  std::mutex mu_;  // held only for the set itself: never with another lock
  bool closed_ = false;
  std::unordered_set<grpc::ClientContext*> live_;
};

// A fresh context for one call, registered for its whole life, with a deadline
// `timeout` from now (none when `timeout` is not positive).
class CallContext {
 public:
  CallContext(CallRegistry& registry, Duration timeout);
  ~CallContext();
  CallContext(const CallContext&) = delete;
  CallContext& operator=(const CallContext&) = delete;

  grpc::ClientContext* get() { return &ctx_; }

 private:
  CallRegistry& registry_;
  grpc::ClientContext ctx_;
};

// The outcome of a call whose reply is not read.
template <class Rep>
Err outcome(const Result<Rep>& reply) {
  return reply ? Err() : reply.error();
}

// Sets `ctx`'s deadline `timeout` from now; a span that is not positive, or too
// long for the system clock, sets none.
void SetDeadline(grpc::ClientContext& ctx, Duration timeout);

}  // namespace zerra::iamdriver
