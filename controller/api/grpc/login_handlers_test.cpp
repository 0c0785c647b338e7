// Login, code-sending, token and password-recovery handlers over the real core and
// the IAM stand-in, every row in process, over gRPC and over REST: the refusals that
// come before any IAM call, the enum translations, the code answers with their
// waits and withheld codes, the login results, and whole logins, a token refresh,
// a logout and a password recovery as a client runs them. Texts the IAM client never
// gives are scripted on the seam's fake.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "controller/server/iam_push_test_util.h"
#include "testing/fixture/fake_backend.h"
#include "testing/fixture/handlers.h"
#include "testing/iam/server.h"
#include "testing/iam/totp.h"

namespace zerra::grpcapi {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using zerra::testing::ErrorParts;
using zerra::testing::HandlerFixture;
using zerra::testing::HandlerRow;
using zerra::testing::HandlerSeed;
using zerra::testing::IamStandin;
using zerra::testing::NameOf;
using zerra::testing::Outcome;
using zerra::testing::Via;
using StandinCall = IamStandin::Call;
using Auth = pb::Auth;
namespace is = iamdriver::structs;

constexpr char kAdminPassword[] = "admin-pass-1";
constexpr char kUserPassword[] = "user-pass-1";
// Base32 text, used twice: the seed gives it to the user and TotpNow decodes it to compute the
// matching code.
constexpr char kTotpSecret[] = "JBFHX9CSUMMI2IFV";

// "admin" in "zerra-admin"; "user" without rights, with an e-mail address, TOTP and MFA.
HandlerSeed LoginSeed() {
  HandlerSeed seed;
  seed.callers = {{.name = "admin", .admin = true, .password = kAdminPassword},
                  {.name = "user",
                   .password = kUserPassword,
                   .email = "user@example.org",
                   .totpSecret = kTotpSecret,
                   .mfa = true}};
  // AuthListPhoneCountries must hand these settings back, as type include with the codes 86 and
  // 852.
  seed.prepareIam = [](IamStandin& iam) {
    iam.SetHandshake({.phone_support_type = 2, .phone_support_list = {"86", "852"}});
  };
  return seed;
}

ErrorParts Missing(std::string field, std::string reason = "") {
  return {"shared.request.required_field_missing", {{"field", std::move(field)}}, std::move(reason)};
}
ErrorParts Invalid(std::string field) {
  return {"shared.request.param_invalid", {{"field", std::move(field)}}, ""};
}

class LoginHandlersTest : public ::testing::Test {
 protected:
  explicit LoginHandlersTest(std::string mode = "") : fx_(LoginSeed()) {
    fx_.core.conf.Mode = std::move(mode);
  }
  // Start returns an error value, so false means that it started.
  void SetUp() override { ASSERT_FALSE(fx_.Start()); }

  // Sums the counters of every kind of IAM call. Equal sums before and after a step show that the
  // step made no call at all, whichever kind it might have been.
  uint64_t AllCalls() {
    uint64_t n = 0;
    for (size_t c = 0; c < zerra::testing::iam_standin::kCallCount; ++c)
      n += fx_.iam().Calls(static_cast<StandinCall>(c));
    return n;
  }
  // Uses the fixture's clock and not the wall clock, so the code moves on only when a test
  // advances the time. A secret that does not decode gives an empty code.
  std::string TotpNow() {
    auto key = zerra::testing::iam_standin::totp::DecodeBase32(kTotpSecret);
    return key ? zerra::testing::iam_standin::totp::Code(*key, fx_.core.clock.Now().Unix()) : "";
  }
  // AuthFlowInit and AuthFlowVerify of a password login on `device`.
  Result<Auth::LoginResult> PasswordLogin(Via via, const std::string& user, const std::string& password,
                                          const std::string& device = "laptop") {
    Auth::FlowInitReq init;
    init.mutable_device_info()->set_name(device);
    init.set_method(Auth::CREDENTIAL_METHOD_USERNAME_PASSWORD);
    init.set_username(user);
    auto started = fx_.Call<Auth::FlowInitRes>(via, "", "AuthFlowInit", init);
    // An error of the first step is returned as the error of the whole login, so a test checks one
    // outcome.
    if (!started) return Fail(started.error());
    // EXPECT and not ASSERT, since a fatal assertion can stand only in a function that returns
    // void.
    EXPECT_EQ(started->state(), Auth::FLOW_STATE_VERIFY_REQUIRED);
    Auth::FlowVerifyReq verify;
    verify.set_flow_token(started->flow_token());
    verify.set_password(password);
    return fx_.Call<Auth::LoginResult>(via, "", "AuthFlowVerify", verify);
  }

