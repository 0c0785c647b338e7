// The claims of an IAM access token, as the verified-token cache keeps them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/timeval.h"

namespace zerra::iamdriver {

enum AccountType : int64_t {
  AccountTypeNormal = 0,
  AccountTypeMaintainer = 1,
};

// The registered claims of a token; times are absent when the token has none.
struct RegisteredClaims {
  std::string Issuer{};                 // "iss"
  std::string Subject{};                // "sub": the account identifier
  std::vector<std::string> Audience{};  // "aud": one text or a list
  std::optional<Time> ExpiresAt{};      // "exp"
  std::optional<Time> NotBefore{};      // "nbf"
  std::optional<Time> IssuedAt{};       // "iat"
  std::string ID{};                     // "jti"
};

struct UserClaims {
  std::string TokenType{};                                 // "token_type", not looked at
  std::string DeviceID{};                                  // "device_id"
  std::string UserClaims{};                                // "user_claims": handed to the caller unchanged
  bool MfaVerified = false;                                // "mfa_verified"
  iamdriver::AccountType AccountType = AccountTypeNormal;  // "account_type"
  std::string Username{};                                  // "username"
  iamdriver::RegisteredClaims RegisteredClaims{};

  // True when the token has an expiry and it lies before `now`.
  bool ExpiredAt(const Time& now) const {
    return RegisteredClaims.ExpiresAt && *RegisteredClaims.ExpiresAt < now;
  }
};

}  // namespace zerra::iamdriver
