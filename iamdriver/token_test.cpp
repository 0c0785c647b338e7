// Token verification against the IAM stand-in, one fake clock for both sides: the
// refusals, the key set's fetches, the verified-token cache with its MFA answer,
// revocations, key rotation, and the refresh, revoke and key-set calls.
#include <gmock/gmock.h>

#include <future>
#include <thread>

#include "iamdriver/tarnel.h"
#include "iamdriver/test_access.h"
#include "testing/iam/server.h"

namespace zerra::iamdriver {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::StartsWith;
using Call = testing::IamStandin::Call;
using Access = InstanceTestAccess;
using testing::IamStandin;
using Signing = testing::iam_standin::Signing;

::testing::AssertionResult IsError(const Err& e, const std::string& code, const std::string& reason) {
  // Both code and reason must match exactly. An error that carries no record is reported by its
  // message, a mismatch by the record's whole text, so the log shows what came instead.
  auto r = e.As<errors::Error>();
  if (!r) return ::testing::AssertionFailure() << "not a record: " << e.Message();
  if (r->Code != code || r->Reason != reason) return ::testing::AssertionFailure() << r->Text();
  return ::testing::AssertionSuccess();
}

class TokenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::iam_standin::Seed seed;
    seed.services = {{"zerra", false, {}}, {"echo", false, {}}, {"mfa", true, {}}};
    // Alice may use all three services, so a refusal in a test comes from the token or the service
    // name and not from her rights. Account type 1 is AccountTypeMaintainer, which the forced-MFA
    // checks in the Cache test need.
    seed.accounts = {{.username = "alice", .services = {"zerra", "echo", "mfa"}},
                     {.username = "maint", .services = {"zerra"}, .account_type = 1}};
    iam_ = std::make_unique<IamStandin>(testing::IamStandinOptions{.clock = &clock_, .seed = seed});
    ASSERT_TRUE(iam_->Start());
    alice_ = iam_->realm().FindAccountByName("alice").value_or("");
    maint_ = iam_->realm().FindAccountByName("maint").value_or("");
    // The server has to be started first, because the instance connects to the port it got.
    auto inst = PlainInstance(iam_->port(), clock_);
    ASSERT_TRUE(inst) << inst.error().Message();
    inst_ = std::move(*inst);
  }
  void TearDown() override {
    // The instance goes first, while its server still exists. clock_ is a plain member and
    // outlives both, since members are destroyed only after TearDown.
    inst_.reset();
    iam_.reset();
  }

  testing::iam_standin::TokenPair Issue(const std::string& service, const std::string& account,
                                        bool mfaVerified = false, Duration lifetime = 1h) {
    auto pair = iam_->IssueTokens(
        {.service = service,
         .account_id = account,
         .device_id = "device-1",
         .user_claims = "uc",
         .mfa_verified = mfaVerified,
         .access_lifetime = std::chrono::duration_cast<std::chrono::milliseconds>(lifetime)});
    // ASSERT_ macros return void and can't be used in a function with a result. A failed issue is
    // therefore recorded here and the test goes on with an empty pair.
    EXPECT_TRUE(pair) << pair.error().Message();
    return pair.value_or(testing::iam_standin::TokenPair{});
  }
  // A token of the current key with these claims.
  std::string Mint(json::Value claims, Signing how = Signing::kCurrentKey, std::string kid = {}) {
    // An empty kid stands for the current signing key's id. Passing another id changes only the
    // header: the signature is still made as `how` says, so a test can present an id that the key
    // set lacks.
    if (kid.empty()) kid = iam_->SigningKeyId();
    json::Value header = {{"alg", "RS256"}, {"kid", kid}, {"typ", "JWT"}};
    auto t = iam_->MintToken(json::Marshal(header), json::Marshal(claims), how);
    EXPECT_TRUE(t) << t.error().Message();
    return t.value_or("");
  }
  uint64_t Calls(Call c) const { return iam_->Calls(c); }

  FakeClock clock_;
  std::unique_ptr<IamStandin> iam_;
  InstancePtr inst_;
  std::string alice_, maint_;
};

