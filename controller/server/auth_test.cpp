// Logins, code sends, password recovery, second factors, bindings and devices of the
// controller against the IAM stand-in: the requests it records, whole flows, the
// withheld codes outside run mode dev, logins that read as finished without tokens,
// adopted failures and the caller cache forgetting changed profiles.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "controller/server/caller_cache.h"
#include "controller/server/caller_test_util.h"
#include "controller/server/dispatch_test_util.h"
#include "controller/server/iam_push_test_util.h"
#include "controller/server/server.h"
#include "modules/config/schema.h"
#include "testing/fixture/core.h"
#include "testing/iam/server.h"
#include "testing/iam/totp.h"

namespace zerra::server {
namespace {

using namespace std::chrono_literals;
using test::ErrorParts;
using test::FakeCall;
using test::PartsOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using StandinCall = testing::IamStandin::Call;
using Auth = ::iam::Authentication;
namespace is = iamdriver::structs;

// Used for the seeded accounts and also searched for in the logs by WholeLogins, so it must be a
// text that no log line would contain by chance.
constexpr char kPassword[] = "s3cret-pass";

// A controller on its own IAM stand-in.
struct Env {
  // `prepare` changes the configuration or the stand-in before the start-up.
  explicit Env(const std::function<void(Env&)>& prepare = {}) {
    auto standin = core.UseIamStandin();
    if (!standin) {
      // A constructor can't return an error, so a failure is recorded and srv stays null. Tests
      // that build their own Env therefore check srv before they use it.
      ADD_FAILURE() << standin.error().Message();
      return;
    }
    iam = *standin;
    iam->AddService(
        {"zerra", false, {Auth::CREDENTIAL_METHOD_USERNAME_PASSWORD, Auth::CREDENTIAL_METHOD_EMAIL_CODE}});
    if (prepare) prepare(*this);
    auto started = core.Start();
    if (!started) {
      ADD_FAILURE() << started.error().Message();
      return;
    }
    srv = *started;
  }

  std::string Account(testing::iam_standin::AccountSeed seed) {
    if (seed.services.empty()) seed.services = {"zerra"};
    auto id = iam->AddAccount(seed);
    EXPECT_TRUE(id) << id.error().Message();
    return id.value_or("");
  }
  // Adds up the counters of all kinds of call, so a comparison before and after shows that an
  // operation sent nothing at all, whichever call it might have used.
  uint64_t AllCalls() const {
    uint64_t n = 0;
    for (size_t c = 0; c < testing::iam_standin::kCallCount; ++c)
      n += iam->Calls(static_cast<StandinCall>(c));
    return n;
  }
  std::string LastCode(const std::string& target) const {
    auto sent = iam->Outbox(target);
    EXPECT_FALSE(sent.empty()) << "no code sent to " << target;
    return sent.empty() ? "" : sent.back().code;
  }
  // A password login on the device "laptop"; its result, or a test failure.
  LoginResult PasswordLogin(const std::string& user, const std::string& password = kPassword) {
    const is::DeviceInfo device{.Name = "laptop"};
    auto init =
        srv->AuthFlowInit(&device, std::string(is::CredentialMethodUsernamePassword), user, nullptr, "");
    // EXPECT and an early return stand in for ASSERT, which works only in functions that return
    // void.
    EXPECT_TRUE(init) << init.error().Message();
    if (!init) return {};
    // A password flow needs no challenge, so its first state asks for the credential at once.
    EXPECT_EQ(init->State, is::LoginFlowVerifyRequired);
    // Only the password is filled in; the six empty strings are the credentials of other login
    // methods and the data.
    auto done = srv->AuthFlowVerify(init->FlowToken, password, "", "", "", "", "", "");
    EXPECT_TRUE(done) << done.error().Message();
    // The login may stop at a second factor: callers look at State before they count on tokens.
    // After a failure they get a default result.
    return done.value_or(LoginResult{});
  }
  is::Account Get(const std::string& id) {
    auto account = srv->IamServer->AccountGet("zerra", id, "", "", "", "");
    EXPECT_TRUE(account) << account.error().Message();
    return account.value_or(is::Account{});
  }

