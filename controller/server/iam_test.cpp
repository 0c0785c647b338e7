// The plug-in IAM facade against the IAM stand-in: every operation on the
// plug-in's own service, the service-administrator flag, the time controls of
// rules, the conversions, and GetIAM.
#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>

#include "controller/server/caller_test_util.h"
#include "controller/server/dispatch_test_util.h"
#include "controller/server/iam.h"
#include "controller/server/server.h"
#include "controller/server/service_api.h"
#include "testing/fixture/core.h"
#include "testing/fixture/idle_plugin.h"
#include "testing/iam/keys.h"
#include "testing/iam/server.h"
#include "testing/plugins/iamprobe/control.h"

namespace zerra::server {
namespace {

using namespace std::chrono_literals;
using test::ErrorParts;
using test::PartsOf;
using ::testing::ElementsAre;
using testing::IamStandin;
using ::testing::Pair;
using StandinCall = IamStandin::Call;

constexpr char kNilID[] = "00000000-0000-0000-0000-000000000000";

// An error without a record gives an empty chain, so the comparison in the test fails and nothing
// absent is used.
std::vector<std::string> ChainOf(const Err& e) {
  auto r = e.As<errors::Error>();
  return r ? r->Chain : std::vector<std::string>{};
}

Time At(const char* rfc3339) {
  return Time::ParseRFC3339(rfc3339).value();
}

// A daily rule of 09:00 to 17:00 at `offset` on 5 January 2026.
iam::TimeControl Daily(const std::string& offset = "Z", bool ignoreLoc = false) {
  // The offset is appended to the text: "+08:00" makes the start 2026-01-05T09:00:00+08:00, which
  // is 01:00 in UTC.
  return {.TimeRanges = {{.Start = At(("2026-01-05T09:00:00" + offset).c_str()),
                          .End = At(("2026-01-05T17:00:00" + offset).c_str())}},
          .RepeatFrequency = iam::RepeatFrequencyDaily,
          .RepeatInterval = 1,
          .IgnoreLoc = ignoreLoc};
}

// The service a recorded request names; "<none>" for a request without one.
std::string ServiceOf(const google::protobuf::Message* m) {
  if (!m) return "<no request>";
  // Finding the field by name at run time lets one helper serve each request type. A type without
  // the field is an expected case: the key set request belongs to no service.
  const auto* f = m->GetDescriptor()->FindFieldByName("service_name");
  return f ? m->GetReflection()->GetString(*m, f) : "<none>";
}

// What an operation answered: its error and how many accounts it handed out.
struct Outcome {
  Err err;
  size_t accounts = 0;
};
// Picks the count by the static type of the result. if constexpr drops the branches that do not
// fit, so v.size() is not compiled for a bool. A type that carries no accounts, a list of rules
// for example, counts as 0.
template <class T>
size_t AccountsIn(const T& v) {
  if constexpr (std::is_same_v<T, std::vector<iam::Account>>) return v.size();
  if constexpr (std::is_same_v<T, std::optional<iam::Account>>) return v.has_value();
  if constexpr (std::is_same_v<T, iam::LoginResult>) return v.Account.has_value();
  if constexpr (std::is_same_v<T, iam::LoginVerifyResult>) return v.Login.Account.has_value();
  return 0;
}
// A failed result keeps the default count of 0 accounts, which fits the rule that no look-up
// follows a failure.
template <class T>
Outcome Of(const Result<T>& r) {
  if (!r) return {r.error()};
  return {{}, AccountsIn(*r)};
}
// For operations that answer only an error; an empty Err stands for success.
Outcome Of(const Err& e) {
  return {e};
}

// Builds the form post of an Apple sign-in whose state names `service`. The state is JSON in
// Base64URL, padded to a multiple of four characters. The service in the state decides where the
// request goes: the AppleRedirect row posts a state for "beta" through alpha's facade and expects
// "beta" in the recorded request.
commonapi::HttpRequest AppleCallback(const std::string& service) {
  std::string state =
      testing::iam_standin::Base64URL(R"({"n":"nonce-1","s":")" + service + R"(","p":"linux","port":8080})");
  while (state.size() % 4 != 0) state += '=';
  // A bare '=' would be read as a separator in the form body. The search may restart at the front
  // each time, because "%3D" contains no '=' and the loop therefore ends.
  for (size_t i = state.find('='); i != std::string::npos; i = state.find('=')) state.replace(i, 1, "%3D");
  return {.Method = "POST",
          .Path = "/apple/callback",
          .Headers = {{"Content-Type", "application/x-www-form-urlencoded"}},
          .Body = "id_token=test:erin&code=c-1&state=" + state};
}

// A scripted login answer: the account, and tokens when asked.
::iam::Authentication::LoginResult LoginReply(const std::string& accountID, bool tokens,
                                              bool created = false) {
  ::iam::Authentication::LoginResult r;
  r.mutable_account()->set_id(accountID);
  r.set_state(::iam::Authentication::FLOW_STATE_AUTHENTICATED);
  // Without this branch the token set stays unset, which the facade has to show as an absent
  // TokenSet.
  if (tokens) {
    r.mutable_token_set()->set_access_token("access-1");
    r.mutable_token_set()->set_refresh_token("refresh-1");
  }
  r.set_account_created(created);
  return r;
}

// Start-up with the stand-in; plug-ins alpha and beta loaded and known to it.
class FacadeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto standin = core_.UseIamStandin();
    ASSERT_TRUE(standin) << standin.error().Message();
    iam_ = *standin;
    for (const char* s : {"alpha", "beta", "gamma"}) iam_->AddService({.name = s});
    core_.AddService("alpha", std::make_shared<testing::IdlePlugin>());
    core_.AddService("beta", std::make_shared<testing::IdlePlugin>());
    auto srv = core_.Start();
    ASSERT_TRUE(srv) << srv.error().Message();
    srv_ = *srv;
    alpha_ = Facade("alpha");
    beta_ = Facade("beta");
    // Facade records a failure but still returns null. A fatal failure in SetUp keeps the test
    // body from running, so tests can use alpha_ and beta_ without checking them.
    ASSERT_TRUE(alpha_ && beta_);
  }

