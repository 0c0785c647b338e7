// The login flows, logout and the Apple redirect address through the client
// stub, on the fake clock.
#include <gmock/gmock.h>

#include <functional>

#include "testing/iam/test_util.h"
#include "testing/iam/totp.h"

namespace zerra::testing::iam_test {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using Auth = ::iam::Authentication;
using Stub = ::iam::Iam::Stub;
using State = Auth::FlowState;

// SetUp gives this password to each seeded account, so the helpers need to know only the user
// name.
constexpr char kPassword[] = "correct horse";

// Fixture for the login calls. Verify, Challenge, MfaVerify, Inspect and TokenVerify each wrap one
// call and hand back its raw status, so that tests can check refusals as well as successes. Init
// and PasswordLogin check the outcome themselves and return what the next step needs. The accounts
// differ in the factors they have, which decides the path a login takes in the service "mfa".
class LoginTest : public StandinTest {
 protected:
  void SetUp() override {
    StandinTest::SetUp();
    // A single iteration keeps the many password checks cheap. It is set before the first Add, so
    // it is in force when the seeded passwords go in.
    iam_->SetPasswordIterations(1);
    // The service for the code logins. The method list is what admits them: "zerra" offers the
    // password only and refuses a start with an e-mail code, as Refusals checks.
    iam_->AddService({"codes",
                      false,
                      {Auth::CREDENTIAL_METHOD_USERNAME_PASSWORD, Auth::CREDENTIAL_METHOD_EMAIL_CODE,
                       Auth::CREDENTIAL_METHOD_PHONE_CODE, Auth::CREDENTIAL_METHOD_APPLE}});
    totp_secret_ = iam_standin::totp::NewSecret();
    // The only account with a TOTP secret. It is in both services because "mfa" asks for the
    // second factor while "zerra" lets the password suffice, until Resume switches that on.
    Add({.username = "carol",
         .password = kPassword,
         .totp_secret = totp_secret_,
         .services = {"mfa", "zerra"}});
    // An e-mail address and no other factor, so "mfa" offers e-mail as the single method.
    Add({.username = "dave", .password = kPassword, .email = "dave@example.org", .services = {"mfa"}});
    Add({.username = "erin", .password = kPassword, .email = "erin@example.org", .services = {"mfa"}});
    // No secret, address or phone: a login to "mfa" has nothing to verify and must turn into the
    // setup of a factor.
    Add({.username = "frank", .password = kPassword, .services = {"mfa"}});
    // The account type is what sets this one apart from frank: it has no factor either, yet its
    // password alone completes a login to "mfa".
    Add({.username = "maint", .password = kPassword, .services = {"mfa"}, .account_type = 1});
    // Shared by the plain password logins in "zerra" and the e-mail code logins in "codes", hence
    // both services and the address.
    Add({.username = "gina",
         .password = kPassword,
         .email = "gina@example.org",
         .services = {"zerra", "codes"}});
  }
  void Add(iam_standin::AccountSeed a) {
    // ASSERT returns from Add only. After a failure SetUp goes on with the next account, and the
    // failed one gets no entry in ids_.
    auto id = iam_->AddAccount(a);
    ASSERT_TRUE(id) << id.error().Message();
    ids_[a.username] = *id;
  }

