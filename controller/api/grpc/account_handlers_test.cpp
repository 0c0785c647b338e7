// Second-factor, binding and device handlers over the real core and the IAM
// stand-in, every row in process, over gRPC and over REST: whose account an
// unbinding or device change reaches, field checks after that, and bindings that
// only ever reach the caller's own account.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "base/printf.h"
#include "testing/fixture/handlers.h"
#include "testing/iam/server.h"
#include "testing/iam/totp.h"

namespace zerra::grpcapi {
namespace {

using ::testing::IsEmpty;
using zerra::testing::ErrorParts;
using zerra::testing::HandlerFixture;
using zerra::testing::HandlerSeed;
using zerra::testing::NameOf;
using zerra::testing::Outcome;
using zerra::testing::Via;
using StandinCall = zerra::testing::IamStandin::Call;
using Auth = pb::Auth;
using namespace std::chrono_literals;

// The stand-in's answer to a code it did not send.
const ErrorParts kCodeRefused{"shared.auth.unauthenticated", {}, "verification code not valid"};

constexpr char kUserPassword[] = "user-pass-1";

ErrorParts Missing(std::string field) {
  return {"shared.request.required_field_missing", {{"field", field}}, ""};
}
ErrorParts NotYours(std::string caller) {
  return {"shared.auth.permission_denied", {}, "caller [" + caller + "] cannot manage another account"};
}

std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// "admin" in "zerra-admin"; "user" and "other" ordinary accounts; each with an e-mail.
HandlerSeed AccountSeed() {
  HandlerSeed seed;
  seed.callers = {{.name = "admin", .admin = true, .email = "admin@example.com"},
                  {.name = "user", .password = kUserPassword, .email = "user@example.com"},
                  {.name = "other", .email = "other@example.com"}};
  return seed;
}

class AccountHandlers : public ::testing::Test {
 protected:
  AccountHandlers() : fx_(AccountSeed()) {}
  void SetUp() override { ASSERT_FALSE(fx_.Start()); }

  testing::IamStandin& iam() { return fx_.iam(); }
  // The account's e-mail as its owner reads it now.
  std::string EmailOf(const std::string& name) {
    fx_.srv().ForgetAll();
    auto me = fx_.Call<pb::User>(Via::kInProcess, name, "AuthGetCurrentUser", pb::Empty());
    EXPECT_TRUE(me) << me.error().Message();
    return me ? me->email() : "<unreadable>";
  }
  void ResetEmail(const std::string& name) {
    auto id = fx_.AccountID(name);
    ASSERT_FALSE(fx_.srv().IamServer->AccountEmailUpdate("zerra", id, name + "@example.com", "", true));
  }

  // AuthFlowInit and AuthFlowVerify of a password login on a device.
  Result<Auth::LoginResult> PasswordLogin(Via via, const std::string& device) {
    Auth::FlowInitReq init;
    init.mutable_device_info()->set_name(device);
    init.mutable_device_info()->set_model("model-" + device);
    init.mutable_device_info()->set_serial_number("serial-" + device);
    init.mutable_device_info()->set_version("v-" + device);
    init.set_method(Auth::CREDENTIAL_METHOD_USERNAME_PASSWORD);
    init.set_username("user");
    auto started = fx_.Call<Auth::FlowInitRes>(via, "", "AuthFlowInit", init);
    if (!started) return Fail(started.error());
    Auth::FlowVerifyReq verify;
    verify.set_flow_token(started->flow_token());
    verify.set_password(kUserPassword);
    return fx_.Call<Auth::LoginResult>(via, "", "AuthFlowVerify", verify);
  }
  // The user's profile as it reads it now.
  pb::User Me(Via via) {
    fx_.srv().ForgetAll();
    auto me = fx_.Call<pb::User>(via, "user", "AuthGetCurrentUser", pb::Empty());
    EXPECT_TRUE(me) << me.error().Message();
    return me.value_or(pb::User());
  }
  void Ok(Via via, std::string_view op, const std::string& request) {
    EXPECT_EQ(Outcome(fx_.Run(via, "user", op, request)), ErrorParts{}) << op << " " << request;
  }