  // Takes the facade the way a plug-in does, through its service API. GetIAM gives out one facade
  // per service and refuses a second request, so don't call this for alpha or beta again after
  // SetUp.
  std::shared_ptr<iam::Instance> Facade(const std::string& service) {
    serviceApiForService api(service, srv_);
    auto f = api.GetIAM();
    EXPECT_TRUE(f) << f.error().Message();
    return f.value_or(nullptr);
  }
  std::string Account(const std::string& name,
                      std::vector<std::string> services = {"zerra", "alpha", "beta"}) {
    auto id = iam_->AddAccount({.username = name, .password = "pw-" + name, .services = std::move(services)});
    EXPECT_TRUE(id) << id.error().Message();
    return id.value_or("");
  }
  // A group of `service` holding one rule, the accounts joined.
  void Rule(const std::string& service, const std::string& name, const std::string& scope,
            const std::string& operation, const std::vector<std::string>& accounts) {
    // Uses the raw client, because a facade is bound to one service while rules are placed here in
    // "alpha", "beta" and "zerra".
    iamdriver::Client& iam = *srv_->IamServer;
    // Group and access have to exist before the grant ties them together. GroupCreate answers a
    // result, true on success; the calls below answer an error, which is false on success, hence
    // ASSERT_FALSE.
    ASSERT_TRUE(iam.GroupCreate(service, name, "", "", "", nullptr));
    ASSERT_FALSE(iam.AccessCreate(service, name + "-access", scope, operation, nullptr));
    ASSERT_FALSE(iam.AccessGrantToGroup(service, name, {name + "-access"}));
    if (!accounts.empty()) {
      ASSERT_FALSE(iam.AccountJoinGroup(service, name, accounts));
    }
  }
  uint64_t Calls(StandinCall c) const { return iam_->Calls(c); }
  // Every unary call the stand-in served.
  uint64_t AllCalls() const {
    // Adds up the counters of call values 1 to kCallCount - 1. Tests use the difference of two
    // sums, so the calls made by start-up do not disturb them.
    uint64_t n = 0;
    for (size_t i = 1; i < testing::iam_standin::kCallCount; ++i)
      n += iam_->Calls(static_cast<StandinCall>(i));
    return n;
  }
  // The token belongs to `service`: alpha's facade is expected to refuse one issued for "beta".
  std::string Token(const std::string& service, const std::string& accountID) {
    auto pair = iam_->IssueTokens({.service = service, .account_id = accountID, .device_id = "dev-1"});
    EXPECT_TRUE(pair) << pair.error().Message();
    return pair ? pair->access_token : "";
  }

  // Declared first and so destroyed last, after the facades and the server pointer below have been
  // released.
  testing::CoreFixture core_;
  // Comes from core_.UseIamStandin() and is not deleted here.
  IamStandin* iam_ = nullptr;
  std::shared_ptr<ZERRAServer> srv_;
  std::shared_ptr<iam::Instance> alpha_, beta_;
};

// One facade operation and the traffic it has to cause. `run` is executed once for the ordinary
// answer and, if hasError is set, a second time with its call scripted to fail, so it must be
// repeatable.
struct OpRow {
  std::string name;
  std::optional<StandinCall> call;  // none: the operation reaches no server
  std::function<Outcome(iam::Instance&)> run;
  std::string service = "alpha";              // of the recorded request
  bool hasError = true;                       // the operation answers an error
  std::optional<IamStandin::Script> reply{};  // the stand-in's answer for the success run
};

