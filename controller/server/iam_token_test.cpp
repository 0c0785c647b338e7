// Caller identity against the IAM stand-in over mutual TLS: the errors of a
// request's token, the profile, groups and rights of GetCallerByToken, and the
// caller cache with what makes it forget.
#include <gmock/gmock.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <future>

#include "base/json.h"
#include "controller/proto/management/client.h"
#include "controller/proto/management/grpc_service.h"
#include "controller/server/caller_cache.h"
#include "controller/server/caller_test_util.h"
#include "controller/server/dispatch_test_util.h"
#include "controller/server/server.h"
#include "iamdriver/tarnel.h"
#include "iamdriver/test_access.h"
#include "testing/fixture/core.h"
#include "testing/fixture/grpc_loopback.h"
#include "testing/iam/server.h"

namespace zerra::server {
namespace {

using namespace std::chrono_literals;
using iamdriver::Eventually;
using test::ErrorParts;
using test::FakeCall;
using test::PartsOf;
using ::testing::ElementsAre;
using StandinCall = testing::IamStandin::Call;
namespace pb = ::zerra_management;

// An error that is not an errors::Error gives an empty chain. The tests read the chain from its
// origin to its last entry, which is "zerra" once the server has passed the error on.
std::vector<std::string> ChainOf(const Err& e) {
  auto r = e.As<errors::Error>();
  return r ? r->Chain : std::vector<std::string>{};
}

class CallerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto standin = core_.UseIamStandin();
    ASSERT_TRUE(standin) << standin.error().Message();
    iam_ = *standin;
  }
  // A failed ASSERT here returns from Start only, not from the test that called it, and leaves
  // srv_ null.
  void Start() {
    auto srv = core_.Start();
    ASSERT_TRUE(srv) << srv.error().Message();
    srv_ = *srv;
  }

  // The account is given the service "zerra", the one Token issues for. A failure is recorded and
  // returns "", so the calling test goes on.
  std::string Account(const std::string& name) {
    auto id = iam_->AddAccount({.username = name, .services = {"zerra"}});
    EXPECT_TRUE(id) << id.error().Message();
    return id.value_or("");
  }
  // Each call asks for a new token pair and keeps the access token. Two calls for one account
  // therefore give two tokens of the same caller, which the cache tests rely on.
  std::string Token(const std::string& accountID, bool mfaVerified = false) {
    auto pair = iam_->IssueTokens(
        {.service = "zerra", .account_id = accountID, .device_id = "dev-1", .mfa_verified = mfaVerified});
    EXPECT_TRUE(pair) << pair.error().Message();
    return pair ? pair->access_token : "";
  }
  std::string Mint(json::Value claims) {
    json::Value header = {{"alg", "RS256"}, {"kid", iam_->SigningKeyId()}, {"typ", "JWT"}};
    auto t = iam_->MintToken(json::Marshal(header), json::Marshal(claims));
    EXPECT_TRUE(t) << t.error().Message();
    return t.value_or("");
  }
  // A network group of "zerra" with one rule, the account joined.
  void NetworkGroup(const std::string& name, const std::string& scope, const std::string& accountID) {
    iamdriver::Client& iam = *srv_->IamServer;
    // GroupCreate returns a result that is true on success, while the three calls after it return
    // an error that is true on failure, hence the mixed assertions. The "Type" of 2 in the JSON is
    // the key under which user->Groups later lists the group.
    ASSERT_TRUE(iam.GroupCreate("zerra", name, "", "", R"({"Type":2,"Remark":""})", nullptr));
    ASSERT_FALSE(iam.AccessCreate("zerra", name + "-access", scope, "view", nullptr));
    ASSERT_FALSE(iam.AccessGrantToGroup("zerra", name, {name + "-access"}));
    ASSERT_FALSE(iam.AccountJoinGroup("zerra", name, {accountID}));
  }
  // The cast to a reference throws std::bad_cast if the server runs with another driver type.
  // TokenRevoke is called through it.
  iamdriver::Instance& Driver() { return dynamic_cast<iamdriver::Instance&>(*srv_->IamServer); }