  // Declared first and so destroyed last: the shared pointer to the controller is released while
  // the fixture still exists.
  testing::CoreFixture core;
  testing::IamStandin* iam = nullptr;
  std::shared_ptr<ZERRAServer> srv;
};

class AuthTest : public ::testing::Test {
 protected:
  // Must stay above the two references, which bind to its members. GoogleTest builds a new fixture
  // object for each test, so accounts, scripts and call counts start afresh.
  Env env_;
  testing::IamStandin*& iam_ = env_.iam;
  std::shared_ptr<ZERRAServer>& srv_ = env_.srv;
};

// Tells whether an error was adopted by the controller: adoption puts the service name at the end
// of the chain. Another error type or an empty chain gives false.
bool EndsWithZerra(const Err& e) {
  auto r = e.As<errors::Error>();
  return r && !r->Chain.empty() && r->Chain.back() == "zerra";
}

TEST(AuthFlowInit, AsksTheConfiguredLifetimesAndNoNewAccount) {
  struct Case {
    const char* name;
    zerra::config::Map login;
    int64_t access, refresh;
  };
  // The expected values are milliseconds: the default access lifetime is 60 minutes, 60 * 60000 =
  // 3600000, and the refresh lifetime 720 minutes, 43200000. The second case sets access to 15
  // minutes, 900000, and shows that refresh keeps its default.
  const std::vector<Case> cases = {
      {"defaults", {}, 3600000, 43200000},
      {"access 15 under Expiration", {{"Expiration", zerra::config::Map{{"access", 15}}}}, 900000, 43200000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Env env([&](Env& e) {
      // Decode returns an error value, so false means success. A failed ASSERT in this lambda
      // leaves only the lambda; the start-up still runs.
      ASSERT_FALSE(zerra::config::Decode(c.login, e.core.conf.Login));
      // Login flows read the durations and not the raw minute counts, so the durations are worked
      // out again from the decoded counts before the controller starts.
      e.core.conf.Login.Expiration.Access = std::chrono::minutes(e.core.conf.Login.Expiration.AccessRaw);
      e.core.conf.Login.Expiration.Refresh = std::chrono::minutes(e.core.conf.Login.Expiration.RefreshRaw);
    });
    ASSERT_TRUE(env.srv);
    const is::DeviceInfo device{.Category = zerra::iam::DeviceCategoryPC,
                                .Type = zerra::iam::DeviceTypePCLinux,
                                .OS = "debian",
                                .Language = zerra::iam::DeviceLanguageEN,
                                .Name = "laptop",
                                .Model = "x1",
                                .SerialNumber = "sn-1",
                                .Version = "12"};
    const is::Phone phone{.CountryCode = "86", .Number = "13800000000"};
    // A password login needs only the user name. Phone and e-mail are filled in as well so that
    // each value can be checked in its own request field. The user doesn't exist, yet the flow
    // starts.
    auto init = env.srv->AuthFlowInit(&device, std::string(is::CredentialMethodUsernamePassword), "nobody",
                                      &phone, "nobody@example.org");
    ASSERT_TRUE(init) << init.error().Message();
    auto req = env.iam->LastRequest<StandinCall::AuthFlowInit>();
    ASSERT_TRUE(req);
    EXPECT_EQ(req->service_name(), "zerra");
    EXPECT_EQ(req->duration_access(), c.access);
    EXPECT_EQ(req->duration_refresh(), c.refresh);
    // These two come from literals in AuthFlowInit and not from any argument: no claims, and no
    // account made for an unknown user.
    EXPECT_EQ(req->user_claims(), "");
    EXPECT_FALSE(req->create_if_not_exist());
    EXPECT_EQ(req->method(), Auth::CREDENTIAL_METHOD_USERNAME_PASSWORD);
    EXPECT_EQ(req->username(), "nobody");
    EXPECT_EQ(req->email(), "nobody@example.org");
    EXPECT_EQ(req->phone().country_code(), "86");
    EXPECT_EQ(req->phone().number(), "13800000000");
    EXPECT_EQ(req->device().name(), "laptop");
    EXPECT_EQ(req->device().model(), "x1");
    EXPECT_EQ(req->device().serial_number(), "sn-1");
    EXPECT_EQ(req->device().os(), "debian");
    EXPECT_EQ(req->device().category(), zerra::iam::DeviceCategoryPC);
  }
}

// Each path runs through the controller's operations only.
TEST_F(AuthTest, WholeLogins) {
  // Each account leads to another path: gina has no second factor, carol has a TOTP secret but
  // isn't required to use it, and frank must use a second factor but has none set up.
  const std::string gina =
      env_.Account({.username = "gina", .password = kPassword, .email = "gina@example.org"});
  const std::string carol =
      env_.Account({.username = "carol", .password = kPassword, .totp_secret = "JBFHX9CSUMMI2IFV"});
  const std::string frank = env_.Account({.username = "frank", .password = kPassword, .mfa_enabled = true});

  {
    SCOPED_TRACE("password without MFA");
    LoginResult done = env_.PasswordLogin("gina");
    EXPECT_EQ(done.State, is::LoginFlowAuthenticated);
    ASSERT_TRUE(done.TokenSet);
    EXPECT_FALSE(done.TokenSet->RefreshToken.empty());
    ASSERT_TRUE(done.Account);
    EXPECT_EQ(done.Account->ID, gina);
    // Shows that the token works for more than the login: the controller finds the caller behind
    // it, together with the device that the login registered.
    auto caller = srv_->GetCallerWithDeviceID(FakeCall::WithToken(done.TokenSet->AccessToken));
    ASSERT_TRUE(caller) << caller.error().Message();
    EXPECT_EQ(uuid::ToString(caller->User.ID), gina);
    EXPECT_FALSE(caller->DeviceID.empty());

    SCOPED_TRACE("resumed with the access token of a finished login");
    // Resuming takes the access token alone, with no flow token from the login before.
    auto resumed = srv_->AuthFlowResume(done.TokenSet->AccessToken);
    ASSERT_TRUE(resumed) << resumed.error().Message();
    EXPECT_EQ(resumed->State, is::LoginFlowAuthenticated);
    ASSERT_TRUE(resumed->Account);
    EXPECT_EQ(resumed->Account->Username, "gina");
  }
  {
    SCOPED_TRACE("forced MFA with TOTP");
    // MFA is forced for the whole service only while the password is checked. The flow has then
    // already chosen its second step, and switching it off again keeps the later logins in this
    // test unaffected.
    ASSERT_FALSE(iam_->SetServiceMfa("zerra", true));
    LoginResult step = env_.PasswordLogin("carol");
    ASSERT_FALSE(iam_->SetServiceMfa("zerra", false));
    EXPECT_EQ(step.State, is::LoginFlowMFAVerify);
    // Before the second factor there must be no tokens. The result also shows that finishedLogin
    // lets an unfinished state through without them.
    EXPECT_FALSE(step.TokenSet);
    ASSERT_EQ(step.AvailableMfaMethods.size(), 1u);
    EXPECT_EQ(step.AvailableMfaMethods[0].Method, is::MfaTypeTOTP);
    auto challenge = srv_->AuthFlowGetChallenge(step.FlowToken, std::string(is::MfaTypeTOTP), "");
    ASSERT_TRUE(challenge) << challenge.error().Message();
    auto done = srv_->AuthFlowMfaVerify(step.FlowToken, iam_->TotpNow(carol).value_or(""));
    ASSERT_TRUE(done) << done.error().Message();
    EXPECT_EQ(done->State, is::LoginFlowAuthenticated);
    ASSERT_TRUE(done->TokenSet);
    EXPECT_FALSE(done->TokenSet->AccessToken.empty());
  }
  {
    SCOPED_TRACE("MFA set-up");
    LoginResult step = env_.PasswordLogin("frank");
    EXPECT_EQ(step.State, is::LoginFlowMFASetup);
    EXPECT_THAT(step.AvailableSetupMethods, ::testing::Contains(std::string(is::MfaTypeTOTP)));
    // Phone and e-mail stay empty because TOTP needs no address to send to.
    auto setup = srv_->AuthFlowMfaSetupInitiate(step.FlowToken, std::string(is::MfaTypeTOTP), nullptr, "");
    ASSERT_TRUE(setup) << setup.error().Message();
    EXPECT_THAT(setup->TotpImage, ::testing::StartsWith("otpauth://"));
    EXPECT_FALSE(setup->TotpSecret.empty());
    // The test plays the authenticator app: it decodes the secret it was handed and computes the
    // code itself. The time comes from the fixture's clock, which tests can advance, and not from
    // the system's.
    auto key = testing::iam_standin::totp::DecodeBase32(setup->TotpSecret);
    ASSERT_TRUE(key);
    auto done = srv_->AuthFlowMfaSetupConfirm(
        step.FlowToken, testing::iam_standin::totp::Code(*key, env_.core.clock.Now().Unix()));
    ASSERT_TRUE(done) << done.error().Message();
    EXPECT_EQ(done->State, is::LoginFlowAuthenticated);
    ASSERT_TRUE(done->TokenSet);
    // The set-up outlasts the login: the stored account now has TOTP.
    EXPECT_TRUE(env_.Get(frank).Totp);
  }
  {
    SCOPED_TRACE("e-mail code login");
    // Neither a device nor a user name is given; the address alone finds the account.
    auto init = srv_->AuthFlowInit(nullptr, std::string(is::CredentialMethodEmailCode), "", nullptr,
                                   "gina@example.org");
    ASSERT_TRUE(init) << init.error().Message();
    // Unlike a password, a code must be sent before anything can be verified, so the flow asks for
    // a challenge first.
    EXPECT_EQ(init->State, is::LoginFlowChallengeRequired);
    // The empty method means the first factor's own challenge, not one for MFA.
    auto challenge = srv_->AuthFlowGetChallenge(init->FlowToken, "", "");
    ASSERT_TRUE(challenge) << challenge.error().Message();
    EXPECT_EQ(challenge->Result, 1);
    // The code is the third argument; the password before it stays empty.
    auto done =
        srv_->AuthFlowVerify(init->FlowToken, "", env_.LastCode("gina@example.org"), "", "", "", "", "");
    ASSERT_TRUE(done) << done.error().Message();
    EXPECT_EQ(done->State, is::LoginFlowAuthenticated);
    ASSERT_TRUE(done->Account);
    EXPECT_EQ(done->Account->Username, "gina");
  }
  // Every log at its most verbose: no password, TOTP secret or signed token (all of
  // which start "eyJ") in any line.
  for (const char* log : {"rlog", "alog", "plog", "elog"}) {
    SCOPED_TRACE(log);
    // Read after all the logins, so the search covers the lines of every path above, including the
    // set-up and the code login.
    const std::string text = env_.core.logs.Read(log);
    for (const char* secret : {kPassword, "JBFHX9CSUMMI2IFV", "eyJ"}) EXPECT_THAT(text, ::testing::Not(HasSubstr(secret)));
  }
}

TEST_F(AuthTest, BindingRequestsAsTheStandinRecordsThem) {
  const std::string id = env_.Account({.username = "gina",
                                       .password = kPassword,
                                       .email = "old@example.org",
                                       .phone_country_code = "86",
                                       .phone_number = "13800000000"});
  // The operations return an error value, so ASSERT_FALSE asserts success here and in the tests
  // below.
  ASSERT_FALSE(srv_->AuthUnbindEmail(id));
  auto email = iam_->LastRequest<StandinCall::AccountEmailUpdate>();
  ASSERT_TRUE(email);
  EXPECT_EQ(email->service_name(), "zerra");
  EXPECT_EQ(email->id(), id);
  EXPECT_EQ(email->email(), "");
  EXPECT_EQ(email->email_code(), "");
  EXPECT_TRUE(email->skip_email_validation());
  // The request alone doesn't prove the effect, so the stored account is read as well.
  EXPECT_EQ(env_.Get(id).Email, "");

  ASSERT_FALSE(srv_->AuthUnbindPhone(id));
  auto phone = iam_->LastRequest<StandinCall::AccountPhoneUpdate>();
  ASSERT_TRUE(phone);
  EXPECT_EQ(phone->phone().country_code(), "");
  EXPECT_EQ(phone->phone().number(), "");
  EXPECT_EQ(phone->phone_code(), "");
  EXPECT_TRUE(phone->skip_phone_validation());
  EXPECT_EQ(env_.Get(id).Phone.Number, "");

  // A code must have been sent to the new address first, because this binding has its code
  // verified.
  auto sent = srv_->EmailSendCode("new@example.org", false);
  ASSERT_TRUE(sent) << sent.error().Message();
  ASSERT_FALSE(srv_->AuthBindEmail(id, "new@example.org", env_.LastCode("new@example.org")));
  // LastRequest gives the latest request of this kind, so it must be read again: the variable
  // still holds the unbinding from above.
  email = iam_->LastRequest<StandinCall::AccountEmailUpdate>();
  EXPECT_EQ(email->email(), "new@example.org");
  EXPECT_FALSE(email->email_code().empty());
  // The counterpart of the unbinding: a real address never skips the check.
  EXPECT_FALSE(email->skip_email_validation());
  EXPECT_EQ(env_.Get(id).Email, "new@example.org");

  // The account never had a WeChat, Apple or Google binding. The unbinding requests are sent all
  // the same, with empty values, and succeed.
  ASSERT_FALSE(srv_->AuthUnbindWeChat(id));
  auto wechat = iam_->LastRequest<StandinCall::AccountWeChatUpdate>();
  ASSERT_TRUE(wechat);
  EXPECT_EQ(wechat->wechat().app_id(), "");
  EXPECT_EQ(wechat->wechat().code(), "");
  ASSERT_FALSE(srv_->AuthUnbindApple(id));
  EXPECT_EQ(iam_->LastRequest<StandinCall::AccountAppleUpdate>()->apple_id_token(), "");
  ASSERT_FALSE(srv_->AuthUnbindGoogle(id));
  EXPECT_EQ(iam_->LastRequest<StandinCall::AccountGoogleUpdate>()->google_id_token(), "");

  auto challenge = srv_->AuthGetPasskeyBindChallenge("example.org", id);
  ASSERT_TRUE(challenge) << challenge.error().Message();
  ASSERT_FALSE(srv_->AuthBindPasskey(id, "dev-7", "example.org", challenge->SessionID, challenge->Data));
  auto passkey = iam_->LastRequest<StandinCall::AccountPasskeyBind>();
  ASSERT_TRUE(passkey);
  // The client takes these strings in another order than the controller's method. Each has its own
  // value, so two swapped arguments would show up here.
  EXPECT_EQ(passkey->domain(), "example.org");
  EXPECT_EQ(passkey->account_id(), id);
  EXPECT_EQ(passkey->session_id(), challenge->SessionID);
  EXPECT_EQ(passkey->device_id(), "dev-7");
  EXPECT_EQ(passkey->data(), challenge->Data);
  auto passkeys = env_.Get(id).Passkeys;
  ASSERT_EQ(passkeys.size(), 1u);
  // The passkey's id is the server's choice, so it is read from the stored account before it can
  // be unbound.
  ASSERT_FALSE(srv_->AuthUnbindPasskey(id, passkeys[0].ID));
  EXPECT_THAT(env_.Get(id).Passkeys, IsEmpty());
}

TEST_F(AuthTest, DeviceUnbindDeletesTheDeviceAndItsTokensArePushed) {
  const std::string id = env_.Account({.username = "gina", .password = kPassword});
  LoginResult done = env_.PasswordLogin("gina");
  ASSERT_TRUE(done.TokenSet);
  // The login knows the device only by its name; the id that DeviceUnbind needs is found through
  // the token's caller.
  auto caller = srv_->GetCallerWithDeviceID(FakeCall::WithToken(done.TokenSet->AccessToken));
  ASSERT_TRUE(caller) << caller.error().Message();
  // Created before the device goes, so that the push which the deletion causes can't be missed.
  test::Pushes pushes(env_.core.conf);
  ASSERT_FALSE(srv_->DeviceUnbind(id, caller->DeviceID));
  auto req = iam_->LastRequest<StandinCall::DeviceDelete>();
  ASSERT_TRUE(req);
  EXPECT_EQ(req->account_id(), id);
  EXPECT_EQ(req->device_id(), caller->DeviceID);
  // Exactly one token is pushed, the access token of the login on that device.
  EXPECT_THAT(pushes.Next(), ElementsAre(done.TokenSet->AccessToken));
}

TEST_F(AuthTest, DeviceRenameChangesOnlyTheName) {
  const std::string id = env_.Account({.username = "gina"});
  ::iam::Device stored;
  // Each field gets a value other than its default, so a field that the rename forgets to copy
  // shows up as a loss.
  stored.set_id("phone-abc");
  auto* info = stored.mutable_info();
  info->set_category(2);
  info->set_type(3);
  info->set_os("android");
  info->set_language(2);
  info->set_name("old name");
  info->set_model("p7");
  info->set_serial_number("sn-9");
  info->set_version("14");
  info->set_push_token("push-1");
  info->set_metadata("{\"k\":1}");
  auto key = iam_->AddDevice(id, stored);
  ASSERT_TRUE(key) << key.error().Message();
  ASSERT_NE(*key, "phone-abc");  // the map's key is not the device's id

  ASSERT_FALSE(srv_->DeviceRename(id, "phone-abc", "new name"));
  const is::Account account = env_.Get(id);
  ASSERT_TRUE(account.Devices.contains(*key));
  // Found under the same key as before, so the update changed the stored device and didn't add
  // another.
  const is::Device& d = account.Devices.at(*key);
  EXPECT_EQ(d.ID, "phone-abc");
  EXPECT_EQ(d.Name, "new name");
  EXPECT_EQ(d.Category, 2);
  EXPECT_EQ(d.Type, 3);
  EXPECT_EQ(d.OS, "android");
  EXPECT_EQ(d.Language, 2);
  EXPECT_EQ(d.Model, "p7");
  EXPECT_EQ(d.SerialNumber, "sn-9");
  EXPECT_EQ(d.Version, "14");
  EXPECT_EQ(d.PushToken, "push-1");
  EXPECT_EQ(d.Metadata, "{\"k\":1}");

  const uint64_t updates = iam_->Calls(StandinCall::DeviceInfoUpdate);
  // Takes the key of a device that does exist. A lookup by key would find it and rename it; the
  // search by id must not.
  const Err unknown = srv_->DeviceRename(id, *key, "renamed");  // a map key, not an id
  EXPECT_EQ(PartsOf(unknown), (ErrorParts{"shared.resource.not_found", {{"id", *key}}, "device not found"}));
  EXPECT_TRUE(EndsWithZerra(unknown));
  // The update went out once even though no device matched: the not-found answer above is the
  // server's own, adopted by the controller.
  EXPECT_EQ(iam_->Calls(StandinCall::DeviceInfoUpdate), updates + 1);
  auto req = iam_->LastRequest<StandinCall::DeviceInfoUpdate>();
  ASSERT_TRUE(req);
  ::iam::Device expected;
  // Holds nothing but the id and the name. Comparing the serialised messages also catches fields
  // that nobody thought to list, such as those of the other device slipping into the request.
  expected.set_id(*key);
  expected.mutable_info()->set_name("renamed");
  EXPECT_EQ(req->device().SerializeAsString(), expected.SerializeAsString()) << req->device().DebugString();
}

TEST_F(AuthTest, TotpQrCodeAndBinding) {
  const std::string id = env_.Account({.username = "gina"});
  auto qr = srv_->AuthGenerateTotpQrCode(id);
  ASSERT_TRUE(qr) << qr.error().Message();
  EXPECT_THAT(qr->Image, ::testing::StartsWith("otpauth://"));
  EXPECT_EQ(qr->Issuer, "iam-standin");
  EXPECT_FALSE(qr->Secret.empty());
  // Comes from the account and not from the secret, which is why AuthGenerateTotpQrCode reads the
  // account too.
  EXPECT_EQ(qr->DisplayName, "gina");

  // The code is computed from the secret that was just made, so a correct code confirms the
  // binding.
  ASSERT_FALSE(srv_->AuthBindTotp(id, iam_->TotpNow(id).value_or("")));
  EXPECT_TRUE(env_.Get(id).Totp);
  ASSERT_FALSE(srv_->AuthUnbindTotp(id));
  EXPECT_FALSE(env_.Get(id).Totp);

  // Counted beforehand, to show below that a failed account lookup leads to no new secret.
  const uint64_t binds = iam_->Calls(StandinCall::TotpBind);
  // The last argument limits the script to one call: the next lookup works again, which the second
  // failure below relies on.
  iam_->SetScript(StandinCall::AccountGet,
                  iam_->FailWith("shared.account.not_found", "no such account", {}, 1));
  qr = srv_->AuthGenerateTotpQrCode(id);
  ASSERT_FALSE(qr);
  EXPECT_EQ(PartsOf(qr.error()).code, "shared.account.not_found");
  EXPECT_EQ(iam_->Calls(StandinCall::TotpBind), binds);

  // Now the lookup succeeds and the second step fails, so both error paths of the operation are
  // covered.
  iam_->SetScript(StandinCall::TotpBind, iam_->FailWith("shared.system.internal", "totp down", {}, 1));
  qr = srv_->AuthGenerateTotpQrCode(id);
  ASSERT_FALSE(qr);
  EXPECT_EQ(PartsOf(qr.error()), (ErrorParts{"shared.system.internal", {}, "totp down"}));
}

TEST_F(AuthTest, PasswordRecoveryByUserName) {
  env_.Account({.username = "alice", .password = kPassword, .email = "alice@example.org"});
  // Only the user name is given; the other four identifiers stay empty.
  auto start = srv_->AuthPasswordFlowInit("", "alice", "", "", "");
  ASSERT_TRUE(start) << start.error().Message();
  EXPECT_EQ(start->State, is::PasswordFlowInitMethodRequired);
  std::vector<std::pair<std::string, std::string>> methods;
  // Copied into pairs so that the matcher can compare method and target together and in order.
  for (const auto& m : start->Methods) methods.emplace_back(m.Method, m.MaskedTarget);
  // The old password has no target. The address is masked down to its first letter, so whoever
  // starts a recovery doesn't learn it.
  EXPECT_THAT(methods, ElementsAre(std::pair<std::string, std::string>{"old_password", ""},
                                   std::pair<std::string, std::string>{"email", "a***@example.org"}));

  auto sent = srv_->AuthPasswordFlowSendCode(start->FlowToken, std::string(is::PasswordVerifyMethodEmail));
  ASSERT_TRUE(sent) << sent.error().Message();
  EXPECT_EQ(sent->Result, 1);
  const std::string code = env_.LastCode("alice@example.org");

  // The wrong code must differ from the real one whatever that is: if "000000" was sent, "111111"
  // is tried instead.
  const Err wrong =
      srv_->AuthPasswordFlowVerify(start->FlowToken, code == "000000" ? "111111" : "000000", "");
  ASSERT_TRUE(wrong);
  EXPECT_EQ(PartsOf(wrong), (ErrorParts{"shared.auth.unauthenticated", {}, "verification failed"}));
  EXPECT_TRUE(EndsWithZerra(wrong));

  // The failed try before it didn't end the flow; the right code still counts.
  ASSERT_FALSE(srv_->AuthPasswordFlowVerify(start->FlowToken, code, ""));
  // A failed completion leaves the caller cache alone; a completed one clears it.
  const uint64_t before = srv_->callerCache().Generation();
  ASSERT_TRUE(srv_->AuthPasswordFlowComplete("no-such-flow", "brand-new-pass"));
  EXPECT_EQ(srv_->callerCache().Generation(), before);
  ASSERT_FALSE(srv_->AuthPasswordFlowComplete(start->FlowToken, "brand-new-pass"));
  // ForgetAll raises the generation. The flow doesn't tell the controller whose password changed,
  // so the whole cache goes.
  EXPECT_GT(srv_->callerCache().Generation(), before);
  // Logs in with the new password, which proves that the flow changed it and not only that it
  // answered without an error.
  LoginResult done = env_.PasswordLogin("alice", "brand-new-pass");
  EXPECT_TRUE(done.TokenSet);
}

TEST_F(AuthTest, CodeSendsAnswerTheResultAndTheWait) {
  auto first = srv_->EmailSendCode("x@example.org", false);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->Result, 1);
  EXPECT_EQ(first->NextAllowed, 0s);  // the stand-in names no wait for a code it sent
  EXPECT_EQ(first->Code, "");
  // Moves the fixture's clock and not real time. With 15 seconds gone, the second send below must
  // still wait 45, so sends to one address are 60 seconds apart.
  env_.core.clock.Advance(15s);
  auto second = srv_->EmailSendCode("x@example.org", false);
  ASSERT_TRUE(second) << second.error().Message();
  // Result 4 refuses the send because of the wait, but as a normal answer and without an error.
  EXPECT_EQ(second->Result, 4);
  EXPECT_EQ(second->NextAllowed, 45s);
  auto phone = srv_->PhoneSendCode("86", "13800000000", false);
  ASSERT_TRUE(phone) << phone.error().Message();
  // The wait holds for each target by itself: the phone number gets its code while the address is
  // still waiting.
  EXPECT_EQ(phone->Result, 1);
  auto req = iam_->LastRequest<StandinCall::AccountPhoneCodeSend>();
  EXPECT_EQ(req->number(), "13800000000");
}

// The IAM server may return a code instead of sending it; only run mode dev hands it on.
TEST(ReturnedCodes, HandedOnInRunModeDevOnly) {
  using Op = std::function<Result<std::pair<int64_t, std::string>>(ZERRAServer&)>;
  // The operations answer with different types that share the fields Result and Code. This reduces
  // each to that pair, so one loop can check them all.
  auto pair = [](const auto& r) -> Result<std::pair<int64_t, std::string>> {
    if (!r) return Fail(r.error());
    return std::pair<int64_t, std::string>{r->Result, r->Code};
  };
  ::iam::Code code;
  // The replies say that the code is returned and not sent. Each call has its own message type, so
  // the same two fields are set on every one of them.
  code.set_result(::iam::Code::ResultCodeReturned);
  code.set_code("123456");
  Auth::FlowGetChallengeRes challenge;
  challenge.set_result(::iam::Code::ResultCodeReturned);
  challenge.set_code("123456");
  Auth::FlowMfaSetupInitiateRes setup;
  setup.set_result(::iam::Code::ResultCodeReturned);
  setup.set_code("123456");
  ::iam::Account::PasswordFlowSendCodeResult password;
  password.set_result(::iam::Code::ResultCodeReturned);
  password.set_code("123456");
  // The reply is held by reference: the messages above must outlive the list of cases, as they do
  // in this function.
  struct Case {
    const char* name;
    StandinCall call;
    const google::protobuf::Message& reply;
    Op op;
  };
  const std::vector<Case> cases = {
      {"phone", StandinCall::AccountPhoneCodeSend, code,
       [&](ZERRAServer& s) { return pair(s.PhoneSendCode("86", "13800000000", false)); }},
      {"e-mail", StandinCall::AccountEmailCodeSend, code,
       [&](ZERRAServer& s) { return pair(s.EmailSendCode("x@example.org", true)); }},
      {"challenge", StandinCall::AuthFlowGetChallenge, challenge,
       [&](ZERRAServer& s) { return pair(s.AuthFlowGetChallenge("flow", "", "")); }},
      {"MFA set-up", StandinCall::AuthFlowMfaSetupInitiate, setup,
       [&](ZERRAServer& s) {
         return pair(s.AuthFlowMfaSetupInitiate("flow", "email", nullptr, "x@example.org"));
       }},
      {"password flow", StandinCall::AccountPasswordFlowSendCode, password,
       [&](ZERRAServer& s) { return pair(s.AuthPasswordFlowSendCode("flow", "email")); }},
  };
  const std::string warning =
      "the IAM server returned a verification code; it is withheld outside run mode dev";
  for (const std::string mode : {"dev", "pro"}) {
    SCOPED_TRACE(mode);
    // The mode must be set before the start-up. Each mode gets a new controller, so the flag for
    // the one-time warning starts unset.
    Env env([&](Env& e) { e.core.conf.Mode = mode; });
    ASSERT_TRUE(env.srv);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      // Unlike the scripted failures with a count of one, this reply stays for all three rounds
      // below.
      env.iam->SetScript(c.call, testing::IamStandin::Reply(c.reply));
      // Five operations, three rounds each, give 15 withheld codes, and the send after the loop
      // one more. In mode "pro" they must still leave a single warning.
      for (int i = 0; i < 3; ++i) {
        auto got = c.op(*env.srv);
        ASSERT_TRUE(got) << got.error().Message();
        // Result 2 says that the code was returned. It stays visible in both modes; only the code
        // itself is withheld.
        EXPECT_EQ(got->first, 2);
        EXPECT_EQ(got->second, mode == "dev" ? "123456" : "");
      }
    }
    // A code that comes with another result stays home as well.
    ::iam::Code sent;
    // Here the result claims that the code was sent while the reply contains it all the same.
    // Withholding therefore can't depend on the result number alone.
    sent.set_result(::iam::Code::ResultCodeSentOrIgnored);
    sent.set_code("654321");
    env.iam->SetScript(StandinCall::AccountEmailCodeSend, testing::IamStandin::Reply(sent));
    auto other = env.srv->EmailSendCode("x@example.org", false);
    ASSERT_TRUE(other) << other.error().Message();
    EXPECT_EQ(other->Result, 1);
    EXPECT_EQ(other->Code, mode == "dev" ? "654321" : "");
    const std::string rlog = env.core.logs.Read("rlog");
    size_t lines = 0;
    // Counts the warnings by searching on from one character past each hit.
    for (size_t at = rlog.find(warning); at != std::string::npos; at = rlog.find(warning, at + 1)) ++lines;
    EXPECT_EQ(lines, mode == "dev" ? 0u : 1u) << rlog;
    // Holds in mode dev as well: there the code goes to the caller, but still not into the log.
    EXPECT_THAT(rlog, ::testing::Not(HasSubstr("123456")));
    EXPECT_THAT(rlog, ::testing::Not(HasSubstr("654321")));
  }
}

// A step that reads as a finished login must carry an access token; resuming may not.
TEST_F(AuthTest, FinishedLoginsCarryTokens) {
  // Takes the state as a plain number so that values outside the enum can be built. The token set
  // is left out altogether unless asked for, because absent and empty are separate cases.
  auto result = [](int state, const std::string& access, bool tokens) {
    Auth::LoginResult r;
    r.set_state(static_cast<Auth::FlowState>(state));
    if (tokens) {
      r.mutable_token_set()->set_access_token(access);
      r.mutable_token_set()->set_refresh_token("refresh-1");
    }
    return r;
  };
  // The three operations that end in finishedLogin, each with the call that it makes. Their
  // arguments don't matter, since the replies are scripted.
  const std::vector<std::pair<StandinCall, std::function<Result<LoginResult>()>>> ops = {
      {StandinCall::AuthFlowVerify,
       [&] { return srv_->AuthFlowVerify("flow", "pw", "", "", "", "", "", ""); }},
      {StandinCall::AuthFlowMfaVerify, [&] { return srv_->AuthFlowMfaVerify("flow", "123456"); }},
      {StandinCall::AuthFlowMfaSetupConfirm, [&] { return srv_->AuthFlowMfaSetupConfirm("flow", "123456"); }},
  };
  const ErrorParts noTokens{"shared.dependency.error", {}, "login result without tokens"};
  for (const auto& [call, op] : ops) {
    SCOPED_TRACE(testing::iam_standin::CallName(call));
    // First the good answer, so that the refusals below can't come from an operation that fails
    // anyway.
    iam_->SetScript(call, testing::IamStandin::Reply(result(1, "access-1", true)));
    auto done = op();
    ASSERT_TRUE(done) << done.error().Message();
    EXPECT_EQ(done->State, is::LoginFlowAuthenticated);
    ASSERT_TRUE(done->TokenSet);
    EXPECT_EQ(done->TokenSet->AccessToken, "access-1");
    EXPECT_EQ(done->TokenSet->RefreshToken, "refresh-1");
    // State 0 is unset and 9 unknown; the client reads both as authenticated, and without tokens
    // they must be refused. In the third reply the state is truly authenticated and a refresh
    // token is there, but the access token is empty.
    for (const auto& reply : {result(0, "", false), result(9, "", false), result(1, "", true)}) {
      iam_->SetScript(call, testing::IamStandin::Reply(reply));
      auto refused = op();
      ASSERT_FALSE(refused) << reply.DebugString();
      EXPECT_EQ(PartsOf(refused.error()), noTokens) << reply.DebugString();
    }
  }
  // The same kind of answer, authenticated and without tokens, is accepted when a login is
  // resumed, because the caller already has its token.
  iam_->SetScript(StandinCall::AuthFlowResume, testing::IamStandin::Reply(result(1, "", false)));
  auto resumed = srv_->AuthFlowResume("access-held");
  ASSERT_TRUE(resumed) << resumed.error().Message();
  EXPECT_EQ(resumed->State, is::LoginFlowAuthenticated);
  EXPECT_FALSE(resumed->TokenSet);
  EXPECT_EQ(iam_->LastRequest<StandinCall::AuthFlowResume>()->access_token(), "access-held");
}

TEST(PhoneCountries, FromTheHandshakeWithoutACall) {
  // The handshake must be set before the controller starts, which is when its client reads it.
  Env env([](Env& e) {
    e.iam->SetHandshake({.phone_support_type = 2, .phone_support_list = {"86", "852"}});
  });
  ASSERT_TRUE(env.srv);
  // Counted after the start-up, whose own calls would otherwise spoil the comparison.
  const uint64_t calls = env.AllCalls();
  const is::CountryCodes codes = env.srv->AuthListPhoneCountries();
  // Support type 2 in the handshake becomes the mode "include": the listed codes are the ones
  // allowed.
  EXPECT_EQ(codes.Mode, "include");
  EXPECT_THAT(codes.Codes, ElementsAre("86", "852"));
  EXPECT_EQ(env.AllCalls(), calls);
}

// Whatever fails keeps the IAM server's code, meta and reason, with "zerra" last.
TEST_F(AuthTest, FailuresAreAdopted) {
  struct Case {
    StandinCall call;
    std::function<Err()> op;
  };
  // Brings operations that return a result and those that return just an error to one type; a
  // success becomes an empty error.
  auto err = [](const auto& r) { return r ? Err() : r.error(); };
  // The arguments are placeholders, since the scripted failure answers whatever is asked. "a"
  // isn't even a UUID: AuthEnableMFA and AuthBindGoogle then skip the cache and must still return
  // the server's error.
  const std::vector<Case> cases = {
      {StandinCall::LoginMethods, [&] { return err(srv_->AuthListLoginMethods()); }},
      {StandinCall::AccountEmailCodeSend, [&] { return err(srv_->EmailSendCode("x@example.org", false)); }},
      {StandinCall::AuthFlowInit,
       [&] { return err(srv_->AuthFlowInit(nullptr, "username_password", "u", nullptr, "")); }},
      {StandinCall::AuthFlowVerify,
       [&] { return err(srv_->AuthFlowVerify("f", "p", "", "", "", "", "", "")); }},
      {StandinCall::AuthFlowResume, [&] { return err(srv_->AuthFlowResume("t")); }},
      {StandinCall::AccountPasswordFlowInit,
       [&] { return err(srv_->AuthPasswordFlowInit("", "u", "", "", "")); }},
      {StandinCall::AccountPasswordFlowComplete, [&] { return srv_->AuthPasswordFlowComplete("f", "p"); }},
      {StandinCall::AccountEnableMfa, [&] { return srv_->AuthEnableMFA("a"); }},
      {StandinCall::AccountPasskeyBindChallengeGet,
       [&] { return err(srv_->AuthGetPasskeyBindChallenge("d", "a")); }},
      {StandinCall::AccountGoogleUpdate, [&] { return srv_->AuthBindGoogle("a", "t"); }},
      {StandinCall::DeviceDelete, [&] { return srv_->DeviceUnbind("a", "d"); }},
      {StandinCall::TokenRefresh, [&] { return err(srv_->AuthRefreshToken("a", "r")); }},
  };
  // Code, meta and reason differ from anything the controller makes up itself, so a match shows
  // that they came through from the server.
  const ErrorParts want{"shared.resource.state_invalid", {{"field", "flow_token"}}, "scripted"};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::iam_standin::CallName(c.call));
    // FailWith takes the reason before the meta, the reverse of their order in ErrorParts. The
    // count of one ends the script with this case.
    iam_->SetScript(c.call, iam_->FailWith(want.code, want.reason, want.meta, 1));
    const Err e = c.op();
    EXPECT_EQ(PartsOf(e), want);
    EXPECT_TRUE(EndsWithZerra(e));
  }
}