  Auth::FlowInitReq InitReq(const std::string& service, const std::string& username,
                            Auth::CredentialMethod m = Auth::CREDENTIAL_METHOD_USERNAME_PASSWORD) {
    Auth::FlowInitReq req;
    req.set_service_name(service);
    req.set_method(m);
    req.set_username(username);
    // Opaque to the server: LoginPaths expects the very same string, not a parsed object, in the
    // token's user_claims.
    req.set_user_claims("{\"role\":\"ops\"}");
    // In milliseconds: 5 * 60 * 1000 = 300000, which LoginPaths finds again as 300 seconds between
    // iat and exp.
    req.set_duration_access(5 * 60 * 1000);
    // The name tells the devices of an account apart. A second login under the same name keeps the
    // device id, so tests that want two devices must pass two names.
    req.mutable_device()->set_name("laptop");
    req.mutable_device()->set_os("linux");
    return req;
  }
  // Starts a flow; the token, or empty with a test failure.
  std::string Init(const Auth::FlowInitReq& req, State want) {
    // EXPECT, because ASSERT cannot be used in a function that returns a value. After a failed
    // call r is still empty, and so is the returned token.
    Auth::FlowInitResult r;
    grpc::Status s = Do(&Stub::AuthFlowInit, req, &r);
    EXPECT_TRUE(s.ok()) << s.error_message();
    EXPECT_EQ(r.state(), want);
    return r.flow_token();
  }
  // One call serves both kinds of login: a password flow leaves the code empty, a code flow passes
  // an empty password.
  grpc::Status Verify(const std::string& service, const std::string& token, const std::string& password,
                      Auth::LoginResult* out, const std::string& code = "") {
    Auth::FlowVerifyReq req;
    req.set_service_name(service);
    req.set_flow_token(token);
    req.set_password(password);
    req.set_code(code);
    return Do(&Stub::AuthFlowVerify, req, out);
  }
  // For a code login, where the code is the credential itself, callers pass
  // MFA_METHOD_UNSPECIFIED. A second factor needs the method named.
  grpc::Status Challenge(const std::string& service, const std::string& token, Auth::MfaMethod m,
                         Auth::FlowGetChallengeRes* out) {
    Auth::FlowGetChallengeReq req;
    req.set_service_name(service);
    req.set_flow_token(token);
    req.set_mfa_method(m);
    return Do(&Stub::AuthFlowGetChallenge, req, out);
  }
  // Takes the token that Verify returned, not the one from Init.
  grpc::Status MfaVerify(const std::string& service, const std::string& token, const std::string& code,
                         Auth::LoginResult* out) {
    Auth::FlowMfaVerifyReq req;
    req.set_service_name(service);
    req.set_flow_token(token);
    req.set_code(code);
    return Do(&Stub::AuthFlowMfaVerify, req, out);
  }
  grpc::Status Inspect(const std::string& service, const std::string& token, Auth::FlowInspectResult* out) {
    Auth::FlowInspectReq req;
    req.set_service_name(service);
    req.set_flow_token(token);
    return Do(&Stub::AuthFlowInspect, req, out);
  }
  std::string LastCode(const std::string& target) {
    // The newest message is at the back. The empty case must be handled apart, since back() on an
    // empty list is undefined and EXPECT does not stop the function.
    auto sent = iam_->Outbox(target);
    EXPECT_FALSE(sent.empty()) << "no code sent to " << target;
    return sent.empty() ? std::string() : sent.back().code;
  }
  // Drops the result and returns the status alone: callers ask only whether the token is still
  // accepted.
  grpc::Status TokenVerify(const std::string& service, const std::string& token) {
    Auth::TokenVerify req;
    req.set_service_name(service);
    req.set_access_token(token);
    Auth::TokenVerifyResult r;
    return Do(&Stub::TokenVerify, req, &r);
  }
  // A password login of `user` in `service` that needs no second factor.
  Auth::LoginResult PasswordLogin(const std::string& service, const std::string& user,
                                  const std::string& device = "laptop") {
    auto init = InitReq(service, user);
    init.mutable_device()->set_name(device);
    Auth::LoginResult r;
    // The flow must end here, so in "mfa" this suits only an account that is let off the second
    // factor. The result is returned even after a failed check.
    grpc::Status s = Verify(service, Init(init, Auth::FLOW_STATE_VERIFY_REQUIRED), kPassword, &r);
    EXPECT_TRUE(s.ok()) << s.error_message();
    EXPECT_EQ(r.state(), Auth::FLOW_STATE_AUTHENTICATED);
    return r;
  }

