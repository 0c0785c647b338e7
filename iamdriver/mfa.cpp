// The multi-factor calls: an account's MFA switch and its TOTP authenticator.
#include "iamdriver/account.h"
#include "iamdriver/tarnel.h"

namespace zerra::iamdriver {

namespace {

using Stub = ::iam::Iam::Stub;

::iam::Authentication::TotpBindReq totpRequest(const std::string& serviceName, const std::string& accountID) {
  ::iam::Authentication::TotpBindReq req;
  req.set_service_name(serviceName);
  req.set_id(accountID);
  return req;
}

}  // namespace

// Sends the same request as AccountDisableMFA; the direction of the switch lies only in which stub
// method is invoked.
Err Instance::AccountEnableMFA(const std::string& serviceName, const std::string& accountID) {
  return outcome(invoke(&Stub::AccountEnableMfa, idRequest(serviceName, accountID)));
}

Err Instance::AccountDisableMFA(const std::string& serviceName, const std::string& accountID) {
  return outcome(invoke(&Stub::AccountDisableMfa, idRequest(serviceName, accountID)));
}

Result<structs::TotpSecret> Instance::TotpBind(const std::string& serviceName, const std::string& accountID) {
  auto reply = invoke(&Stub::TotpBind, totpRequest(serviceName, accountID));
  // The error is passed on before the reply is dereferenced, since a failed result holds no
  // message to read.
  if (!reply) return Fail(reply.error());
  // The reply is local and ends with this method, so its strings are moved out. The mutable
  // accessors make that possible: the plain getters return const references, and moving from those
  // would copy.
  return structs::TotpSecret{.Image = std::move(*reply->mutable_image()),
                             .Issuer = std::move(*reply->mutable_issuer()),
                             .Secret = std::move(*reply->mutable_secret())};
}

Err Instance::TotpBindConfirm(const std::string& serviceName, const std::string& accountID,
                              const std::string& code) {
  ::iam::Authentication::TotpBindConfirm req;
  req.set_service_name(serviceName);
  // The code goes out as given, with no check here on its length or digits.
  req.set_code(code);
  req.set_id(accountID);
  return outcome(invoke(&Stub::TotpBindConfirm, req));
}

Err Instance::TotpUnbind(const std::string& serviceName, const std::string& accountID) {
  // Unbinding takes the same request type as binding, so totpRequest serves both.
  return outcome(invoke(&Stub::TotpUnbind, totpRequest(serviceName, accountID)));
}

}  // namespace zerra::iamdriver
