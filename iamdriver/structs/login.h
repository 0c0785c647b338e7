// The records of logins and tokens. Those equal to the facade's are its own, so
// they cross to plug-ins unchanged; the login results hold the driver's Account.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "iamdriver/structs/account.h"
#include "service-api/iam/records.h"

namespace zerra::iamdriver::structs {

// The access and refresh tokens of a login or a refresh.
using TokenSet = iam::TokenSet;
// What a token verification answers: MfaNeeded, AccountID, Username, DeviceID, UserClaims.
using VerifiedToken = iam::VerifiedToken;

// What a login flow needs next.
using LoginFlowState = iam::LoginFlowState;
using iam::LoginFlowAuthenticated;
using iam::LoginFlowChallengeRequired;
using iam::LoginFlowMFASetup;
using iam::LoginFlowMFAVerify;
using iam::LoginFlowVerifyRequired;

using FlowPhase = iam::FlowPhase;
using iam::FlowPhaseCredential;
using iam::FlowPhaseMFA;
using iam::FlowPhaseUnspecified;

// A credential method's text; empty: a wire method the driver does not know.
using CredentialMethod = iam::CredentialMethod;
using iam::CredentialMethodApple;
using iam::CredentialMethodEmailCode;
using iam::CredentialMethodEmailPassword;
using iam::CredentialMethodGoogle;
using iam::CredentialMethodPasskey;
using iam::CredentialMethodPhoneCode;
using iam::CredentialMethodPhonePassword;
using iam::CredentialMethodUsernamePassword;
using iam::CredentialMethodWeChat;

// "totp", "email" or "sms"; empty: a wire method the driver does not know.
using MfaType = iam::MfaType;
using iam::MfaTypeEmail;
using iam::MfaTypeSMS;
using iam::MfaTypeTOTP;

using MfaMethodInfo = iam::MfaMethodInfo;
using AuthFlowInspectResult = iam::AuthFlowInspectResult;
// What AuthFlowInit, AuthFlowGetChallenge and AuthFlowMfaSetupInitiate answer.
using AuthFlowStart = iam::AuthFlowStart;
using AuthChallenge = iam::AuthChallenge;
using MfaSetupStart = iam::MfaSetupStart;

// The kind of application that started an Apple sign-in: "android", "windows",
// "mac_dmg", "linux"; any other text is an unknown platform.
using AppleRedirectPlatformType = std::string;
inline constexpr std::string_view AppleRedirectPlatformAndroid = "android";
inline constexpr std::string_view AppleRedirectPlatformWindows = "windows";
inline constexpr std::string_view AppleRedirectPlatformMacDmg = "mac_dmg";
inline constexpr std::string_view AppleRedirectPlatformLinux = "linux";

// The sign-in state that travels through Apple's sign-in and back to the
// callback, as JSON with the keys "n", "s", "p" and "port".
struct AppleAuthState {
  std::string Nonce{};
  std::string ServiceName{};
  AppleRedirectPlatformType Platform{};
  uint16_t Port = 0;  // 0: the key is left out
};

// What each step of a login answers; TokenSet is there once the state is
// LoginFlowAuthenticated, FlowToken names the flow for the next step.
struct LoginResult {
  std::optional<structs::Account> Account{};
  LoginFlowState State{};
  std::optional<structs::TokenSet> TokenSet{};
  std::string FlowToken{};
  std::vector<MfaMethodInfo> AvailableMfaMethods{};
  std::vector<MfaType> AvailableSetupMethods{};
};

struct LoginVerifyResult {
  bool AccountCreated = false;
  LoginResult Login{};
};

}  // namespace zerra::iamdriver::structs