TEST_F(AuthTest, ProfileChangesReachTheCallerAtOnce) {
  const std::string id = env_.Account({.username = "gina", .password = kPassword});
  // A failed login gives an empty token here, and the first lookup below then reports it.
  const std::string token = env_.PasswordLogin("gina").TokenSet.value_or(is::TokenSet{}).AccessToken;
  // This lookup puts the caller into the cache with the old profile. Without it the later lookups
  // would prove nothing about forgetting.
  auto before = srv_->GetCallerByToken(FakeCall::WithToken(token));
  ASSERT_TRUE(before) << before.error().Message();
  EXPECT_EQ(before->Email, "");
  EXPECT_FALSE(before->MfaEnabled);

  ASSERT_TRUE(srv_->EmailSendCode("gina@example.org", false));
  ASSERT_FALSE(srv_->AuthBindEmail(id, "gina@example.org", env_.LastCode("gina@example.org")));
  // The same token is used again. Had the cached caller survived the binding, its e-mail would
  // still be empty.
  auto after = srv_->GetCallerByToken(FakeCall::WithToken(token));
  ASSERT_TRUE(after) << after.error().Message();
  EXPECT_EQ(after->Email, "gina@example.org");

  // The lookup before it filled the cache again, so this change has to clear it a second time for
  // the new flag to show.
  ASSERT_FALSE(srv_->AuthEnableMFA(id));
  after = srv_->GetCallerByToken(FakeCall::WithToken(token));
  ASSERT_TRUE(after) << after.error().Message();
  EXPECT_TRUE(after->MfaEnabled);
}

}  // namespace
}  // namespace zerra::server