  // Stand-in calls of account resolution.
  uint64_t ResolveCalls() const {
    // One resolution costs one AccountGet, one AccountGroupList and one GroupAccessList per group:
    // 2 + k calls for k groups. AccountAccessList, which IsUserAdmin causes, is not part of the
    // sum and is counted separately by its tests.
    return iam_->Calls(StandinCall::AccountGet) + iam_->Calls(StandinCall::AccountGroupList) +
           iam_->Calls(StandinCall::GroupAccessList);
  }
  // The stand-in calls one GetCallerByToken made.
  uint64_t CallsOf(const std::string& token) {
    // The difference of two counts, so 0 means that the cache answered. The look-up itself can
    // fill the cache, which is why a second CallsOf for the same account often expects 0.
    const uint64_t before = ResolveCalls();
    auto user = srv_->GetCallerByToken(FakeCall::WithToken(token));
    EXPECT_TRUE(user) << user.error().Message();
    return ResolveCalls() - before;
  }
  // Waits until the cache forgot something after `generation`.
  bool ForgotSince(uint64_t generation) {
    // The generation must be read before the action that should cause the forgetting. Read
    // afterwards, it could already include that step, and the wait would run out.
    return Eventually([&] { return srv_->callerCache().Generation() > generation; });
  }
  // Sends the tokens as revoked and returns once the cache has reacted, so the caller can check
  // the result at once. The generation moves even when the token's account has no entry, as with Y
  // in CacheAnswersUntilSomethingForgets.
  void Push(std::vector<std::string> tokens) {
    ::iam::ClientInfo info;
    for (auto& t : tokens) info.add_revoked_access_tokens(t);
    const uint64_t generation = srv_->callerCache().Generation();
    iam_->PushClientInfo(info);
    ASSERT_TRUE(ForgotSince(generation));
  }

  testing::CoreFixture core_;
  testing::IamStandin* iam_ = nullptr;
  // Null until Start. Declared after core_, so this reference to the server is released before the
  // fixture is destroyed.
  std::shared_ptr<ZERRAServer> srv_;
};

