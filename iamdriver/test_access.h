// Tests reach into an Instance's caches through this class only, and wait for its tasks.
#pragma once

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "iamdriver/tarnel.h"

namespace zerra::iamdriver {

class InstanceTestAccess {
 public:
  static void Put(Instance& i, const std::string& service, const std::string& token, UserClaims claims) {
    std::lock_guard lock(i.tokenLock_);
    i.verifiedAccessTokens_[service][token] = std::move(claims);
  }
  // service -> the tokens cached for it, sorted.
  static std::map<std::string, std::vector<std::string>> Cache(Instance& i) {
    std::lock_guard lock(i.tokenLock_);
    std::map<std::string, std::vector<std::string>> out;
    for (const auto& [service, tokens] : i.verifiedAccessTokens_) {
      auto& list = out[service];
      for (const auto& [token, _] : tokens) list.push_back(token);
      std::sort(list.begin(), list.end());
    }
    return out;
  }
  static bool Cached(Instance& i, const std::string& service, const std::string& token) {
    std::lock_guard lock(i.tokenLock_);
    auto it = i.verifiedAccessTokens_.find(service);
    return it != i.verifiedAccessTokens_.end() && it->second.contains(token);
  }
  static uint64_t Epoch(Instance& i) {
    std::lock_guard lock(i.tokenLock_);
    return i.tokenEpoch_;
  }
  // One entry of the MFA table, as the service calls set it.
  static void SetMfa(Instance& i, const std::string& service, bool force) {
    std::unique_lock lock(i.serviceMfaConfigLock_);
    i.serviceMfaConfig_[service] = force;
  }
  static const void* KeySet(Instance& i) {
    std::lock_guard lock(i.keySetLock_);
    return i.keySet_.get();
  }
};

// A plaintext Instance on 127.0.0.1:port whose tasks run on `clock`.
inline Result<InstancePtr> PlainInstance(int port, Clock& clock) {
  structs::TLSConfig plain;
  return NewInstance("127.0.0.1", static_cast<uint16_t>(port), &plain, {WithClock(clock)});
}

// Waits (up to `limit`) for a state the driver reaches on its own tasks' time.
template <class F>
bool Eventually(F ready, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace zerra::iamdriver
