/*
 * Keeps the token observer shared by the implementations: setting swaps a mutex-guarded pointer,
 * and notifying copies it under the lock, then calls the copy after release, so a replaced
 * observer lives until its running call ends.
 */
#include "iamdriver/client.h"

namespace zerra::iamdriver {

Client::~Client() = default;

void Client::SetTokenObserver(TokenObserver observer) {
  auto next = observer ? std::make_shared<const TokenObserver>(std::move(observer)) : nullptr;
  std::lock_guard lock(observerMu_);
  observer_ = std::move(next);
}

void Client::notifyTokenEvent(const TokenEvent& event) {
  std::shared_ptr<const TokenObserver> observer;
  {
    std::lock_guard lock(observerMu_);
    observer = observer_;
  }
  if (observer) (*observer)(event);
}

}  // namespace zerra::iamdriver
