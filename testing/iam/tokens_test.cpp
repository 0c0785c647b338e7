// TokenVerify and TokenRefresh through the client stub, on the fake clock.
#include <gmock/gmock.h>

#include <atomic>
#include <functional>
#include <thread>

#include "testing/iam/test_util.h"

namespace zerra::testing::iam_test {
namespace {

using namespace std::chrono_literals;
using Signing = IamStandin::Signing;

// Wraps the two calls under test so that a case only names its inputs. The helpers return the raw
// status and assert nothing about it, because many cases expect a refusal.
class TokenTest : public StandinTest {
 protected:
  grpc::Status Verify(const std::string& service, const std::string& token, bool* mfa_needed = nullptr) {
    ::iam::Authentication::TokenVerify req;
    req.set_service_name(service);
    req.set_access_token(token);
    ::iam::Authentication::TokenVerifyResult reply;
    grpc::Status s = stub_->TokenVerify(Context().get(), req, &reply);
    // Written whatever the status is, so the flag means something only when the call passed.
    if (mfa_needed != nullptr) *mfa_needed = reply.mfa_verification_needed();
    return s;
  }
  grpc::Status Refresh(const std::string& service, const iam_standin::TokenPair& pair,
                       iam_standin::TokenPair* out = nullptr, int64_t duration_ms = 0,
                       const std::string& user_claims = "") {
    ::iam::Authentication::TokenRefresh req;
    req.set_service_name(service);
    req.set_user_claims(user_claims);
    req.mutable_token()->set_access_token(pair.access_token);
    req.mutable_token()->set_refresh_token(pair.refresh_token);
    req.set_duration_access(duration_ms);
    ::iam::Authentication::TokenSet reply;
    grpc::Status s = stub_->TokenRefresh(Context().get(), req, &reply);
    // Also assigned after a refusal, so callers check the status before they use the pair.
    if (out != nullptr) *out = {reply.access_token(), reply.refresh_token()};
    return s;
  }
  // The claims of `pair`'s access token re-signed as the stand-in would, with `header`.
  std::string Remint(const iam_standin::TokenPair& pair, const std::string& header, Signing how) {
    // The claims go through a decode and a dump, so the new token has the same content as the
    // issued one and differs only in header and signature.
    auto token = iam_->MintToken(header, Claims(pair.access_token).dump(), how);
    EXPECT_TRUE(token) << token.error().Message();
    return token.value_or("");
  }
};

TEST_F(TokenTest, VerifyAnswersAsTheTokenDeserves) {
  const std::string kid = R"({"alg":"RS256","typ":"JWT","kid":"standin-1"})";
  struct Case {
    const char* name;
    // Tokens are made inside the loop rather than while the table is built, so a failure while
    // issuing or minting is reported under the name of its case.
    std::function<std::pair<std::string, std::string>()> make;  // service, token
    std::string code;                                           // "" passes with no MFA needed
    std::map<std::string, std::string> meta{};
  };
  // Each call issues a fresh pair, so revoking one case's token leaves the others untouched.
  auto alice = [&] { return Issue("zerra", ids_["alice"]); };
  std::vector<Case> cases = {
      {"good token",
       [&] {
         return std::pair{"zerra", alice().access_token};
       },
       ""},
      {"other service",
       [&] {
         // alice does belong to echo, so what is refused here is the token's own service, not her
         // membership.
         return std::pair{"echo", alice().access_token};
       },
       "shared.auth.access_token_invalid"},
      {"revoked",
       [&] {
         auto t = alice().access_token;
         ::iam::Authentication::TokenRevoke req;
         req.set_service_name("zerra");
         req.set_token(t);
         ::iam::Empty e;
         // The revocation itself has to pass, or the refusal that follows would prove nothing.
         EXPECT_TRUE(stub_->TokenRevoke(Context().get(), req, &e).ok());
         return std::pair{"zerra", t};
       },
       "shared.auth.access_token_invalid"},
      {"bad signature",
       [&] {
         return std::pair{"zerra", Remint(alice(), kid, Signing::kBrokenSignature)};
       },
       "shared.auth.access_token_invalid"},
      {"unknown key id",
       [&] {
         // The signature is made with the current key; only the key id in the header is wrong.
         return std::pair{"zerra", Remint(alice(), R"({"alg":"RS256","kid":"gone"})", Signing::kCurrentKey)};
       },
       "shared.auth.access_token_invalid"},
      {"no key id",
       [&] {
         return std::pair{"zerra", Remint(alice(), R"({"alg":"RS256"})", Signing::kCurrentKey)};
       },
       "shared.auth.access_token_invalid"},
      {"HMAC keyed by the public key",
       [&] {
         // A public key is no secret, so a verifier that took it as an HMAC key would accept
         // tokens that anyone could make.
         return std::pair{"zerra", Remint(alice(), kid, Signing::kHmacWithPublicKey)};
       },
       "shared.auth.access_token_invalid"},
      {"RS384",
       [&] {
         return std::pair{"zerra", Remint(alice(), kid, Signing::kRS384)};
       },
       "shared.auth.access_token_invalid"},
      {"EC key",
       [&] {
         return std::pair{"zerra", Remint(alice(), kid, Signing::kEcKey)};
       },
       "shared.auth.access_token_invalid"},
      {"unsigned",
       [&] {
         return std::pair{"zerra", Remint(alice(), kid, Signing::kUnsigned)};
       },
       "shared.auth.access_token_invalid"},
      {"the stand-in's key, own claims accepted",
       [&] {
         // The control for the cases above: the same re-minting with the right key and header
         // passes, so their refusals come from what each one changed and not from rebuilding the
         // token.
         return std::pair{"zerra", Remint(alice(), kid, Signing::kCurrentKey)};
       },
       ""},
      {"malformed",
       [&] {
         return std::pair{"zerra", std::string("not.a.token")};
       },
       "shared.auth.access_token_invalid"},
      {"unknown service",
       [&] {
         // The token is good for zerra; the unknown service name decides the answer, and the
         // record's meta repeats that name.
         return std::pair{"nope", alice().access_token};
       },
       "shared.service.not_found",
       {{"service", "nope"}}},
      {"no token",
       [&] {
         return std::pair{"zerra", std::string()};
       },
       "shared.request.required_field_missing",
       {{"field", "access_token"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [service, token] = c.make();
    // Starts as true, so a passing case shows that the answer really set it to false.
    bool mfa = true;
    grpc::Status s = Verify(service, token, &mfa);
    if (c.code.empty()) {
      EXPECT_TRUE(s.ok()) << s.error_message();
      EXPECT_FALSE(mfa);
    } else {
      EXPECT_TRUE(IsStandinError(s, c.code, c.meta));
    }
  }

  auto other_service = alice();
  // Many refusals share one code, so the reason is what tells that the service check made this
  // one.
  EXPECT_EQ(DecodeError(Verify("echo", other_service.access_token)).Reason, "token not issued for service");

  // Past exp: expired; the expiry lies exactly 60 minutes after issue.
  auto pair = alice();
  // Exp is 3600 s after issue: at 3599 s the token still passes, and one second later, at exactly
  // 3600 s, it counts as expired.
  clock_.Advance(59min + 59s);
  EXPECT_TRUE(Verify("zerra", pair.access_token).ok());
  clock_.Advance(1s);
  EXPECT_TRUE(IsStandinError(Verify("zerra", pair.access_token), "shared.auth.access_token_expired"));
}

TEST_F(TokenTest, ATokenOfAnAccountOutsideTheServiceIsInvalid) {
  // Starts from a genuine echo token and swaps only the subject. Signed again under the known key
  // id, it gets as far as the membership check, which the reason below confirms.
  json::Value claims = Claims(Issue("echo", ids_["alice"]).access_token);
  claims["sub"] = ids_["bob"];  // bob is not in echo
  auto token = iam_->MintToken(R"({"alg":"RS256","kid":"standin-1"})", claims.dump());
  ASSERT_TRUE(token) << token.error().Message();
  grpc::Status s = Verify("echo", *token);
  EXPECT_TRUE(IsStandinError(s, "shared.auth.access_token_invalid"));
  EXPECT_EQ(DecodeError(s).Reason, "account not in service");
}

// Walks all 16 combinations of forced service, enabled account, account type and verified login,
// and compares the answer with one formula.
TEST_F(TokenTest, MfaNeededFollowsServiceAccountAndLogin) {
  for (bool forced : {false, true}) {
    for (bool enabled : {false, true}) {
      for (int64_t type : {0, 1}) {
        std::string service = forced ? "mfa" : "zerra";
        std::string name = "u" + std::to_string(forced) + std::to_string(enabled) + std::to_string(type);
        auto id = iam_->AddAccount(
            {.username = name, .mfa_enabled = enabled, .services = {service}, .account_type = type});
        ASSERT_TRUE(id) << id.error().Message();
        for (bool verified : {false, true}) {
          SCOPED_TRACE(name + " verified=" + std::to_string(verified));
          bool needed = false;
          ASSERT_TRUE(Verify(service, Issue(service, *id, "d", verified).access_token, &needed).ok());
          // Either the service or the account can ask for MFA, but a verified login or account
          // type 1 lifts the need. A forced service with an unverified login needs it for type 0
          // and not for type 1.
          EXPECT_EQ(needed, (forced || enabled) && !verified && type == 0);
        }
      }
    }
  }
}

TEST_F(TokenTest, RefreshSpendsTheRefreshTokenOnce) {
  // Calls IssueTokens directly because the Issue helper has no parameter for user claims.
  auto pair = iam_->IssueTokens({.service = "zerra",
                                 .account_id = ids_["alice"],
                                 .device_id = "laptop",
                                 .user_claims = "old",
                                 .mfa_verified = true});
  ASSERT_TRUE(pair);
  iam_standin::TokenPair next;
  ASSERT_TRUE(Refresh("zerra", *pair, &next, 0, "new").ok());
  EXPECT_NE(next.refresh_token, pair->refresh_token);
  json::Value claims = Claims(next.access_token);
  // The refresh request carries neither the device nor the MFA state, so both must come from the
  // login being refreshed, while the user claims are replaced by those in the request.
  EXPECT_EQ(claims["device_id"], "laptop");
  EXPECT_EQ(claims["mfa_verified"], true);
  EXPECT_EQ(claims["user_claims"], "new");
  EXPECT_EQ(claims["exp"], clock_.Now().Unix() + 3600);  // duration_access 0
  EXPECT_NE(claims["jti"], Claims(pair->access_token)["jti"]);
  EXPECT_TRUE(Verify("zerra", next.access_token).ok());
  // The first refresh spent this pair, so a second use is refused although nothing in it has
  // expired.
  EXPECT_TRUE(IsStandinError(Refresh("zerra", *pair), "shared.auth.unauthenticated"));

  iam_standin::TokenPair short_lived;
  // The request takes milliseconds while exp is in seconds: 90'000 becomes 90. Using next here
  // also shows that a refreshed pair can be refreshed in turn.
  ASSERT_TRUE(Refresh("zerra", next, &short_lived, 90'000).ok());
  EXPECT_EQ(Claims(short_lived.access_token)["exp"], clock_.Now().Unix() + 90);
}

// Mixes an access token with a refresh token from elsewhere. The pairs below differ from alice's
// in device, account or service, so each mixed case breaks one bond between the two halves.
TEST_F(TokenTest, RefreshRefusesForeignPairs) {
  auto alice = Issue("zerra", ids_["alice"], "d1");
  auto alice_d2 = Issue("zerra", ids_["alice"], "d2");
  auto bob = Issue("zerra", ids_["bob"], "d1");
  auto alice_echo = Issue("echo", ids_["alice"], "d1");
  // Keeps alice's valid refresh token, so only the signature of the access token can cause the
  // refusal.
  auto tampered = alice;
  tampered.access_token = Remint(alice, R"({"alg":"RS256","kid":"standin-1"})", Signing::kBrokenSignature);
  // The "another login" row issues one more pair for the same service, account and device, so only
  // the login differs. It also means that alice's first pair must outlive a newer login on her
  // device to pass at the end.
  struct Case {
    const char* name;
    std::string service;
    iam_standin::TokenPair pair;
    std::string code;
  } cases[] = {
      {"another device's refresh token",
       "zerra",
       {alice.access_token, alice_d2.refresh_token},
       "shared.auth.unauthenticated"},
      {"another account's refresh token",
       "zerra",
       {alice.access_token, bob.refresh_token},
       "shared.auth.unauthenticated"},
      {"another service's refresh token",
       "zerra",
       {alice.access_token, alice_echo.refresh_token},
       "shared.auth.unauthenticated"},
      {"another login's refresh token",
       "zerra",
       {Issue("zerra", ids_["alice"], "d1").access_token, alice.refresh_token},
       "shared.auth.unauthenticated"},
      {"unknown refresh token", "zerra", {alice.access_token, "made-up"}, "shared.auth.unauthenticated"},
      {"tampered access token", "zerra", tampered, "shared.auth.access_token_invalid"},
      {"unknown service", "nope", alice, "shared.service.not_found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(IsStandinError(Refresh(c.service, c.pair), c.code));
  }
  // None of the refusals spent the real pair.
  EXPECT_TRUE(Refresh("zerra", alice).ok());

  ::iam::Authentication::TokenRefresh no_token;
  // The token message is left unset altogether, which is why the record names the field "token"
  // and not one of its parts.
  no_token.set_service_name("zerra");
  ::iam::Authentication::TokenSet reply;
  EXPECT_TRUE(IsStandinError(stub_->TokenRefresh(Context().get(), no_token, &reply),
                             "shared.request.required_field_missing", {{"field", "token"}}));
}

TEST_F(TokenTest, AnExpiredAccessTokenRefreshesUntilTheRefreshTokenExpires) {
  auto pair = Issue("zerra", ids_["alice"]);
  // Two hours is past the 60 minutes of the access token but within the life of the refresh token,
  // so Verify refuses while Refresh still works.
  clock_.Advance(2h);
  EXPECT_TRUE(IsStandinError(Verify("zerra", pair.access_token), "shared.auth.access_token_expired"));
  iam_standin::TokenPair next;
  ASSERT_TRUE(Refresh("zerra", pair, &next).ok());
  EXPECT_TRUE(Verify("zerra", next.access_token).ok());

  // A fresh pair restarts the count, so the full 720 minutes are measured from this issue; at
  // exactly that age the refresh token is already refused.
  auto late = Issue("zerra", ids_["alice"]);
  clock_.Advance(720min);
  EXPECT_TRUE(IsStandinError(Refresh("zerra", late), "shared.auth.unauthenticated"));
}

// Sixteen threads verify and refresh their own pairs and also race for one shared pair. It checks
// that a refresh token is spent once under contention and that the call counters lose nothing.
TEST_F(TokenTest, ConcurrentClientsGetConsistentAnswers) {
  constexpr int kClients = 16, kRounds = 5;
  std::vector<iam_standin::TokenPair> pairs;
  for (int i = 0; i < kClients; ++i)
    pairs.push_back(Issue("zerra", ids_[i % 2 ? "alice" : "bob"], "d" + std::to_string(i)));
  // Every client tries to refresh this same pair once, and exactly one of them may succeed.
  auto shared = Issue("zerra", ids_["alice"], "shared");
  std::atomic<int> failures{0}, shared_passes{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    // Captures i by value because the loop changes it. The rest is held by reference, which works
    // because the threads are joined before those locals go out of scope.
    clients.emplace_back([&, i] {
      auto stub = ::iam::Iam::NewStub(channel_);
      // Builds a new context for each call, as gRPC does not allow one to be reused.
      auto call = [&](auto method, const auto& req, auto* reply) {
        grpc::ClientContext context;
        context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
        return ((*stub).*method)(&context, req, reply);
      };
      iam_standin::TokenPair pair = pairs[i];
      ::iam::Authentication::TokenRefresh shared_req;
      shared_req.set_service_name("zerra");
      *shared_req.mutable_token()->mutable_access_token() = shared.access_token;
      *shared_req.mutable_token()->mutable_refresh_token() = shared.refresh_token;
      ::iam::Authentication::TokenSet shared_reply;
      if (call(&::iam::Iam::Stub::TokenRefresh, shared_req, &shared_reply).ok()) ++shared_passes;
      for (int r = 0; r < kRounds; ++r) {
        ::iam::Authentication::TokenVerify verify;
        verify.set_service_name("zerra");
        verify.set_access_token(pair.access_token);
        ::iam::Authentication::TokenVerifyResult result;
        // Neither zerra nor the seeded accounts ask for MFA, so a request for it counts as a
        // failure too.
        if (!call(&::iam::Iam::Stub::TokenVerify, verify, &result).ok() || result.mfa_verification_needed()) {
          ++failures;
        }
        ::iam::Authentication::TokenRefresh refresh;
        refresh.set_service_name("zerra");
        refresh.mutable_token()->set_access_token(pair.access_token);
        refresh.mutable_token()->set_refresh_token(pair.refresh_token);
        ::iam::Authentication::TokenSet next;
        if (!call(&::iam::Iam::Stub::TokenRefresh, refresh, &next).ok()) ++failures;
        // The spent pair is refused from now on.
        ::iam::Authentication::TokenSet again;
        if (call(&::iam::Iam::Stub::TokenRefresh, refresh, &again).ok()) ++failures;
        // The next round continues with the new pair, so each client follows a chain of five
        // refreshes. A failed refresh leaves an unusable pair here, and the later rounds then add
        // to the count.
        pair = {next.access_token(), next.refresh_token()};
      }
    });
  }
  // The tallies are complete only after every thread has ended.
  for (auto& t : clients) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(shared_passes.load(), 1);
  // Verify runs once per round: 16 * 5 = 80.
  EXPECT_EQ(iam_->Calls(Call::TokenVerify), uint64_t{kClients * kRounds});
  // Refused calls count as well: two refreshes per round plus the one for the shared pair make 11
  // per client, 176 in total.
  EXPECT_EQ(iam_->Calls(Call::TokenRefresh), uint64_t{kClients * (2 * kRounds + 1)});
}

}  // namespace
}  // namespace zerra::testing::iam_test