TEST_F(FacadeTest, EveryOperationCallsOnItsOwnService) {
  // w exists only for the AccountDelete row. The others must survive, because later rows read
  // them.
  const std::string x = Account("x"), y = Account("y"), z = Account("z"), w = Account("w");
  // Gives GroupMemberList three accounts to hand out, so that row is expected to make three
  // look-ups.
  Rule("alpha", "g3", "s", "view", {x, y, z});
  using S = StandinCall;
  using I = iam::Instance;
  const iam::Phone phone{.CountryCode = "86", .Number = "13800000001"};
  const std::vector<OpRow> rows = {
      {"AccessCreate", S::AccessCreate, [](I& f) { return Of(f.AccessCreate("r1", "s", "view", Daily())); }},
      {"AccessDelete", S::AccessDelete, [](I& f) { return Of(f.AccessDelete("r-none")); }},
      {"AccessExists", S::AccessExists, [](I& f) { return Of(f.AccessExists("r1")); }},
      {"AccessGrantToGroup", S::AccessGrantToGroup,
       [](I& f) { return Of(f.AccessGrantToGroup("g3", {"r1"})); }},
      {"AccessList", S::AccessList, [](I& f) { return Of(f.AccessList()); }},
      {"AccessRevokeFromGroup", S::AccessRevokeFromGroup,
       [](I& f) { return Of(f.AccessRevokeFromGroup("g3", {"r1"})); }},
      {"AccessUpdate", S::AccessUpdate, [](I& f) { return Of(f.AccessUpdate("r1", "s", "view", Daily())); }},
      {"AccountAccessList", S::AccountAccessList, [&](I& f) { return Of(f.AccountAccessList(x)); }},
      {"AccountAppleUpdate", S::AccountAppleUpdate, [&](I& f) { return Of(f.AccountAppleUpdate(x, "")); }},
      {"AccountCreate", S::AccountCreateNormal,
       [](I& f) { return Of(f.AccountCreate("new-1", "", "pw", "", "", true, std::nullopt, "", true)); }},
      {"AccountDelete", S::AccountDelete, [&](I& f) { return Of(f.AccountDelete(w)); }},
      {"AccountDisableMFA", S::AccountDisableMfa, [&](I& f) { return Of(f.AccountDisableMFA(x)); }},
      {"AccountEmailCodeSend", S::AccountEmailCodeSend,
       [](I& f) { return Of(f.AccountEmailCodeSend("a@example.org", false)); }},
      {"AccountEmailUpdate", S::AccountEmailUpdate,
       [&](I& f) { return Of(f.AccountEmailUpdate(x, "x@example.org", "", true)); }},
      {"AccountEnableMFA", S::AccountEnableMfa, [&](I& f) { return Of(f.AccountEnableMFA(x)); }},
      {"AccountExists", S::AccountExists, [&](I& f) { return Of(f.AccountExists(x)); }},
      {"AccountGet", S::AccountGet, [&](I& f) { return Of(f.AccountGet(x, "", "", "", "")); }},
      {"AccountGoogleUpdate", S::AccountGoogleUpdate, [&](I& f) { return Of(f.AccountGoogleUpdate(x, "")); }},
      {"AccountGroupList", S::AccountGroupList, [&](I& f) { return Of(f.AccountGroupList(x)); }},
      {"AccountJoinGroup", S::AccountJoinGroup, [&](I& f) { return Of(f.AccountJoinGroup("g3", {x})); }},
      {"AccountLeaveGroup", S::AccountLeaveGroup,
       [&](I& f) { return Of(f.AccountLeaveGroup("g-none", {x})); }},
      {"AccountList", S::AccountList, [](I& f) { return Of(f.AccountList("", "", "", "")); }},
      {"AccountListByIDs", S::AccountListByIDs,
       [&](I& f) {
         return Of(f.AccountListByIDs({x, y, z}));
       }},
      {"AccountMetadataUpdate", S::AccountMetadataUpdate,
       [&](I& f) { return Of(f.AccountMetadataUpdate(x, "m")); }},
      {"AccountPasskeyBind", S::AccountPasskeyBind,
       [&](I& f) { return Of(f.AccountPasskeyBind("example.org", x, "session", "dev-1", "data")); }},
      {"AccountPasskeyBindChallengeGet", S::AccountPasskeyBindChallengeGet,
       [&](I& f) { return Of(f.AccountPasskeyBindChallengeGet("example.org", x)); }},
      {"AccountPasskeyUnbind", S::AccountPasskeyUnbind,
       [&](I& f) { return Of(f.AccountPasskeyUnbind(x, "pk")); }},
      {"AccountPasskeyUnbindAll", S::AccountPasskeyUnbindAll,
       [&](I& f) { return Of(f.AccountPasskeyUnbindAll(x)); }},
      {"AccountPasswordFlowComplete", S::AccountPasswordFlowComplete,
       [](I& f) { return Of(f.AccountPasswordFlowComplete("flow", "pw")); }},
      {"AccountPasswordFlowInit", S::AccountPasswordFlowInit,
       [&](I& f) { return Of(f.AccountPasswordFlowInit(x, "", "", "", "")); }},
      {"AccountPasswordFlowInspect", S::AccountPasswordFlowInspect,
       [](I& f) { return Of(f.AccountPasswordFlowInspect("flow")); }},
      {"AccountPasswordFlowSendCode", S::AccountPasswordFlowSendCode,
       [](I& f) {
         return Of(f.AccountPasswordFlowSendCode("flow", std::string(iam::PasswordVerifyMethodEmail)));
       }},
      {"AccountPasswordFlowVerify", S::AccountPasswordFlowVerify,
       [](I& f) { return Of(f.AccountPasswordFlowVerify("flow", "123456", "")); }},
      {"AccountPasswordSet", S::AccountPasswordSet,
       [&](I& f) { return Of(f.AccountPasswordSet(x, "pw-2", true)); }},
      {"AccountPhoneCodeSend", S::AccountPhoneCodeSend,
       [](I& f) { return Of(f.AccountPhoneCodeSend("86", "13800000000", false)); }},
      {"AccountPhoneUpdate", S::AccountPhoneUpdate,
       [&](I& f) { return Of(f.AccountPhoneUpdate(x, phone, "", true)); }},
      {"AccountRename", S::AccountRename, [&](I& f) { return Of(f.AccountRename(x, "x2")); }},
      {"AccountWeChatUpdate", S::AccountWeChatUpdate,
       [&](I& f) { return Of(f.AccountWeChatUpdate(x, "app", "")); }},
      {"AppleRedirect", S::AppleRedirectUrl,
       [](I& f) {
         commonapi::HttpResponse w;
         f.AppleRedirect(w, AppleCallback("beta"));
         // AppleRedirect writes its answer into the response and returns no error, hence hasError
         // is false for this row.
         return Outcome{};
       },
       "beta", false},
      {"AuthFlowGetChallenge", S::AuthFlowGetChallenge,
       [](I& f) {
         return Of(f.AuthFlowGetChallenge("flow", std::string(iam::MfaTypeEmail), "example.org"));
       }},
      {"AuthFlowInit", S::AuthFlowInit,
       [](I& f) {
         return Of(f.AuthFlowInit(std::nullopt, "", 1h, 24h, false,
                                  std::string(iam::CredentialMethodUsernamePassword), "x", std::nullopt, ""));
       }},
      {"AuthFlowInspect", S::AuthFlowInspect, [](I& f) { return Of(f.AuthFlowInspect("flow")); }},
      {"AuthFlowMfaSetupConfirm", S::AuthFlowMfaSetupConfirm,
       [](I& f) { return Of(f.AuthFlowMfaSetupConfirm("flow", "123456")); }, "alpha", true,
       IamStandin::Reply(LoginReply(x, true), 1)},
      {"AuthFlowMfaSetupInitiate", S::AuthFlowMfaSetupInitiate,
       [](I& f) {
         return Of(f.AuthFlowMfaSetupInitiate("flow", std::string(iam::MfaTypeEmail), std::nullopt,
                                              "a@example.org"));
       }},
      {"AuthFlowMfaVerify", S::AuthFlowMfaVerify,
       [](I& f) { return Of(f.AuthFlowMfaVerify("flow", "123456")); }, "alpha", true,
       IamStandin::Reply(LoginReply(x, true), 1)},
      {"AuthFlowResume", S::AuthFlowResume, [](I& f) { return Of(f.AuthFlowResume("token")); }, "alpha", true,
       IamStandin::Reply(LoginReply(x, true), 1)},
      {"AuthFlowVerify", S::AuthFlowVerify,
       [](I& f) { return Of(f.AuthFlowVerify("flow", "pw", "", "", "", "", "", "")); }, "alpha", true,
       IamStandin::Reply(LoginReply(x, true), 1)},
      {"DeviceDelete", S::DeviceDelete, [&](I& f) { return Of(f.DeviceDelete(x, "device-9")); }},
      {"DeviceInfoUpdate", S::DeviceInfoUpdate,
       [&](I& f) {
         iam::Device d;
         d.ID = "device-1";
         return Of(f.DeviceInfoUpdate(x, d));
       }},
      {"GroupAccessList", S::GroupAccessList, [](I& f) { return Of(f.GroupAccessList("g3")); }},
      {"GroupCreate", S::GroupCreate, [](I& f) { return Of(f.GroupCreate("g-new", "", "", "")); }},
      {"GroupDelete", S::GroupDelete, [](I& f) { return Of(f.GroupDelete("g-none")); }},
      {"GroupExists", S::GroupExists, [](I& f) { return Of(f.GroupExists("g3")); }},
      {"GroupGet", S::GroupGet, [](I& f) { return Of(f.GroupGet("g3")); }},
      {"GroupList", S::GroupList, [](I& f) { return Of(f.GroupList()); }},
      {"GroupMemberList", S::GroupMemberList, [](I& f) { return Of(f.GroupMemberList("g3")); }},
      {"GroupMetadataUpdate", S::GroupMetadataUpdate,
       [](I& f) { return Of(f.GroupMetadataUpdate("g3", "m")); }},
      {"GroupRename", S::GroupRename, [](I& f) { return Of(f.GroupRename("g-none", "g-none-2")); }},
      {"JWKSGet", S::JwtKeySetGet, [](I& f) { return Of(f.JWKSGet()); }, "<none>"},
      {"LoginMethods", S::LoginMethods, [](I& f) { return Of(f.LoginMethods()); }},
      {"Logout", S::Logout, [&](I& f) { return Of(f.Logout(x, "dev-1")); }},
      {"MfaEnforced", std::nullopt,
       [](I& f) {
         (void)f.MfaEnforced();
         return Outcome{};
       },
       "", false},
      {"RenameEnabled", std::nullopt,
       [](I& f) {
         (void)f.RenameEnabled();
         return Outcome{};
       },
       "", false},
      {"ServiceMfaSet", S::ServiceMfaSet, [](I& f) { return Of(f.ServiceMfaSet(false)); }},
      {"SupportedCountryCodesGet", std::nullopt,
       [](I& f) {
         (void)f.SupportedCountryCodesGet();
         return Outcome{};
       },
       "", false},
      {"TokenRefresh", S::TokenRefresh,
       [](I& f) {
         // These tokens are made up. The row passes as long as the request goes out once for the
         // plug-in's own service.
         return Of(f.TokenRefresh("", iam::TokenSet{"a", "r"}, 1h));
       }},
      {"TokenRevoke", S::TokenRevoke, [](I& f) { return Of(f.TokenRevoke("token")); }},
      {"TokenVerify", S::TokenVerify, [&](I& f) { return Of(f.TokenVerify(Token("alpha", x))); }},
      {"TotpBind", S::TotpBind, [&](I& f) { return Of(f.TotpBind(x)); }},
      {"TotpBindConfirm", S::TotpBindConfirm, [&](I& f) { return Of(f.TotpBindConfirm(x, "000000")); }},
      {"TotpUnbind", S::TotpUnbind, [&](I& f) { return Of(f.TotpUnbind(x)); }},
  };
  // Adding or removing a row means changing this number as well, so the table can't shrink
  // unnoticed.
  ASSERT_EQ(rows.size(), 71u);

  for (const OpRow& row : rows) {
    SCOPED_TRACE(row.name);
    // As the stand-in answers (or as scripted): one call, plus one rule look-up
    // in "zerra" per account handed out.
    if (row.reply) iam_->SetScript(*row.call, *row.reply);
    // Read after the script is set and right before the run, so the differences below belong to
    // this row alone.
    const uint64_t all = AllCalls(), lookups = Calls(StandinCall::AccountAccessList);
    const uint64_t before = row.call ? Calls(*row.call) : 0;
    const Outcome ok = row.run(*alpha_);
    // An operation without a server call must leave the sum of all counters as it was.
    if (!row.call) {
      EXPECT_EQ(AllCalls(), all);
      continue;
    }
    // AccountAccessList is an operation of the facade and also its look-up. Its own row therefore
    // shows one call in the look-up counter although it hands out no accounts.
    const bool own = *row.call == StandinCall::AccountAccessList;
    EXPECT_EQ(Calls(*row.call), before + 1 + (own ? ok.accounts : 0));
    EXPECT_EQ(Calls(StandinCall::AccountAccessList) - lookups, ok.accounts + (own ? 1 : 0));
    // When accounts were handed out, the last AccountAccessList request is a look-up and has to
    // name "zerra". Otherwise the operation's own last request is compared with the row's service.
    if (ok.accounts > 0) {
      EXPECT_FALSE(ok.err) << ok.err.Message();
      EXPECT_EQ(ServiceOf(iam_->service().LastRequest(StandinCall::AccountAccessList).get()), "zerra");
    } else {
      EXPECT_EQ(ServiceOf(iam_->service().LastRequest(*row.call).get()), row.service);
    }
    if (!row.hasError) continue;

    // Its call scripted to fail: the record reaches the plug-in, "zerra" last in
    // its chain, and nothing else is asked.
    iam_->SetScript(*row.call, iam_->FailWith("shared.test.refused", "scripted", {{"call", row.name}}, 1));
    const uint64_t lookupsBefore = Calls(StandinCall::AccountAccessList);
    const Outcome failed = row.run(*alpha_);
    // Code, Meta and message must arrive as scripted. The row name in Meta shows that the error
    // belongs to this row and is not left over from an earlier one.
    EXPECT_EQ(PartsOf(failed.err), (ErrorParts{"shared.test.refused", {{"call", row.name}}, "scripted"}));
    EXPECT_THAT(ChainOf(failed.err), ElementsAre("iam-standin", "qv.drivers.tarnel.iam", "zerra"));
    // A failed operation has no accounts to look up. The one call allowed for AccountAccessList is
    // the operation itself.
    EXPECT_EQ(Calls(StandinCall::AccountAccessList) - lookupsBefore, own ? 1u : 0u);
  }
}

