// zerracli's token interceptor over the scripted management server, and the
// loading of the plug-ins' commands.
#include "controller/cli/cmd/root.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <sstream>

#include "testing/fixture/log_env.h"
#include "testing/fixture/mgmt_server.h"
#include "testing/fixture/tempdir.h"

namespace zerra::cli::cmd {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using zerra::testing::MgmtAnswer;
using zerra::testing::MgmtServer;
using zerra::testing::TempDir;

// GoogleTest takes ownership of the environment. The variable exists so that the registration runs
// during static initialisation, before the test runner starts.
const auto* const kLogEnv = ::testing::AddGlobalTestEnvironment(new zerra::testing::LogEnv);

// The code that makes the interceptor try a refresh. It is scripted on the refresh call too, to
// show that the refresh is not renewed in turn.
constexpr char kExpired[] = "shared.auth.access_token_expired";
// Compared as a prefix, because the error that caused the failure follows the colon.
constexpr char kSessionExpired[] = "session expired, please run `zerracli user login` again: ";
// What the token file holds once the pair is cleared: both keys remain, with empty values, and the
// file is not removed.
constexpr char kEmptyPair[] = R"({"AccessToken":"","RefreshToken":""})";

// Gives each test its own server and token file. `conf` and `grpcServer` are process-wide and
// outlive a test, so SetUp assigns them anew.
class TokenInterceptor : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.ok());
    // Sends token writes into the temporary folder. The text written next is not a token pair, so
    // finding it unchanged later proves that nothing was saved.
    setenv("ZERRACLI_TOKEN_FILE", TokenFile().c_str(), 1);
    dir.Write("token", "as before");
    conf = {};
    // The timeout of 7 seconds is what the deadline window in the refresh test is built on; change
    // the two together.
    conf.Grpc = *controller::config::ResolveCliGrpc(
        {.MaxRecvMsgSizeRaw = 4, .MaxSendMsgSizeRaw = 4, .RpcTimeoutRaw = 7});
    conf.SetToken("A1", "R1");
    grpcServer = server.target();
  }
  void TearDown() override {
    // TearDown runs before the fixture's members are destroyed, so the connections are closed
    // while `server` still exists.
    CloseConnections();
    unsetenv("ZERRACLI_TOKEN_FILE");
  }

  std::string TokenFile() const { return dir.File("token"); }
  std::vector<std::string> Operations() const {
    std::vector<std::string> ops;
    for (const auto& c : server.Calls()) ops.push_back(c.operation);
    return ops;
  }
  // Connects to whatever `grpcServer` names at the moment of the call, so a test can point it at
  // its own server first. Success is an empty Err, which tests as false: EXPECT_FALSE(GetInfo())
  // means that the call worked.
  Err GetInfo() {
    auto client = grpcCallInit();
    if (!client) return client.error();
    auto info = client->GetInfo({}, pb::Empty());
    return info ? Err() : info.error();
  }

  MgmtServer server;
  TempDir dir{"zerracli-interceptor"};
};