  HandlerFixture fx_;
};

// The target-account rule through AuthUnbindEmail: whose e-mail is unbound, and
// whether the administrator check was asked at all.
TEST_F(AccountHandlers, UnbindingReachesTheOwnAccountOrAnAdministratorsTarget) {
  const std::string userID = fx_.AccountID("user"), otherID = fx_.AccountID("other");
  struct Case {
    std::string caller, target;
    ErrorParts want;
    std::string reached;  // the account ID the IAM server was sent, or empty for none
    bool asksAdmin;
  };
  const std::vector<Case> cases = {
      {"user", "", {}, userID, false},
      {"user", userID, {}, userID, false},
      {"user", Upper(userID), NotYours("user"), "", true},
      {"user", "{" + userID + "}", NotYours("user"), "", true},
      {"user", otherID, NotYours("user"), "", true},
      {"admin", otherID, {}, otherID, true},
      {"admin",
       Upper(userID),
       {"shared.account.not_found", {{"id", Upper(userID)}}, "account not found"},
       Upper(userID),
       true},
  };
  for (const Case& c : cases)
    for (Via via : HandlerFixture::PathsOf("AuthUnbindEmail")) {
      SCOPED_TRACE(c.caller + " " + c.target + " " + std::string(NameOf(via)));
      ResetEmail("user");
      ResetEmail("other");
      fx_.srv().ForgetAll();
      const uint64_t updates = iam().Calls(StandinCall::AccountEmailUpdate);
      const uint64_t rights = iam().Calls(StandinCall::AccountAccessList);
      EXPECT_EQ(Outcome(fx_.Run(via, c.caller, "AuthUnbindEmail", Sprintf(R"({"id": "%s"})", c.target))),
                c.want);
      EXPECT_EQ(iam().Calls(StandinCall::AccountAccessList) > rights, c.asksAdmin);
      if (c.reached.empty()) {
        EXPECT_EQ(iam().Calls(StandinCall::AccountEmailUpdate), updates);
        EXPECT_EQ(EmailOf("other"), "other@example.com");
        continue;
      }
      auto sent = iam().LastRequest<StandinCall::AccountEmailUpdate>();
      ASSERT_TRUE(sent);
      EXPECT_EQ(sent->id(), c.reached);
      EXPECT_EQ(sent->email(), "");
      if (c.want.code.empty()) EXPECT_EQ(EmailOf(c.reached == userID ? "user" : "other"), "");
    }

  // The same rule through DeviceUnbind: the refused reach nothing, the others
  // reach the IAM server with the account as resolved.
  for (const Case& c : cases)
    for (Via via : HandlerFixture::PathsOf("DeviceUnbind")) {
      SCOPED_TRACE("DeviceUnbind " + c.caller + " " + c.target + " " + std::string(NameOf(via)));
      fx_.srv().ForgetAll();
      const uint64_t deletes = iam().Calls(StandinCall::DeviceDelete);
      const auto answer = Outcome(fx_.Run(via, c.caller, "DeviceUnbind",
                                          Sprintf(R"({"account_id": "%s", "device_id": "d9"})", c.target)));
      if (c.reached.empty()) {
        EXPECT_EQ(answer, c.want);
        EXPECT_EQ(iam().Calls(StandinCall::DeviceDelete), deletes);
        continue;
      }
      auto sent = iam().LastRequest<StandinCall::DeviceDelete>();
      ASSERT_TRUE(sent);
      EXPECT_EQ(sent->account_id(), c.reached);
      EXPECT_EQ(sent->device_id(), "d9");
    }

  // An administrator whose rights cannot be read is refused like anybody else.
  iam().SetScript(StandinCall::AccountAccessList, iam().FailWith("shared.dependency.error"));
  for (Via via : HandlerFixture::PathsOf("AuthUnbindEmail")) {
    fx_.srv().ForgetAll();
    EXPECT_EQ(Outcome(fx_.Run(via, "admin", "AuthUnbindEmail", Sprintf(R"({"id": "%s"})", otherID))),
              NotYours("admin"));
  }
}

TEST_F(AccountHandlers, DeviceRequestsAreCheckedAfterTheTarget) {
  const std::string otherID = fx_.AccountID("other");
  testing::ExpectRows(
      fx_, {
               {"user", "DeviceRename", Sprintf(R"({"account_id": "%s", "device_name": "n"})", otherID),
                NotYours("user")},
               {"user", "DeviceUnbind", Sprintf(R"({"account_id": "%s"})", otherID), NotYours("user")},
               {"user", "DeviceRename", R"({"device_name": "n"})", Missing("device_id")},
               {"user", "DeviceRename", R"({"device_id": "dev-user"})", Missing("device_name")},
               {"user", "DeviceUnbind", "{}", Missing("device_id")},
               {"user", "AuthBindPhone", R"({"code": "123456"})", Missing("phone")},
               {"", "AuthEnableUserMfa", "{}", {"shared.auth.unauthenticated", {}, "cannot find the token"}},
           });
  // The administrator's target reaches the IAM server.
  for (Via via : HandlerFixture::PathsOf("DeviceUnbind")) {
    SCOPED_TRACE(NameOf(via));
    fx_.Run(via, "admin", "DeviceUnbind", Sprintf(R"({"account_id": "%s", "device_id": "d9"})", otherID));
    auto sent = iam().LastRequest<StandinCall::DeviceDelete>();
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->account_id(), otherID);
    EXPECT_EQ(sent->device_id(), "d9");
  }
}

TEST_F(AccountHandlers, BindingsReachOnlyTheOwnAccount) {
  const std::string userID = fx_.AccountID("user"), otherID = fx_.AccountID("other");
  for (Via via : HandlerFixture::PathsOf("AuthBindPhone")) {
    SCOPED_TRACE(NameOf(via));
    const uint64_t updates = iam().Calls(StandinCall::AccountPhoneUpdate);
    auto answer = fx_.Run(via, "user", "AuthBindPhone", R"({"phone": {}, "code": ""})");
    EXPECT_EQ(iam().Calls(StandinCall::AccountPhoneUpdate), updates + 1) << "an empty phone is passed on";
    auto sent = iam().LastRequest<StandinCall::AccountPhoneUpdate>();
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->id(), userID);
    EXPECT_EQ(sent->phone().number(), "");
    EXPECT_EQ(
        Outcome(answer),
        (ErrorParts{"shared.request.required_field_missing", {{"field", "number"}}, "phone number is empty"}))
        << "the stand-in's error";
    EXPECT_EQ(Outcome(fx_.Run(via, "user", "AuthBindPhone", R"({"code": "123456"})")), Missing("phone"));
    EXPECT_EQ(iam().Calls(StandinCall::AccountPhoneUpdate), updates + 1) << "nothing sent without a phone";
  }
  for (Via via : HandlerFixture::PathsOf("AuthGetPasskeyBindChallenge")) {
    SCOPED_TRACE(NameOf(via));
    auto challenge = fx_.Run(via, "user", "AuthGetPasskeyBindChallenge",
                             Sprintf(R"({"domain": "example.com", "account_id": "%s"})", otherID));
    ASSERT_TRUE(challenge) << challenge.error().Message();
    pb::Auth::PasskeyChallenge got;
    got.CopyFrom(**challenge);
    EXPECT_FALSE(got.session_id().empty());
    auto sent = iam().LastRequest<StandinCall::AccountPasskeyBindChallengeGet>();
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->account_id(), userID);
  }
  for (Via via : HandlerFixture::PathsOf("AuthGenerateTotpQrCode")) {
    SCOPED_TRACE(NameOf(via));
    auto qr = fx_.Call<pb::Auth::TotpQrCode>(via, "user", "AuthGenerateTotpQrCode", pb::Empty());
    ASSERT_TRUE(qr) << qr.error().Message();
    EXPECT_FALSE(qr->qr_png().empty());
    EXPECT_FALSE(qr->secret().empty());
    EXPECT_FALSE(qr->issuer().empty());
    EXPECT_EQ(qr->display_name(), "user");
    EXPECT_EQ(qr->auth_uri(), "");
  }
}