// Reads one account through three facades, each of which decides the flag for its own service. It
// is true if a rule held in "zerra" has that service in its scope and "manage" among its
// operations. A rule with scope "alpha;beta" thus gives true for alpha and beta and false for
// gamma, while the same kind of rule held in "alpha" gives nothing.
TEST_F(FacadeTest, ServiceAdministratorFlag) {
  auto gamma = Facade("gamma");
  ASSERT_TRUE(gamma);
  struct Row {
    std::string name;
    std::string service;  // where the rule lives; empty: the account holds no rule at all
    std::string scope, operation;
    bool alpha, beta, gamma;
  };
  // Pieces between semicolons are compared whole. "Manage; manage" splits into "Manage" and "
  // manage", neither of which is "manage", and "alp" is not "alpha". A trailing semicolon adds
  // only an empty piece and does no harm.
  const std::vector<Row> rows = {
      {"two services, view and manage", "zerra", "alpha;beta", "view;manage", true, true, false},
      {"view alone", "zerra", "alpha", "view", false, false, false},
      {"capital letter, blank before", "zerra", "alpha;beta", "Manage; manage", false, false, false},
      {"trailing separator", "zerra", "beta;alpha;", "view;manage", true, true, false},
      {"beginning of the name", "zerra", "alp", "view;manage", false, false, false},
      {"held in the plug-in's own service", "alpha", "alpha", "view;manage", false, false, false},
      {"no rule at all", "", "", "", false, false, false},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string id = Account("admin-" + std::to_string(++n), {"zerra", "alpha", "beta", "gamma"});
    if (!row.service.empty()) Rule(row.service, "rules-" + std::to_string(n), row.scope, row.operation, {id});
    // Records a failure when the account can't be read and then answers false. A row that expects
    // false therefore can't pass quietly on a failed read.
    const auto flag = [&](iam::Instance& f) {
      auto a = f.AccountGet(id, "", "", "", "");
      EXPECT_TRUE(a && *a) << (a ? "absent" : a.error().Message());
      return a && *a && (*a)->ServiceAdmin;
    };
    EXPECT_EQ(flag(*alpha_), row.alpha);
    EXPECT_EQ(flag(*beta_), row.beta);
    EXPECT_EQ(flag(*gamma), row.gamma);
  }
}

