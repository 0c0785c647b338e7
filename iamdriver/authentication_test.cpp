// The login calls: the conversions of requests and replies, the request each call
// sends, and whole logins against the IAM stand-in.
#include "iamdriver/authentication.h"

#include <gmock/gmock.h>

#include "iamdriver/call_test_util.h"
#include "iamdriver/device.h"
#include "testing/iam/totp.h"

namespace zerra::iamdriver {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::Field;
using ::testing::IsEmpty;
using Call = testing::IamStandin::Call;
using testing::IamStandin;
using Access = InstanceTestAccess;

// ---- conversions ----

TEST(LoginConversion, MethodsStatesAndPhases) {
  // The numbers are written out instead of using the enum names, so that moving an entry in the
  // driver's table makes this fail.
  struct {
    std::string text;
    int wire;
  } methods[] = {{"username_password", 1},
                 {"phone_password", 2},
                 {"email_password", 3},
                 {"phone_code", 4},
                 {"email_code", 5},
                 {"wechat", 6},
                 {"apple", 7},
                 {"google", 8},
                 {"passkey", 9},
                 {"Username_Password", 0},
                 {"PASSKEY", 0},
                 {"", 0}};
  for (const auto& c : methods) {
    EXPECT_EQ(credentialMethodToProtoCredentialMethod(c.text), c.wire) << c.text;
    // Only known texts make the round trip. Number 0 comes back as "", which for "PASSKEY" would
    // not be the text that went in.
    if (c.wire != 0) {
      EXPECT_EQ(protoCredentialMethodToCredentialMethod(c.wire), c.text);
    }
  }
  // One below the table, one past its end, and a negative number: the edges of the range check.
  for (int unknown : {0, 10, -1}) EXPECT_EQ(protoCredentialMethodToCredentialMethod(unknown), "") << unknown;

  struct {
    std::string text;
    // "TOTP" gives 0 because texts are compared by exact case.
    int wire;
  } mfa[] = {{"totp", 1}, {"email", 2}, {"sms", 3}, {"TOTP", 0}, {"", 0}};
  for (const auto& c : mfa) {
    EXPECT_EQ(mfaTypeToProtoMfaMethod(c.text), c.wire) << c.text;
    if (c.wire != 0) {
      EXPECT_EQ(protoMfaTypeToMfaType(c.wire), c.text);
    }
  }
  // 4 is the first number past the end of this shorter table.
  for (int unknown : {0, 4, -1}) EXPECT_EQ(protoMfaTypeToMfaType(unknown), "") << unknown;

  // Checked in one direction only: several numbers share LoginFlowAuthenticated, so there is no
  // way back to the number.
  struct {
    int wire;
    structs::LoginFlowState want;
  } states[] = {{0, structs::LoginFlowAuthenticated},     {1, structs::LoginFlowAuthenticated},
                {2, structs::LoginFlowMFAVerify},         {3, structs::LoginFlowMFASetup},
                {4, structs::LoginFlowChallengeRequired}, {5, structs::LoginFlowVerifyRequired},
                {6, structs::LoginFlowAuthenticated},     {-1, structs::LoginFlowAuthenticated}};
  for (const auto& c : states) EXPECT_EQ(protoAuthFlowStateToAuthFlowState(c.wire), c.want) << c.wire;

  // A number past the last phase gives the unspecified value, where the states above fall back to
  // LoginFlowAuthenticated.
  struct {
    int wire;
    structs::FlowPhase want;
  } phases[] = {{0, structs::FlowPhaseUnspecified},
                {1, structs::FlowPhaseCredential},
                {2, structs::FlowPhaseMFA},
                {3, structs::FlowPhaseUnspecified}};
  for (const auto& c : phases) EXPECT_EQ(protoFlowPhaseToFlowPhase(c.wire), c.want) << c.wire;
}

// Takes the method as an int so that tests can also build entries with numbers the enum doesn't
// name, such as 4 or 5.
Auth::MfaMethodInfo mfaInfo(int method, std::string target, std::string country = {}) {
  Auth::MfaMethodInfo info;
  info.set_method(static_cast<Auth::MfaMethod>(method));
  info.set_masked_target(std::move(target));
  info.set_country_code(std::move(country));
  return info;
}

// Two opposite replies: a login waiting for its second factor, with an account and no tokens, then
// a finished one with tokens and no account. Together they cover both sides of each presence
// check.
TEST(LoginConversion, LoginResults) {
  Auth::LoginResult in;
  in.set_account_created(true);
  in.mutable_account()->set_id("acc-1");
  in.mutable_account()->set_username("erin");
  in.set_state(Auth::FLOW_STATE_MFA_VERIFY);
  // The first entry added below has the unknown method 4 and the second is SMS. The unknown one
  // must keep its place and its target, with an empty Method.
  in.set_flow_token("next");
  *in.add_available_mfa_methods() = mfaInfo(4, "x");
  *in.add_available_mfa_methods() = mfaInfo(3, "138****0000", "86");
  in.add_available_setup_methods(Auth::MFA_METHOD_SMS);
  // An unspecified method in the list is not skipped either; it shows up as "" in second place.
  in.add_available_setup_methods(Auth::MFA_METHOD_UNSPECIFIED);
  auto out = loginResultReturn(in);
  EXPECT_TRUE(out.AccountCreated);
  ASSERT_TRUE(out.Login.Account);
  EXPECT_EQ(out.Login.Account->ID, "acc-1");
  EXPECT_EQ(out.Login.Account->Username, "erin");
  EXPECT_EQ(out.Login.State, structs::LoginFlowMFAVerify);
  // Absent, not a token set with two empty texts.
  EXPECT_FALSE(out.Login.TokenSet);
  EXPECT_EQ(out.Login.FlowToken, "next");
  EXPECT_THAT(out.Login.AvailableMfaMethods,
              ElementsAre(AllOf(Field(&structs::MfaMethodInfo::Method, ""),
                                Field(&structs::MfaMethodInfo::MaskedTarget, "x")),
                          AllOf(Field(&structs::MfaMethodInfo::Method, "sms"),
                                Field(&structs::MfaMethodInfo::MaskedTarget, "138****0000"),
                                Field(&structs::MfaMethodInfo::CountryCode, "86"))));
  EXPECT_THAT(out.Login.AvailableSetupMethods, ElementsAre("sms", ""));

  Auth::LoginResult done;
  done.set_state(Auth::FLOW_STATE_AUTHENTICATED);
  done.mutable_token_set()->set_access_token("a");
  done.mutable_token_set()->set_refresh_token("r");
  // The unknown 7 stands in the middle, so the check shows that the entries around it keep their
  // positions.
  for (int m : {1, 7, 3}) done.add_available_setup_methods(static_cast<Auth::MfaMethod>(m));
  out = loginResultReturn(done);
  EXPECT_FALSE(out.AccountCreated);
  // `out` is assigned afresh, so nothing of the first result's account can linger.
  EXPECT_FALSE(out.Login.Account);
  ASSERT_TRUE(out.Login.TokenSet);
  EXPECT_EQ(out.Login.TokenSet->AccessToken, "a");
  EXPECT_EQ(out.Login.TokenSet->RefreshToken, "r");
  EXPECT_THAT(out.Login.AvailableMfaMethods, IsEmpty());
  EXPECT_THAT(out.Login.AvailableSetupMethods, ElementsAre("totp", "", "sms"));
}

TEST(LoginConversion, InspectionChallengesAndSetUp) {
  // Milliseconds around the start of 1970. Before it the seconds go down while the fraction stays
  // positive: -1500 ms is second -2 plus 500 ms.
  struct {
    int64_t expireAt;
    Time want;
  } expiries[] = {{-1, Time::Date(1969, 12, 31, 23, 59, 59, 999000000)},
                  {0, Time::FromUnix(0)},
                  {1500, Time::FromUnix(1, 500000000)},
                  {-1500, Time::FromUnix(-2, 500000000)}};
  for (const auto& c : expiries) {
    Auth::FlowInspectResult in;
    in.set_expire_at(c.expireAt);
    auto out = protoFlowInspectToResult(in);
    EXPECT_EQ(out.ExpireAt, c.want) << c.expireAt;
    // Holds even for an expiry of 0, since the start of 1970 is not the zero Time.
    EXPECT_FALSE(out.ExpireAt.IsZero());
    EXPECT_FALSE(out.Device);  // none sent, none made
    // The message has no phone, and reading it must give empty texts.
    EXPECT_EQ(out.Phone.CountryCode + out.Phone.Number, "");
  }

  Auth::FlowInspectResult in;
  in.set_phase(Auth::FLOW_PHASE_MFA);
  in.set_state(Auth::FLOW_STATE_MFA_SETUP);
  // 12 lies beyond the nine known methods, so the text is empty.
  in.set_method(static_cast<Auth::CredentialMethod>(12));
  // A negative count is passed through as it came and not raised to 0.
  in.set_attempts_remaining(-3);
  in.mutable_device()->set_name("laptop");
  in.mutable_device()->set_category(7);
  // Only half of the phone is set: each part is copied on its own.
  in.mutable_phone()->set_country_code("86");
  *in.add_available_mfa_methods() = mfaInfo(5, "?");
  auto out = protoFlowInspectToResult(in);
  EXPECT_EQ(out.Phase, structs::FlowPhaseMFA);
  EXPECT_EQ(out.State, structs::LoginFlowMFASetup);
  EXPECT_EQ(out.Method, "");
  EXPECT_EQ(out.AttemptsRemaining, -3);
  ASSERT_TRUE(out.Device);
  EXPECT_EQ(out.Device->Name, "laptop");
  EXPECT_EQ(out.Device->Category, iam::DeviceCategoryPC);
  EXPECT_EQ(out.Phone.CountryCode, "86");
  EXPECT_THAT(out.AvailableMfaMethods, ElementsAre(Field(&structs::MfaMethodInfo::Method, "")));

  Auth::FlowGetChallengeRes challenge;
  challenge.set_result(::iam::Code::ResultCooldownRequired);
  challenge.set_next_allowed(60);
  challenge.set_code("123456");
  challenge.set_data("challenge-data");
  auto got = protoChallengeToResult(challenge);
  // The protocol's cooldown result keeps its meaning; the value 9 in the set-up reply below has
  // none and gives the zero value of the driver's type.
  EXPECT_EQ(got.Result, structs::CodeSendResultCooldownRequired);
  // 60 on the wire means seconds, which the comparison with a typed duration confirms.
  EXPECT_EQ(got.NextAllowed, 1min);
  EXPECT_EQ(got.Code, "123456");
  EXPECT_EQ(got.Data, "challenge-data");

  Auth::FlowMfaSetupInitiateRes setup;
  setup.set_totp_image("otpauth://x");
  setup.set_totp_issuer("issuer");
  setup.set_totp_secret("SECRET");
  setup.set_result(static_cast<::iam::Code::Result>(9));
  setup.set_next_allowed(30);
  auto start = protoMfaSetupToStart(setup);
  EXPECT_EQ(start.TotpImage, "otpauth://x");
  EXPECT_EQ(start.TotpIssuer, "issuer");
  EXPECT_EQ(start.TotpSecret, "SECRET");
  EXPECT_EQ(start.Result, structs::CodeSendResult{});
  EXPECT_EQ(start.NextAllowed, 30s);
}

// ---- requests and replies ----

using LoginCallTest = StandinCallTest;

// The part that the init rows have in common. create_if_not_exist, email, device and phone stay
// unset, so a row adds only what it sends beyond this. Durations are given in milliseconds, as on
// the wire.
Auth::FlowInitReq initRequest(int method, int64_t access, int64_t refresh) {
  Auth::FlowInitReq req;
  req.set_service_name("zerra");
  req.set_user_claims("{}");
  req.set_duration_access(access);
  req.set_duration_refresh(refresh);
  req.set_method(static_cast<Auth::CredentialMethod>(method));
  req.set_username("dave");
  return req;
}

// Compares whole requests, so a field set by mistake fails as surely as a missing one. The
// expected messages are built by hand first, and the table at the end pairs each with the driver
// call that must produce it.
TEST_F(LoginCallTest, RequestsAndFailures) {
  const structs::DeviceInfo device{.Category = iam::DeviceCategoryPC,
                                   .Type = iam::DeviceTypePCLinux,
                                   .OS = "debian",
                                   .Language = iam::DeviceLanguageEN,
                                   .Name = "laptop"};
  // Not the same as a null pointer: passing this must still put an empty phone into the request.
  const structs::Phone emptyPhone;
  const structs::Phone phone{.CountryCode = "86", .Number = "13800000000"};
  // Builds the call for a row, to be run later by CheckRequests. The inner lambda copies the
  // arguments because they are gone once `init` returns. The pointers are copied as well, so the
  // device and phones they refer to must live until the table has run.
  auto init = [&](const structs::DeviceInfo* d, Duration access, Duration refresh, const std::string& method,
                  const structs::Phone* p) {
    return [=, this] {
      return errorOf(inst_->AuthFlowInit("zerra", d, "{}", access, refresh, false, method, "dave", p, ""));
    };
  };

  // The first row passes 60 minutes and 1900 µs. They are expected as 3600000 and 1, the second
  // one cut and not rounded to 2.
  Auth::FlowInitReq withDevice = initRequest(1, 3600000, 1);
  *withDevice.mutable_device() = deviceInfoToProtoDeviceInfo(device);
  withDevice.mutable_phone()->set_country_code("86");
  withDevice.mutable_phone()->set_number("13800000000");
  withDevice.set_create_if_not_exist(true);
  withDevice.set_email("dave@example.org");
  Auth::FlowInitReq emptyPhoneReq = initRequest(0, 0, 0);
  // The call looks idle but marks the phone as present while leaving it empty, which is what the
  // driver sends for an empty record.
  emptyPhoneReq.mutable_phone();

  // Has no WeChat part: with both WeChat texts empty the driver must leave the sub-message out.
  Auth::FlowVerifyReq verifyAll;
  verifyAll.set_service_name("zerra");
  verifyAll.set_flow_token("flow");
  verifyAll.set_password("pw");
  verifyAll.set_code("c");
  verifyAll.set_apple_id_token("apple");
  verifyAll.set_google_id_token("google");
  verifyAll.set_data("passkey-data");
  Auth::FlowVerifyReq verifyWeChatCode;
  verifyWeChatCode.set_service_name("zerra");
  verifyWeChatCode.set_flow_token("flow");
  verifyWeChatCode.mutable_wechat()->set_code("wc");
  // Starts from the message with the code alone and swaps the two fields, so the pair covers both
  // halves of the driver's "either one is given" condition.
  Auth::FlowVerifyReq verifyWeChatApp = verifyWeChatCode;
  verifyWeChatApp.mutable_wechat()->set_app_id("app");
  verifyWeChatApp.mutable_wechat()->clear_code();

  Auth::FlowGetChallengeReq challenge;
  challenge.set_service_name("zerra");
  challenge.set_flow_token("flow");
  challenge.set_mfa_method(Auth::MFA_METHOD_SMS);
  challenge.set_domain("example.org");
  Auth::FlowResumeReq resume;
  resume.set_service_name("echo");
  resume.set_access_token("access");
  Auth::FlowInspectReq inspect;
  inspect.set_service_name("zerra");
  inspect.set_flow_token("flow");
  Auth::FlowMfaSetupInitiateReq setupPhone;
  setupPhone.set_service_name("zerra");
  setupPhone.set_flow_token("flow");
  // The row passes "Sms", which differs from "sms" in case, so the method goes out as unspecified.
  // Phone and email are sent all the same.
  setupPhone.set_method(Auth::MFA_METHOD_UNSPECIFIED);
  setupPhone.mutable_phone()->set_country_code("86");
  setupPhone.mutable_phone()->set_number("13800000000");
  setupPhone.set_email("e@example.org");
  // Neither phone nor email is set: the null pointer must leave the phone absent, not empty.
  Auth::FlowMfaSetupInitiateReq setupTotp;
  setupTotp.set_service_name("zerra");
  setupTotp.set_flow_token("flow");
  setupTotp.set_method(Auth::MFA_METHOD_TOTP);
  Auth::FlowMfaSetupConfirmReq confirm;
  confirm.set_service_name("zerra");
  confirm.set_flow_token("in-flow");
  confirm.set_code("123456");
  Auth::FlowMfaVerifyReq mfaVerify;
  mfaVerify.set_service_name("zerra");
  mfaVerify.set_flow_token("in-flow");
  mfaVerify.set_code("654321");
  Auth::Logout logout;
  logout.set_service_name("zerra");
  logout.set_id(dave_);
  logout.set_device_id("dev");
  ::iam::Service::Name methods;
  methods.set_service_name("echo");

  // Each row gives a title, the remote call, the driver call and the expected message. errorOf
  // reduces the different result types to a plain error so that they fit one table; Logout returns
  // an error already and needs no wrapping.
  CheckRequests(
      *iam_,
      {{"init 60 min, 1.9 ms, device and phone", Call::AuthFlowInit,
        [&] {
          return errorOf(inst_->AuthFlowInit("zerra", &device, "{}", 60min, 1900us, true, "username_password",
                                             "dave", &phone, "dave@example.org"));
        },
        msg(withDevice)},
       {"init method in other case, below 1 ms, empty phone", Call::AuthFlowInit,
        init(nullptr, 999us, 0ns, "Username_Password", &emptyPhone), msg(emptyPhoneReq)},
       {"init empty method, no device, no phone", Call::AuthFlowInit, init(nullptr, 1ms, 2ms, "", nullptr),
        msg(initRequest(0, 1, 2))},
       {"verify without WeChat", Call::AuthFlowVerify,
        [&] {
          return errorOf(
              inst_->AuthFlowVerify("zerra", "flow", "pw", "c", "", "", "apple", "google", "passkey-data"));
        },
        msg(verifyAll)},
       {"verify with only the WeChat code", Call::AuthFlowVerify,
        [&] { return errorOf(inst_->AuthFlowVerify("zerra", "flow", "", "", "", "wc", "", "", "")); },
        msg(verifyWeChatCode)},
       {"verify with only the WeChat app", Call::AuthFlowVerify,
        [&] { return errorOf(inst_->AuthFlowVerify("zerra", "flow", "", "", "app", "", "", "", "")); },
        msg(verifyWeChatApp)},
       {"challenge", Call::AuthFlowGetChallenge,
        [&] { return errorOf(inst_->AuthFlowGetChallenge("zerra", "flow", "sms", "example.org")); },
        msg(challenge)},
       {"resume", Call::AuthFlowResume, [&] { return errorOf(inst_->AuthFlowResume("echo", "access")); },
        msg(resume)},
       {"inspect", Call::AuthFlowInspect, [&] { return errorOf(inst_->AuthFlowInspect("zerra", "flow")); },
        msg(inspect)},
       {"set-up with a phone and an unknown method", Call::AuthFlowMfaSetupInitiate,
        [&] {
          // The phone and email are passed together with a method that isn't recognised, to show
          // that the driver sends them without looking at the method.
          return errorOf(inst_->AuthFlowMfaSetupInitiate("zerra", "flow", "Sms", &phone, "e@example.org"));
        },
        msg(setupPhone)},
       {"set-up of TOTP", Call::AuthFlowMfaSetupInitiate,
        [&] { return errorOf(inst_->AuthFlowMfaSetupInitiate("zerra", "flow", "totp", nullptr, "")); },
        msg(setupTotp)},
       {"set-up confirm", Call::AuthFlowMfaSetupConfirm,
        [&] { return errorOf(inst_->AuthFlowMfaSetupConfirm("zerra", "in-flow", "123456")); }, msg(confirm)},
       {"MFA verify", Call::AuthFlowMfaVerify,
        [&] { return errorOf(inst_->AuthFlowMfaVerify("zerra", "in-flow", "654321")); }, msg(mfaVerify)},
       {"logout", Call::Logout, [&] { return inst_->Logout("zerra", dave_, "dev"); }, msg(logout)},
       {"login methods", Call::LoginMethods, [&] { return errorOf(inst_->LoginMethods("echo")); },
        msg(methods)}});

  // A failed inspection is the error alone.
  iam_->SetScript(Call::AuthFlowInspect, iam_->FailWith("shared.resource.state_invalid", "gone"));
  auto r = inst_->AuthFlowInspect("zerra", "flow");
  // A failure must not come with a half-filled record, so the absence of a value is checked before
  // the error.
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(IsError(r.error(), "shared.resource.state_invalid", {}, "gone"));
}

// The replies here are scripted because they hold numbers and combinations a normal login would
// not produce.
TEST_F(LoginCallTest, RepliesAsScripted) {
  struct {
    // Unknown numbers are placed first, last and between known ones. They must vanish without
    // changing the order of the rest, and an empty list is a success, not an error.
    std::vector<int> wire;
    std::vector<std::string> want;
  } lists[] = {{{9, 0, 1, 10}, {"passkey", "username_password"}},
               {{1, 0, 12, 9}, {"username_password", "passkey"}},
               {{}, {}}};
  for (const auto& c : lists) {
    Auth::LoginMethods reply;
    for (int m : c.wire) reply.add_methods(static_cast<Auth::CredentialMethod>(m));
    // Replaces the script of the previous round, so each list is answered with its own reply.
    iam_->SetScript(Call::LoginMethods, IamStandin::Reply(reply));
    auto got = inst_->LoginMethods("zerra");
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }

  // The same mapping as in the conversion test, now through a complete call.
  struct {
    int wire;
    structs::LoginFlowState want;
  } states[] = {{1, structs::LoginFlowAuthenticated},
                {0, structs::LoginFlowAuthenticated},
                {6, structs::LoginFlowAuthenticated},
                {5, structs::LoginFlowVerifyRequired}};
  for (const auto& c : states) {
    Auth::FlowInitResult reply;
    reply.set_state(static_cast<Auth::FlowState>(c.wire));
    // The number is made part of the token, which shows that state and token come from this
    // round's reply and not from an earlier one.
    reply.set_flow_token("flow-" + std::to_string(c.wire));
    iam_->SetScript(Call::AuthFlowInit, IamStandin::Reply(reply));
    auto got =
        inst_->AuthFlowInit("zerra", nullptr, "", 1h, 1h, false, "username_password", "dave", nullptr, "");
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->State, c.want) << c.wire;
    EXPECT_EQ(got->FlowToken, "flow-" + std::to_string(c.wire));
  }
}

