// Records and enumerations of the IAM facade a plug-in receives. Their names, fields,
// order and numbers are those of the IAM server's own, so values cross unchanged.
// Integers are 64-bit, durations are nanoseconds, time points keep their zone.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/timeval.h"

namespace zerra::iam {

using Duration = std::chrono::nanoseconds;

// 0 has no name: an unknown result, and the result given with an error.
enum CodeSendResult : int64_t {
  // A value-initialised CodeSendResult is 0 and equals none of these, so a record that was not
  // filled in cannot pass for a sent code.
  CodeSendResultSentOrIgnored = 1,
  CodeSendResultCodeReturned = 2,
  CodeSendResultForbidden = 3,
  CodeSendResultCooldownRequired = 4,
};

enum PasswordFlowInitState : int64_t {
  PasswordFlowInitUnspecified = 0,
  PasswordFlowInitMethodRequired = 1,
  PasswordFlowInitNoRecovery = 2,
};

// Zero is LoginFlowAuthenticated, so a value-initialised LoginResult or AuthFlowStart reads as
// logged in: check the operation's error before State. These numbers are not those of the REST
// API, where the end-to-end test expects 2 for the MFA step that is 1 here.
enum LoginFlowState : int64_t {
  LoginFlowAuthenticated = 0,
  LoginFlowMFAVerify = 1,
  LoginFlowMFASetup = 2,
  LoginFlowChallengeRequired = 3,
  LoginFlowVerifyRequired = 4,
};

enum FlowPhase : int64_t {
  FlowPhaseUnspecified = 0,
  FlowPhaseCredential = 1,
  FlowPhaseMFA = 2,
};

// Zero is OnlyOnce, so a TimeControl whose frequency is left alone does not repeat.
enum RepeatFrequency : int64_t {
  RepeatFrequencyOnlyOnce = 0,
  RepeatFrequencyDaily = 1,
  RepeatFrequencyWeekly = 2,
  RepeatFrequencyMonthly = 3,
};

// Starts at 1: the 0 of a value-initialised DeviceInfo is no category, not even Unknown.
enum DeviceCategory : int64_t {
  DeviceCategoryUnknown = 1,
  DeviceCategoryPhone = 2,
  DeviceCategoryTablet = 3,
  DeviceCategoryWearable = 4,
  DeviceCategoryBrowser = 5,
  DeviceCategoryMiniProgram = 6,
  DeviceCategoryPC = 7,
};

// Numbered anew within each category.
enum DeviceType : int64_t {
  // A type has a meaning only together with its category: 4 is Firefox under DeviceCategoryBrowser
  // and Linux under DeviceCategoryPC. Branch on the category first; a single switch with labels
  // from two categories does not compile, because their values repeat.
  DeviceTypeUnknownUnknown = 1,
  DeviceTypePhoneUnknown = 1,
  DeviceTypePhoneIPhone = 2,
  DeviceTypePhoneAndroid = 3,
  DeviceTypeTabletUnknown = 1,
  DeviceTypeTabletIPad = 2,
  DeviceTypeTabletAndroid = 3,
  DeviceTypeWearableUnknown = 1,
  DeviceTypeWearableAppleWatch = 2,
  DeviceTypeWearableAndroidWatch = 3,
  DeviceTypeBrowserUnknown = 1,
  DeviceTypeBrowserChrome = 2,
  DeviceTypeBrowserSafari = 3,
  DeviceTypeBrowserFirefox = 4,
  DeviceTypeMiniProgramUnknown = 1,
  DeviceTypeMiniProgramPhone = 2,
  DeviceTypeMiniProgramComputer = 3,
  DeviceTypePCUnknown = 1,
  DeviceTypePCWindows = 2,
  DeviceTypePCMacOS = 3,
  DeviceTypePCLinux = 4,
};

enum DeviceLanguage : int64_t {
  DeviceLanguageEN = 1,
  DeviceLanguageZH = 2,
};

// Free text naming the operating system.
using DeviceOs = std::string;

using PasswordVerifyMethod = std::string;
// These constants are string views while the parameters are std::string, and that conversion is
// explicit: pass std::string(PasswordVerifyMethodEmail). Comparing or assigning works without it.
inline constexpr std::string_view PasswordVerifyMethodOldPassword = "old_password";
inline constexpr std::string_view PasswordVerifyMethodEmail = "email";
inline constexpr std::string_view PasswordVerifyMethodSMS = "sms";

using MfaType = std::string;
// MfaType, PasswordVerifyMethod and CredentialMethod are all aliases of std::string, so the
// compiler accepts one for another; "email" and "sms" even have the same text in two of the sets.
inline constexpr std::string_view MfaTypeTOTP = "totp";
inline constexpr std::string_view MfaTypeEmail = "email";
inline constexpr std::string_view MfaTypeSMS = "sms";

using CredentialMethod = std::string;
inline constexpr std::string_view CredentialMethodUsernamePassword = "username_password";
inline constexpr std::string_view CredentialMethodPhonePassword = "phone_password";
inline constexpr std::string_view CredentialMethodEmailPassword = "email_password";
inline constexpr std::string_view CredentialMethodPhoneCode = "phone_code";
inline constexpr std::string_view CredentialMethodEmailCode = "email_code";
inline constexpr std::string_view CredentialMethodWeChat = "wechat";
inline constexpr std::string_view CredentialMethodApple = "apple";
inline constexpr std::string_view CredentialMethodGoogle = "google";
inline constexpr std::string_view CredentialMethodPasskey = "passkey";

using PhoneCountryCodeMode = std::string;
// The mode decides how CountryCodes::Codes is read: the same list admits its codes under "include"
// and bars them under "exclude".
inline constexpr std::string_view PhoneCountryCodeModeAll = "all";
inline constexpr std::string_view PhoneCountryCodeModeInclude = "include";
inline constexpr std::string_view PhoneCountryCodeModeExclude = "exclude";

struct TimeInfo {
  Time CreatedAt{};
  Time UpdatedAt{};
};

// Has no flag for absence. Where it is held by value, as in Account, a missing phone can only show
// as empty strings; as a parameter it is wrapped in an optional.
struct Phone {
  std::string CountryCode{};
  std::string Number{};
};

struct AccountWeChatInfo {
  bool Bound = false;
  std::string Nickname{};
  std::string HeadImgURL{};
};

struct AccountAppleInfo {
  bool Bound = false;
  std::string Email{};
  bool EmailVerified = false;
  bool IsPrivateEmail = false;
};

struct AccountGoogleInfo {
  bool Bound = false;
  std::string Email{};
  bool EmailVerified = false;
  std::string Name{};
  std::string Picture{};
};

struct AccountPasskey {
  std::string ID{};
  std::string DeviceID{};
  std::string CredentialID{};
};

struct DeviceInfo {
  DeviceCategory Category{};
  iam::DeviceType Type{};
  DeviceOs OS{};
  DeviceLanguage Language{};
  std::string Name{};
  std::string Model{};
  std::string SerialNumber{};
  std::string Version{};
  std::string PushToken{};
  std::string Metadata{};
};

// A login device: its id and, embedded, its DeviceInfo.
struct Device : DeviceInfo {
  // Copying a Device into a DeviceInfo drops this id, which is why AuthFlowInspectResult has a
  // separate DeviceID beside its DeviceInfo.
  std::string ID{};
};

struct PasswordFlowMethod {
  PasswordVerifyMethod Method{};
  std::string MaskedTarget{};
  std::string CountryCode{};
};

struct PasswordFlowInspectResult {
  std::string AccountID{};
  bool Verified = false;
  PasswordVerifyMethod PendingMethod{};
  Time ExpireAt{};
  int64_t AttemptsRemaining = 0;
  std::string Username{};
  std::string Email{};
  // The iam:: is needed because the member bears its type's name; without it the name Phone would
  // change meaning inside the struct, which compilers reject.
  iam::Phone Phone{};
  std::vector<PasswordFlowMethod> Methods{};
};

struct TokenSet {
  std::string AccessToken{};
  std::string RefreshToken{};
};

struct MfaMethodInfo {
  MfaType Method{};
  std::string MaskedTarget{};
  std::string CountryCode{};
};

struct AuthFlowInspectResult {
  FlowPhase Phase{};
  LoginFlowState State{};
  CredentialMethod Method{};
  Time ExpireAt{};
  int64_t AttemptsRemaining = 0;
  std::string AccountID{};
  std::string Username{};
  std::string Email{};
  iam::Phone Phone{};
  std::optional<DeviceInfo> Device{};
  std::string DeviceID{};
  std::vector<MfaMethodInfo> AvailableMfaMethods{};
};

struct TimeRange {
  Time Start{};
  Time End{};
};

// The absence of any time limit is expressed by an empty optional in Access, not by an empty
// record of this type.
struct TimeControl {
  std::vector<TimeRange> TimeRanges{};
  iam::RepeatFrequency RepeatFrequency{};
  Time RepeatEndTime{};
  int64_t RepeatInterval = 0;
  std::vector<int64_t> RepeatIndexes{};
  bool IgnoreLoc = false;
};

struct Account {
  iam::TimeInfo TimeInfo{};
  std::string ID{};
  std::string Username{};
  bool UsernameModified = false;
  std::string Metadata{};
  bool Password = false;  // whether the account has one
  iam::Phone Phone{};
  std::string Email{};
  bool Totp = false;
  // Two levels again: the optional may be empty, and a present record may still have Bound false.
  // The same holds for Apple and Google.
  std::optional<AccountWeChatInfo> WeChat{};
  std::optional<AccountAppleInfo> Apple{};
  std::optional<AccountGoogleInfo> Google{};
  std::vector<AccountPasskey> Passkeys{};
  bool MfaEnabled = false;
  bool ServiceAdmin = false;  // manages the facade's service
  std::vector<std::string> Groups{};
  // Copies of an Account share these Device objects, since the map holds shared pointers: a change
  // made through one copy shows in the others.
  std::map<std::string, std::shared_ptr<Device>> Devices{};
};

struct Group {
  iam::TimeInfo TimeInfo{};
  std::string GroupName{};
  int64_t GroupMembers = 0;
  std::string Metadata{};
};

// One access rule; Scope and Operation are ";"-separated lists.
struct Access {
  iam::TimeInfo TimeInfo{};
  std::string AccessName{};
  std::string Scope{};
  std::string Operation{};
  std::optional<TimeControl> Time{};  // absent: the rule always applies
};

// Results of the operations that answer several values.

struct CodeSent {
  CodeSendResult Result{};
  Duration NextAllowed{0};  // wait before the next send
  std::string Code{};
};

struct PasswordFlowStart {
  PasswordFlowInitState State{};
  std::string FlowToken{};
  std::vector<PasswordFlowMethod> Methods{};
};

struct PasskeyChallenge {
  std::string SessionID{};
  std::string Data{};
};

// The fields of CodeSent plus Data, so one record can answer both for methods that send a code and
// for those that hand the client something to work on.
struct AuthChallenge {
  CodeSendResult Result{};
  Duration NextAllowed{0};
  std::string Code{};
  std::string Data{};
};

struct AuthFlowStart {
  LoginFlowState State{};
  std::string FlowToken{};
};

// State tells which fields count: the tokens belong to LoginFlowAuthenticated, AvailableMfaMethods
// to LoginFlowMFAVerify and AvailableSetupMethods to LoginFlowMFASetup. Account and TokenSet may
// be absent, so test them before use.
struct LoginResult {
  std::optional<iam::Account> Account{};
  LoginFlowState State{};
  std::optional<iam::TokenSet> TokenSet{};
  std::string FlowToken{};
  std::vector<MfaMethodInfo> AvailableMfaMethods{};
  std::vector<MfaType> AvailableSetupMethods{};
};

// AccountCreated tells a first login that made its account, as AuthFlowInit permits with
// createIfNotExist, from a login to an existing one.
struct LoginVerifyResult {
  bool AccountCreated = false;
  LoginResult Login{};
};

// Serves two kinds of setup: the Totp fields match those of TotpSecret, and the last three match
// CodeSent for a code sent by email or SMS.
struct MfaSetupStart {
  std::string TotpImage{};
  std::string TotpIssuer{};
  std::string TotpSecret{};
  CodeSendResult Result{};
  Duration NextAllowed{0};
  std::string Code{};
};

struct CountryCodes {
  PhoneCountryCodeMode Mode{};
  std::vector<std::string> Codes{};
};

struct VerifiedToken {
  bool MfaNeeded = false;
  std::string AccountID{};
  std::string Username{};
  std::string DeviceID{};
  std::string UserClaims{};
};

struct TotpSecret {
  std::string Image{};
  std::string Issuer{};
  std::string Secret{};
};

}  // namespace zerra::iam