TEST_F(CallerTest, RequestErrorsOfBothOperations) {
  Start();
  const std::string alice = Account("alice");
  // Taken from the fixture's clock, so that an expiry of now - 1 lies one second in its past.
  const int64_t now = core_.clock.Now().Unix();

  struct Case {
    std::string name;
    FakeCall call;
    ErrorParts want;  // reason "*": any
  };
  // A valid token, which leaves the "Bearer " prefix as the only fault in the "scheme word" case.
  const std::string good = Token(alice);
  // A missing key and a key without values both count as no token at all. An empty string is a
  // token that was given and is invalid, so it has another code.
  const std::vector<Case> cases = {
      {"no key", FakeCall(), {"shared.auth.unauthenticated", {}, "cannot find the token"}},
      {"no value",
       FakeCall({{"authorization", std::vector<std::string>{}}}),
       {"shared.auth.unauthenticated", {}, "cannot find the token"}},
      {"empty value", FakeCall::WithToken(""), {"shared.auth.access_token_invalid", {}, "token is empty"}},
      {"scheme word", FakeCall::WithToken("Bearer " + good), {"shared.auth.access_token_invalid", {}, "*"}},
      {"expired",
       FakeCall::WithToken(Mint({{"sub", alice}, {"aud", "zerra"}, {"exp", now - 1}})),
       {"shared.auth.access_token_expired", {}, ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both operations have to refuse the request with the same error, whether or not they go on to
    // read the account.
    auto plain = srv_->GetCallerWithDeviceID(c.call);
    auto full = srv_->GetCallerByToken(c.call);
    ASSERT_FALSE(plain);
    ASSERT_FALSE(full);
    for (const Err& e : {plain.error(), full.error()}) {
      ErrorParts got = PartsOf(e);
      // Overwriting the reason lets the whole ErrorParts be compared in one step while this one
      // field is ignored.
      if (c.want.reason == "*") got.reason = "*";
      EXPECT_EQ(got, c.want);
      EXPECT_EQ(ChainOf(e).back(), "zerra");
    }
  }
  // Adopted from the driver: its service, then "zerra"; the trace id kept.
  auto expired = srv_->GetCallerByToken(cases[4].call);
  // cases[4] is the "expired" row, so a row put in before it would shift this index.
  EXPECT_THAT(ChainOf(expired.error()), ElementsAre(iamdriver::kErrorService, "zerra"));
  EXPECT_FALSE(expired.error().As<errors::Error>()->TraceID.empty());

  // MFA forced: a token without mfa_verified.
  ASSERT_FALSE(srv_->IamServer->ServiceMfaSet("zerra", true));
  const std::string unverified = Token(alice);
  for (const Err& e : {srv_->GetCallerWithDeviceID(FakeCall::WithToken(unverified)).error(),
                       srv_->GetCallerByToken(FakeCall::WithToken(unverified)).error()})
    EXPECT_EQ(PartsOf(e), (ErrorParts{"shared.auth.mfa.needed", {}, ""}));
  // The same account passes with a verified token, which shows that the refusal came from the flag
  // and not from the account.
  EXPECT_TRUE(srv_->GetCallerWithDeviceID(FakeCall::WithToken(Token(alice, true))));
}

TEST_F(CallerTest, SubjectFormsAndDeviceID) {
  Start();
  const std::string alice = Account("alice");
  auto parsed = uuid::StringToUUID(alice);
  ASSERT_TRUE(parsed);
  std::string digits = alice;
  std::erase(digits, '-');
  std::string upper = alice;
  // std::toupper is undefined for negative values other than EOF, hence the detour through
  // unsigned char.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));

  // The stand-in knows accounts by their 36-character id: it is told the token is sound.
  ::iam::Authentication::TokenVerifyResult sound;
  iam_->SetScript(StandinCall::TokenVerify, testing::IamStandin::Reply(sound));
  ::iam::Account account;
  account.set_id(alice);
  // Set without a count, the reply serves the AccountGet of all three spellings below.
  iam_->SetScript(StandinCall::AccountGet, testing::IamStandin::Reply(account));
  const int64_t exp = core_.clock.Now().Unix() + 600;
  // The same UUID as 32 bare digits, as an upper-case URN and in braces. Each has to come out as
  // the value parsed from the usual form.
  for (const std::string& sub : {digits, "URN:UUID:" + upper, "{" + alice + "}"}) {
    SCOPED_TRACE(sub);
    const std::string token = Mint({{"sub", sub}, {"exp", exp}, {"username", "alice"}, {"device_id", "d-7"}});
    // GetCallerWithDeviceID takes id, user name and device from the token's claims, so this count
    // must not move.
    const uint64_t accountCalls = iam_->Calls(StandinCall::AccountGet);
    auto caller = srv_->GetCallerWithDeviceID(FakeCall::WithToken(token));
    ASSERT_TRUE(caller) << caller.error().Message();
    EXPECT_EQ(caller->User.ID, *parsed);
    EXPECT_EQ(caller->User.Username, "alice");
    EXPECT_EQ(caller->DeviceID, "d-7");
    EXPECT_EQ(iam_->Calls(StandinCall::AccountGet), accountCalls);
    // The three subjects name one account. Without this, the entry from the round before could
    // answer, and the last AccountGet request would still carry the previous spelling.
    srv_->ForgetAll();
    auto full = srv_->GetCallerByToken(FakeCall::WithToken(token));
    ASSERT_TRUE(full) << full.error().Message();
    EXPECT_EQ(full->ID, *parsed);
    EXPECT_EQ(iam_->LastRequest<StandinCall::AccountGet>()->id(), sub);  // as the token carried it
  }
  // TokenVerify is still scripted to accept, so the subject is what gets this token refused.
  const std::string bad = Mint({{"sub", "not-a-uuid"}, {"exp", exp}});
  for (const Err& e : {srv_->GetCallerWithDeviceID(FakeCall::WithToken(bad)).error(),
                       srv_->GetCallerByToken(FakeCall::WithToken(bad)).error()})
    EXPECT_EQ(PartsOf(e), (ErrorParts{"shared.auth.access_token_invalid", {}, "account id is not uuid"}));
}

TEST_F(CallerTest, DependencyFailuresAreAdopted) {
  Start();
  const std::string alice = Account("alice");
  const std::string token = Token(alice);

  // No key set fetched yet, and the fetch fails.
  iam_->SetScript(StandinCall::JwtKeySetGet, iam_->FailWith("shared.system.unavailable", "down", {}, 1));
  auto r = srv_->GetCallerByToken(FakeCall::WithToken(token));
  ASSERT_FALSE(r);
  EXPECT_EQ(errors::CodeOf(r.error()), "shared.dependency.error");
  EXPECT_THAT(ChainOf(r.error()), ElementsAre(iamdriver::kErrorService, "zerra"));

  // AccountGet and AccountGroupList failing: the stand-in's record, adopted.
  for (StandinCall call : {StandinCall::AccountGet, StandinCall::AccountGroupList}) {
    // The count of 1 uses the failure up. In the second round AccountGet therefore succeeds, and
    // the resolution gets as far as the failing AccountGroupList.
    iam_->SetScript(call, iam_->FailWith("shared.system.unavailable", "down", {{"k", "v"}}, 1));
    r = srv_->GetCallerByToken(FakeCall::WithToken(token));
    ASSERT_FALSE(r);
    EXPECT_EQ(PartsOf(r.error()), (ErrorParts{"shared.system.unavailable", {{"k", "v"}}, "down"}));
    EXPECT_EQ(ChainOf(r.error()).back(), "zerra");
    // Contains, not ElementsAre, because the adopted record may carry further entries of its own
    // in the chain.
    EXPECT_THAT(ChainOf(r.error()), ::testing::Contains(iamdriver::kErrorService));
  }

  // Streams dropped and the new first message held: the service is unknown meanwhile.
  ASSERT_TRUE(srv_->GetCallerWithDeviceID(FakeCall::WithToken(token)));
  // The hold must be set before the streams drop, or the reconnect could receive its first message
  // and the service would be known again too soon.
  iam_->SetScript(StandinCall::ClientConnect, testing::IamStandin::Hold(1));
  const uint64_t generation = srv_->callerCache().Generation();
  const uint64_t connects = iam_->Calls(StandinCall::ClientConnect);
  iam_->DropStreams();
  ASSERT_TRUE(ForgotSince(generation));
  // The forgetting shows that the old stream is gone, and this wait shows that the new connection
  // has reached the hold. Only between here and Release is the service reliably unknown.
  ASSERT_TRUE(iam_->WaitForCalls(StandinCall::ClientConnect, connects + 1));
  for (const Err& e : {srv_->GetCallerWithDeviceID(FakeCall::WithToken(token)).error(),
                       srv_->GetCallerByToken(FakeCall::WithToken(token)).error()})
    EXPECT_EQ(errors::CodeOf(e), "shared.service.not_found");
  iam_->Release(StandinCall::ClientConnect);
  // Release only lets the message go. It arrives on its own time, so the recovery is polled for.
  ASSERT_TRUE(
      Eventually([&] { return srv_->GetCallerWithDeviceID(FakeCall::WithToken(token)).has_value(); }));
}

TEST_F(CallerTest, ProfileGroupsAndRights) {
  Start();
  const std::string alice = Account("alice");
  const std::string token = Token(alice);

  ::iam::Account account;
  account.set_id(alice);
  account.set_created_at(1700000000);
  account.set_updated_at(1700000100);
  account.set_email("a@example.org");
  account.mutable_phone()->set_country_code("86");
  account.mutable_phone()->set_number("13800000000");
  account.set_password(true);
  account.set_totp(true);
  account.set_mfa_enabled(true);
  // Added in descending order, so the ordered comparison below would notice if the passkeys were
  // sorted.
  for (const char* id : {"pk-2", "pk-1"}) {
    auto* pk = account.add_passkeys();
    pk->set_id(id);
    pk->set_device_id(std::string("dev-") + id);
    pk->set_credential_id(std::string("cred-") + id);
  }
  // The reply is good for one call. The later profile needs a new script as well as an emptied
  // cache entry.
  iam_->SetScript(StandinCall::AccountGet, testing::IamStandin::Reply(account, 1));
  auto user = srv_->GetCallerByToken(FakeCall::WithToken(token));
  ASSERT_TRUE(user) << user.error().Message();
  EXPECT_EQ(user->Email, "a@example.org");
  EXPECT_EQ(user->Phone, (structs::Phone{"86", "13800000000"}));
  EXPECT_TRUE(user->HasPassword);
  EXPECT_TRUE(user->Totp);
  EXPECT_TRUE(user->MfaEnabled);
  EXPECT_EQ(user->CreatedAt, 1700000000);
  EXPECT_EQ(user->UpdatedAt, 1700000100);
  EXPECT_THAT(user->Passkeys, ElementsAre(structs::Passkey{"pk-2", "dev-pk-2", "cred-pk-2"},
                                          structs::Passkey{"pk-1", "dev-pk-1", "cred-pk-1"}));
  EXPECT_FALSE(user->WeChat);
  EXPECT_FALSE(user->Apple);
  EXPECT_FALSE(user->Google);
  // That a password exists is told by HasPassword alone, and the Password field stays empty.
  EXPECT_TRUE(user->Password.empty());

  account.mutable_wechat()->set_bound(true);
  account.mutable_wechat()->set_nickname("wx");
  account.mutable_wechat()->set_head_img_url("https://img/wx");
  *account.mutable_apple() = [] {
    ::iam::Account::Apple a;
    a.set_bound(true);
    a.set_email("a@privaterelay.example");
    a.set_email_verified(true);
    a.set_is_private_email(true);
    return a;
  }();
  *account.mutable_google() = [] {
    ::iam::Account::Google g;
    g.set_bound(true);
    g.set_email("a@gmail.example");
    g.set_name("Alice G");
    g.set_picture("https://img/g");
    return g;
  }();
  iam_->SetScript(StandinCall::AccountGet, testing::IamStandin::Reply(account, 1));
  // Without this the cached profile, which has no linked accounts, would be the answer.
  srv_->Forget(uuid::StringToUUID(alice).value());
  user = srv_->GetCallerByToken(FakeCall::WithToken(token));
  ASSERT_TRUE(user) << user.error().Message();
  EXPECT_EQ(user->WeChat, (structs::WeChat{true, "wx", "https://img/wx"}));
  EXPECT_EQ(user->Apple, (structs::Apple{true, "a@privaterelay.example", true, true}));
  // The false in third place is a flag that the reply above leaves unset, unlike Apple's, which is
  // set to true.
  EXPECT_EQ(user->Google, (structs::Google{true, "a@gmail.example", false, "Alice G", "https://img/g"}));

  // Rights: a failed rule listing leaves that group's rights out, and is not kept.
  NetworkGroup("g1", "N1;N2", alice);
  NetworkGroup("g2", "N3", alice);
  srv_->Forget(uuid::StringToUUID(alice).value());
  // One failure hits only the first rule listing, that of g1. The listing of g2 succeeds, so N3 is
  // the one right left, while both groups still appear in user->Groups.
  iam_->SetScript(StandinCall::GroupAccessList, iam_->FailWith("shared.system.unavailable", "down", {}, 1));
  user = srv_->GetCallerByToken(FakeCall::WithToken(token));
  ASSERT_TRUE(user) << user.error().Message();
  EXPECT_THAT(user->Groups, ElementsAre(::testing::Pair(2, ElementsAre("g1", "g2"))));
  EXPECT_THAT(user->Accesses, ElementsAre(structs::Access{.Networks = {"N3"}, .Operations = {"view"}}));
  // With two groups a full resolution takes 2 + 2 = 4 calls. The incomplete answer was not stored,
  // so this look-up pays them all and stores a complete one.
  EXPECT_EQ(CallsOf(token), 4u);  // 2 + k: not cached
  EXPECT_EQ(CallsOf(token), 0u);
  user = srv_->GetCallerByToken(FakeCall::WithToken(token));
  EXPECT_EQ(user->Accesses.size(), 2u);
}

TEST_F(CallerTest, CacheAnswersUntilSomethingForgets) {
  Start();
  const std::string x = Account("x"), y = Account("y");
  const uuid::UUID xID = uuid::StringToUUID(x).value();
  NetworkGroup("g1", "N1", x);
  NetworkGroup("g2", "N2", x);
  const uint64_t k2 = 4;  // 2 + k
  const std::string t1 = Token(x), t2 = Token(x), ty = Token(y);

  EXPECT_EQ(CallsOf(t1), k2);
  EXPECT_EQ(CallsOf(t1), 0u);
  // t2 has not been used before, yet it gets the answer that t1 stored: entries belong to the
  // account, not to the token.
  auto again = srv_->GetCallerByToken(FakeCall::WithToken(t2));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Accesses.size(), 2u);
  EXPECT_EQ(CallsOf(t2), 0u);

  // Ten seconds on the fixture's clock are enough for an entry to expire under the default
  // options.
  core_.clock.Advance(10s);
  EXPECT_EQ(CallsOf(t1), k2);

  // Revoking one token drops the whole entry of its account, so t1, which is still valid, has to
  // be resolved again.
  Push({t2});  // another token of X
  EXPECT_EQ(CallsOf(t1), k2);
  Push({ty});  // a token of Y
  EXPECT_EQ(CallsOf(t1), 0u);
  // No account can be read from this string, so X's entry is dropped too instead of being left
  // possibly stale.
  Push({"not a token"});
  EXPECT_EQ(CallsOf(t1), k2);

  const uint64_t generation = srv_->callerCache().Generation();
  iam_->DropStreams();
  ASSERT_TRUE(ForgotSince(generation));
  // Waits until the service is known again after the reconnect. GetCallerWithDeviceID suits this
  // because it leaves the caller cache unfilled; polling with GetCallerByToken would store an
  // entry and make the next count 0.
  ASSERT_TRUE(Eventually([&] { return srv_->GetCallerWithDeviceID(FakeCall::WithToken(t1)).has_value(); }));
  EXPECT_EQ(CallsOf(t1), k2);

  srv_->Forget(xID);
  EXPECT_EQ(CallsOf(t1), k2);
  srv_->ForgetAll();
  EXPECT_EQ(CallsOf(t1), k2);
  EXPECT_EQ(CallsOf(t1), 0u);

  // A push released while the groups are being read: that answer is not kept.
  srv_->Forget(xID);
  iam_->SetScript(StandinCall::AccountGroupList, testing::IamStandin::Hold(1));
  const uint64_t before = ResolveCalls(), groupLists = iam_->Calls(StandinCall::AccountGroupList);
  // The look-up blocks inside the held call, so it needs a thread of its own while this one pushes
  // and releases.
  auto held = std::async(std::launch::async, [&] { return srv_->GetCallerByToken(FakeCall::WithToken(t1)); });
  ASSERT_TRUE(iam_->WaitForCalls(StandinCall::AccountGroupList, groupLists + 1));
  Push({t2});
  iam_->Release(StandinCall::AccountGroupList);
  ASSERT_TRUE(held.get());
  // The overtaken look-up still answers after a single pass of four calls; it does not start over.
  // The next line shows that its answer was not stored.
  EXPECT_EQ(ResolveCalls() - before, k2);
  EXPECT_EQ(CallsOf(t1), k2);

  // MFA switched on at the IAM server: refused at once, cached or not.
  ASSERT_FALSE(srv_->IamServer->ServiceMfaSet("zerra", true));
  EXPECT_EQ(errors::CodeOf(srv_->GetCallerByToken(FakeCall::WithToken(t1)).error()),
            "shared.auth.mfa.needed");
  ASSERT_FALSE(srv_->IamServer->ServiceMfaSet("zerra", false));
  // Still 0 calls: the entry outlived both switches. The MFA demand is thus checked on each
  // request ahead of the cached answer, not by forgetting entries.
  EXPECT_EQ(CallsOf(t1), 0u);

  // X's token revoked: refused once the push arrived.
  const uint64_t g = srv_->callerCache().Generation();
  ASSERT_FALSE(Driver().TokenRevoke("zerra", t1));
  // The server learns of the revocation through a push, so the refusal is certain only after the
  // cache has moved on.
  ASSERT_TRUE(ForgotSince(g));
  EXPECT_EQ(errors::CodeOf(srv_->GetCallerByToken(FakeCall::WithToken(t1)).error()),
            "shared.auth.access_token_invalid");
}

TEST_F(CallerTest, CacheOff) {
  // A lifetime of zero turns the cache off. It has to be set before Start.
  core_.options.CallerCacheTTL = Duration::zero();
  Start();
  const std::string x = Account("x");
  NetworkGroup("g1", "N1", x);
  const std::string t = Token(x);
  // One group makes 2 + 1 = 3 calls, paid again in each round.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(CallsOf(t), 3u);
  const uuid::UUID xID = uuid::StringToUUID(x).value();
  const uint64_t asked = iam_->Calls(StandinCall::AccountAccessList);
  EXPECT_FALSE(srv_->IsUserAdmin(xID));
  EXPECT_FALSE(srv_->IsUserAdmin(xID));
  EXPECT_EQ(iam_->Calls(StandinCall::AccountAccessList), asked + 2);
}

TEST_F(CallerTest, CapacityKeepsTheFirstAccounts) {
  core_.options.CallerCacheCapacity = 2;
  Start();
  // None of the three accounts has a group, so a resolution costs just 2 calls.
  const std::string a = Token(Account("a")), b = Token(Account("b")), c = Token(Account("c"));
  EXPECT_EQ(CallsOf(a), 2u);
  EXPECT_EQ(CallsOf(b), 2u);
  // A full cache does not evict: c is answered but finds no room, and a and b keep their entries.
  EXPECT_EQ(CallsOf(c), 2u);  // answered, not kept
  EXPECT_EQ(CallsOf(a), 0u);
  EXPECT_EQ(CallsOf(b), 0u);
  EXPECT_EQ(CallsOf(c), 2u);
  // Once the others expired, a new account takes their place.
  core_.clock.Advance(10s);
  EXPECT_EQ(CallsOf(c), 2u);
  EXPECT_EQ(CallsOf(c), 0u);
}

TEST_F(CallerTest, AdministratorTestThroughTheCache) {
  Start();
  const std::string x = Account("x");
  const uuid::UUID xID = uuid::StringToUUID(x).value();
  // Membership in "zerra-admin" is what makes IsUserAdmin answer true for this account.
  ASSERT_FALSE(srv_->IamServer->AccountJoinGroup("zerra", "zerra-admin", {x}));
  const uint64_t asked = iam_->Calls(StandinCall::AccountAccessList);
  EXPECT_TRUE(srv_->IsUserAdmin(xID));
  EXPECT_TRUE(srv_->IsUserAdmin(xID));
  EXPECT_EQ(iam_->Calls(StandinCall::AccountAccessList), asked + 1);
  srv_->Forget(xID);
  EXPECT_TRUE(srv_->IsUserAdmin(xID));
  EXPECT_EQ(iam_->Calls(StandinCall::AccountAccessList), asked + 2);

  srv_->Forget(xID);
  iam_->SetScript(StandinCall::AccountAccessList, iam_->FailWith("shared.system.unavailable", "down", {}, 1));
  EXPECT_FALSE(srv_->IsUserAdmin(xID));  // failed: no, and not kept
  EXPECT_TRUE(srv_->IsUserAdmin(xID));
  // Four calls in all: the first question, the one after Forget, the failed one, and the repeat
  // that the failure made necessary.
  EXPECT_EQ(iam_->Calls(StandinCall::AccountAccessList), asked + 4);
}

// The management gRPC registration: an operation resolving its caller sees the
// first of two "authorization" values.
class WhoAmI final : public management::UnimplementedManagementServer {
 public:
  explicit WhoAmI(std::shared_ptr<ZERRAServer> srv) : srv_(std::move(srv)) {}
  // The user name travels in zerrac_version only so that the test can read it from the reply.
  Result<pb::ControllerInfo> GetInfo(management::CallContext& ctx, const pb::Empty&) override {
    auto caller = srv_->GetCallerByToken(ctx);
    if (!caller) return Fail(caller.error());
    pb::ControllerInfo info;
    info.set_zerrac_version(caller->Username);
    return info;
  }

 private:
  std::shared_ptr<ZERRAServer> srv_;
};

TEST_F(CallerTest, FirstOfTwoValuesOverGrpc) {
  Start();
  const std::string token = Token(Account("alice"));
  // Declared before the service and the loopback, so it is destroyed after both.
  WorkerPool pool({.max_threads = 4});
  auto service =
      management::NewManagementService(std::make_shared<WhoAmI>(srv_), pool, management::PlainCall);
  testing::LoopbackGrpc grpc(service.get());
  // The variable grpc does not hide the namespace here, since a name before :: is looked up
  // without regard to variables.
  grpc::ClientContext ctx;
  ctx.AddMetadata("authorization", token);
  // Not a valid token, so the call would fail if this value were the one read.
  ctx.AddMetadata("authorization", "second");
  pb::ControllerInfo info;
  grpc::Status status = management::CallOperation(*grpc.channel(), *management::FindOperation("GetInfo"), ctx,
                                                  pb::Empty(), &info);
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(info.zerrac_version(), "alice");
}

}  // namespace
}  // namespace zerra::server