// ---- whole logins against the stand-in ----

class LoginFlowTest : public StandinCallTest {
 protected:
  // Starts a password login of `user` in "zerra" from a laptop.
  structs::AuthFlowStart Start(const std::string& user) {
    auto start =
        inst_->AuthFlowInit("zerra", &device_, "", 1h, 12h, false, "username_password", user, nullptr, "");
    // Not an ASSERT: those return without a value and work only in functions that return void.
    // value_or then hands out an empty record, so a failed start is reported here and the test
    // goes on without reading a missing value.
    EXPECT_TRUE(start) << start.error().Message();
    return start.value_or(structs::AuthFlowStart{});
  }
  // Only for passwords that must be accepted. Tests of a refusal call AuthFlowVerify directly,
  // because this helper reports an error as a test failure.
  structs::LoginVerifyResult Verify(const std::string& flow, const std::string& password) {
    auto r = inst_->AuthFlowVerify("zerra", flow, password, "", "", "", "", "", "");
    EXPECT_TRUE(r) << r.error().Message();
    return r.value_or(structs::LoginVerifyResult{});
  }
  std::string AddUser(testing::iam_standin::AccountSeed seed) {
    auto id = iam_->AddAccount(seed);
    EXPECT_TRUE(id) << id.error().Message();
    return id.value_or("");
  }

