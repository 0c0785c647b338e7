// The service calls, which also keep the Instance's MFA table current. The table's
// lock is taken only to swap or set, never during a call.
#include "iamdriver/tarnel.h"

namespace zerra::iamdriver {

using Stub = ::iam::Iam::Stub;

Result<std::map<std::string, bool>> Instance::ServiceList() {
  auto reply = invoke(&Stub::ServiceList, ::iam::Empty());
  if (!reply) return Fail(reply.error());
  std::unordered_map<std::string, bool> table;
  table.reserve(reply->services_size());
  for (const auto& s : reply->services()) table[s.service_name()] = s.force_mfa();  // the later entry wins
  std::map<std::string, bool> out(table.begin(), table.end());
  {
    std::unique_lock lock(serviceMfaConfigLock_);
    serviceMfaConfig_.swap(table);
  }
  return out;
}

Err Instance::ServiceMfaSet(const std::string& serviceName, bool mfaRequired) {
  ::iam::Service req;
  req.set_service_name(serviceName);
  req.set_force_mfa(mfaRequired);
  if (Err e = outcome(invoke(&Stub::ServiceMfaSet, req))) return e;
  std::unique_lock lock(serviceMfaConfigLock_);
  serviceMfaConfig_[serviceName] = mfaRequired;
  return Err();
}

}  // namespace zerra::iamdriver