  std::string totp_secret_;
};

// Each path records the states it went through and checks its result.
TEST_F(LoginTest, LoginPaths) {
  using Path = std::function<void(std::vector<int>&)>;
  const std::string mfa = "mfa";
  struct Case {
    const char* name;
    Path run;
    // FlowState numbers in the order they were passed: 5 is VERIFY_REQUIRED, 4 CHALLENGE_REQUIRED,
    // 2 MFA_VERIFY, 3 the state in which a factor has to be set up, 1 AUTHENTICATED. The first one
    // is pushed by hand, as Init has already compared it with the reply.
    std::vector<int> states;
  };
  // Carries the server's message into the test output, where a bare s.ok() would print only false.
  auto ok = [](const grpc::Status& s) {
    return s.ok() ? ::testing::AssertionSuccess() : ::testing::AssertionFailure() << s.error_message();
  };
  std::vector<Case> cases = {
      {"password, no MFA",
       [&](std::vector<int>& states) {
         std::string token = Init(InitReq("zerra", "gina"), Auth::FLOW_STATE_VERIFY_REQUIRED);
         states.push_back(Auth::FLOW_STATE_VERIFY_REQUIRED);
         Auth::LoginResult r;
         ASSERT_TRUE(ok(Verify("zerra", token, kPassword, &r)));
         states.push_back(r.state());
         // A finished login has no next step, so it must not name a flow any more.
         EXPECT_TRUE(r.flow_token().empty());
         EXPECT_EQ(r.account().username(), "gina");
         const std::string& access = r.token_set().access_token();
         EXPECT_TRUE(ok(TokenVerify("zerra", access)));
         ::iam::JwtKeySet keys;
         ASSERT_TRUE(ok(Do(&Stub::JwtKeySetGet, ::iam::Empty(), &keys)));
         // The key id in the token's header has to appear in the published key set, or nobody
         // could pick the key to check the signature with.
         EXPECT_THAT(keys.key_set(), HasSubstr(Header(access)["kid"].get<std::string>()));
         json::Value c = Claims(access);
         EXPECT_EQ(c["username"], "gina");
         EXPECT_EQ(c["user_claims"], "{\"role\":\"ops\"}");
         EXPECT_EQ(c["mfa_verified"], false);
         // JWT times count seconds, so the 300000 ms asked for in InitReq become 300.
         EXPECT_EQ(c["exp"].get<int64_t>() - c["iat"].get<int64_t>(), 300);
         // Asserted because the next line dereferences begin(). This is gina's first login in the
         // test, so "laptop" is her only device.
         ASSERT_EQ(r.account().devices().size(), 1u);
         EXPECT_EQ(c["device_id"], r.account().devices().begin()->second.id());
         // The same device again keeps its id.
         Auth::LoginResult again = PasswordLogin("zerra", "gina");
         EXPECT_EQ(Claims(again.token_set().access_token())["device_id"], c["device_id"]);
       },
       {5, 1}},
      {"forced MFA, TOTP bound",
       [&](std::vector<int>& states) {
         std::string token = Init(InitReq(mfa, "carol"), Auth::FLOW_STATE_VERIFY_REQUIRED);
         states.push_back(5);
         Auth::LoginResult r;
         ASSERT_TRUE(ok(Verify(mfa, token, kPassword, &r)));
         states.push_back(r.state());
         // Carol has neither e-mail nor phone, so TOTP is all that can be offered.
         ASSERT_EQ(r.available_mfa_methods_size(), 1);
         EXPECT_EQ(r.available_mfa_methods(0).method(), Auth::MFA_METHOD_TOTP);
         Auth::FlowGetChallengeRes ch;
         ASSERT_TRUE(ok(Challenge(mfa, r.flow_token(), Auth::MFA_METHOD_TOTP, &ch)));
         // The code below is computed from the account's secret and not read from the outbox, yet
         // the challenge answers with the same result as for a sent code.
         EXPECT_EQ(ch.result(), ::iam::Code::ResultCodeSentOrIgnored);
         // If no code can be computed, the empty string makes MfaVerify fail with a message
         // instead of dereferencing an empty result.
         std::string code = iam_->TotpNow(ids_["carol"]).value_or("");
         Auth::LoginResult done;
         ASSERT_TRUE(ok(MfaVerify(mfa, r.flow_token(), code, &done)));
         states.push_back(done.state());
         EXPECT_EQ(Claims(done.token_set().access_token())["mfa_verified"], true);
         // The same code in a new flow is refused within its step.
         Auth::LoginResult second;
         // The first flow is finished, so a new one is needed. The clock has not moved and the
         // code is still the right one for its step; the refusal therefore shows that used codes
         // are remembered across flows.
         ASSERT_TRUE(ok(
             Verify(mfa, Init(InitReq(mfa, "carol"), Auth::FLOW_STATE_VERIFY_REQUIRED), kPassword, &second)));
         EXPECT_TRUE(
             IsStandinError(MfaVerify(mfa, second.flow_token(), code, &done), "shared.auth.unauthenticated"));
       },
       {5, 2, 1}},
      {"e-mail factor",
       [&](std::vector<int>& states) {
         std::string token = Init(InitReq(mfa, "dave"), Auth::FLOW_STATE_VERIFY_REQUIRED);
         states.push_back(5);
         Auth::LoginResult r;
         ASSERT_TRUE(ok(Verify(mfa, token, kPassword, &r)));
         states.push_back(r.state());
         ASSERT_EQ(r.available_mfa_methods_size(), 1);
         EXPECT_EQ(r.available_mfa_methods(0).method(), Auth::MFA_METHOD_EMAIL);
         EXPECT_EQ(r.available_mfa_methods(0).masked_target(), "d***@example.org");
         Auth::FlowGetChallengeRes ch;
         // Must come before LastCode, since it is the challenge that puts the code into the
         // outbox.
         ASSERT_TRUE(ok(Challenge(mfa, r.flow_token(), Auth::MFA_METHOD_EMAIL, &ch)));
         Auth::LoginResult done;
         ASSERT_TRUE(ok(MfaVerify(mfa, r.flow_token(), LastCode("dave@example.org"), &done)));
         states.push_back(done.state());
         EXPECT_EQ(Claims(done.token_set().access_token())["mfa_verified"], true);
       },
       {5, 2, 1}},
      {"no factor",
       [&](std::vector<int>& states) {
         std::string token = Init(InitReq(mfa, "frank"), Auth::FLOW_STATE_VERIFY_REQUIRED);
         states.push_back(5);
         Auth::LoginResult r;
         ASSERT_TRUE(ok(Verify(mfa, token, kPassword, &r)));
         states.push_back(r.state());
         // ElementsAre also fixes the order in which the methods are offered.
         EXPECT_THAT(r.available_setup_methods(),
                     ElementsAre(Auth::MFA_METHOD_TOTP, Auth::MFA_METHOD_EMAIL, Auth::MFA_METHOD_SMS));
         Auth::FlowMfaSetupInitiateReq init;
         init.set_service_name(mfa);
         // The token from Verify serves for both the initiation and the confirmation of the setup.
         init.set_flow_token(r.flow_token());
         init.set_method(Auth::MFA_METHOD_TOTP);
         Auth::FlowMfaSetupInitiateRes setup;
         ASSERT_TRUE(ok(Do(&Stub::AuthFlowMfaSetupInitiate, init, &setup)));
         EXPECT_EQ(setup.totp_issuer(), "iam-standin");
         EXPECT_THAT(setup.totp_image(), ::testing::StartsWith("otpauth://"));
         // The secret arrives as Base32 text, while Code wants the raw key. The ASSERT guards the
         // dereference of key.
         auto key = iam_standin::totp::DecodeBase32(setup.totp_secret());
         ASSERT_TRUE(key);
         Auth::FlowMfaSetupConfirmReq confirm;
         confirm.set_service_name(mfa);
         confirm.set_flow_token(r.flow_token());
         // Computed for the fake clock's time, which the server runs on too. The system time would
         // give the code of another step.
         confirm.set_code(iam_standin::totp::Code(*key, clock_.Now().Unix()));
         Auth::LoginResult done;
         // Confirming the setup also finishes the login: there is no MfaVerify afterwards, and the
         // token already counts as verified by a second factor.
         ASSERT_TRUE(ok(Do(&Stub::AuthFlowMfaSetupConfirm, confirm, &done)));
         states.push_back(done.state());
         EXPECT_EQ(Claims(done.token_set().access_token())["mfa_verified"], true);
         ::iam::Account::GetReq get;
         get.set_service_name(mfa);
         get.set_id(ids_["frank"]);
         ::iam::Account account;
         // Reads the account back to show that the factor was bound for good and not only accepted
         // for this flow.
         ASSERT_TRUE(ok(Do(&Stub::AccountGet, get, &account)));
         EXPECT_TRUE(account.totp());
         EXPECT_TRUE(account.mfa_enabled());
       },
       {5, 3, 1}},
      {"e-mail code login",
       [&](std::vector<int>& states) {
         // The user name stays empty, so the address alone has to lead to the account.
         auto init = InitReq("codes", "", Auth::CREDENTIAL_METHOD_EMAIL_CODE);
         init.set_email("gina@example.org");
         std::string token = Init(init, Auth::FLOW_STATE_CHALLENGE_REQUIRED);
         states.push_back(4);
         Auth::FlowGetChallengeRes ch;
         ASSERT_TRUE(ok(Challenge("codes", token, Auth::MFA_METHOD_UNSPECIFIED, &ch)));
         Auth::LoginResult done;
         // Uses the token from Init: unlike a passed verification, a challenge leaves the token as
         // it was.
         ASSERT_TRUE(ok(Verify("codes", token, "", &done, LastCode("gina@example.org"))));
         states.push_back(done.state());
         EXPECT_EQ(done.account().username(), "gina");
         // Tells a login to an existing account from the next case, where the flow creates one.
         EXPECT_FALSE(done.account_created());
       },
       {4, 1}},
      {"code login with create_if_not_exist",
       [&](std::vector<int>& states) {
         auto init = InitReq("codes", "", Auth::CREDENTIAL_METHOD_EMAIL_CODE);
         // No seeded account has this address, so the login can succeed only by creating one.
         init.set_email("new@example.org");
         init.set_create_if_not_exist(true);
         std::string token = Init(init, Auth::FLOW_STATE_CHALLENGE_REQUIRED);
         states.push_back(4);
         Auth::FlowGetChallengeRes ch;
         ASSERT_TRUE(ok(Challenge("codes", token, Auth::MFA_METHOD_UNSPECIFIED, &ch)));
         Auth::LoginResult done;
         ASSERT_TRUE(ok(Verify("codes", token, "", &done, LastCode("new@example.org"))));
         states.push_back(done.state());
         EXPECT_TRUE(done.account_created());
         EXPECT_EQ(done.account().email(), "new@example.org");
       },
       {4, 1}},
      {"maintainer account, forced MFA",
       [&](std::vector<int>& states) {
         // PasswordLogin makes the start itself and checks its state there, so the number is
         // recorded by hand.
         states.push_back(5);
         Auth::LoginResult r = PasswordLogin(mfa, "maint");
         states.push_back(r.state());
         EXPECT_FALSE(r.token_set().access_token().empty());
       },
       {5, 1}},
  };
  // The cases share one server and one clock and run in order. A failed ASSERT leaves only its own
  // lambda: the states then come out too short, the comparison fails under the case's name, and
  // the next case still runs.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int> states;
    c.run(states);
    EXPECT_EQ(states, c.states);
  }
}

