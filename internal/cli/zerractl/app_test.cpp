// The call wrappers in process, against the scripted management server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "internal/cli/zerractl/app.h"
#include "testing/fixture/log_env.h"
#include "testing/fixture/mgmt_server.h"
#include "testing/fixture/tempdir.h"

namespace zerra::zerractl {
namespace {

using ::testing::ElementsAre;
using zerra::testing::MgmtAnswer;
using zerra::testing::MgmtServer;

// The initializer runs before main, which is early enough for the environment to be set up ahead
// of the first test. GoogleTest takes ownership of the object; the constant exists only to make
// the call happen.
const auto* const kLogEnv = ::testing::AddGlobalTestEnvironment(new zerra::testing::LogEnv);

// Each test starts with the pair A0/R0 cached for the scripted server in a token file of its own.
class RunAuthed : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.ok());
    app.endpoint = server.target();
    app.tokenFile = dir.File("tokens.json");
    // Needs the endpoint and the token file set above, since `store()` reads the path and the
    // entry is filed under the endpoint. A false `Err` means success.
    ASSERT_FALSE(app.store().Save(app.endpoint, "A0", "R0"));
  }
  // Folds each recorded call into its operation and token, such as "GetInfo A0", so one list
  // checks both the order and which token went with each call.
  std::vector<std::string> Operations() const {
    std::vector<std::string> ops;
    for (const auto& c : server.Calls()) ops.push_back(c.operation + " " + Token(c));
    return ops;
  }
  static std::string Token(const zerra::testing::MgmtCall& c) {
    auto it = c.metadata.find("authorization");
    // A dash marks a call that carried no authorization header.
    return it == c.metadata.end() ? "-" : it->second.at(0);
  }
  // Two calls in one body; each reply is recorded as it arrives.
  Err TwoCalls(std::vector<std::string>& got) {
    return app.runAuthed(app.callContext(), [&](const CallOptions& ctx, const ManagementClient& c) {
      auto info = c.GetInfo(ctx, pb::Empty());
      // Stops at the first failure, so the operations list shows how far the body got.
      if (!info) return info.error();
      got.push_back(info->zerrac_version());
      auto user = c.AuthGetCurrentUser(ctx, pb::Empty());
      if (!user) return user.error();
      got.push_back(user->username());
      return Err();
    });
  }

  MgmtServer server;
  zerra::testing::TempDir dir{"zerractl-app"};
  App app;
};

TEST_F(RunAuthed, RefreshRepeatsOnlyTheRefusedCall) {
  server.Script("GetInfo", MgmtAnswer::ReplyJSON(R"({"zerrac_version":"v1"})"));
  // The two answers for this operation are used in turn: the first refuses A0, the second serves
  // the retry.
  server.Script("AuthGetCurrentUser", MgmtAnswer::Error("shared.auth.access_token_expired"));
  server.Script("AuthGetCurrentUser", MgmtAnswer::ReplyJSON(R"({"username":"u"})"));
  server.Script("AuthRefreshToken", MgmtAnswer::ReplyJSON(R"({"access_token":"A1","refresh_token":"R1"})"));
  std::vector<std::string> got;
  EXPECT_FALSE(TwoCalls(got));
  EXPECT_THAT(got, ElementsAre("v1", "u"));
  // GetInfo appears once because it had already succeeded. The refresh shows a dash because it
  // goes over a connection dialled without a token and carries the pair in its request.
  EXPECT_THAT(Operations(), ElementsAre("GetInfo A0", "AuthGetCurrentUser A0", "AuthRefreshToken -",
                                        "AuthGetCurrentUser A1"));
}

TEST_F(RunAuthed, AtMostOneRefreshPerCommand) {
  server.Script("GetInfo", MgmtAnswer::Error("shared.auth.access_token_invalid"));
  server.Script("GetInfo", MgmtAnswer::ReplyJSON(R"({"zerrac_version":"v1"})"));
  server.Script("AuthGetCurrentUser", MgmtAnswer::Error("shared.auth.access_token_expired", {}, "later"));
  server.Script("AuthRefreshToken", MgmtAnswer::ReplyJSON(R"({"access_token":"A1","refresh_token":"R1"})"));
  std::vector<std::string> got;
  Err e = TwoCalls(got);
  // The second refusal comes back as the server sent it, without the "session expired" prefix,
  // because the one refresh was already spent on GetInfo.
  EXPECT_THAT(e.Message(), ::testing::StartsWith("rpc error: code = Unknown desc = {"));
  EXPECT_THAT(e.Message(), ::testing::HasSubstr("later"));
  EXPECT_THAT(got, ElementsAre("v1"));
  EXPECT_THAT(Operations(),
              ElementsAre("GetInfo A0", "AuthRefreshToken -", "GetInfo A1", "AuthGetCurrentUser A1"));
}

}  // namespace
}  // namespace zerra::zerractl