TEST_F(TokenTest, VerifiesAndRefuses) {
  // This token is accepted first and reused below with an unknown service and with a fourth
  // segment, so those two refusals can only come from the changed part.
  const std::string good = Issue("zerra", alice_).access_token;
  auto ok = inst_->TokenVerify("zerra", good);
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_FALSE(ok->MfaNeeded);
  EXPECT_EQ(ok->AccountID, alice_);
  EXPECT_EQ(ok->Username, "alice");
  EXPECT_EQ(ok->DeviceID, "device-1");
  EXPECT_EQ(ok->UserClaims, "uc");

  // Claims count whole seconds. The clock stands still during this test, so now - 1 is already
  // past, now is the boundary, which is refused as expired too, and now + 60 stays valid for the
  // cases that must fail for another reason.
  const int64_t now = clock_.Now().Unix();
  struct Case {
    std::string name, service, token, code, reason;  // reason "*": the parser's message, not empty
  } cases[] = {
      {"empty token", "zerra", "", "shared.auth.access_token_invalid", "token is empty"},
      {"expired", "zerra", Mint({{"sub", alice_}, {"exp", now - 1}}), "shared.auth.access_token_expired", ""},
      {"bad signature", "zerra", Mint({{"sub", alice_}, {"exp", now + 60}}, Signing::kBrokenSignature),
       "shared.auth.access_token_invalid", "*"},
      {"no exp", "zerra", Mint({{"sub", alice_}}), "shared.auth.access_token_invalid", "*"},
      {"an nbf ahead", "zerra", Mint({{"sub", alice_}, {"exp", now + 60}, {"nbf", now + 30}}),
       "shared.auth.access_token_invalid", "*"},
      {"another algorithm", "zerra", Mint({{"sub", alice_}, {"exp", now + 60}}, Signing::kRS384),
       "shared.auth.access_token_invalid", "*"},
      {"unknown service", "nope", good, "shared.service.not_found", "service not found"},
      {"expiring this very second", "zerra", Mint({{"sub", alice_}, {"exp", now}}),
       "shared.auth.access_token_expired", ""},
      {"unsigned", "zerra", Mint({{"sub", alice_}, {"exp", now + 60}}, Signing::kUnsigned),
       "shared.auth.access_token_invalid", "*"},
      {"HMAC keyed by the public key", "zerra",
       Mint({{"sub", alice_}, {"exp", now + 60}}, Signing::kHmacWithPublicKey),
       "shared.auth.access_token_invalid", "*"},
      {"a foreign EC key", "zerra", Mint({{"sub", alice_}, {"exp", now + 60}}, Signing::kEcKey),
       "shared.auth.access_token_invalid", "*"},
      {"not three segments", "zerra", good + ".x", "shared.auth.access_token_invalid", "*"},
  };
  for (const auto& c : cases) {
    // Names the case in each failure message, which matters because the ASSERT_ lines below end
    // the whole test at the first case that breaks them.
    SCOPED_TRACE(c.name);
    auto r = inst_->TokenVerify(c.service, c.token);
    ASSERT_FALSE(r);
    auto rec = r.error().As<errors::Error>();
    ASSERT_TRUE(rec) << r.error().Message();
    EXPECT_EQ(rec->Code, c.code);
    // The chain has one element here. A refusal handed on from the server starts with the server's
    // own name, as the refresh test shows.
    EXPECT_THAT(rec->Chain, ElementsAre(kErrorService));
    if (c.reason == "*") {
      EXPECT_FALSE(rec->Reason.empty());
      // The parser's message must not repeat the token, or a credential would end up in error
      // texts. Searching for an empty string finds it at position 0, hence the guard.
      if (!c.token.empty()) EXPECT_EQ(rec->Reason.find(c.token), std::string::npos);
    } else {
      EXPECT_EQ(rec->Reason, c.reason);
    }
  }
}

