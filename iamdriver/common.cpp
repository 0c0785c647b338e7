/*
 * Tracks the client contexts of running calls under one mutex, so that Close can cancel them
 * together. A CallContext sets its deadline first, then registers its own context, and takes it
 * out again in its destructor. The registry is held by reference and so must outlive each
 * CallContext made with it.
 */
#include "iamdriver/common.h"

#include "iamdriver/tarnel.h"

namespace zerra::iamdriver {

void CallRegistry::Add(grpc::ClientContext* ctx) {
  std::lock_guard lock(mu_);
  // A context cancelled before its call starts makes the call fail at once.
  if (closed_) {
    ctx->TryCancel();
    return;
  }
  live_.insert(ctx);
}

void CallRegistry::Remove(grpc::ClientContext* ctx) {
  std::lock_guard lock(mu_);
  // Erasing a context that Close has dropped, or that Add refused, does nothing.
  live_.erase(ctx);
}

bool CallRegistry::Close() {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  closed_ = true;
  // TryCancel does not wait, and holding the lock keeps each context alive meanwhile.
  for (auto* ctx : live_) ctx->TryCancel();
  live_.clear();
  return true;
}

CallContext::CallContext(CallRegistry& registry, Duration timeout) : registry_(registry) {
  SetDeadline(ctx_, timeout);
  registry_.Add(&ctx_);
}

CallContext::~CallContext() {
  registry_.Remove(&ctx_);
}

void SetDeadline(grpc::ClientContext& ctx, Duration timeout) {
  using std::chrono::system_clock;
  if (timeout <= Duration::zero()) return;
  const auto now = system_clock::now();
  // Measured before adding, because now + timeout could overflow the clock's signed count. A span
  // exactly equal to `room` also sets no deadline.
  const auto room = std::chrono::duration_cast<Duration>(system_clock::time_point::max() - now);
  if (timeout >= room) return;
  ctx.set_deadline(now + std::chrono::duration_cast<system_clock::duration>(timeout));
}

Err Instance::handleGrpcError(const grpc::Status& status) {
  if (status.ok()) return Err();
  return errHandler_.FromErrorString(status.error_message());
}

Err Instance::wrapError(const Err& err) {
  if (!err) return Err();
  return errHandler_.FromError(err);
}

}  // namespace zerra::iamdriver