  HandlerFixture fx_;
};

// Each row gives the caller, the call, the request as JSON and the expected error; an empty caller
// sends no token. The method numbers sit at the edges of the tables: 0 and 10 around the nine
// credential methods, 4 just past the three password methods.
TEST_F(LoginHandlersTest, RefusalsComeBeforeAnyIamCall) {
  // Taken after the start, so that IAM calls made while starting do not count.
  const uint64_t before = AllCalls();
  zerra::testing::ExpectRows(
      fx_, {
               {"", "AuthSendCodeToPhone", "{}", Missing("country_code")},
               {"", "AuthSendCodeToPhone", R"({"country_code":"86"})", Missing("number")},
               {"", "AuthSendCodeToEmail", R"({"send_only_when_exists":true})", Missing("email")},
               {"", "AuthFlowInit", R"({"method":1})", Missing("device_name")},
               {"", "AuthFlowInit", R"({"device_info":{"model":"x1"},"method":1})", Missing("device_name")},
               {"", "AuthFlowInit", R"({"device_info":{"name":"d"},"method":0})", Invalid("method")},
               {"", "AuthFlowInit", R"({"device_info":{"name":"d"},"method":10})", Invalid("method")},
               {"", "AuthFlowGetChallenge", R"({"mfa_method":1})", Missing("flow_token")},
               {"", "AuthFlowMfaSetupInitiate", R"({"flow_token":"f","method":0})", Invalid("method")},
               {"", "AuthFlowResume", "{}", Missing("access_token")},
               {"", "AuthFlowVerify", R"({"password":"p"})", Missing("flow_token")},
               {"", "AuthPasswordFlowSendCode", "{}", Missing("flow_token")},
               {"", "AuthPasswordFlowSendCode", R"({"flow_token":"f","method":4})", Invalid("method")},
               {"", "AuthPasswordFlowVerify", R"({"code":"1"})", Missing("flow_token")},
               {"", "AuthPasswordFlowComplete", R"({"new_password":"p"})", Missing("flow_token")},
               {"", "AuthPasswordFlowComplete", R"({"flow_token":"f"})", Missing("new_password")},
               {"", "AuthLogout", "{}", {"shared.auth.unauthenticated", {}, "cannot find the token"}},
               {"", "AuthGetCurrentUser", "{}", {"shared.auth.unauthenticated", {}, "cannot find the token"}},
           });
  // The rows above include requests with several fields missing, so this also shows that no check
  // is left until after a call.
  EXPECT_EQ(AllCalls(), before);

  // The rows below name callers, so they are held to a narrower rule than the ones above: no
  // password may be set, while other IAM calls are allowed.
  const uint64_t resets = fx_.iam().Calls(StandinCall::AccountPasswordSet);
  // The user's own id makes the second row a well-formed request, so rights alone can refuse it.
  // The first row has no id and gets the same refusal, which shows that the rights are checked
  // before the id.
  const std::string userID = fx_.AccountID("user");
  zerra::testing::ExpectRows(
      fx_, {
               {"user",
                "AuthResetPassword",
                "{}",
                {"shared.auth.permission_denied", {}, "caller [user] is not supervisor"}},
               {"user",
                "AuthResetPassword",
                R"({"account_id":")" + userID + R"(","password":"x"})",
                {"shared.auth.permission_denied", {}, "caller [user] is not supervisor"}},
               {"admin", "AuthResetPassword", R"({"account_id":"x","password":"p"})", Invalid("account_id")},
           });
  EXPECT_EQ(fx_.iam().Calls(StandinCall::AccountPasswordSet), resets);
}

// Requests the handlers pass on unchecked reach the stand-in, whose answer comes back unchanged.
TEST_F(LoginHandlersTest, WhatPassesOnReachesTheStandin) {
  const uint64_t setups = fx_.iam().Calls(StandinCall::AuthFlowMfaSetupInitiate);
  const uint64_t refreshes = fx_.iam().Calls(StandinCall::TokenRefresh);
  zerra::testing::ExpectRows(
      fx_,
      {
          {"", "AuthFlowMfaSetupInitiate", R"({"method":1})", Missing("flow_token", "flow token is empty")},
          {"", "AuthRefreshToken", "{}", Missing("refresh_token", "refresh token is empty")},
      });
  // Three more calls for one row, as a row runs in process, over gRPC and over REST.
  EXPECT_EQ(fx_.iam().Calls(StandinCall::AuthFlowMfaSetupInitiate), setups + 3);
  EXPECT_EQ(fx_.iam().Calls(StandinCall::TokenRefresh), refreshes + 3);

  // An MFA method outside the table chooses none, as 0 does.
  for (Via via : HandlerFixture::PathsOf("AuthFlowGetChallenge")) {
    SCOPED_TRACE(NameOf(via));
    std::vector<ErrorParts> outcomes;
    for (int method : {0, 7}) {
      Auth::FlowGetChallengeReq req;
      req.set_flow_token("no-such-flow");
      req.set_mfa_method(static_cast<Auth::MfaMethod>(method));
      outcomes.push_back(Outcome(fx_.Call<Auth::FlowGetChallengeRes>(via, "", "AuthFlowGetChallenge", req)));
      EXPECT_EQ(fx_.iam().LastRequest<StandinCall::AuthFlowGetChallenge>()->mfa_method(), 0);
    }
    // Whole outcomes are compared, fields and reason included, so the two numbers cannot differ in
    // a detail the code would hide.
    EXPECT_EQ(outcomes[0], outcomes[1]);
    EXPECT_EQ(outcomes[0].code, "shared.resource.state_invalid");
  }

  // Every field of the login device the IAM client takes.
  Auth::FlowInitReq init;
  // The id, connected and sent fields are filled in to show that they are left out: the expected
  // message further down has none of them.
  auto* d = init.mutable_device_info();
  d->set_id("ignored");
  d->set_category(7);
  d->set_type(4);
  d->set_os("debian");
  d->set_language(2);
  d->set_name("laptop");
  d->set_model("x1");
  d->set_serial_number("sn-1");
  d->set_version("12");
  d->set_connected(true);
  d->set_sent(5);
  init.set_method(Auth::CREDENTIAL_METHOD_USERNAME_PASSWORD);
  init.set_username("admin");
  for (Via via : HandlerFixture::PathsOf("AuthFlowInit")) {
    SCOPED_TRACE(NameOf(via));
    ASSERT_TRUE(fx_.Call<Auth::FlowInitRes>(via, "", "AuthFlowInit", init));
    auto sent = fx_.iam().LastRequest<StandinCall::AuthFlowInit>();
    ASSERT_TRUE(sent);
    ::iam::Device::Info want;
    want.set_category(7);
    want.set_type(4);
    want.set_os("debian");
    want.set_language(2);
    want.set_name("laptop");
    want.set_model("x1");
    want.set_serial_number("sn-1");
    want.set_version("12");
    // Comparing the serialized messages also catches a field that should not have been sent, which
    // checks of single fields would miss.
    EXPECT_EQ(sent->device().SerializeAsString(), want.SerializeAsString()) << sent->device().DebugString();
    // The request set no phone, so the handler passed a null pointer, and no empty phone may
    // appear in its place.
    EXPECT_FALSE(sent->has_phone());
  }
}

// Walks the lists and the three kinds of login result on each path: one that stops for MFA, one
// that is complete, and one resumed from an access token.
TEST_F(LoginHandlersTest, ListsAndLoginResults) {
  // The service also offers a method number that has no name. The handler adds one entry for each
  // text it gets, so its absence from the answer below shows that it was dropped before the
  // handler.
  fx_.iam().AddService({"zerra",
                        false,
                        {::iam::Authentication::CREDENTIAL_METHOD_USERNAME_PASSWORD,
                         ::iam::Authentication::CREDENTIAL_METHOD_PASSKEY,
                         static_cast<::iam::Authentication::CredentialMethod>(10)}});
  for (Via via : HandlerFixture::PathsOf("AuthListLoginMethods")) {
    SCOPED_TRACE(NameOf(via));
    auto methods = fx_.Call<Auth::LoginMethods>(via, "", "AuthListLoginMethods", pb::Empty());
    ASSERT_TRUE(methods) << methods.error().Message();
    EXPECT_THAT(methods->methods(),
                ElementsAre(Auth::CREDENTIAL_METHOD_USERNAME_PASSWORD, Auth::CREDENTIAL_METHOD_PASSKEY));

    // Counted from here, after the login methods were fetched, so the check covers the country
    // list alone: it must be answered without asking the IAM server.
    const uint64_t calls = AllCalls();
    auto countries = fx_.Call<Auth::CountryCodeList>(via, "", "AuthListPhoneCountries", pb::Empty());
    ASSERT_TRUE(countries) << countries.error().Message();
    EXPECT_EQ(countries->type(), "include");
    EXPECT_THAT(countries->codes(), ElementsAre("86", "852"));
    EXPECT_EQ(AllCalls(), calls);

    // The right password is not enough for the user with MFA: the result has a flow token to go on
    // with and no tokens yet.
    auto mfa = PasswordLogin(via, "user", kUserPassword);
    ASSERT_TRUE(mfa) << mfa.error().Message();
    EXPECT_EQ(mfa->state(), Auth::FLOW_STATE_MFA_VERIFY);
    EXPECT_FALSE(mfa->has_token_set());
    EXPECT_FALSE(mfa->flow_token().empty());

    // The administrator is seeded without MFA, so the password completes the login.
    auto done = PasswordLogin(via, "admin", kAdminPassword);
    ASSERT_TRUE(done) << done.error().Message();
    EXPECT_EQ(done->state(), Auth::FLOW_STATE_AUTHENTICATED);
    ASSERT_TRUE(done->has_account());
    EXPECT_EQ(done->account().id(), fx_.AccountID("admin"));
    EXPECT_EQ(done->account().username(), "admin");
    ASSERT_TRUE(done->account().has_phone()) << "an empty phone is still sent";
    EXPECT_EQ(done->account().phone().country_code(), "");
    EXPECT_EQ(done->account().phone().number(), "");

    // Resuming confirms the login behind an access token: the account comes back, but no new token
    // set, so the client keeps the tokens it has.
    Auth::FlowResumeReq resume;
    resume.set_access_token(done->token_set().access_token());
    auto resumed = fx_.Call<Auth::LoginResult>(via, "", "AuthFlowResume", resume);
    ASSERT_TRUE(resumed) << resumed.error().Message();
    EXPECT_EQ(resumed->state(), Auth::FLOW_STATE_AUTHENTICATED);
    EXPECT_EQ(resumed->account().username(), "admin");
    EXPECT_FALSE(resumed->has_token_set());
  }
}

// Asks twice for a code to the same address. The second request succeeds as a call, with another
// result and a wait, so a cooldown is an answer and not an error.
TEST_F(LoginHandlersTest, CooldownThroughTheWholePath) {
  for (Via via : HandlerFixture::PathsOf("AuthSendCodeToEmail")) {
    SCOPED_TRACE(NameOf(via));
    Auth::Email req;
    // Each path uses an address of its own; with a shared one, the cooldown from the first path
    // would spoil the first request of the next.
    req.set_email(std::string(NameOf(via)) + "@example.org");
    auto first = fx_.Call<Auth::Code>(via, "", "AuthSendCodeToEmail", req);
    ASSERT_TRUE(first) << first.error().Message();
    EXPECT_EQ(first->result(), 1);
    EXPECT_EQ(first->code(), "");
    // Leaves a part of a second over. Without this step the wait would be a whole number, and the
    // rounding would go untested.
    fx_.core.clock.Advance(std::chrono::milliseconds(200));
    auto second = fx_.Call<Auth::Code>(via, "", "AuthSendCodeToEmail", req);
    ASSERT_TRUE(second) << second.error().Message();
    EXPECT_EQ(second->result(), 4);
    EXPECT_EQ(second->next(), 60);  // 59.8 s left, in whole seconds up
  }
}

// The five code answers when the IAM server returns the code instead of sending it.
class ReturnedCodeTest : public LoginHandlersTest, public ::testing::WithParamInterface<std::string> {
 protected:
  // The parameter is the run mode, which the base constructor stores before the core starts.
  ReturnedCodeTest() : LoginHandlersTest(GetParam()) {}
};

// The same scripted replies run in both modes. The result number must be the same in each, and
// only the code may differ: 123456 in dev, empty in pro.
TEST_P(ReturnedCodeTest, HandedOnOnlyInRunModeDev) {
  const std::string want = GetParam() == "dev" ? "123456" : "";
  auto script = [&](StandinCall call, auto reply) {
    reply.set_result(::iam::Code::ResultCodeReturned);
    reply.set_code("123456");
    fx_.iam().SetScript(call, IamStandin::Reply(reply));
  };
  script(StandinCall::AccountPhoneCodeSend, ::iam::Code());
  script(StandinCall::AccountEmailCodeSend, ::iam::Code());
  script(StandinCall::AuthFlowGetChallenge, ::iam::Authentication::FlowGetChallengeRes());
  script(StandinCall::AuthFlowMfaSetupInitiate, ::iam::Authentication::FlowMfaSetupInitiateRes());
  script(StandinCall::AccountPasswordFlowSendCode, ::iam::Account::PasswordFlowSendCodeResult());
  struct Case {
    std::string op, request;
  };
  // One request for each scripted call. The flow token f names no flow, which does not matter here
  // because the scripted replies are given without looking it up.
  const std::vector<Case> cases = {
      {"AuthSendCodeToPhone", R"({"country_code":"86","number":"13800000000"})"},
      {"AuthSendCodeToEmail", R"({"email":"x@example.org"})"},
      {"AuthFlowGetChallenge", R"({"flow_token":"f"})"},
      {"AuthFlowMfaSetupInitiate", R"({"flow_token":"f","method":2,"email":"x@example.org"})"},
      {"AuthPasswordFlowSendCode", R"({"flow_token":"f","method":2})"},
  };
  for (const Case& c : cases)
    for (Via via : HandlerFixture::PathsOf(c.op)) {
      SCOPED_TRACE(c.op + " " + std::string(NameOf(via)));
      // Run takes the call by name and returns a message of no fixed type, so one loop serves five
      // answer types.
      auto answer = fx_.Run(via, "", c.op, c.request);
      ASSERT_TRUE(answer) << answer.error().Message();
      const auto* m = answer->get();
      const auto* d = m->GetDescriptor();
      // Reflection reads the fields by name. GetInt64 accepts only an int64 field, so the result
      // field must have that type in all five answers.
      EXPECT_EQ(m->GetReflection()->GetInt64(*m, d->FindFieldByName("result")), 2);
      EXPECT_EQ(m->GetReflection()->GetString(*m, d->FindFieldByName("code")), want);
    }
}

INSTANTIATE_TEST_SUITE_P(RunModes, ReturnedCodeTest, ::testing::Values("dev", "pro"));

// A whole session of the administrator on each path: log in, read the profile, refresh, log in on
// a second device, log out on the first. The order matters, as each step uses the tokens of an
// earlier one.
TEST_F(LoginHandlersTest, AdministratorLogsInRefreshesAndLogsOut) {
  const std::string adminID = fx_.AccountID("admin");
  for (Via via : {Via::kGrpc, Via::kRest}) {
    SCOPED_TRACE(NameOf(via));
    // Separate device names keep the logins of the two paths apart.
    const std::string device(NameOf(via) == "REST" ? "rest-laptop" : "grpc-laptop");
    auto done = PasswordLogin(via, "admin", kAdminPassword, device);
    ASSERT_TRUE(done) << done.error().Message();
    EXPECT_EQ(done->state(), Auth::FLOW_STATE_AUTHENTICATED);
    EXPECT_EQ(done->account().id(), adminID);
    ASSERT_FALSE(done->token_set().access_token().empty());
    ASSERT_FALSE(done->token_set().refresh_token().empty());

    // Ties the caller name laptop to this token; calls made under that name send it until the name
    // is given another.
    fx_.UseToken("laptop", done->token_set().access_token());
    auto me = fx_.Call<pb::User>(via, "laptop", "AuthGetCurrentUser", pb::Empty());
    ASSERT_TRUE(me) << me.error().Message();
    EXPECT_EQ(me->id(), adminID);
    EXPECT_EQ(me->username(), "admin");
    // The profile call returns more than the login's account does: groups, accesses and whether a
    // password is set.
    EXPECT_TRUE(me->has_password());
    EXPECT_FALSE(me->groups().groups().empty());
    EXPECT_FALSE(me->accesses().empty());

    // Sent without a caller, because the pair in the body is all that a refresh needs.
    auto refreshed = fx_.Call<Auth::Tokens>(via, "", "AuthRefreshToken", [&] {
      Auth::Tokens t;
      t.set_access_token(done->token_set().access_token());
      t.set_refresh_token(done->token_set().refresh_token());
      return t;
    }());
    ASSERT_TRUE(refreshed) << refreshed.error().Message();
    // The token must be a new one, and the profile call after it shows that it works too.
    EXPECT_NE(refreshed->access_token(), done->token_set().access_token());
    fx_.UseToken("laptop", refreshed->access_token());
    ASSERT_TRUE(fx_.Call<pb::User>(via, "laptop", "AuthGetCurrentUser", pb::Empty()));

    // A second login of the same account on another device. It has to exist before the logout, so
    // that the logout has something to leave alone.
    auto phone = PasswordLogin(via, "admin", kAdminPassword, device + "-phone");
    ASSERT_TRUE(phone) << phone.error().Message();
    // Created before the logout so that the push the logout causes can be read below.
    server::test::Pushes pushes(fx_.core.conf);
    auto out = fx_.Call<pb::Empty>(via, "laptop", "AuthLogout", pb::Empty());
    ASSERT_TRUE(out) << out.error().Message();
    auto logout = fx_.iam().LastRequest<StandinCall::Logout>();
    ASSERT_TRUE(logout);
    EXPECT_EQ(logout->id(), adminID);
    // The revoked tokens must include the one in use on the laptop, which is the refreshed one,
    // and must not include the phone's.
    const std::vector<std::string> revoked = pushes.Next();
    EXPECT_THAT(revoked, ::testing::Contains(refreshed->access_token()));
    EXPECT_THAT(revoked, ::testing::Not(::testing::Contains(phone->token_set().access_token())));
    // The list of revoked tokens is one proof; that the phone's token still opens the profile is
    // the other.
    fx_.UseToken("phone", phone->token_set().access_token());
    EXPECT_TRUE(fx_.Call<pb::User>(via, "phone", "AuthGetCurrentUser", pb::Empty()));
  }
}

// A login in two steps: the password gives a flow token and a list of methods, and the TOTP code
// then completes it.
TEST_F(LoginHandlersTest, UserLogsInWithTotp) {
  for (Via via : {Via::kGrpc, Via::kRest}) {
    SCOPED_TRACE(NameOf(via));
    fx_.core.clock.Advance(31s);  // a new TOTP step: a code is good once
    auto step = PasswordLogin(via, "user", kUserPassword);
    ASSERT_TRUE(step) << step.error().Message();
    ASSERT_EQ(step->state(), Auth::FLOW_STATE_MFA_VERIFY);
    std::vector<int> offered;
    // Copied into plain integers so that the matcher can compare the whole list, its order
    // included.
    for (const auto& m : step->available_mfa_methods()) offered.push_back(m.method());
    // SMS is not offered: the user was seeded with an e-mail address and a TOTP secret but no
    // phone.
    EXPECT_THAT(offered, ElementsAre(Auth::MFA_METHOD_TOTP, Auth::MFA_METHOD_EMAIL));
    Auth::FlowMfaVerifyReq verify;
    // The token of the password step's answer, which is the one the MFA step expects.
    verify.set_flow_token(step->flow_token());
    verify.set_code(TotpNow());
    auto done = fx_.Call<Auth::LoginResult>(via, "", "AuthFlowMfaVerify", verify);
    ASSERT_TRUE(done) << done.error().Message();
    EXPECT_EQ(done->state(), Auth::FLOW_STATE_AUTHENTICATED);
    EXPECT_FALSE(done->token_set().access_token().empty());
    EXPECT_EQ(done->account().username(), "user");
  }
}

// Runs a recovery from start to end: name the account, send a code, prove it, set a password, then
// log in. It runs twice on one account, so the second path starts from the password that the first
// one set.
TEST_F(LoginHandlersTest, UserRecoversThePassword) {
  // Follows the password that is valid now, so that each path can show that the one before it no
  // longer works.
  std::string password = kUserPassword;
  for (Via via : {Via::kGrpc, Via::kRest}) {
    SCOPED_TRACE(NameOf(via));
    fx_.core.clock.Advance(61s);  // past the code cooldown of the last path
    Auth::PasswordFlowInitReq init;
    // The user name alone is enough to find the account; the other ways to name it stay empty.
    init.set_username("user");
    auto start = fx_.Call<Auth::PasswordFlowInitRes>(via, "", "AuthPasswordFlowInit", init);
    ASSERT_TRUE(start) << start.error().Message();
    EXPECT_EQ(start->state(), Auth::PASSWORD_FLOW_INIT_STATE_METHOD_REQUIRED);
    // Pairs of number and masked address. Contains is used, so other offered methods do not break
    // the test.
    std::vector<std::pair<int, std::string>> methods;
    for (const auto& m : start->methods()) methods.emplace_back(m.method(), m.masked_target());
    EXPECT_THAT(methods, ::testing::Contains(std::pair<int, std::string>{Auth::PASSWORD_VERIFY_METHOD_EMAIL,
                                                                         "u***@example.org"}));

    Auth::PasswordFlowSendCodeReq send;
    send.set_flow_token(start->flow_token());
    send.set_method(Auth::PASSWORD_VERIFY_METHOD_EMAIL);
    auto sent = fx_.Call<Auth::PasswordFlowSendCodeRes>(via, "", "AuthPasswordFlowSendCode", send);
    ASSERT_TRUE(sent) << sent.error().Message();
    EXPECT_EQ(sent->result(), 1);
    auto outbox = fx_.iam().Outbox("user@example.org");
    ASSERT_FALSE(outbox.empty());

    // The same flow token goes through sending, verifying and completing; there is no new one for
    // each step.
    Auth::PasswordFlowVerifyReq verify;
    verify.set_flow_token(start->flow_token());
    verify.set_code(outbox.back().code);
    ASSERT_TRUE(fx_.Call<pb::Empty>(via, "", "AuthPasswordFlowVerify", verify));
    Auth::PasswordFlowCompleteReq complete;
    complete.set_flow_token(start->flow_token());
    // Named after the path, so the second path sets a password different from the first one's.
    const std::string next = "new-pass-" + std::string(NameOf(via));
    complete.set_new_password(next);
    ASSERT_TRUE(fx_.Call<pb::Empty>(via, "", "AuthPasswordFlowComplete", complete));

    // MFA is still on after a recovery, so the right password leads to the MFA step and not to a
    // finished login.
    auto withNew = PasswordLogin(via, "user", next);
    ASSERT_TRUE(withNew) << withNew.error().Message();
    EXPECT_EQ(withNew->state(), Auth::FLOW_STATE_MFA_VERIFY);
    // The old password must be refused. Here password still holds the value from before this path
    // and is moved on only afterwards.
    EXPECT_EQ(Outcome(PasswordLogin(via, "user", password)).code, "shared.auth.unauthenticated");
    password = next;
  }
}

// Each spelling of the id must reset the same account, and a login with the new password proves
// that it did.
TEST_F(LoginHandlersTest, AdministratorResetsAPasswordGivenInAnyUuidForm) {
  std::string id = fx_.AccountID("user");
  std::string upper = id;
  // The cast to unsigned char is needed because toupper is undefined for negative values.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string bare;
  for (char c : id)
    if (c != '-') bare += c;
  // Upper case, without hyphens, in braces, and with the urn:uuid: prefix.
  const std::vector<std::string> forms = {upper, bare, "{" + id + "}", "urn:uuid:" + id};
  int n = 0;
  for (const std::string& form : forms)
    for (Via via : HandlerFixture::PathsOf("AuthResetPassword")) {
      SCOPED_TRACE(form + " " + std::string(NameOf(via)));
      // A new password for each run, reset-0, reset-1 and so on, so a login that works is owed to
      // this reset and not to an earlier one.
      const std::string password = "reset-" + std::to_string(n++);
      Auth::ResetPassword req;
      req.set_account_id(form);
      req.set_password(password);
      auto reset = fx_.Call<pb::Empty>(via, "admin", "AuthResetPassword", req);
      ASSERT_TRUE(reset) << reset.error().Message();
      EXPECT_EQ(fx_.iam().LastRequest<StandinCall::AccountPasswordSet>()->id(), id);
      auto login = PasswordLogin(via, "user", password);
      ASSERT_TRUE(login) << login.error().Message();
      // The user has MFA, so this state is what an accepted password looks like.
      EXPECT_EQ(login->state(), Auth::FLOW_STATE_MFA_VERIFY);
    }
}

// Texts and waits the IAM client never gives, on the seam's fake in process.
class FakeSeamTest : public ::testing::Test {
 protected:
  // Declared before the server, which takes it on construction; members are built in the order of
  // declaration. The test and the server share it, so hooks set later take effect.
  std::shared_ptr<zerra::testing::FakeBackend> backend_ = std::make_shared<zerra::testing::FakeBackend>();
  managementServer srv_{backend_};
  zerra::testing::FakeCallContext ctx_;
};

// Covers the answers that translate texts to numbers. An unknown text must turn into 0 where it
// stands, without shifting or dropping its neighbours.
TEST_F(FakeSeamTest, TextsOutsideTheTablesAnswerZeroInPlace) {
  // The texts are the first and the last of the credential table and one that is not in it, hence
  // 1, 9 and 0.
  backend_->onLoginMethods = [] { return std::vector<std::string>{"username_password", "passkey", "fax"}; };
  auto methods = srv_.AuthListLoginMethods(ctx_, {});
  ASSERT_TRUE(methods);
  EXPECT_THAT(methods->methods(), ElementsAre(1, 9, 0));

  // The unknown voice stands between two known methods, so a dropped entry would show in both the
  // size and the positions. The token set and the account are left unset.
  backend_->onLoginResult = [](const std::string&) {
    return server::LoginResult{
        .State = is::LoginFlowMFAVerify,
        .FlowToken = "next",
        .AvailableMfaMethods = {{"totp", "", ""}, {"voice", "1***2", "86"}, {"email", "", ""}},
        .AvailableSetupMethods = {"voice", "sms"}};
  };
  Auth::FlowVerifyReq verify;
  verify.set_flow_token("f");
  auto result = srv_.AuthFlowVerify(ctx_, verify);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->state(), Auth::FLOW_STATE_MFA_VERIFY);
  ASSERT_EQ(result->available_mfa_methods_size(), 3);
  EXPECT_EQ(result->available_mfa_methods(0).method(), Auth::MFA_METHOD_TOTP);
  EXPECT_EQ(result->available_mfa_methods(1).method(), Auth::MFA_METHOD_UNSPECIFIED);
  // The masked target and the country code survive even when the method has no number.
  EXPECT_EQ(result->available_mfa_methods(1).masked_target(), "1***2");
  EXPECT_EQ(result->available_mfa_methods(1).country_code(), "86");
  EXPECT_EQ(result->available_mfa_methods(2).method(), Auth::MFA_METHOD_EMAIL);
  EXPECT_THAT(result->available_setup_methods(),
              ElementsAre(Auth::MFA_METHOD_UNSPECIFIED, Auth::MFA_METHOD_SMS));
  // Unset in the core's result, so absent from the message and not merely empty.
  EXPECT_FALSE(result->has_token_set());
  EXPECT_FALSE(result->has_account());