// Both codes must lead to the same sequence: a call with A1, a refresh that swaps A1/R1 for A2/R2,
// and the call again with A2.
TEST_F(TokenInterceptor, RefreshesAnExpiredOrInvalidTokenOnceAndRetries) {
  for (std::string code : {kExpired, "shared.auth.access_token_invalid"}) {
    // A new server for each code, so its list of calls starts empty and the count of three holds
    // in both rounds.
    MgmtServer srv;
    grpcServer = srv.target();
    conf.SetToken("A1", "R1");
    srv.Script("GetInfo", MgmtAnswer::Error(code));
    srv.Script("AuthRefreshToken", MgmtAnswer::ReplyJSON(R"({"access_token":"A2","refresh_token":"R2"})"));
    // Answers for one operation are used in the order scripted: the first GetInfo gets the error
    // above, the retry gets this reply.
    srv.Script("GetInfo", MgmtAnswer::ReplyJSON(R"({"zerrac_version":"v9"})"));
    // Taken before the call to bound the refresh deadline from below. With a timeout of 7 seconds
    // the deadline lies near before + 7, so the checks for more than before + 5 and less than the
    // later clock + 8 leave room for delays.
    const auto before = std::chrono::system_clock::now();
    EXPECT_FALSE(GetInfo()) << code;

    const auto calls = srv.Calls();
    ASSERT_EQ(calls.size(), 3u) << code;
    EXPECT_EQ(calls[0].operation, "GetInfo");
    EXPECT_THAT(calls[0].metadata.at("authorization"), ElementsAre("A1"));
    EXPECT_EQ(calls[1].operation, "AuthRefreshToken");
    EXPECT_EQ(calls[1].request_json, R"({"access_token":"A1","refresh_token":"R1"})");
    EXPECT_THAT(calls[1].metadata.at("authorization"), ElementsAre("A1"))
        << "the refresh carries the old token";
    ASSERT_TRUE(calls[1].deadline);
    EXPECT_GT(*calls[1].deadline, before + std::chrono::seconds(5));
    EXPECT_LT(*calls[1].deadline, std::chrono::system_clock::now() + std::chrono::seconds(8));
    EXPECT_EQ(calls[2].operation, "GetInfo");
    // Matching a single element also fails when the retry adds A2 beside A1 instead of replacing
    // it.
    EXPECT_THAT(calls[2].metadata.at("authorization"), ElementsAre("A2")) << "only the new token";
    EXPECT_FALSE(calls[0].deadline) << "commands' calls carry no deadline";

    EXPECT_EQ(zerra::testing::ReadFile(TokenFile()), R"({"AccessToken":"A2","RefreshToken":"R2"})");
    struct stat st {};
    ASSERT_EQ(stat(TokenFile().c_str(), &st), 0);
    // The mask drops the file type and keeps the permission bits. The file was already there from
    // SetUp, so owner-only access must hold after a rewrite, not just for a newly created file.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
  }
}

// Each row gives the scripted answers and the cached refresh token, then the calls expected in
// order, the start of the error, and the pair expected in memory and on disk. Memory and disk are
// checked apart, since either could be left stale.
TEST_F(TokenInterceptor, FailedRefreshesAndOtherCodes) {
  struct Case {
    std::string name;
    std::function<void(MgmtServer&)> script;
    std::string refresh_token;
    std::vector<std::string> ops;
    std::string error_prefix;
    config::tokenSet tokens_after;
    std::string file_after;
  } cases[] = {
      {"refresh refused with a record",
       [](MgmtServer& s) {
         s.Script("GetInfo", MgmtAnswer::Error(kExpired));
         s.Script("AuthRefreshToken", MgmtAnswer::Error("shared.auth.refresh_token_invalid"));
       },
       "R1",
       {"GetInfo", "AuthRefreshToken"},
       kSessionExpired,
       {},
       kEmptyPair},
      {"refresh unreachable keeps the pair",
       [](MgmtServer& s) {
         s.Script("GetInfo", MgmtAnswer::Error(kExpired));
         // A bare status without an error record means that the controller gave no verdict on the
         // refresh token, so the pair stays usable for a later run.
         s.Script("AuthRefreshToken", MgmtAnswer::Status(grpc::StatusCode::UNAVAILABLE, "restarting"));
       },
       "R1",
       {"GetInfo", "AuthRefreshToken"},
       kSessionExpired,
       {"A1", "R1"},
       "as before"},
      {"empty cached refresh token",
       [](MgmtServer& s) { s.Script("GetInfo", MgmtAnswer::Error(kExpired)); },
       "",
       {"GetInfo"},
       kSessionExpired,
       {},
       kEmptyPair},
      {"the retry refused again is returned unchanged",
       [](MgmtServer& s) {
         s.Script("GetInfo", MgmtAnswer::Error(kExpired));
         s.Script("AuthRefreshToken", MgmtAnswer::ReplyJSON(R"({"access_token":"A2","refresh_token":"R2"})"));
         // The second refusal must end the call. Another refresh would show up as a fourth
         // operation. The pair stays A2/R2, because the refresh itself succeeded.
         s.Script("GetInfo", MgmtAnswer::Error(kExpired, {}, "again"));
       },
       "R1",
       {"GetInfo", "AuthRefreshToken", "GetInfo"},
       "rpc error: code = Unknown desc = ",
       {"A2", "R2"},
       R"({"AccessToken":"A2","RefreshToken":"R2"})"},
      {"MFA needed",
       [](MgmtServer& s) { s.Script("GetInfo", MgmtAnswer::Error("shared.auth.mfa.needed")); },
       "R1",
       {"GetInfo"},
       "MFA verification required; run `zerracli user login` to complete MFA: rpc error: ",
       {"A1", "R1"},
       "as before"},
      {"another code is returned unchanged",
       [](MgmtServer& s) { s.Script("GetInfo", MgmtAnswer::Error("shared.auth.permission_denied")); },
       "R1",
       {"GetInfo"},
       "rpc error: code = Unknown desc = ",
       {"A1", "R1"},
       "as before"},
  };
  for (const auto& c : cases) {
    MgmtServer srv;
    grpcServer = srv.target();
    // Restores the marker text, since an earlier row may have saved or cleared a pair. The rows
    // that expect it afterwards also rely on SetToken changing memory and not the file.
    dir.Write("token", "as before");
    conf.SetToken("A1", c.refresh_token);
    c.script(srv);
    Err err = GetInfo();
    EXPECT_THAT(err.Message(), StartsWith(c.error_prefix)) << c.name;
    std::vector<std::string> ops;
    for (const auto& call : srv.Calls()) ops.push_back(call.operation);
    EXPECT_THAT(ops, ElementsAreArray(c.ops)) << c.name;
    EXPECT_EQ(conf.Token, c.tokens_after) << c.name;
    EXPECT_EQ(zerra::testing::ReadFile(TokenFile()), c.file_after) << c.name;
  }
}