TEST_F(AccountHandlers, MfaSwitchesOnAndOff) {
  for (Via via : {Via::kRest, Via::kGrpc}) {
    SCOPED_TRACE(NameOf(via));
    Ok(via, "AuthEnableUserMfa", "{}");
    EXPECT_TRUE(Me(via).mfa_enabled());
    auto stopped = PasswordLogin(via, "laptop");
    ASSERT_TRUE(stopped) << stopped.error().Message();
    EXPECT_NE(stopped->state(), Auth::FLOW_STATE_AUTHENTICATED);
    EXPECT_FALSE(stopped->has_token_set());

    Ok(via, "AuthDisableUserMfa", "{}");
    EXPECT_FALSE(Me(via).mfa_enabled());
    auto done = PasswordLogin(via, "laptop");
    ASSERT_TRUE(done) << done.error().Message();
    EXPECT_EQ(done->state(), Auth::FLOW_STATE_AUTHENTICATED);
  }
}

TEST_F(AccountHandlers, TotpIsBoundWithACodeOfTheAnsweredSecretAndUnbound) {
  for (Via via : {Via::kRest, Via::kGrpc}) {
    SCOPED_TRACE(NameOf(via));
    auto qr = fx_.Call<pb::Auth::TotpQrCode>(via, "user", "AuthGenerateTotpQrCode", pb::Empty());
    ASSERT_TRUE(qr) << qr.error().Message();
    auto key = zerra::testing::iam_standin::totp::DecodeBase32(qr->secret());
    ASSERT_TRUE(key);
    fx_.core.clock.Advance(31s);  // a new step: a code is good once
    const std::string code = zerra::testing::iam_standin::totp::Code(*key, fx_.core.clock.Now().Unix());
    Ok(via, "AuthBindTotp", Sprintf(R"({"code": "%s"})", code));
    EXPECT_TRUE(Me(via).totp());
    Ok(via, "AuthUnbindTotp", R"({"id": ""})");
    EXPECT_FALSE(Me(via).totp());
  }
}