TEST_F(LoginTest, UnauthenticatedStartsAreBounded) {
  // At most 3 live flows and 1024 bytes for a login request.
  iam_->SetFlowLimits(3, 1024);
  Auth::FlowInitResult started;
  Auth::FlowInitReq big = InitReq("zerra", "gina");
  // The claims alone fill the 1024 bytes, so together with the service, user and device names the
  // request goes over.
  big.set_user_claims(std::string(1024, 'x'));
  EXPECT_TRUE(IsStandinError(Do(&Stub::AuthFlowInit, big, &started), "shared.request.param_invalid"));
  // Three starts that are never verified fill the limit. That all three succeed also shows that
  // the refused request above took up no place.
  for (int i = 0; i < 3; i++) Init(InitReq("zerra", "gina"), Auth::FLOW_STATE_VERIFY_REQUIRED);
  EXPECT_TRUE(IsStandinError(Do(&Stub::AuthFlowInit, InitReq("zerra", "gina"), &started),
                             "shared.system.unavailable"));
  // Expired flows make room.
  clock_.Advance(10min);
  // Ten minutes is the lifetime of a flow, and the three began at the same instant, so they have
  // all expired together.
  Init(InitReq("zerra", "gina"), Auth::FLOW_STATE_VERIFY_REQUIRED);
}