  // Pairs of core state and expected number. The 5 belongs to no named state and takes the default
  // branch, which answers 0.
  for (auto [state, want] : std::vector<std::pair<int, int>>{{1, 1}, {2, 2}, {5, 0}}) {
    backend_->onPasswordFlowInit = [state = state] {
      return is::PasswordFlowStart{
          .State = static_cast<is::PasswordFlowInitState>(state),
          .FlowToken = "f",
          .Methods = {{"old_password", "", ""}, {"voice", "x", ""}, {"sms", "1***2", "86"}}};
    };
    // An empty request is enough, as this handler checks none of its fields.
    auto start = srv_.AuthPasswordFlowInit(ctx_, {});
    ASSERT_TRUE(start);
    EXPECT_EQ(start->state(), want) << state;
    ASSERT_EQ(start->methods_size(), 3);
    EXPECT_EQ(start->methods(0).method(), Auth::PASSWORD_VERIFY_METHOD_OLD_PASSWORD);
    EXPECT_EQ(start->methods(1).method(), Auth::PASSWORD_VERIFY_METHOD_UNSPECIFIED);
    EXPECT_EQ(start->methods(2).method(), Auth::PASSWORD_VERIFY_METHOD_SMS);
    EXPECT_EQ(start->methods(2).country_code(), "86");
  }
}

