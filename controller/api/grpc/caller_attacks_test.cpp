// Callers that should not get in, over the real core and the IAM stand-in, on every
// path an operation has: no token, an empty one, forged ones (unsigned, another
// algorithm, another key, a changed signature), an expired one and one its owner
// logged out; and an ordinary user reaching for what is not its own. Every
// operation but the public ones refuses them before it reads its request, and no
// answer repeats the token.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "controller/proto/management/methods.h"
#include "testing/fixture/caller_classes.h"
#include "testing/fixture/handlers.h"
#include "testing/iam/keys.h"
#include "testing/iam/server.h"

namespace zerra::grpcapi {
namespace {

using zerra::testing::HandlerFixture;
using zerra::testing::NameOf;
using zerra::testing::Outcome;
using zerra::testing::Via;
using Signing = zerra::testing::iam_standin::Signing;
namespace iam_standin = zerra::testing::iam_standin;

bool IsPublic(const std::string& op) {
  return zerra::testing::CallerClassOf().at(op) == "public";
}

bool IsResolutionError(const std::string& code) {
  return code == "shared.auth.unauthenticated" || code.starts_with("shared.auth.access_token_");
}

// True when the answer repeats the token or one of its signed parts.
bool Echoes(const testing::ErrorParts& answer, const std::string& token) {
  std::vector<std::string> parts;
  for (size_t start = 0; start <= token.size();) {
    const size_t dot = std::min(token.find('.', start), token.size());
    if (dot - start >= 16) parts.push_back(token.substr(start, dot - start));
    start = dot + 1;
  }
  auto holds = [&](const std::string& text) {
    for (const auto& part : parts)
      if (text.find(part) != std::string::npos) return true;
    return false;
  };
  if (holds(answer.reason)) return true;
  for (const auto& [key, value] : answer.meta)
    if (holds(value)) return true;
  return false;
}

class CallerAttacks : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(fx_.Start()); }

  // A token of the stand-in's key id for the admin's account, expiring at `exp`.
  std::string Mint(int64_t exp, Signing how) {
    const json::OrderedValue header = {{"alg", "RS256"}, {"kid", fx_.iam().SigningKeyId()}, {"typ", "JWT"}};
    auto t = fx_.iam().MintToken(json::Marshal(header), json::Marshal(Claims(exp)), how);
    EXPECT_TRUE(t) << t.error().Message();
    return t.value_or("");
  }
  json::OrderedValue Claims(int64_t exp) {
    const int64_t now = fx_.core.clock.Now().Unix();
    return {{"sub", fx_.AccountID("admin")},
            {"username", "admin"},
            {"device_id", "dev-admin"},
            {"token_type", "access"},
            {"iat", now},
            {"nbf", now},
            {"exp", exp}};
  }
  // Signed by a key of our own that carries the stand-in's key id.
  std::string OtherKey(int64_t exp) {
    auto key = iam_standin::NewSigningKey(fx_.iam().SigningKeyId());
    EXPECT_TRUE(key) << key.error().Message();
    if (!key) return "";
    auto t = iam_standin::SignToken(*key, Claims(exp));
    EXPECT_TRUE(t) << t.error().Message();
    return t.value_or("");
  }
  // A good token of the admin whose session was ended by its own logout.
  std::string LoggedOut() {
    auto pair = fx_.iam().IssueTokens(
        {.service = "zerra", .account_id = fx_.AccountID("admin"), .device_id = "dev-gone"});
    EXPECT_TRUE(pair) << pair.error().Message();
    if (!pair) return "";
    fx_.UseToken("leaving", pair->access_token);
    EXPECT_EQ(Outcome(fx_.Run(Via::kGrpc, "leaving", "AuthGetCurrentUser", "{}")), testing::ErrorParts{});
    EXPECT_EQ(Outcome(fx_.Run(Via::kGrpc, "leaving", "AuthLogout", "{}")), testing::ErrorParts{});
    return pair->access_token;
  }

  // A good token of a new account of "zerra" issued by the IAM server as `grant` says.
  std::string Issued(iam_standin::AccountSeed account, iam_standin::TokenGrant grant) {
    auto id = fx_.iam().AddAccount(account);
    EXPECT_TRUE(id) << id.error().Message();
    grant.account_id = id.value_or("");
    auto pair = fx_.iam().IssueTokens(grant);
    EXPECT_TRUE(pair) << pair.error().Message();
    return pair ? pair->access_token : "";
  }

  HandlerFixture fx_;
};