TEST_F(TokenTest, KeySetFetches) {
  const std::string token = Issue("zerra", alice_).access_token;
  ASSERT_TRUE(inst_->TokenVerify("zerra", token));
  // The same token again leaves the count at 1, so the fetch belongs to the first verification and
  // not to each one.
  ASSERT_TRUE(inst_->TokenVerify("zerra", token));
  EXPECT_EQ(Calls(Call::JwtKeySetGet), 1u);

  // An interval later: exactly one new fetch.
  clock_.Advance(1h + 1s);
  // The first token lived for one hour and has expired by now, so reusing it would fail for its
  // age and say nothing about the key set.
  const std::string fresh = Issue("zerra", alice_).access_token;
  ASSERT_TRUE(inst_->TokenVerify("zerra", fresh));
  ASSERT_TRUE(inst_->TokenVerify("zerra", fresh));
  EXPECT_EQ(Calls(Call::JwtKeySetGet), 2u);

  // A failed fetch fails the verification (cached tokens too) and keeps the old set.
  clock_.Advance(1h + 1s);
  const std::string third = Issue("zerra", alice_).access_token;
  // Only the address is kept, to tell later whether the instance still holds the very same set.
  const void* before = Access::KeySet(*inst_);
  // The script covers a single call: the next fetch below gets the unreadable text instead of this
  // failure.
  auto script = iam_->FailWith("shared.service.unreachable", "down", {}, 1);
  iam_->SetScript(Call::JwtKeySetGet, script);
  auto r = inst_->TokenVerify("zerra", third);
  ASSERT_FALSE(r);
  auto rec = r.error().As<errors::Error>();
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Code, "shared.dependency.error");
  // The server's error is folded into the reason with its code, chain, trace id and message, so it
  // can be followed from the client's log.
  EXPECT_THAT(rec->Reason,
              StartsWith("failed to fetch key set: shared.service.unreachable [iam-standin>" +
                         std::string(kErrorService) + "] trace=" + script.error->TraceID + ": down"));
  EXPECT_EQ(Access::KeySet(*inst_), before);

  // An unreadable text drops the set: the next verification fetches again.
  iam_->SetKeySetText("not a key set");
  // The old set was kept but is still overdue, so this verification fetches at once without any
  // further clock advance.
  r = inst_->TokenVerify("zerra", third);
  ASSERT_FALSE(r);
  rec = r.error().As<errors::Error>();
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Code, "shared.dependency.error");
  EXPECT_THAT(rec->Reason, StartsWith("failed to parse key set: "));
  EXPECT_EQ(Access::KeySet(*inst_), nullptr);
  // Clearing the override brings back the real key set, against which the third token verifies.
  // The count is read afterwards, so the +1 stands for the one fetch that replaces the dropped
  // set.
  iam_->SetKeySetText(std::nullopt);
  const uint64_t fetches = Calls(Call::JwtKeySetGet);
  EXPECT_TRUE(inst_->TokenVerify("zerra", third));
  EXPECT_EQ(Calls(Call::JwtKeySetGet), fetches + 1);
}

TEST_F(TokenTest, Cache) {
  const std::string token = Issue("zerra", alice_).access_token;
  ASSERT_TRUE(inst_->TokenVerify("zerra", token));
  EXPECT_EQ(Calls(Call::TokenVerify), 1u);
  // An unchanged server count is the sign of a cached answer: the first verification made call 1
  // and this one makes none.
  ASSERT_TRUE(inst_->TokenVerify("zerra", token));
  EXPECT_EQ(Calls(Call::TokenVerify), 1u);

  // Per service: another service asks the server.
  const std::string both = Issue("echo", alice_).access_token;
  ASSERT_TRUE(inst_->TokenVerify("echo", both));
  EXPECT_EQ(Calls(Call::TokenVerify), 2u);
  EXPECT_FALSE(Access::Cached(*inst_, "zerra", both));

  // An answer that needs MFA is not cached.
  const std::string mfa = Issue("mfa", alice_).access_token;
  // The count stood at 2 after the echo token, so two verifications of the same MFA token must
  // bring it to 3 and then 4.
  for (uint64_t calls : {3u, 4u}) {
    auto r = inst_->TokenVerify("mfa", mfa);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_TRUE(r->MfaNeeded);
    EXPECT_EQ(Calls(Call::TokenVerify), calls);
  }

  // Forced MFA applies to cached tokens of normal accounts without mfa_verified only.
  const std::string verified = Issue("zerra", alice_, true).access_token;
  const std::string maint = Issue("zerra", maint_).access_token;
  ASSERT_TRUE(inst_->TokenVerify("zerra", verified));
  ASSERT_TRUE(inst_->TokenVerify("zerra", maint));
  // All three zerra tokens are cached by now. The count must not move while the switch is on,
  // which shows that the MFA answer is worked out from the cached claims at each lookup and not
  // stored with the entry.
  const uint64_t calls = Calls(Call::TokenVerify);
  Access::SetMfa(*inst_, "zerra", true);
  EXPECT_TRUE(inst_->TokenVerify("zerra", token).value().MfaNeeded);
  EXPECT_FALSE(inst_->TokenVerify("zerra", verified).value().MfaNeeded);
  EXPECT_FALSE(inst_->TokenVerify("zerra", maint).value().MfaNeeded);
  EXPECT_EQ(Calls(Call::TokenVerify), calls);
  Access::SetMfa(*inst_, "zerra", false);

  // With pushes held back a revoked token is still accepted from the cache.
  iam_->HoldPushes();
  // An Err tests true when it holds an error, so ASSERT_FALSE means that the revocation succeeded.
  ASSERT_FALSE(inst_->TokenRevoke("zerra", token));
  auto revoke = iam_->LastRequest<Call::TokenRevoke>();
  ASSERT_TRUE(revoke);
  EXPECT_EQ(revoke->service_name(), "zerra");
  EXPECT_EQ(revoke->token(), token);
  EXPECT_TRUE(inst_->TokenVerify("zerra", token));
  EXPECT_EQ(Calls(Call::TokenVerify), calls);
  iam_->ReleasePushes();
  // The push arrives on its own time after the release, so the test polls until the entry is gone.
  // Verifying earlier could still hit the cache.
  ASSERT_TRUE(Eventually([&] { return !Access::Cached(*inst_, "zerra", token); }));
  // With the entry gone the server is asked again, one call more, and it is the server that
  // refuses the revoked token.
  auto r = inst_->TokenVerify("zerra", token);
  EXPECT_FALSE(r);
  EXPECT_EQ(Calls(Call::TokenVerify), calls + 1);
}

