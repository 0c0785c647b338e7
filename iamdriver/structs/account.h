// Account records of the IAM client. Those equal to the facade's are its own, so
// they cross to plug-ins unchanged; Account and AccountLDAPInfo are the driver's.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "service-api/iam/records.h"

namespace zerra::iamdriver::structs {

using TimeInfo = iam::TimeInfo;
using Phone = iam::Phone;
using AccountWeChatInfo = iam::AccountWeChatInfo;
using AccountAppleInfo = iam::AccountAppleInfo;
using AccountGoogleInfo = iam::AccountGoogleInfo;
using AccountPasskey = iam::AccountPasskey;
using DeviceInfo = iam::DeviceInfo;
using Device = iam::Device;
using PasswordFlowMethod = iam::PasswordFlowMethod;
using PasswordFlowInspectResult = iam::PasswordFlowInspectResult;

// What the code sends, the start of a password-reset flow and a passkey challenge answer.
using CodeSent = iam::CodeSent;
using PasswordFlowStart = iam::PasswordFlowStart;
using PasskeyChallenge = iam::PasskeyChallenge;
// What TotpBind answers: the QR image, the issuer and the secret of a new authenticator.
using TotpSecret = iam::TotpSecret;

// 0: a wire result the driver does not know.
using CodeSendResult = iam::CodeSendResult;
using iam::CodeSendResultCodeReturned;
using iam::CodeSendResultCooldownRequired;
using iam::CodeSendResultForbidden;
using iam::CodeSendResultSentOrIgnored;

using PasswordFlowInitState = iam::PasswordFlowInitState;
using iam::PasswordFlowInitMethodRequired;
using iam::PasswordFlowInitNoRecovery;
using iam::PasswordFlowInitUnspecified;

// "old_password", "email" or "sms"; empty: a wire method the driver does not know.
using PasswordVerifyMethod = iam::PasswordVerifyMethod;
using iam::PasswordVerifyMethodEmail;
using iam::PasswordVerifyMethodOldPassword;
using iam::PasswordVerifyMethodSMS;

using DeviceLanguage = iam::DeviceLanguage;
using DeviceOs = iam::DeviceOs;
using DeviceCategory = iam::DeviceCategory;
using DeviceType = iam::DeviceType;

// The directory (LDAP) view of an account, passed through unchanged. The Samba
// password hashes are the caller's and never go to a log.
struct AccountLDAPInfo {
  bool PosixAccountEnabled = false;
  uint32_t ID = 0;
  uint32_t GIDNumber = 0;
  std::string LoginShell{};
  std::string HomeDirectory{};
  bool ShadowAccountEnabled = false;
  int64_t ShadowWarning = 0;
  int64_t ShadowMax = 0;
  bool SambaSamAccountEnabled = false;
  std::string SambaSID{};
  std::string SambaNTPassword{};
  std::string SambaLMPassword{};
  std::string SambaAccountFlags{};
  std::map<std::string, std::vector<std::string>> Others{};  // attribute -> values
};

struct Account {
  structs::TimeInfo TimeInfo{};
  std::string ID{};
  std::string Username{};
  bool UsernameModified = false;
  std::string Metadata{};
  std::optional<AccountLDAPInfo> LDAPInfo{};  // absent when the server sends none
  bool Password = false;                      // whether the account has one
  bool Totp = false;                          // a TOTP authenticator is bound
  structs::Phone Phone{};                     // both texts empty when none is bound
  std::string Email{};
  std::optional<AccountWeChatInfo> WeChat{};
  std::optional<AccountAppleInfo> Apple{};
  std::optional<AccountGoogleInfo> Google{};
  std::vector<AccountPasskey> Passkeys{};
  bool MfaEnabled = false;
  std::vector<std::string> Groups{};
  std::map<std::string, Device> Devices{};  // keyed as the server keys them
};

}  // namespace zerra::iamdriver::structs