// A list of three accounts costs 4 calls: the list and three look-ups. The scripted failure hits
// the first look-up only, so a shows false although it is in the admin group, b and c still show
// true, and the list itself succeeds. A failed look-up must neither fail the list nor stop the
// ones after it.
TEST_F(FacadeTest, AccountListsAskOncePerAccountAndSurviveAFailedLookUp) {
  const std::string a = Account("a"), b = Account("b"), c = Account("c");
  // Start-up made "alpha-admin" in "zerra" with "manage" on alpha.
  ASSERT_FALSE(srv_->IamServer->AccountJoinGroup("zerra", "alpha-admin", {a, b, c}));
  // GroupMemberList asks in alpha's own service, so the accounts need a group there too;
  // "alpha-admin" is kept in "zerra".
  Rule("alpha", "abc", "s", "view", {a, b, c});
  const std::vector<std::string> ids = {a, b, c};
  const std::vector<std::pair<std::string, std::function<Result<std::vector<iam::Account>>()>>> lists = {
      {"AccountList", [&] { return alpha_->AccountList("", "", "", ""); }},
      {"AccountListByIDs", [&] { return alpha_->AccountListByIDs(ids); }},
      {"GroupMemberList", [&] { return alpha_->GroupMemberList("abc"); }},
  };
  for (const auto& [name, list] : lists) {
    SCOPED_TRACE(name);
    // The look-up of the first account fails: that one is no administrator.
    iam_->SetScript(StandinCall::AccountAccessList, iam_->FailWith("shared.system.internal", "down", {}, 1));
    const uint64_t all = AllCalls();
    auto got = list();
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(AllCalls() - all, 4u);
    std::vector<std::pair<std::string, bool>> flags;
    for (const iam::Account& acc : *got) flags.emplace_back(acc.ID, acc.ServiceAdmin);
    // Pairs are compared in order, which ties the failed look-up to the first account of the list.
    EXPECT_THAT(flags, ElementsAre(Pair(a, false), Pair(b, true), Pair(c, true)));
  }
}

// The look-ups run one after another in list order, over the recording client.
TEST(FacadeOrder, LookUpsFollowTheList) {
  auto fake = std::make_shared<testing::FakeIAMClient>();
  fake->AddAccount("a", "id-a");
  fake->AddAccount("b", "id-b");
  fake->AddAccount("c", "id-c");
  // Failing the middle look-up shows that the third is still made and that id-b stays in the
  // result.
  fake->Fail("AccountAccessList", testing::FakeIAMClient::Error("shared.system.internal", "down"), "id-b");
  // The facade needs only a service name and a client, so no server is started here.
  serviceIAM facade("alpha", fake);
  auto got = facade.AccountListByIDs({"id-a", "id-b", "id-c"});
  ASSERT_TRUE(got) << got.error().Message();
  using Call = testing::FakeIAMClient::Call;
  EXPECT_THAT(fake->Calls(), ElementsAre(Call{"AccountListByIDs", {"alpha", "id-a,id-b,id-c"}},
                                         Call{"AccountAccessList", {"zerra", "id-a"}},
                                         Call{"AccountAccessList", {"zerra", "id-b"}},
                                         Call{"AccountAccessList", {"zerra", "id-c"}}));
  EXPECT_EQ(got->size(), 3u);
}

// Puts create and update through the same time controls. A refused one must be stopped in the
// facade, so the call sum does not move. An accepted one is compared twice: in the request as sent
// and in the rule as read back.
TEST_F(FacadeTest, RuleTimeControls) {
  // Both operations capture this by reference, so a name assigned in the loop below reaches them.
  // Create stands before update in the table, and update thus finds its rule.
  std::string rule = "rule";
  using Op = std::function<Err(iam::Instance&, const std::optional<iam::TimeControl>&)>;
  const std::vector<std::pair<std::string, Op>> ops = {
      {"AccessCreate",
       [&](iam::Instance& f, const auto& tc) { return f.AccessCreate(rule, "s", "view", tc); }},
      {"AccessUpdate",
       [&](iam::Instance& f, const auto& tc) { return f.AccessUpdate(rule, "s", "view", tc); }},
  };
  iam::TimeControl tooLong = Daily();
  tooLong.TimeRanges.assign(101, tooLong.TimeRanges[0]);
  struct Refusal {
    std::string name;
    std::optional<iam::TimeControl> time;
    ErrorParts want;
  };
  // An absent time control and one without ranges are different errors: the first names the
  // required field "time", the second is an internal error with a message only.
  const std::vector<Refusal> refusals = {
      {"no time control", std::nullopt, {"shared.request.required_field_missing", {{"field", "time"}}, ""}},
      {"no ranges", iam::TimeControl{}, {"shared.system.internal", {}, "empty time ranges"}},
      {"101 ranges", tooLong, {"shared.system.internal", {}, "time ranges too long"}},
  };
  for (const auto& [opName, op] : ops) {
    SCOPED_TRACE(opName);
    for (const Refusal& r : refusals) {
      SCOPED_TRACE(r.name);
      const uint64_t all = AllCalls();
      EXPECT_EQ(PartsOf(op(*alpha_, r.time)), r.want);
      EXPECT_EQ(AllCalls(), all);
    }
  }

  struct Accepted {
    std::string name;
    iam::TimeControl time;
    std::string start, end;  // as sent and as read back
    iam::RepeatFrequency frequency;
  };
  iam::TimeControl seven = Daily();
  // Seven is a value the facade does not pass on: it is expected to go out as
  // RepeatFrequencyOnlyOnce and is not refused.
  seven.RepeatFrequency = static_cast<iam::RepeatFrequency>(7);
  // Times normally leave in UTC, so 09:00+08:00 is sent as 01:00Z. With IgnoreLoc the reading of
  // the clock is kept and the offset dropped, so the same start is sent as 09:00Z.
  const std::vector<Accepted> accepted = {
      {"frequency 7", seven, "2026-01-05T09:00:00Z", "2026-01-05T17:00:00Z", iam::RepeatFrequencyOnlyOnce},
      {"+08:00", Daily("+08:00"), "2026-01-05T01:00:00Z", "2026-01-05T09:00:00Z", iam::RepeatFrequencyDaily},
      {"+08:00 floating", Daily("+08:00", true), "2026-01-05T09:00:00Z", "2026-01-05T17:00:00Z",
       iam::RepeatFrequencyDaily},
  };
  for (const Accepted& a : accepted) {
    SCOPED_TRACE(a.name);
    rule = "rule-" + a.name;
    for (const auto& [opName, op] : ops) {
      SCOPED_TRACE(opName);
      Err e = op(*alpha_, a.time);
      ASSERT_FALSE(e) << e.Message();
      auto sent = opName == "AccessCreate" ? iam_->LastRequest<StandinCall::AccessCreate>()
                                           : iam_->LastRequest<StandinCall::AccessUpdate>();
      ASSERT_TRUE(sent && sent->time().time_ranges_size() == 1);
      EXPECT_EQ(sent->time().time_ranges(0).start(), a.start);
      EXPECT_EQ(sent->time().time_ranges(0).end(), a.end);
      EXPECT_EQ(sent->time().frequency(), a.frequency);

      // Reads back through the facade after create and again after update. The rule is searched by
      // name, since the list also holds the rules of earlier rows.
      auto rules = alpha_->AccessList();
      ASSERT_TRUE(rules) << rules.error().Message();
      auto stored =
          std::find_if(rules->begin(), rules->end(), [&](const auto& r) { return r.AccessName == rule; });
      ASSERT_NE(stored, rules->end());
      const auto& tc = stored->Time;
      ASSERT_TRUE(tc && tc->TimeRanges.size() == 1);
      EXPECT_EQ(tc->TimeRanges[0].Start.RFC3339(), a.start);
      EXPECT_EQ(tc->TimeRanges[0].End.RFC3339(), a.end);
      EXPECT_EQ(tc->RepeatFrequency, a.frequency);
      EXPECT_EQ(tc->IgnoreLoc, a.time.IgnoreLoc);
    }
  }
}