TEST_F(TokenTest, KeyRotationAndUnknownKeyIds) {
  ASSERT_TRUE(inst_->TokenVerify("zerra", Issue("zerra", alice_).access_token));
  ASSERT_EQ(Calls(Call::JwtKeySetGet), 1u);

  // A token of a new key: exactly one extra fetch.
  ASSERT_TRUE(iam_->RotateKey());
  // The clock has not moved, so the set is not due. The fetch is caused by the new key id alone,
  // and it happens right after the initial fetch, which therefore does not count against the limit
  // tested below.
  auto r = inst_->TokenVerify("zerra", Issue("zerra", alice_).access_token);
  EXPECT_TRUE(r) << r.error().Message();
  EXPECT_EQ(Calls(Call::JwtKeySetGet), 2u);

  // Made-up key ids: one fetch at most per minute.
  const int64_t exp = clock_.Now().Unix() + 600;
  r = inst_->TokenVerify("zerra", Mint({{"sub", alice_}, {"exp", exp}}, Signing::kCurrentKey, "made-up-1"));
  EXPECT_TRUE(
      IsError(r.error(), "shared.auth.access_token_invalid",
              "token is unverifiable: error while executing keyfunc: key id \"made-up-1\" not found"));
  EXPECT_EQ(Calls(Call::JwtKeySetGet), 2u);  // within a minute of the rotation's fetch
  // This passes the minute counted from the rotation's fetch. made-up-2 then gets the third fetch,
  // and made-up-3, at the same clock reading, gets none.
  clock_.Advance(61s);
  r = inst_->TokenVerify("zerra", Mint({{"sub", alice_}, {"exp", exp}}, Signing::kCurrentKey, "made-up-2"));
  EXPECT_FALSE(r);
  EXPECT_EQ(Calls(Call::JwtKeySetGet), 3u);
  r = inst_->TokenVerify("zerra", Mint({{"sub", alice_}, {"exp", exp}}, Signing::kCurrentKey, "made-up-3"));
  EXPECT_FALSE(r);
  EXPECT_EQ(Calls(Call::JwtKeySetGet), 3u);
}

// Covers a revocation that arrives between the server's answer being asked for and being cached.
// The order is fixed by hand: the call is held, the push is seen to be handled, and only then is
// the answer let through.
TEST_F(TokenTest, PushDuringFirstVerificationLeavesNothingCached) {
  const std::string token = Issue("zerra", alice_).access_token;
  iam_->SetScript(Call::TokenVerify, IamStandin::Hold(1));
  // std::launch::async is needed: a deferred call would start only at get(), and WaitForCalls
  // would wait for a request that nobody sends.
  auto first = std::async(std::launch::async, [&] { return inst_->TokenVerify("zerra", token); });
  ASSERT_TRUE(iam_->WaitForCalls(Call::TokenVerify, 1));
  const uint64_t epoch = Access::Epoch(*inst_);
  ::iam::ClientInfo push;
  push.add_revoked_access_tokens(token);
  iam_->PushClientInfo(push);
  // A higher epoch shows that the instance has handled the push. Releasing the answer before that
  // could let it be cached first, and the test would no longer cover the overlap.
  ASSERT_TRUE(Eventually([&] { return Access::Epoch(*inst_) > epoch; }));
  iam_->Release(Call::TokenVerify);
  auto r = first.get();
  // The caller still gets the answer the server gave; only keeping it for later is ruled out.
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_FALSE(Access::Cached(*inst_, "zerra", token));
}