// If the interceptor refreshed on this answer it would call AuthRefreshToken from within
// AuthRefreshToken. One recorded call and an untouched pair show that it does not.
TEST_F(TokenInterceptor, RefreshCallItselfIsNeverRefreshed) {
  server.Script("AuthRefreshToken", MgmtAnswer::Error(kExpired, {}, "old"));
  auto client = grpcCallInit();
  ASSERT_TRUE(client);
  auto r = client->AuthRefreshToken({}, pb::Auth_Tokens());
  ASSERT_FALSE(r);
  // The brace right after `desc = ` shows that the error record reaches the caller as it came,
  // with no advice to log in put before it.
  EXPECT_THAT(r.error().Message(), StartsWith("rpc error: code = Unknown desc = {"));
  EXPECT_THAT(r.error().Message(), HasSubstr(kExpired));
  EXPECT_THAT(Operations(), ElementsAre("AuthRefreshToken"));
  EXPECT_EQ(conf.Token, (config::tokenSet{"A1", "R1"}));
}

TEST_F(TokenInterceptor, ConnectionsNeedAnAddress) {
  grpcServer = "";
  // Both factories have the same signature, so one loop covers them. The missing address is
  // reported when the client is made, not at its first call.
  for (auto init : {grpcCallInit, authGRPCCallInit}) {
    auto c = init();
    ASSERT_FALSE(c);
    EXPECT_THAT(c.error().Message(), StartsWith("did not connect: "));
  }
  // The login connection sends no token.
  grpcServer = server.target();
  server.Script("GetInfo", MgmtAnswer::ReplyJSON("{}"));
  auto login = authGRPCCallInit();
  ASSERT_TRUE(login);
  EXPECT_TRUE(login->GetInfo({}, pb::Empty()));
  // SetUp cached A1, so the absence of the entry is due to the login connection and not to an
  // empty token.
  EXPECT_EQ(server.Calls().at(0).metadata.count("authorization"), 0u);
}

// Plug-in folders.
class PluginLoading : public ::testing::Test {
 protected:
  // Returns the warnings, or a text starting with "error: " when loading fails. An empty result
  // therefore means success without a word said. `out` is replaced on success and left alone on
  // error.
  std::string Load(const std::string& folder,
                   std::map<std::string, std::vector<capi::Command>>* out = nullptr) {
    // Reports services a and x. No test plants a plug-in for x, so each load also checks that a
    // reported service without a file passes quietly.
    pb::ControllerInfo info;
    (*info.mutable_service_versions())["a"] = "v1";
    (*info.mutable_service_versions())["x"] = "v1";
    std::ostringstream warn;
    auto r =
        LoadServicePlugins(folder, info, warn, [](const std::string& service) -> capi::ServiceOpsCallback {
          return [service](commonapi::ServiceScope, const std::vector<std::string>& list,
                           const std::string& cmd, const std::string& params) {
            // Packs the service and the arguments into the error's message, so that a test can
            // read what the plug-in passed.
            return Err::New(service + " " + cmd + " " + params + " " + list.at(0));
          };
        });
    if (!r) return "error: " + r.error().Message();
    if (out) *out = std::move(*r);
    return warn.str();
  }
  // The file name ties a plug-in to its service: a.so belongs to service a. Copying onto a file
  // that exists throws.
  std::string Plant(const std::string& source, const std::string& name) {
    std::filesystem::copy_file(source, dir.File(name));
    return dir.File(name);
  }
  TempDir dir{"zerracli-plugins"};
};

