// zerracli run as a program against the scripted management server: start-up,
// its exit statuses and messages, the reduced tree, the token file.
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "testing/fixture/log_env.h"
#include "testing/fixture/mgmt_server.h"
#include "testing/fixture/program.h"
#include "testing/fixture/tempdir.h"
#include "testing/fixture/unprivileged.h"

namespace zerra::cli {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using zerra::testing::MgmtAnswer;
using zerra::testing::MgmtHold;
using zerra::testing::MgmtServer;
using zerra::testing::Program;
using zerra::testing::TempDir;

const auto* const kLogEnv = ::testing::AddGlobalTestEnvironment(new zerra::testing::LogEnv);

constexpr char kInfo[] = R"({"zerrac_version":"v26.10.5","service_versions":{"a":"v1","x":"v1"}})";

class Zerracli : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.ok());
    WriteConf("");
  }
  // zerra.conf naming the fixture, plus `extra`.
  void WriteConf(const std::string& extra) {
    home.Write("config/zerra.conf", "api:\n  grpc_m: " + server.target() + "\n" + extra);
  }
  Program::Options Options(std::vector<std::string> args) {
    return {.args = std::move(args),
            .env = {{"ZERRACLI_TOKEN_FILE", TokenFile()},
                    {"ZERRA_PLUGIN_DIR", home.File("plugins")},
                    {"ZERRA_LOG_DIR", logs.path()},
                    // The document-store client's shared-memory counters warn on a busy test machine.
                    {"MONGOC_DISABLE_SHM", "1"}},
            .dir = home.path()};
  }
  Program::Result Run(std::vector<std::string> args) {
    return zerra::testing::RunProgram(ZERRACLI_PROBE, Options(std::move(args)));
  }
  std::string TokenFile() const { return tokens.File("token"); }
  std::vector<std::string> Operations() const {
    std::vector<std::string> ops;
    for (const auto& c : server.Calls()) ops.push_back(c.operation);
    return ops;
  }

  MgmtServer server;
  TempDir home{"zerracli-home"};
  TempDir tokens{"zerracli-tokens"};
  TempDir logs{"zerracli-logs"};
};

TEST_F(Zerracli, WithoutTokenFileShowsTheRootHelp) {
  server.Script("GetInfo", MgmtAnswer::ReplyJSON(kInfo));
  auto r = Run({});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("Command zerracli is used to check and operate ZERRA cluster."));
  EXPECT_THAT(r.out, HasSubstr("Usage:"));
  EXPECT_EQ(r.err, "");
  const auto calls = server.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].operation, "GetInfo");
  EXPECT_THAT(calls[0].metadata.at("authorization"), ElementsAre(""));
  ASSERT_TRUE(calls[0].deadline) << "the start-up call has a deadline";
}

TEST_F(Zerracli, TokenFileIsReadLenientlyOrStopsStartUp) {
  struct Case {
    std::string content;
    std::string authorization;  // empty with `fatal`: no call
    bool fatal;
  } cases[] = {
      {"", "", false},  {R"({"accesstoken":"a","REFRESHTOKEN":"r","x":1})", "a", false},
      {"[]", "", true}, {R"({"AccessToken":1})", "", true},
      {"x", "", true},
  };
  for (const auto& c : cases) {
    MgmtServer srv;
    home.Write("config/zerra.conf", "api:\n  grpc_m: " + srv.target() + "\n");
    tokens.Write("token", c.content);
    srv.Script("GetInfo", MgmtAnswer::ReplyJSON(kInfo));
    auto r = Run({});
    const auto calls = srv.Calls();
    if (c.fatal) {
      EXPECT_EQ(r.status, 2) << c.content;
      EXPECT_THAT(r.err, StartsWith("fatal error config file: ")) << c.content;
      EXPECT_TRUE(calls.empty()) << c.content;
      continue;
    }
    EXPECT_EQ(r.status, 0) << c.content << r.err;
    ASSERT_FALSE(calls.empty()) << c.content;
    EXPECT_THAT(calls[0].metadata.at("authorization"), ElementsAre(c.authorization)) << c.content;
  }
}

