// The claims of an IAM access token, as the verified-token cache keeps them.
#pragma once

#include <cstdint>
#include <string>

#include "base/timeval.h"
#include "modules/jwks/jwks.h"

namespace zerra::iamdriver {

enum AccountType : int64_t {
  AccountTypeNormal = 0,
  AccountTypeMaintainer = 1,
};

using RegisteredClaims = jwks::RegisteredClaims;

struct UserClaims {
  std::string TokenType{};                                 // "token_type", not looked at
  std::string DeviceID{};                                  // "device_id"
  std::string UserClaims{};                                // "user_claims": handed to the caller unchanged
  bool MfaVerified = false;                                // "mfa_verified"
  iamdriver::AccountType AccountType = AccountTypeNormal;  // "account_type"
  std::string Username{};                                  // "username"
  iamdriver::RegisteredClaims RegisteredClaims{};

  // Reads the claims object of a token.
  Err Decode(const json::Value& claims);
  // True when the token has an expiry and it lies before `now`.
  bool ExpiredAt(const Time& now) const {
    return RegisteredClaims.ExpiresAt && *RegisteredClaims.ExpiresAt < now;
  }
};

}  // namespace zerra::iamdriver