TEST_F(PluginLoading, LoadsOnlyReportedServicesAndBindsTheCallback) {
  Plant(ZERRA_ECHO_PLUGIN, "a.so");
  Plant(ZERRA_ECHO_PLUGIN, "b.so");
  dir.Write("c.txt", "text");
  std::map<std::string, std::vector<capi::Command>> loaded;
  EXPECT_EQ(Load(dir.path(), &loaded), "") << "nothing said about b, c.txt or x";
  ASSERT_EQ(loaded.size(), 1u);
  ASSERT_EQ(loaded["a"].size(), 1u);
  const capi::Command& echo = loaded["a"][0];
  EXPECT_EQ(echo.Use, "echo");
  ASSERT_EQ(echo.Commands.size(), 1u);
  // The action runs after the load has returned, so the plug-in's code must still be in memory.
  // Flag text=hi and argument n1 come back through the callback as "a say hi n1".
  Err e = echo.Commands[0].Action(capi::CommandContext({{"text", {"hi"}}}, {"n1"}));
  EXPECT_EQ(e.Message(), "a say hi n1") << "the callback is bound to the service";
}

// An empty source stands for a text file named a.so, which the loader cannot open as a library.
TEST_F(PluginLoading, UnusablePluginsWarnAndGetNoCommands) {
  struct Case {
    std::string source, want;
  } cases[] = {
      {"", "warning: failed to load CLI commands for service \"a\" from a.so: "},
      {ZERRA_NOCTOR_PLUGIN,
       "warning: service \"a\" plugin is missing the NewZERRAServiceController symbol: "},
      {ZERRA_FOREIGN_PLUGIN,
       "warning: service \"a\" plugin NewZERRAServiceController has an unexpected type (zerra-service-api "
       "version "
       "skew?)\n"},
  };
  for (const auto& c : cases) {
    TempDir folder("zerracli-plugins");
    if (c.source.empty()) {
      folder.Write("a.so", "not a shared object");
    } else {
      std::filesystem::copy_file(c.source, folder.File("a.so"));
    }
    std::map<std::string, std::vector<capi::Command>> loaded;
    const std::string warn = Load(folder.path(), &loaded);
    EXPECT_THAT(warn, StartsWith(c.want));
    // Exactly one line break: each unusable plug-in costs one warning line, whatever the loader's
    // own message says.
    EXPECT_EQ(std::count(warn.begin(), warn.end(), '\n'), 1) << warn;
    // The service keeps its entry with an empty list, which the command tree needs in order to
    // offer the service at all.
    ASSERT_EQ(loaded.count("a"), 1u) << c.want;
    EXPECT_TRUE(loaded["a"].empty());
  }
}

TEST_F(PluginLoading, ThrowsOutOfThePluginBecomeWarningsOrErrors) {
  // The throwing plug-in's constructor throws the first time; the next object
  // gives a command whose action throws.
  Plant(ZERRA_THROWING_PLUGIN, "a.so");
  std::map<std::string, std::vector<capi::Command>> loaded;
  const std::string warn = Load(dir.path(), &loaded);
  EXPECT_THAT(warn, StartsWith("warning: failed to load CLI commands for service \"a\" from a.so: "));
  EXPECT_THAT(warn, HasSubstr("NewZERRAServiceController threw: constructor"));
  EXPECT_TRUE(loaded.at("a").empty());

  // Loads the same file again: a constructor that threw must leave nothing behind that blocks a
  // later load.
  EXPECT_EQ(Load(dir.path(), &loaded), "");
  ASSERT_EQ(loaded.at("a").size(), 1u);
  Err e = loaded["a"][0].Action(capi::CommandContext());
  // The exception must arrive as an error value, so that it cannot unwind through the command
  // line's framework.
  EXPECT_THAT(e.Message(), HasSubstr("command threw: action"));
}

TEST_F(PluginLoading, MissingFolderIsQuietAFileInItsPlaceIsAnError) {
  // A missing folder gives neither warning nor error, while a regular file at that path exists but
  // cannot be listed and so fails.
  EXPECT_EQ(Load(dir.File("none")), "");
  dir.Write("file", "x");
  EXPECT_THAT(Load(dir.File("file")), StartsWith("error: open "));
}

}  // namespace
}  // namespace zerra::cli::cmd