TEST_F(Zerracli, ConfigurationErrorsEndWithStatus2) {
  struct Case {
    std::string conf;  // "-": no zerra.conf at all
    std::string err;
  } cases[] = {
      {"grpc:\n  cli:\n    max_recv_msg_size: 2048\n",
       "fatal error config file: grpc.cli.max_recv_msg_size must be between 1 and 2047 MB, got 2048\n"},
      {"grpc:\n  cli:\n    rpc_timeout: 0\n",
       "fatal error config file: grpc.cli.rpc_timeout must be greater than 0\n"},
      {"mode: x\n", "fatal error config file: invalid dev mode\n"},
      {"-", "fatal error config file: config file not found\n"},
      {"redis: 5\n", "fatal error config file: "},
  };
  for (const auto& c : cases) {
    if (c.conf == "-") {
      std::filesystem::remove(home.File("config/zerra.conf"));
    } else {
      WriteConf(c.conf);
    }
    auto r = Run({"--version"});
    EXPECT_EQ(r.status, 2) << c.conf;
    EXPECT_THAT(r.err, StartsWith(c.err)) << c.conf;
    EXPECT_EQ(r.out, "") << c.conf;
  }
  EXPECT_TRUE(server.Calls().empty());
}

TEST_F(Zerracli, UntrustedLocalConfigIsPassedOver) {
  const std::string conf = home.File("config/zerra.conf");
  const std::string warning =
      "warning: ignoring ./config/zerra.conf: not owned by you or root, or writable by others\n";
  struct Case {
    std::string name;
    std::function<void()> loosen;
  } cases[] = {
      {"owned by nobody", [&] { ASSERT_EQ(chown(conf.c_str(), zerra::testing::UnprivilegedUid(), -1), 0); }},
      {"mode 0666", [&] { ASSERT_EQ(chmod(conf.c_str(), 0666), 0); }},
      {"folder writable by others", [&] { ASSERT_EQ(chmod(home.File("config").c_str(), 0777), 0); }},
  };
  for (const auto& c : cases) {
    WriteConf("");
    ASSERT_EQ(chown(conf.c_str(), 0, 0), 0);
    ASSERT_EQ(chmod(conf.c_str(), 0644), 0);
    ASSERT_EQ(chmod(home.File("config").c_str(), 0755), 0);
    c.loosen();
    auto r = Run({});
    EXPECT_EQ(r.status, 2) << c.name;
    EXPECT_EQ(r.err, warning + "fatal error config file: config file not found\n") << c.name;
  }
  EXPECT_TRUE(server.Calls().empty());
}

TEST_F(Zerracli, UnansweredInfoLeavesTheReducedTree) {
  server.Stop();
  auto r = Run({});
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.out, StartsWith("Failed to get info: rpc error: code = Unavailable desc = "));
  EXPECT_THAT(r.out, HasSubstr("Usage:"));
  EXPECT_THAT(r.out, Not(HasSubstr("loginU")));
  EXPECT_THAT(r.out, Not(HasSubstr("network")));

  for (auto args : {std::vector<std::string>{"--loginU", "a"}, std::vector<std::string>{"--loginU=a"}}) {
    r = Run(args);
    EXPECT_EQ(r.status, 1) << args[0];
    EXPECT_THAT(r.err, StartsWith("Error: unknown ")) << args[0];
  }
  EXPECT_THAT(r.err, StartsWith("Error: unknown flag: --loginU\n"));

  // The probes are beside enroll, so they exist in the reduced tree.
  r = Run({"probe-req"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, StartsWith("Error: required flag(s) \"x\" not set\n"));
  r = Run({"probe"});
  EXPECT_EQ(r.status, 1) << "a failure line of a command ends with status 1";
  EXPECT_THAT(r.out, HasSubstr("\nprobe failed: rpc error: code = Unavailable"));
}

TEST_F(Zerracli, HeldInfoTimesOutAfterRpcTimeout) {
  WriteConf("grpc:\n  cli:\n    rpc_timeout: 1\n");
  auto hold = std::make_shared<MgmtHold>();
  server.Script("GetInfo", MgmtAnswer::Hold(hold));
  const auto start = std::chrono::steady_clock::now();
  auto r = Run({"--version"});
  const auto took = std::chrono::steady_clock::now() - start;
  hold->Release();
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.out, StartsWith("Failed to get info: rpc error: code = DeadlineExceeded"));
  EXPECT_THAT(r.out, HasSubstr("zerracli version v26.10.5\n"));
  EXPECT_GE(took, std::chrono::milliseconds(900));
  EXPECT_LT(took, std::chrono::seconds(20));
}