// The rules of the service, of a group and of an account come back through three different
// operations, which have to convert them alike. A rule without a time control must read as having
// none, and a stored frequency of 7 must read as 0.
TEST_F(FacadeTest, StoredRulesReadBack) {
  const std::string x = Account("x");
  iamdriver::Client& iam = *srv_->IamServer;
  // Frequency 7 written past the facade's validation.
  tbrc::TimeControl seven;
  seven.TimeRanges = {{tbrc::Time(At("2026-01-05T09:00:00Z")), tbrc::Time(At("2026-01-05T17:00:00Z"))}};
  seven.RepeatFrequency = static_cast<tbrc::RepeatFrequency>(7);
  ASSERT_FALSE(iam.AccessCreate("alpha", "seven", "s", "view", &seven));
  Rule("alpha", "plain", "s", "view", {x});  // its rule "plain-access" has no time control
  // Now the group holds both rules and x is its member, so the three lists contain the same two
  // entries.
  ASSERT_FALSE(iam.AccessGrantToGroup("alpha", "plain", {"seven"}));

  auto all = alpha_->AccessList();
  ASSERT_TRUE(all) << all.error().Message();
  auto ofGroup = alpha_->GroupAccessList("plain");
  ASSERT_TRUE(ofGroup) << ofGroup.error().Message();
  auto ofAccount = alpha_->AccountAccessList(x);
  ASSERT_TRUE(ofAccount) << ofAccount.error().Message();
  ASSERT_TRUE(ofAccount->contains("alpha"));
  for (const auto* list : {&*all, &*ofGroup, &ofAccount->at("alpha")}) {
    // The map orders the entries by name, so the check does not depend on the order in which the
    // server lists the rules.
    std::map<std::string, std::optional<int64_t>> frequencies;
    for (const iam::Access& a : *list)
      frequencies[a.AccessName] = a.Time ? std::optional<int64_t>(a.Time->RepeatFrequency) : std::nullopt;
    EXPECT_THAT(frequencies, ElementsAre(Pair("plain-access", std::nullopt), Pair("seven", 0)));
  }
}

// The answer is keyed by service and is not limited to the facade's own: alpha's facade also
// returns what the account holds in "beta".
TEST_F(FacadeTest, AccountAccessListKeys) {
  const std::string x = Account("x");
  Rule("alpha", "ga", "s", "view", {x});
  Rule("beta", "gb", "s", "view", {x});
  auto got = alpha_->AccountAccessList(x);
  ASSERT_TRUE(got) << got.error().Message();
  std::vector<std::string> keys;
  for (const auto& [service, rules] : *got) keys.push_back(service);
  EXPECT_THAT(keys, ElementsAre("alpha", "beta"));

  // A service the server lists without rules gets no key.
  ::iam::AccountAccesses reply;
  (*reply.mutable_accesses())["beta"];
  // Only "alpha" gets a rule. The bare subscript above already added "beta" with an empty list,
  // because operator[] of a protobuf map inserts the key.
  auto* rule = (*reply.mutable_accesses())["alpha"].add_accesses();
  rule->set_access_name("r");
  iam_->SetScript(StandinCall::AccountAccessList, IamStandin::Reply(reply, 1));
  got = alpha_->AccountAccessList(x);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_THAT(*got, ElementsAre(Pair("alpha", ::testing::SizeIs(1))));
}