TEST_F(CallerAttacks, EveryOperationRefusesMissingAndForgedTokensOnEveryPath) {
  fx_.iam().AddService({"other", false, {}});
  const int64_t later = fx_.core.clock.Now().Unix() + 3600;
  struct Attack {
    std::string caller, token, code;  // caller "nobody": no token is sent at all
  };
  const std::vector<Attack> attacks = {
      {"nobody", "", "shared.auth.unauthenticated"},
      {"empty", "", "shared.auth.access_token_invalid"},
      {"garbage", "not-a-token", "shared.auth.access_token_invalid"},
      {"unsigned", Mint(later, Signing::kUnsigned), "shared.auth.access_token_invalid"},
      {"hmac with the public key", Mint(later, Signing::kHmacWithPublicKey),
       "shared.auth.access_token_invalid"},
      {"changed signature", Mint(later, Signing::kBrokenSignature), "shared.auth.access_token_invalid"},
      {"another key, same key id", OtherKey(later), "shared.auth.access_token_invalid"},
      {"elliptic key", Mint(later, Signing::kEcKey), "shared.auth.access_token_invalid"},
      {"expired", Mint(fx_.core.clock.Now().Unix() - 1, Signing::kCurrentKey),
       "shared.auth.access_token_expired"},
      {"logged out", LoggedOut(), "shared.auth.access_token_invalid"},
      {"issued for another service",
       Issued({.username = "wanderer", .services = {"zerra", "other"}}, {.service = "other"}),
       "shared.auth.access_token_invalid"},
      {"second factor pending",
       Issued({.username = "halfway", .mfa_enabled = true, .services = {"zerra"}}, {.service = "zerra"}),
       "shared.auth.mfa.needed"},
  };
  for (const auto& a : attacks)
    if (a.caller != "nobody") fx_.UseToken(a.caller, a.token);

  for (const auto& method : management::Methods()) {
    const std::string op(method.op->name);
    for (Via via : HandlerFixture::PathsOf(op)) {
      std::optional<testing::ErrorParts> first;  // a public operation answers all alike
      for (const auto& a : attacks) {
        SCOPED_TRACE(op + " via " + std::string(NameOf(via)) + " as " + a.caller);
        const testing::ErrorParts got = Outcome(fx_.Run(via, a.caller, op, "{}"));
        EXPECT_FALSE(Echoes(got, a.token)) << got;
        if (!IsPublic(op)) {
          EXPECT_EQ(got.code, a.code);
          continue;
        }
        if (!first) first = got;
        EXPECT_EQ(got, *first);
        EXPECT_FALSE(IsResolutionError(got.code) && got.reason != "invalid or expired enrollment token")
            << got.code;
      }
    }
  }
}

// A user without rights ("outsider") on every operation that is not its own:
// administrator operations refuse it whatever the request; operations on another
// account (the seed's administrator) refuse it; item operations refuse it by their
// right check before a required field is looked at (an empty ID is no item it
// may use).
TEST_F(CallerAttacks, AnOrdinaryUserCannotRaiseItsRightsOrReachOthersItems) {
  const std::string other = fx_.AccountID("admin");
  const std::map<std::string, std::string> otherAccount = {
      {"AuthUnbindPasskey", R"({"account_id":")" + other + R"(","passkey_id":"p"})"},
      {"DeviceUnbind", R"({"account_id":")" + other + R"(","device_id":"dev-admin"})"},
      {"DeviceRename", R"({"account_id":")" + other + R"(","device_id":"dev-admin","device_name":"x"})"},
  };
  const std::string self = fx_.AccountID("outsider");
  const std::map<std::string, std::string> raising = {
      {"AddUsersToGroup", R"({"user_group_name":"zerra-admin","account_ids":[")" + self + R"("]})"},
      {"UpdateUser", R"({"id":")" + self + R"(","email":"me@example.com"})"},
      {"AuthResetPassword", R"({"account_id":")" + other + R"(","password":"Taken-over-1"})"},
      {"UpdatePort", R"({"port":6000})"},
  };
  // Items named by ID that the outsider may not see; an empty list is refused
  // before any right check.
  const std::map<std::string, std::string> named = {
      {"GetNodesByIds", R"({"node_ids":["a1","b1"]})"},
      {"GetNodeGroupsByIds", R"({"node_group_ids":["g-unknown"]})"},
  };
  // A token of another node, which the outsider's unfiltered list must not show.
  ASSERT_EQ(Outcome(fx_.Run(Via::kInProcess, "admin", "MintEnrollmentToken",
                            R"({"node_id":"b1","ttl_seconds":3600})")),
            testing::ErrorParts{});
  for (const auto& method : management::Methods()) {
    const std::string op(method.op->name);
    const std::string& cls = zerra::testing::CallerClassOf().at(op);
    // The others act on the caller's own account (and would end its session).
    if (cls == "public" || cls == "token" || cls == "profile") continue;
    std::vector<std::string> requests = {"{}"};
    if (cls == "own-or-administrator")
      requests = {otherAccount.contains(op) ? otherAccount.at(op) : R"({"id":")" + other + R"("})"};
    if (named.contains(op)) requests = {named.at(op)};
    if (raising.contains(op)) requests.push_back(raising.at(op));
    for (Via via : HandlerFixture::PathsOf(op)) {
      for (const auto& request : requests) {
        SCOPED_TRACE(op + " via " + std::string(NameOf(via)) + " with " + request);
        auto answer = fx_.Run(via, "outsider", op, request);
        const testing::ErrorParts got = Outcome(answer);
        if (op == "ListEnrollmentTokens") {
          EXPECT_EQ(got, testing::ErrorParts{});
          if (answer) EXPECT_EQ((*answer)->ByteSizeLong(), 0u) << (*answer)->ShortDebugString();
        } else if (cls == "administrator") {
          EXPECT_EQ(got, (testing::ErrorParts{
                             "shared.auth.permission_denied", {}, "caller [outsider] is not supervisor"}));
        } else if (cls == "own-or-administrator") {
          EXPECT_EQ(got, (testing::ErrorParts{"shared.auth.permission_denied",
                                              {},
                                              "caller [outsider] cannot manage another account"}));
        } else {
          EXPECT_TRUE(got.code == "shared.auth.permission_denied" || got.code.ends_with(".not_found"))
              << got.code;
        }
      }
    }
  }
  // Nothing of the above took: the outsider is still no administrator.
  EXPECT_FALSE(fx_.srv().IsUserAdmin(*uuid::StringToUUID(self)));
}

}  // namespace
}  // namespace zerra::grpcapi