TEST_F(TokenTest, RefreshRevokeAndKeySetText) {
  const auto pair = Issue("zerra", alice_);
  ASSERT_TRUE(inst_->TokenVerify("zerra", pair.access_token));
  const auto cache = Access::Cache(*inst_);

  // Lifetimes travel as whole milliseconds and are cut, not rounded: 2900us is sent as 2, and
  // 60min as 60 * 60 * 1000 = 3600000.
  for (auto [lifetime, ms] : {std::pair{Duration(2900us), int64_t{2}}, {Duration(60min), int64_t{3600000}}}) {
    // Without a token set the request still goes out, with its token field unset, and the server
    // names the missing field.
    auto r = inst_->TokenRefresh("zerra", "", std::nullopt, lifetime);
    EXPECT_FALSE(r);
    auto req = iam_->LastRequest<Call::TokenRefresh>();
    ASSERT_TRUE(req);
    EXPECT_EQ(req->duration_access(), ms);
    EXPECT_FALSE(req->has_token());
    auto rec = r.error().As<errors::Error>();
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->Code, "shared.request.required_field_missing");
    EXPECT_EQ(rec->Meta.at("field"), "token");
    EXPECT_THAT(rec->Chain, ElementsAre("iam-standin", kErrorService));
  }

  auto fresh =
      inst_->TokenRefresh("zerra", "uc2", structs::TokenSet{pair.access_token, pair.refresh_token}, 1h);
  ASSERT_TRUE(fresh) << fresh.error().Message();
  EXPECT_FALSE(fresh->AccessToken.empty());
  EXPECT_FALSE(fresh->RefreshToken.empty());
  auto req = iam_->LastRequest<Call::TokenRefresh>();
  EXPECT_EQ(req->token().access_token(), pair.access_token);
  EXPECT_EQ(req->user_claims(), "uc2");
  // A refresh leaves the cache as it was: the old access token stays in it and the new one is not
  // added.
  EXPECT_EQ(Access::Cache(*inst_), cache);

  // The blank inside the brackets and the trailing line feed would be lost if the text were parsed
  // and written out again, so equality shows that it is passed on unchanged.
  const std::string text = "{\"keys\":[ ]}\n";
  iam_->SetKeySetText(text);
  EXPECT_EQ(inst_->JWKSGet().value(), text);
}

TEST_F(TokenTest, ConcurrentVerificationsWhileKeysComeDueAndPushesArrive) {
  std::vector<std::string> shared, revoked;
  // Three hours outlast the advance of an hour and a second below; tokens of the default one hour
  // would expire before the threads start.
  for (int i = 0; i < 4; ++i) shared.push_back(Issue("zerra", alice_, false, 3h).access_token);
  for (int i = 0; i < 4; ++i) revoked.push_back(Issue("zerra", alice_, false, 3h).access_token);
  ASSERT_TRUE(inst_->TokenVerify("zerra", shared[0]));
  ASSERT_EQ(Calls(Call::JwtKeySetGet), 1u);

  clock_.Advance(1h + 1s);  // the key set is due; tokens stay valid for a while
  std::vector<std::string> own;
  // Issued after the advance, one per thread and not verified yet, so each thread has to pass a
  // full verification while the key set is overdue.
  for (int i = 0; i < 8; ++i) own.push_back(Issue("zerra", alice_).access_token);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round) {
        // One token that all threads use in the same order and one that only this thread uses:
        // round 5 takes shared[5 % 4], which is shared[1].
        for (const auto& token : {shared[round % shared.size()], own[t]}) {
          auto r = inst_->TokenVerify("zerra", token);
          if (!r || r->AccountID != alice_ || r->MfaNeeded) ++failures;
        }
        inst_->TokenVerify("zerra", revoked[round % revoked.size()]);  // revoked meanwhile: either answer
      }
    });
  }
  // Revoking from the main thread while the workers run mixes cache removals with lookups and
  // inserts.
  for (const auto& token : revoked) ASSERT_FALSE(inst_->TokenRevoke("zerra", token));
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(Calls(Call::JwtKeySetGet), 2u);  // one fetch for the refresh
  // After the pushes, no revoked token is cached.
  ASSERT_TRUE(Eventually([&] {
    for (const auto& token : revoked)
      if (Access::Cached(*inst_, "zerra", token)) return false;
    return true;
  }));
  for (const auto& token : revoked) EXPECT_FALSE(inst_->TokenVerify("zerra", token));
}