TEST_F(LoginTest, FlowTokensChangeWithTheState) {
  // zerracli's order: init; verify; challenge and MFA verify both with the token of verify.
  std::string first = Init(InitReq("mfa", "carol"), Auth::FLOW_STATE_VERIFY_REQUIRED);
  Auth::LoginResult r;
  ASSERT_TRUE(Verify("mfa", first, kPassword, &r).ok());
  // The new state comes with a new token. The challenge below checks that the one from the start
  // is refused from then on.
  ASSERT_NE(r.flow_token(), first);
  Auth::FlowGetChallengeRes ch;
  EXPECT_TRUE(
      IsStandinError(Challenge("mfa", first, Auth::MFA_METHOD_TOTP, &ch), "shared.resource.state_invalid"));
  ASSERT_TRUE(Challenge("mfa", r.flow_token(), Auth::MFA_METHOD_TOTP, &ch).ok());
  Auth::LoginResult done;
  // The challenge has not changed the token, so the one from Verify is good for this step too.
  ASSERT_TRUE(MfaVerify("mfa", r.flow_token(), iam_->TotpNow(ids_["carol"]).value_or(""), &done).ok());
  EXPECT_EQ(done.state(), Auth::FLOW_STATE_AUTHENTICATED);
  // A finished flow is gone.
  EXPECT_TRUE(
      IsStandinError(MfaVerify("mfa", r.flow_token(), "000000", &done), "shared.resource.state_invalid"));
  // The control runs the same sequence, also twice within a TOTP step.
  ASSERT_TRUE(iam_->Login("mfa", "carol", kPassword));
  // The flow above has already used carol's code for this step, and a client that sent it again
  // would be refused, as LoginPaths shows. The control login has to get through all the same, with
  // mfa_verified set.
  auto pair = iam_->Login("mfa", "carol", kPassword);
  ASSERT_TRUE(pair) << pair.error().Message();
  EXPECT_EQ(Claims(pair->access_token)["mfa_verified"], true);
}