TEST_F(FacadeTest, AccountAndGroupConversions) {
  const std::string plain = Account("plain");
  ::iam::Device phone, pc;
  phone.set_id("d-phone");
  phone.mutable_info()->set_category(iam::DeviceCategoryPhone);
  phone.mutable_info()->set_type(iam::DeviceTypePhoneIPhone);
  phone.mutable_info()->set_name("my phone");
  phone.mutable_info()->set_push_token("push-1");
  pc.set_id("d-pc");
  pc.mutable_info()->set_category(iam::DeviceCategoryPC);
  pc.mutable_info()->set_language(iam::DeviceLanguageZH);
  pc.mutable_info()->set_serial_number("sn-1");
  auto k1 = iam_->AddDevice(plain, phone);
  auto k2 = iam_->AddDevice(plain, pc);
  ASSERT_TRUE(k1 && k2);

  auto got = alpha_->AccountGet(plain, "", "", "", "");
  ASSERT_TRUE(got && *got) << (got ? "absent" : got.error().Message());
  const iam::Account& a = **got;
  EXPECT_EQ(a.ID, plain);
  EXPECT_EQ(a.Username, "plain");
  // Sign-in links that the account does not have must be absent, not present and empty.
  EXPECT_FALSE(a.WeChat);
  EXPECT_FALSE(a.Apple);
  EXPECT_FALSE(a.Google);
  ASSERT_EQ(a.Devices.size(), 2u);
  // The map is keyed by what AddDevice answered; the id set above is found inside the record.
  const auto& d1 = a.Devices.at(*k1);
  const auto& d2 = a.Devices.at(*k2);
  ASSERT_TRUE(d1 && d2);
  EXPECT_EQ(d1->ID, "d-phone");
  EXPECT_EQ(d1->Category, iam::DeviceCategoryPhone);
  EXPECT_EQ(d1->Type, iam::DeviceTypePhoneIPhone);
  EXPECT_EQ(d1->Name, "my phone");
  EXPECT_EQ(d1->PushToken, "push-1");
  EXPECT_EQ(d2->ID, "d-pc");
  EXPECT_EQ(d2->Language, iam::DeviceLanguageZH);
  EXPECT_EQ(d2->SerialNumber, "sn-1");

  ASSERT_TRUE(srv_->IamServer->GroupCreate("alpha", "g", "", "", "meta", nullptr));
  auto group = alpha_->GroupGet("g");
  ASSERT_TRUE(group && *group) << (group ? "absent" : group.error().Message());
  EXPECT_EQ((*group)->GroupName, "g");
  EXPECT_EQ((*group)->Metadata, "meta");
}

// Shows what goes on the wire when a plug-in leaves an optional record out. A device becomes the
// nil id with nothing else set, a phone becomes two empty strings. The device call's own answer is
// ignored, since only its request is of interest.
TEST_F(FacadeTest, AbsentRecordsGoOutAsTheServerExpects) {
  const std::string x = Account("x");
  (void)alpha_->DeviceInfoUpdate(x, std::nullopt);
  auto device = iam_->LastRequest<StandinCall::DeviceInfoUpdate>();
  ASSERT_TRUE(device);
  EXPECT_EQ(device->device().id(), kNilID);
  // A serialized size of 0 means that no field of the info was given a value.
  EXPECT_EQ(device->device().info().ByteSizeLong(), 0u);

  ASSERT_FALSE(alpha_->AccountPhoneUpdate(x, std::nullopt, "", true));
  auto phone = iam_->LastRequest<StandinCall::AccountPhoneUpdate>();
  ASSERT_TRUE(phone);
  EXPECT_EQ(phone->phone().country_code(), "");
  EXPECT_EQ(phone->phone().number(), "");

  // An existing user name: the create fails and no id comes back.
  auto created = alpha_->AccountCreate("x", "", "pw", "", "", true, std::nullopt, "", true);
  ASSERT_FALSE(created);
  EXPECT_EQ(created.value_or(""), "");
}

// Logs in for real first, then through a scripted answer without tokens and with a newly created
// account. The account carries the administrator flag both times, so the look-up in "zerra" must
// not depend on tokens being issued.
TEST_F(FacadeTest, LoginResults) {
  const std::string x = Account("x");
  ASSERT_FALSE(srv_->IamServer->AccountJoinGroup("zerra", "alpha-admin", {x}));
  auto flow = alpha_->AuthFlowInit(std::nullopt, "", 1h, 24h, false,
                                   std::string(iam::CredentialMethodUsernamePassword), "x", std::nullopt, "");
  ASSERT_TRUE(flow) << flow.error().Message();
  // The flow token ties this step to AuthFlowInit, and the password is the one that Account() gave
  // to x.
  auto login = alpha_->AuthFlowVerify(flow->FlowToken, "pw-x", "", "", "", "", "", "");
  ASSERT_TRUE(login) << login.error().Message();
  ASSERT_TRUE(login->Login.TokenSet);
  EXPECT_FALSE(login->Login.TokenSet->AccessToken.empty());
  ASSERT_TRUE(login->Login.Account);
  EXPECT_EQ(login->Login.Account->ID, x);
  EXPECT_TRUE(login->Login.Account->ServiceAdmin);
  EXPECT_FALSE(login->AccountCreated);
  auto verified = alpha_->TokenVerify(login->Login.TokenSet->AccessToken);
  ASSERT_TRUE(verified) << verified.error().Message();
  EXPECT_EQ(verified->AccountID, x);

  iam_->SetScript(StandinCall::AuthFlowVerify, IamStandin::Reply(LoginReply(x, false, true), 1));
  login = alpha_->AuthFlowVerify("flow", "pw", "", "", "", "", "", "");
  ASSERT_TRUE(login) << login.error().Message();
  EXPECT_FALSE(login->Login.TokenSet);
  EXPECT_TRUE(login->AccountCreated);
  ASSERT_TRUE(login->Login.Account);
  EXPECT_TRUE(login->Login.Account->ServiceAdmin);
}

// Separates what is common to the facades from what belongs to one service: renaming and country
// codes are equal for both, while forced MFA and tokens are not shared.
TEST_F(FacadeTest, ServiceWideAnswersAndOwnService) {
  EXPECT_EQ(alpha_->RenameEnabled(), beta_->RenameEnabled());
  const iam::CountryCodes a = alpha_->SupportedCountryCodesGet(), b = beta_->SupportedCountryCodesGet();
  EXPECT_EQ(a.Mode, b.Mode);
  EXPECT_EQ(a.Codes, b.Codes);

  // Set through beta, this must show in beta's facade and leave alpha's answer as it was.
  ASSERT_FALSE(beta_->ServiceMfaSet(true));
  EXPECT_TRUE(beta_->MfaEnforced());
  EXPECT_FALSE(alpha_->MfaEnforced());

  const std::string x = Account("x");
  const std::string token = Token("beta", x);
  auto inBeta = beta_->TokenVerify(token);
  ASSERT_TRUE(inBeta) << inBeta.error().Message();
  EXPECT_EQ(inBeta->AccountID, x);
  EXPECT_FALSE(alpha_->TokenVerify(token));
}

// Resolves the same token before and after a change of e-mail. The first resolution is needed: if
// the server kept its answer past the update, the second would still show the empty address.
TEST_F(FacadeTest, AChangedAccountIsResolvedAnew) {
  const std::string x = Account("x");
  const std::string token = Token("zerra", x);
  auto before = srv_->GetCallerByToken(test::FakeCall::WithToken(token));
  ASSERT_TRUE(before) << before.error().Message();
  EXPECT_EQ(before->Email, "");
  ASSERT_FALSE(alpha_->AccountEmailUpdate(x, "x@example.org", "", true));
  auto after = srv_->GetCallerByToken(test::FakeCall::WithToken(token));
  ASSERT_TRUE(after) << after.error().Message();
  EXPECT_EQ(after->Email, "x@example.org");
}