TEST_F(AccountHandlers, EmailIsBoundWithTheSentCode) {
  for (Via via : {Via::kRest, Via::kGrpc}) {
    SCOPED_TRACE(NameOf(via));
    const std::string address = "new-" + std::string(via == Via::kRest ? "rest" : "grpc") + "@example.com";
    fx_.core.clock.Advance(5min);  // past any sending cooldown
    ASSERT_EQ(Outcome(fx_.Run(via, "", "AuthSendCodeToEmail", Sprintf(R"({"email": "%s"})", address))),
              ErrorParts{});
    const auto sent = iam().Outbox(address);
    ASSERT_FALSE(sent.empty());
    // A wrong code is the stand-in's refusal, unchanged.
    const std::string wrong = sent.back().code == "000000" ? "111111" : "000000";
    EXPECT_EQ(Outcome(fx_.Run(via, "user", "AuthBindEmail",
                              Sprintf(R"({"email": "%s", "code": "%s"})", address, wrong))),
              kCodeRefused);
    EXPECT_NE(Me(via).email(), address);
    Ok(via, "AuthBindEmail", Sprintf(R"({"email": "%s", "code": "%s"})", address, sent.back().code));
    EXPECT_EQ(Me(via).email(), address);
  }
}

TEST_F(AccountHandlers, PhoneIsBoundWithTheSentCode) {
  for (Via via : {Via::kRest, Via::kGrpc}) {
    SCOPED_TRACE(NameOf(via));
    const std::string number = via == Via::kRest ? "13800000001" : "13800000002";
    fx_.core.clock.Advance(5min);  // past any sending cooldown
    ASSERT_EQ(Outcome(fx_.Run(via, "", "AuthSendCodeToPhone",
                              Sprintf(R"({"country_code": "86", "number": "%s"})", number))),
              ErrorParts{});
    const auto sent = iam().Outbox("86 " + number);
    ASSERT_FALSE(sent.empty());
    const std::string wrong = sent.back().code == "000000" ? "111111" : "000000";
    EXPECT_EQ(Outcome(fx_.Run(via, "user", "AuthBindPhone",
                              Sprintf(R"({"phone": {"country_code": "86", "number": "%s"}, "code": "%s"})",
                                      number, wrong))),
              kCodeRefused);
    Ok(via, "AuthBindPhone",
       Sprintf(R"({"phone": {"country_code": "86", "number": "%s"}, "code": "%s"})", number,
               sent.back().code));
    pb::User me = Me(via);
    EXPECT_EQ(me.phone().country_code(), "86");
    EXPECT_EQ(me.phone().number(), number);
  }
}