TEST_F(LoginTest, Refusals) {
  Auth::LoginResult r;
  // A wrong password and an unknown user read the same.
  grpc::Status wrong =
      Verify("zerra", Init(InitReq("zerra", "gina"), Auth::FLOW_STATE_VERIFY_REQUIRED), "nope", &r);
  // Init expects the usual state for the unknown user as well: the start must not reveal whether
  // the account exists.
  grpc::Status unknown =
      Verify("zerra", Init(InitReq("zerra", "nobody"), Auth::FLOW_STATE_VERIFY_REQUIRED), kPassword, &r);
  EXPECT_TRUE(IsStandinError(wrong, "shared.auth.unauthenticated"));
  EXPECT_TRUE(IsStandinError(unknown, "shared.auth.unauthenticated"));
  // The same error code is not enough, as a differing reason would still tell the two cases apart.
  EXPECT_EQ(DecodeError(wrong).Reason, DecodeError(unknown).Reason);

  // Five failures spend the flow, and the inspection counts down without showing the account.
  std::string token = Init(InitReq("zerra", "gina"), Auth::FLOW_STATE_VERIFY_REQUIRED);
  // Each round inspects first and then fails once, so the inspections see 5, 4, 3, 2, 1. They cost
  // no attempt themselves.
  for (int left = 5; left > 0; --left) {
    Auth::FlowInspectResult seen;
    ASSERT_TRUE(Inspect("zerra", token, &seen).ok());
    EXPECT_EQ(seen.attempts_remaining(), left);
    EXPECT_EQ(seen.phase(), Auth::FLOW_PHASE_CREDENTIAL);
    EXPECT_EQ(seen.state(), Auth::FLOW_STATE_VERIFY_REQUIRED);
    EXPECT_EQ(seen.method(), Auth::CREDENTIAL_METHOD_USERNAME_PASSWORD);
    EXPECT_EQ(seen.device().name(), "laptop");
    // The clock stands still during the loop, so the expiry is a full lifetime away in each round;
    // failures do not shorten it.
    EXPECT_EQ(seen.expire_at(), clock_.Now().Add(10min).UnixMilli());
    EXPECT_THAT(seen.account_id(), IsEmpty());
    EXPECT_THAT(seen.username(), IsEmpty());
    EXPECT_TRUE(IsStandinError(Verify("zerra", token, "nope", &r), "shared.auth.unauthenticated"));
  }
  // The right password no longer helps, and the error is that of a dead flow, not that of a wrong
  // password.
  EXPECT_TRUE(IsStandinError(Verify("zerra", token, kPassword, &r), "shared.resource.state_invalid"));

  // An expired flow.
  token = Init(InitReq("zerra", "gina"), Auth::FLOW_STATE_VERIFY_REQUIRED);
  // Exactly the lifetime: a flow counts as expired at the very instant of its expiry, not only
  // after it.
  clock_.Advance(10min);
  EXPECT_TRUE(IsStandinError(Verify("zerra", token, kPassword, &r), "shared.resource.state_invalid"));

  // A method the service does not offer; an unknown service.
  Auth::FlowInitResult started;
  // "zerra" offers the password only, so the start itself fails and names the field at fault.
  EXPECT_TRUE(IsStandinError(
      Do(&Stub::AuthFlowInit, InitReq("zerra", "gina", Auth::CREDENTIAL_METHOD_EMAIL_CODE), &started),
      "shared.request.param_invalid", {{"field", "method"}}));
  EXPECT_TRUE(IsStandinError(Do(&Stub::AuthFlowInit, InitReq("nowhere", "gina"), &started),
                             "shared.service.not_found", {{"service", "nowhere"}}));

  // A challenge in state 5.
  Auth::FlowGetChallengeRes ch;
  // This flow waits for a password, so there is no code that a challenge could send.
  token = Init(InitReq("zerra", "gina"), Auth::FLOW_STATE_VERIFY_REQUIRED);
  EXPECT_TRUE(IsStandinError(Challenge("zerra", token, Auth::MFA_METHOD_UNSPECIFIED, &ch),
                             "shared.resource.state_invalid"));

  // An SMS factor for an account without a phone; the inspection shows the account in the MFA phase.
  ASSERT_TRUE(
      Verify("mfa", Init(InitReq("mfa", "erin"), Auth::FLOW_STATE_VERIFY_REQUIRED), kPassword, &r).ok());
  // Asserted because the checks below need a flow that waits for the second factor.
  ASSERT_EQ(r.state(), Auth::FLOW_STATE_MFA_VERIFY);
  EXPECT_TRUE(IsStandinError(Challenge("mfa", r.flow_token(), Auth::MFA_METHOD_SMS, &ch),
                             "shared.request.param_invalid", {{"field", "mfa_method"}}));
  // The flow has survived the refused challenge and can still be inspected with the same token.
  Auth::FlowInspectResult seen;
  ASSERT_TRUE(Inspect("mfa", r.flow_token(), &seen).ok());
  EXPECT_EQ(seen.phase(), Auth::FLOW_PHASE_MFA);
  // The password has been proven by now, so the id and the unmasked address are shown, which the
  // inspections before verification held back.
  EXPECT_EQ(seen.account_id(), ids_["erin"]);
  EXPECT_EQ(seen.email(), "erin@example.org");
  EXPECT_FALSE(seen.device_id().empty());

  // Login methods: the seeded ones, the default, an unknown service.
  Auth::LoginMethods methods;
  ::iam::Service::Name name;
  name.set_service_name("zerra");
  ASSERT_TRUE(Do(&Stub::LoginMethods, name, &methods).ok());
  EXPECT_THAT(methods.methods(), ElementsAre(Auth::CREDENTIAL_METHOD_USERNAME_PASSWORD));
  name.set_service_name("nowhere");
  EXPECT_TRUE(IsStandinError(Do(&Stub::LoginMethods, name, &methods), "shared.service.not_found"));
}