  // Sent by Start with each login; the inspection test looks for its name.
  structs::DeviceInfo device_{
      .Category = iam::DeviceCategoryPC, .Type = iam::DeviceTypePCLinux, .Name = "laptop"};
};

// The plain case, where one password step finishes the login. It then follows the token through
// verification, caching and logout.
TEST_F(LoginFlowTest, PasswordWithoutMfaAndLogout) {
  auto start = Start("dave");
  EXPECT_EQ(start.State, structs::LoginFlowVerifyRequired);
  EXPECT_FALSE(start.FlowToken.empty());

  // Uses the flow token from Start; the account belongs to the fixture, which is where dave_ and
  // this password come from.
  auto done = Verify(start.FlowToken, "old-secret");
  EXPECT_FALSE(done.AccountCreated);
  EXPECT_EQ(done.Login.State, structs::LoginFlowAuthenticated);
  ASSERT_TRUE(done.Login.Account);
  EXPECT_EQ(done.Login.Account->ID, dave_);
  ASSERT_TRUE(done.Login.TokenSet);
  EXPECT_FALSE(done.Login.TokenSet->RefreshToken.empty());
  const std::string token = done.Login.TokenSet->AccessToken;
  // Besides confirming the account, this puts the token into the driver's cache, on which the
  // logout check below depends.
  auto verified = inst_->TokenVerify("zerra", token);
  ASSERT_TRUE(verified) << verified.error().Message();
  EXPECT_EQ(verified->AccountID, dave_);
  EXPECT_FALSE(verified->MfaNeeded);
  // Must hold before the logout: if the token had never been cached, the later wait for its
  // removal would succeed at once and prove nothing.
  EXPECT_TRUE(Access::Cached(*inst_, "zerra", token));

  // Logout ends the device's login; the server's push then drops the cached token.
  ASSERT_FALSE(inst_->Logout("zerra", dave_, verified->DeviceID));
  // The push arrives on its own time after Logout has returned, so the test polls. Verifying
  // earlier could still be answered from the cache.
  ASSERT_TRUE(Eventually([&] { return !Access::Cached(*inst_, "zerra", token); }));
  EXPECT_FALSE(inst_->TokenVerify("zerra", token));

  // A wrong password is the server's refusal.
  start = Start("dave");
  // A new flow is needed, as the first one ended with the successful login.
  auto refused = inst_->AuthFlowVerify("zerra", start.FlowToken, "wrong", "", "", "", "", "", "");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(IsError(refused.error(), "shared.auth.unauthenticated", {}, "invalid credentials"));
}