// A server that stops answering key-set fetches: verifications that queued behind
// a fetch share its failure instead of each making (and waiting out) one of their own.
TEST_F(TokenTest, VerificationsQueuedBehindAFailedFetchShareItsFailure) {
  const std::string token = Issue("zerra", alice_).access_token;
  auto script = iam_->FailWith("shared.service.unreachable", "down");
  script.hold = true;  // every fetch waits for Release, then fails
  iam_->SetScript(Call::JwtKeySetGet, script);
  constexpr int kVerifiers = 6;
  std::atomic<int> started{0}, done{0}, failed{0};
  std::vector<std::jthread> verifiers;
  for (int i = 0; i < kVerifiers; ++i)
    verifiers.emplace_back([&] {
      ++started;
      auto r = inst_->TokenVerify("zerra", token);
      if (!r && r.error().As<errors::Error>()->Code == "shared.dependency.error") ++failed;
      ++done;
    });
  ASSERT_TRUE(iam_->WaitForCalls(Call::JwtKeySetGet, 1));
  // started counts threads that have entered the lambda, not ones already waiting behind the
  // fetch, so a late one can still begin a second fetch.
  ASSERT_TRUE(Eventually([&] { return started == kVerifiers; }));
  // One Release may not be enough, because a second fetch would be held as well. Releasing until
  // all verifiers are done keeps the test from hanging.
  while (done < kVerifiers) {
    iam_->Release(Call::JwtKeySetGet);
    std::this_thread::yield();
  }
  verifiers.clear();
  EXPECT_EQ(failed, kVerifiers);
  // One fetch for all; a verifier that was slow to start may have made a second.
  EXPECT_LE(Calls(Call::JwtKeySetGet), 2u);

  iam_->ClearScript(Call::JwtKeySetGet);
  EXPECT_TRUE(inst_->TokenVerify("zerra", token)) << "a later verification fetches again";
}

// A token with an unknown key id starts a key-set fetch that the server holds:
// verifications that need no fetch answer meanwhile, cached tokens without waiting.
TEST_F(TokenTest, VerificationsThatNeedNoFetchDoNotWaitForOne) {
  const std::string cachedToken = Issue("zerra", alice_).access_token;
  // Signed with the same key but not verified yet, so it needs the loaded key set and a server
  // call, though no key-set fetch.
  const std::string freshToken = Issue("zerra", alice_).access_token;
  ASSERT_TRUE(inst_->TokenVerify("zerra", cachedToken));
  ASSERT_TRUE(Access::Cached(*inst_, "zerra", cachedToken));
  auto script = iam_->FailWith("shared.service.unreachable", "down");
  script.hold = true;
  iam_->SetScript(Call::JwtKeySetGet, script);
  const std::string unknown =
      Mint({{"sub", alice_}, {"exp", clock_.Now().Unix() + 600}}, Signing::kCurrentKey, "made-up");
  auto held = std::async(std::launch::async, [&] { return inst_->TokenVerify("zerra", unknown); });
  // The first fetch served cachedToken; the second is the held one for the unknown key id.
  ASSERT_TRUE(iam_->WaitForCalls(Call::JwtKeySetGet, 2));

  // Real time is measured here, because the fake clock would not show a thread that is blocked.
  const auto start = std::chrono::steady_clock::now();
  auto cached = inst_->TokenVerify("zerra", cachedToken);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(cached) << cached.error().Message();
  RecordProperty("cached_check_us",
                 static_cast<int>(std::chrono::duration_cast<std::chrono::microseconds>(took).count()));
  // A millisecond on a quiet machine; the bound leaves room for sanitizers.
  EXPECT_LT(took, 250ms);
  auto other = inst_->TokenVerify("zerra", freshToken);
  EXPECT_TRUE(other) << other.error().Message();
  // Checked after both verifications, so they are known to have finished while the fetch was still
  // open.
  EXPECT_EQ(held.wait_for(0s), std::future_status::timeout) << "the fetch is still held";

  iam_->Release(Call::JwtKeySetGet);
  auto refused = held.get();
  ASSERT_FALSE(refused);
  // The loaded set was still usable, so a failed fetch for an unknown id counts against the token.
  // When the set itself is due, the same failure is reported as shared.dependency.error.
  EXPECT_EQ(refused.error().As<errors::Error>()->Code, "shared.auth.access_token_invalid");
}

}  // namespace
}  // namespace zerra::iamdriver