TEST_F(LoginTest, Resume) {
  // "zerra" does not ask for a second factor yet, so carol gets in with the password alone and her
  // token is not marked as MFA verified.
  Auth::LoginResult login = PasswordLogin("zerra", "carol");
  Auth::FlowResumeReq req;
  req.set_service_name("zerra");
  req.set_access_token(login.token_set().access_token());
  Auth::LoginResult r;
  ASSERT_TRUE(Do(&Stub::AuthFlowResume, req, &r).ok());
  EXPECT_EQ(r.state(), Auth::FLOW_STATE_AUTHENTICATED);
  // The caller goes on with the access token it already holds, so a plain resume issues no new
  // one.
  EXPECT_FALSE(r.has_token_set());
  EXPECT_EQ(r.account().username(), "carol");

  // Returns an Err, which is true on failure, hence ASSERT_FALSE.
  ASSERT_FALSE(iam_->SetServiceMfa("zerra", true));
  // Empties the first answer, so that none of its fields can satisfy the checks on the second.
  r.Clear();
  ASSERT_TRUE(Do(&Stub::AuthFlowResume, req, &r).ok());
  // The token dates from before the switch and lacks a second factor. Resuming with it now opens a
  // flow to supply one instead of letting it pass.
  EXPECT_EQ(r.state(), Auth::FLOW_STATE_MFA_VERIFY);
  EXPECT_FALSE(r.flow_token().empty());
  Auth::LoginResult done;
  ASSERT_TRUE(MfaVerify("zerra", r.flow_token(), iam_->TotpNow(ids_["carol"]).value_or(""), &done).ok());
  // The step-up yields a new token for the same device and must not register another one.
  EXPECT_EQ(Claims(done.token_set().access_token())["device_id"],
            Claims(login.token_set().access_token())["device_id"]);

  Auth::TokenRevoke revoke;
  revoke.set_service_name("zerra");
  revoke.set_token(login.token_set().access_token());
  ::iam::Empty empty;
  ASSERT_TRUE(Do(&Stub::TokenRevoke, revoke, &empty).ok());
  // The same request that succeeded twice above: revoking the token is the only thing that
  // changed.
  EXPECT_TRUE(IsStandinError(Do(&Stub::AuthFlowResume, req, &r), "shared.auth.access_token_invalid"));
}