// Walks one flow through both factors and inspects it on the way, then resumes from a token that
// has the second factor and from one that lacks it.
TEST_F(LoginFlowTest, TotpSecondFactorInspectionAndResume) {
  // MFA is enabled and a TOTP secret exists already, so the login asks for a code. Without such a
  // factor it would ask for a set-up, as in the next test.
  const std::string tina = AddUser({.username = "tina",
                                    .password = "pw-tina",
                                    .email = "tina@example.org",
                                    .totp_secret = "JBFHX9CSUMMI2IFV",
                                    .mfa_enabled = true,
                                    .services = {"zerra"}});
  // Read before the flow starts, for the exact comparison with the expiry below. That works only
  // because the test's clock does not move on between the two.
  const Time now = clock_.Now();
  auto start = Start("tina");
  auto inspected = inst_->AuthFlowInspect("zerra", start.FlowToken);
  ASSERT_TRUE(inspected) << inspected.error().Message();
  EXPECT_EQ(inspected->Phase, structs::FlowPhaseCredential);
  EXPECT_EQ(inspected->State, structs::LoginFlowVerifyRequired);
  EXPECT_EQ(inspected->Method, "username_password");
  EXPECT_EQ(inspected->ExpireAt, now.Add(10min));
  EXPECT_EQ(inspected->AttemptsRemaining, 5);
  EXPECT_EQ(inspected->AccountID, "");  // not before the credential passed

  ASSERT_FALSE(inst_->AuthFlowVerify("zerra", start.FlowToken, "wrong", "", "", "", "", "", ""));
  // One wrong password takes one attempt, from 5 to 4. The inspection before it took none.
  EXPECT_EQ(inst_->AuthFlowInspect("zerra", start.FlowToken).value().AttemptsRemaining, 4);

  // The flow survives the wrong attempt, so the same token works with the right password.
  auto mfa = Verify(start.FlowToken, "pw-tina").Login;
  EXPECT_EQ(mfa.State, structs::LoginFlowMFAVerify);
  EXPECT_FALSE(mfa.TokenSet);
  ASSERT_FALSE(mfa.AvailableMfaMethods.empty());
  EXPECT_EQ(mfa.AvailableMfaMethods[0].Method, "totp");

  // From here on the token is the one the credential step returned. The account's name and email
  // are visible now that the password has passed.
  inspected = inst_->AuthFlowInspect("zerra", mfa.FlowToken);
  ASSERT_TRUE(inspected) << inspected.error().Message();
  EXPECT_EQ(inspected->Phase, structs::FlowPhaseMFA);
  EXPECT_EQ(inspected->State, structs::LoginFlowMFAVerify);
  EXPECT_EQ(inspected->AccountID, tina);
  EXPECT_EQ(inspected->Username, "tina");
  EXPECT_EQ(inspected->Email, "tina@example.org");
  ASSERT_TRUE(inspected->Device);
  EXPECT_EQ(inspected->Device->Name, "laptop");
  EXPECT_FALSE(inspected->DeviceID.empty());
  EXPECT_EQ(inspected->AvailableMfaMethods.size(), mfa.AvailableMfaMethods.size());

  // With TOTP the code comes from the shared secret, not from a message, so the test takes it from
  // TotpNow and not from the outbox.
  auto challenge = inst_->AuthFlowGetChallenge("zerra", mfa.FlowToken, "totp", "");
  ASSERT_TRUE(challenge) << challenge.error().Message();
  EXPECT_EQ(challenge->Result, structs::CodeSendResultSentOrIgnored);
  auto done = inst_->AuthFlowMfaVerify("zerra", mfa.FlowToken, iam_->TotpNow(tina).value());
  ASSERT_TRUE(done) << done.error().Message();
  EXPECT_EQ(done->State, structs::LoginFlowAuthenticated);
  ASSERT_TRUE(done->TokenSet);
  // MfaNeeded must be false: the token carries the second factor that was just given.
  auto verified = inst_->TokenVerify("zerra", done->TokenSet->AccessToken);
  ASSERT_TRUE(verified) << verified.error().Message();
  EXPECT_FALSE(verified->MfaNeeded);

  // Resuming from the full token: the account, no new tokens.
  auto resumed = inst_->AuthFlowResume("zerra", done->TokenSet->AccessToken);
  ASSERT_TRUE(resumed) << resumed.error().Message();
  EXPECT_EQ(resumed->State, structs::LoginFlowAuthenticated);
  ASSERT_TRUE(resumed->Account);
  EXPECT_EQ(resumed->Account->ID, tina);
  // The caller already holds a complete token, so State says authenticated while no token set is
  // returned.
  EXPECT_FALSE(resumed->TokenSet);
  // From a token without the second factor: a new MFA step.
  auto partial = iam_->IssueTokens({.service = "zerra", .account_id = tina});
  ASSERT_TRUE(partial);
  resumed = inst_->AuthFlowResume("zerra", partial->access_token);
  ASSERT_TRUE(resumed) << resumed.error().Message();
  EXPECT_EQ(resumed->State, structs::LoginFlowMFAVerify);
  EXPECT_FALSE(resumed->FlowToken.empty());
  // at() throws on an empty list, where operator[] would read past its end.
  EXPECT_EQ(resumed->AvailableMfaMethods.at(0).Method, "totp");
}