// The plug-in, loaded from its file, uses the facade through the boundary; the
// controller's own facade of the same service answers alike.
TEST_F(FacadeTest, APluginUsesItsFacadeAcrossTheBoundary) {
  // Has to happen before loadService, because GetIAM refuses a service that the IAM server does
  // not list.
  iam_->AddService({.name = "delta"});
  const std::string a = Account("a", {"zerra", "delta"}), b = Account("b", {"zerra", "delta"});
  // a manages alpha, which counts for nothing in delta, while b gets a rule on delta just below.
  // That is why only b's summary ends in "admin".
  ASSERT_FALSE(srv_->IamServer->AccountJoinGroup("zerra", "alpha-admin", {a}));
  Rule("zerra", "delta-managers", "delta", "view;manage", {b});

  const std::string path = core_.WriteFile("delta.so", "");
  // WriteFile has already created an empty file at this path, so the copy must be allowed to
  // overwrite it.
  std::filesystem::copy_file(IAMPROBE_PLUGIN, path, std::filesystem::copy_options::overwrite_existing);
  // Opening a library that is already loaded yields the same one, so the record obtained here is
  // the one that the plug-in fills when loadService loads the file.
  void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(h, nullptr) << dlerror();
  const testing::IamProbe& probe =
      *reinterpret_cast<testing::IamProbeFn>(dlsym(h, testing::kIamProbeSymbol))();
  ASSERT_FALSE(srv_->loadService({}, path, "delta", 5, false, false));
  EXPECT_EQ(probe.failure, "");

  // Built directly, because GetIAM gives out just one facade per service and the plug-in asks for
  // that of "delta" itself.
  serviceIAM own("delta", srv_->IamServer);
  auto accounts = own.AccountList("", "", "", "");
  ASSERT_TRUE(accounts) << accounts.error().Message();
  std::vector<std::string> want;
  for (const iam::Account& acc : *accounts) want.push_back(testing::Summary(acc));
  EXPECT_EQ(probe.accounts, want);
  EXPECT_THAT(probe.accounts, ElementsAre(a + " a", b + " b admin"));
  auto rules = own.AccessList();
  ASSERT_TRUE(rules) << rules.error().Message();
  want.clear();
  for (const iam::Access& r : *rules) want.push_back(testing::Summary(r));
  EXPECT_EQ(probe.rules, want);
  // The test creates no rule in "delta", so the one listed was made by the plug-in. Its times read
  // in UTC.
  EXPECT_THAT(probe.rules,
              ElementsAre("probe-rule s view 2026-01-05T01:00:00Z/2026-01-05T09:00:00Z every 1 of 1"));
  // Comes last, since probe refers to memory inside the library.
  dlclose(h);
}

// GetIAM over the recording client of the core fixture.
class GetIAMTest : public ::testing::Test {
 protected:
  // Lists "zerra", which start-up requires, and "alpha"; beta and gamma are unknown at first.
  void SetUp() override {
    core_.iam->SetServices({{"zerra", false}, {"alpha", false}});
    auto srv = core_.Start();
    ASSERT_TRUE(srv) << srv.error().Message();
    srv_ = *srv;
  }
  // Reads the server's table of facades under the server's own lock. The count shows whether a
  // refused request left an entry behind.
  size_t Facades() {
    std::lock_guard g(srv_->serviceIAMsLock);
    return srv_->serviceIAMs.size();
  }
  testing::CoreFixture core_;
  std::shared_ptr<ZERRAServer> srv_;
};

// The steps build on each other: an unlisted service, a failing ServiceList, a first success, a
// second request for the same service, and finally no client at all. Each refusal has an error of
// its own, so a plug-in can tell the cases apart.
TEST_F(GetIAMTest, OneFacadePerListedService) {
  serviceApiForService alpha("alpha", srv_), beta("beta", srv_);
  auto missing = beta.GetIAM();
  ASSERT_FALSE(missing);
  EXPECT_EQ(PartsOf(missing.error()),
            (ErrorParts{"shared.service.not_found", {}, "iam not configured for service beta"}));

  const Err down = testing::FakeIAMClient::Error("shared.system.unavailable", "down");
  core_.iam->Fail("ServiceList", down);
  auto failed = alpha.GetIAM();
  ASSERT_FALSE(failed);
  // The scripted record itself is expected, so a failure of ServiceList is passed on as it came.
  EXPECT_EQ(failed.error().As<errors::Error>(), down.As<errors::Error>());
  // Neither of the two refused requests may leave an entry, or alpha's next request would be
  // answered with "already initialized".
  EXPECT_EQ(Facades(), 0u);

  core_.iam = std::make_shared<testing::FakeIAMClient>();  // the failure gone
  // The server holds its own pointer to the earlier client, with the failure still scripted, so it
  // has to be replaced here as well.
  srv_->IamServer = core_.iam;
  core_.iam->SetServices({{"zerra", false}, {"alpha", false}, {"beta", false}});
  auto first = alpha.GetIAM();
  ASSERT_TRUE(first) << first.error().Message();
  // The reference cast throws if the facade is of another class.
  EXPECT_EQ(dynamic_cast<serviceIAM&>(**first).serviceName(), "alpha");
  auto second = alpha.GetIAM();
  ASSERT_FALSE(second);
  EXPECT_EQ(
      PartsOf(second.error()),
      (ErrorParts{"shared.resource.already_exists", {{"service", "alpha"}}, "iam already initialized"}));
  // A refusal is not remembered: beta was turned away above and gets its facade as soon as it is
  // listed.
  ASSERT_TRUE(beta.GetIAM());  // listed now
  // One entry for alpha and one for beta; the refused second request for alpha added none.
  EXPECT_EQ(Facades(), 2u);

  // With no client there is no list to ask, so the error differs from the one for an unlisted
  // service: "shared.resource.not_found" instead of "shared.service.not_found".
  srv_->IamServer.reset();
  serviceApiForService gamma("gamma", srv_);
  auto none = gamma.GetIAM();
  ASSERT_FALSE(none);
  EXPECT_EQ(PartsOf(none.error()),
            (ErrorParts{"shared.resource.not_found", {{"service", "gamma"}}, "iam config not found"}));
}

}  // namespace
}  // namespace zerra::server