// Sends each wait through the four handlers that report one, so that none of them can round in its
// own way.
TEST_F(FakeSeamTest, WaitsRoundUpToWholeSeconds) {
  struct Case {
    Duration wait;
    int64_t next;
  };
  // Covers both sides of the rounding: 59.2 s and 60 s both give 60, one nanosecond already counts
  // as 1, and zero and negative waits give 0.
  const std::vector<Case> cases = {
      {59200ms, 60}, {60s, 60}, {1200ms, 2}, {0s, 0}, {-3s, 0}, {1ns, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wait.count());
    // This one hook supplies the wait for all four calls below.
    backend_->onCodeSend = [&](const std::string&) {
      return server::CodeSendAnswer{.Result = 4, .Code = "", .NextAllowed = c.wait};
    };
    Auth::Email email;
    email.set_email("x@example.org");
    auto code = srv_.AuthSendCodeToEmail(ctx_, email);
    ASSERT_TRUE(code);
    EXPECT_EQ(code->next(), c.next);
    EXPECT_EQ(code->result(), 4);
    Auth::FlowGetChallengeReq challenge;
    challenge.set_flow_token("f");
    EXPECT_EQ(srv_.AuthFlowGetChallenge(ctx_, challenge)->next(), c.next);
    Auth::FlowMfaSetupInitiateReq setup;
    // The method has to be a known one here, or the handler would refuse the request before asking
    // the backend.
    setup.set_method(Auth::MFA_METHOD_SMS);
    EXPECT_EQ(srv_.AuthFlowMfaSetupInitiate(ctx_, setup)->next(), c.next);
    Auth::PasswordFlowSendCodeReq send;
    send.set_flow_token("f");
    send.set_method(Auth::PASSWORD_VERIFY_METHOD_SMS);
    EXPECT_EQ(srv_.AuthPasswordFlowSendCode(ctx_, send)->next(), c.next);
  }
  // The MFA set-up passes the phone when there is one, and no flow-token check.
  EXPECT_EQ(backend_->Calls().back(), "AuthPasswordFlowSendCode f sms");
  // No flow token is set, and the call must still reach the backend.
  Auth::FlowMfaSetupInitiateReq setup;
  setup.set_method(Auth::MFA_METHOD_SMS);
  setup.mutable_phone()->set_country_code("86");
  setup.mutable_phone()->set_number("13800000000");
  ASSERT_TRUE(srv_.AuthFlowMfaSetupInitiate(ctx_, setup));
  // The recorded text lists the arguments in order. The double space marks the empty flow token
  // and the space at the end the empty e-mail address.
  EXPECT_EQ(backend_->Calls().back(), "AuthFlowMfaSetupInitiate  sms 86/13800000000 ");
}

}  // namespace
}  // namespace zerra::grpcapi