// An account that must use a second factor but has none yet sets one up in the middle of its
// login.
TEST_F(LoginFlowTest, MfaSetUpThenConfirm) {
  const std::string sam =
      AddUser({.username = "sam", .password = "pw-sam", .mfa_enabled = true, .services = {"zerra"}});
  // The password passes, yet the result holds no tokens: they come only after the set-up is
  // confirmed.
  auto setup = Verify(Start("sam").FlowToken, "pw-sam").Login;
  EXPECT_EQ(setup.State, structs::LoginFlowMFASetup);
  EXPECT_THAT(setup.AvailableSetupMethods, ElementsAre("totp", "email", "sms"));
  EXPECT_FALSE(setup.TokenSet);

  // Returns a new secret along with an otpauth address that holds it for an authenticator app. The
  // factor does not count until the confirm step.
  auto totp = inst_->AuthFlowMfaSetupInitiate("zerra", setup.FlowToken, "totp", nullptr, "");
  ASSERT_TRUE(totp) << totp.error().Message();
  EXPECT_FALSE(totp->TotpSecret.empty());
  EXPECT_EQ(totp->TotpIssuer, "iam-standin");
  EXPECT_TRUE(totp->TotpImage.starts_with("otpauth://")) << totp->TotpImage;

  // Can't be right by chance, because a TOTP code consists of digits only. The refusal leaves the
  // flow open, and the same token is used again below.
  auto wrong = inst_->AuthFlowMfaSetupConfirm("zerra", setup.FlowToken, "000000x");
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(IsError(wrong.error(), "shared.auth.unauthenticated", {}, "invalid code"));
  // The authenticator app's code for the new secret.
  auto key = testing::iam_standin::totp::DecodeBase32(totp->TotpSecret);
  ASSERT_TRUE(key);
  auto done = inst_->AuthFlowMfaSetupConfirm("zerra", setup.FlowToken,
                                             testing::iam_standin::totp::Code(*key, clock_.Now().Unix()));
  ASSERT_TRUE(done) << done.error().Message();
  EXPECT_EQ(done->State, structs::LoginFlowAuthenticated);
  ASSERT_TRUE(done->TokenSet);
  ASSERT_TRUE(done->Account);
  // The returned account shows the factor that was set up in this very flow.
  EXPECT_TRUE(done->Account->Totp);
  auto verified = inst_->TokenVerify("zerra", done->TokenSet->AccessToken);
  ASSERT_TRUE(verified) << verified.error().Message();
  EXPECT_FALSE(verified->MfaNeeded);
}