TEST_F(LoginTest, LogoutRevokesOneDevice) {
  Auth::LoginResult laptop = PasswordLogin("zerra", "gina", "laptop");
  // Another device name, so the account now has two devices with a token each.
  Auth::LoginResult phone = PasswordLogin("zerra", "gina", "phone");
  grpc::ClientContext stream_context;
  auto stream = stub_->ClientConnect(&stream_context, ::iam::Empty());
  ::iam::ClientInfo info;
  // Waits for the first message, which proves that the stream is up. Without it the logout could
  // come before the subscription, and its notice might be missed.
  ASSERT_TRUE(stream->Read(&info));

  Auth::Logout req;
  req.set_service_name("zerra");
  req.set_id(ids_["gina"]);
  // The device id is read from the token's claims, so the logout hits just the device that this
  // token belongs to.
  req.set_device_id(Claims(laptop.token_set().access_token())["device_id"].get<std::string>());
  ::iam::Empty empty;
  ASSERT_TRUE(Do(&Stub::Logout, req, &empty).ok());
  ASSERT_TRUE(stream->Read(&info));
  // ElementsAre demands exactly one entry: the phone's token must not be announced as revoked.
  EXPECT_THAT(info.revoked_access_tokens(), ElementsAre(laptop.token_set().access_token()));
  EXPECT_TRUE(IsStandinError(TokenVerify("zerra", laptop.token_set().access_token()),
                             "shared.auth.access_token_invalid"));
  // The refresh token must die with the device, or the laptop could fetch itself a new access
  // token after the logout.
  Auth::TokenRefresh refresh;
  refresh.set_service_name("zerra");
  *refresh.mutable_token() = laptop.token_set();
  Auth::TokenSet fresh;
  EXPECT_TRUE(IsStandinError(Do(&Stub::TokenRefresh, refresh, &fresh), "shared.auth.access_token_invalid"));
  // The other device of the same account stays logged in.
  EXPECT_TRUE(TokenVerify("zerra", phone.token_set().access_token()).ok());

  // Only the account changes and the device id stays, so the error has to be about the account.
  req.set_id("no-such-account");
  EXPECT_TRUE(IsStandinError(Do(&Stub::Logout, req, &empty), "shared.account.not_found"));
  // The server's stream is still open. Cancelling ends the call, so that nothing waits for it when
  // the test is torn down.
  stream_context.TryCancel();
}

TEST_F(LoginTest, AppleRedirectUrl) {
  struct Case {
    std::string token;
    uint32_t port;
    std::string code;  // empty: passes
  };
  // The rows are a token that passes, the same token without a callback port, and a token that is
  // refused although its port is fine.
  for (const auto& c : std::vector<Case>{{"test:carol", 8123, ""},
                                         {"test:carol", 0, "shared.request.not_supported"},
                                         {"forged", 8123, "shared.auth.unauthenticated"}}) {
    SCOPED_TRACE(c.token + " " + std::to_string(c.port));
    Auth::AppleRedirectUrlReq req;
    req.set_service_name("zerra");
    req.set_platform(Auth::AppleRedirectUrlReq::LINUX);
    req.set_id_token(c.token);
    // Holds a space and an ampersand, which must come out as %20 and %26. A raw ampersand would
    // begin a new query parameter.
    req.set_nonce("a b&c");
    req.set_callback_port(c.port);
    Auth::AppleRedirectUrlRes r;
    grpc::Status s = Do(&Stub::AppleRedirectUrl, req, &r);
    if (c.code.empty()) {
      ASSERT_TRUE(s.ok()) << s.error_message();
      EXPECT_EQ(r.redirect_url(),
                "http://127.0.0.1:8123/callback?service=zerra&platform=LINUX&nonce=a%20b%26c");
    } else {
      EXPECT_TRUE(IsStandinError(s, c.code));
    }
  }
}

}  // namespace
}  // namespace zerra::testing::iam_test