TEST_F(Zerracli, VersionRunsTheWholeStartUpFirst) {
  home.Write("plugins/a.so", "not a shared object");
  server.Script("GetInfo", MgmtAnswer::ReplyJSON(kInfo));
  auto r = Run({"--version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "zerracli version v26.10.5\n");
  EXPECT_THAT(r.err, StartsWith("warning: failed to load CLI commands for service \"a\" from a.so: "));
  EXPECT_THAT(Operations(), ElementsAre("GetInfo"));
}

TEST_F(Zerracli, PluginFolderThatCannotBeListedEndsWithStatus2) {
  server.Script("GetInfo", MgmtAnswer::ReplyJSON(kInfo));
  home.Write("plugins", "a file");
  auto r = Run({"probe"});
  EXPECT_EQ(r.status, 2);
  EXPECT_THAT(r.err, StartsWith("fatal error service dir: "));
  EXPECT_EQ(r.out, "");
}

TEST_F(Zerracli, ProbeRunsThroughTheInterceptor) {
  std::filesystem::create_directories(home.File("plugins"));
  std::filesystem::copy_file(ZERRA_ECHO_PLUGIN, home.File("plugins/a.so"));
  server.Script("GetInfo", MgmtAnswer::ReplyJSON(kInfo));
  server.Script("GetInfo", MgmtAnswer::ReplyJSON(kInfo));
  auto r = Run({"probe"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "ran\n");
  EXPECT_EQ(r.err, "");
  EXPECT_THAT(Operations(), ElementsAre("GetInfo", "GetInfo"));
}

TEST_F(Zerracli, ExpiredTokenIsRefreshedAndTheFileTightened) {
  tokens.Write("token", R"({"AccessToken":"A1","RefreshToken":"R1"})");
  ASSERT_EQ(chmod(TokenFile().c_str(), 0644), 0);
  server.Script("GetInfo", MgmtAnswer::Error("shared.auth.access_token_expired"));
  server.Script("AuthRefreshToken", MgmtAnswer::ReplyJSON(R"({"access_token":"A2","refresh_token":"R2"})"));
  server.Script("GetInfo", MgmtAnswer::ReplyJSON(kInfo));
  server.Script("GetInfo", MgmtAnswer::ReplyJSON(kInfo));
  auto r = Run({"probe"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "ran\n");
  const auto calls = server.Calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[1].operation, "AuthRefreshToken");
  EXPECT_THAT(calls[1].metadata.at("authorization"), ElementsAre("A1"));
  EXPECT_THAT(calls[2].metadata.at("authorization"), ElementsAre("A2"));
  EXPECT_THAT(calls[3].metadata.at("authorization"), ElementsAre("A2"));
  EXPECT_EQ(zerra::testing::ReadFile(TokenFile()), R"({"AccessToken":"A2","RefreshToken":"R2"})");
  struct stat st {};
  ASSERT_EQ(stat(TokenFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(Zerracli, RefreshThatCannotBeWrittenCountsAsFailed) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the child as another user";
  tokens.Write("token", R"({"AccessToken":"A1","RefreshToken":"R1"})");
  for (const std::string& d : {home.path(), home.File("config"), tokens.path()})
    ASSERT_EQ(chmod(d.c_str(), 0755), 0);
  ASSERT_EQ(chmod(TokenFile().c_str(), 0644), 0);
  ASSERT_EQ(chmod(logs.path().c_str(), 0777), 0);
  server.Script("GetInfo", MgmtAnswer::Error("shared.auth.access_token_expired"));
  server.Script("AuthRefreshToken", MgmtAnswer::ReplyJSON(R"({"access_token":"A2","refresh_token":"R2"})"));
  auto o = Options({"--version"});
  o.unprivileged = true;
  auto r = zerra::testing::RunProgram(ZERRACLI_PROBE, o);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, StartsWith("failed to write to conf file: "));
  EXPECT_THAT(r.out,
              HasSubstr("\nFailed to get info: session expired, please run `zerracli user login` again: "));
  EXPECT_THAT(Operations(), ElementsAre("GetInfo", "AuthRefreshToken"));
  EXPECT_EQ(zerra::testing::ReadFile(TokenFile()), R"({"AccessToken":"A1","RefreshToken":"R1"})");
}

}  // namespace
}  // namespace zerra::cli