// A login without a password: the challenge sends a code, and the verify step accepts it as the
// credential.
TEST_F(LoginFlowTest, CodeLoginThroughChallenge) {
  // The service is added first because the account names it. Email code is its only method, which
  // is why LoginMethods returns a single entry.
  iam_->AddService({"mail", false, {Auth::CREDENTIAL_METHOD_EMAIL_CODE}});
  const std::string erin = AddUser({.username = "erin", .email = "erin@example.org", .services = {"mail"}});
  auto methods = inst_->LoginMethods("mail");
  ASSERT_TRUE(methods) << methods.error().Message();
  EXPECT_THAT(*methods, ElementsAre("email_code"));

  // The account is found by its address, so the username stays empty. The flow starts in the
  // challenge state and not in the verify state, since no code has been sent yet.
  auto start =
      inst_->AuthFlowInit("mail", nullptr, "", 1h, 1h, false, "email_code", "", nullptr, "erin@example.org");
  ASSERT_TRUE(start) << start.error().Message();
  EXPECT_EQ(start->State, structs::LoginFlowChallengeRequired);
  // The empty method is right here: the code belongs to the credential itself, not to a second
  // factor.
  auto challenge = inst_->AuthFlowGetChallenge("mail", start->FlowToken, "", "");
  ASSERT_TRUE(challenge) << challenge.error().Message();
  EXPECT_EQ(challenge->Result, structs::CodeSendResultSentOrIgnored);
  auto outbox = iam_->Outbox("erin@example.org");
  // Exactly one message, which shows that AuthFlowInit sent none by itself. It also makes the
  // access to element 0 below valid.
  ASSERT_EQ(outbox.size(), 1u);

  // The code goes in its own argument and the password stays empty. As the account has no MFA,
  // this one step completes the login.
  auto done = inst_->AuthFlowVerify("mail", start->FlowToken, "", outbox[0].code, "", "", "", "", "");
  ASSERT_TRUE(done) << done.error().Message();
  EXPECT_EQ(done->Login.State, structs::LoginFlowAuthenticated);
  ASSERT_TRUE(done->Login.TokenSet);
  ASSERT_TRUE(done->Login.Account);
  EXPECT_EQ(done->Login.Account->ID, erin);
}

}  // namespace
}  // namespace zerra::iamdriver