TEST_F(AccountHandlers, ASecondDeviceIsRenamedAndUnboundWhileTheFirstGoesOn) {
  for (Via via : {Via::kRest, Via::kGrpc}) {
    SCOPED_TRACE(NameOf(via));
    const std::string first = "laptop-" + std::string(NameOf(via)),
                      second = "phone-" + std::string(NameOf(via));
    auto laptop = PasswordLogin(via, first);
    ASSERT_TRUE(laptop) << laptop.error().Message();
    ASSERT_TRUE(PasswordLogin(via, second));
    auto devices = [&] {
      auto account = fx_.srv().IamServer->AccountGet("zerra", fx_.AccountID("user"), "", "", "", "");
      EXPECT_TRUE(account) << account.error().Message();
      std::map<std::string, iamdriver::structs::Device> byName;
      if (account)
        for (const auto& [key, d] : account->Devices) byName[d.Name] = d;
      return byName;
    };
    auto before = devices();
    ASSERT_TRUE(before.contains(second));
    const std::string id = before[second].ID;

    Ok(via, "DeviceRename", Sprintf(R"({"device_id": "%s", "device_name": "renamed-%s"})", id, second));
    auto after = devices();
    ASSERT_TRUE(after.contains("renamed-" + second));
    const auto& renamed = after["renamed-" + second];
    EXPECT_EQ(renamed.Model, "model-" + second);
    EXPECT_EQ(renamed.SerialNumber, "serial-" + second);
    EXPECT_EQ(renamed.Version, "v-" + second);

    Ok(via, "DeviceUnbind", Sprintf(R"({"device_id": "%s"})", id));
    EXPECT_FALSE(devices().contains("renamed-" + second));
    EXPECT_TRUE(devices().contains(first));
    Auth::FlowResumeReq resume;
    resume.set_access_token(laptop->token_set().access_token());
    auto resumed = fx_.Call<Auth::LoginResult>(via, "", "AuthFlowResume", resume);
    ASSERT_TRUE(resumed) << resumed.error().Message();
    EXPECT_EQ(resumed->state(), Auth::FLOW_STATE_AUTHENTICATED);
  }
}

TEST_F(AccountHandlers, SocialIdentitiesAreBoundByTheUserAndUnboundByAnAdministrator) {
  const std::string userID = fx_.AccountID("user");
  for (Via via : {Via::kRest, Via::kGrpc}) {
    SCOPED_TRACE(NameOf(via));
    Ok(via, "AuthBindWeChat", R"({"app_id": "wx1", "code": "test:wu"})");
    Ok(via, "AuthBindAppleId", R"({"id_token": "test:apple@example.com"})");
    Ok(via, "AuthBindGoogleId", R"({"id_token": "test:gu"})");
    pb::User me = Me(via);
    EXPECT_TRUE(me.wechat().bound());
    EXPECT_EQ(me.wechat().nickname(), "wu");
    EXPECT_TRUE(me.apple().bound());
    EXPECT_EQ(me.apple().email(), "apple@example.com");
    EXPECT_TRUE(me.google().bound());

    for (const char* op : {"AuthUnbindWeChat", "AuthUnbindAppleId", "AuthUnbindGoogleId"})
      EXPECT_EQ(Outcome(fx_.Run(via, "admin", op, Sprintf(R"({"id": "%s"})", userID))), ErrorParts{}) << op;
    me = Me(via);
    EXPECT_FALSE(me.wechat().bound());
    EXPECT_FALSE(me.apple().bound());
    EXPECT_FALSE(me.google().bound());
  }
}

TEST_F(AccountHandlers, APasskeyIsTiedToTheTokensDeviceAndUnboundByAnAdministrator) {
  const std::string userID = fx_.AccountID("user");
  for (Via via : {Via::kRest, Via::kGrpc}) {
    SCOPED_TRACE(NameOf(via));
    auto challenge = fx_.Call<pb::Auth::PasskeyChallenge>(via, "user", "AuthGetPasskeyBindChallenge", [] {
      pb::Auth::PasskeyDomain d;
      d.set_domain("example.com");
      return d;
    }());
    ASSERT_TRUE(challenge) << challenge.error().Message();
    Ok(via, "AuthBindPasskey",
       Sprintf(R"({"domain": "example.com", "session_id": "%s", "data": "answer-to-%s"})",
               challenge->session_id(), challenge->data()));
    pb::User me = Me(via);
    ASSERT_EQ(me.passkeys_size(), 1);
    EXPECT_EQ(me.passkeys(0).device_id(), "dev-user");

    EXPECT_EQ(Outcome(fx_.Run(via, "admin", "AuthUnbindPasskey",
                              Sprintf(R"({"account_id": "%s", "passkey_id": "%s"})", userID,
                                      me.passkeys(0).passkey_id()))),
              ErrorParts{});
    EXPECT_EQ(Me(via).passkeys_size(), 0);
  }
}

}  // namespace
}  // namespace zerra::grpcapi
