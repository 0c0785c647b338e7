// zerracli run as a program against the scripted management server: start-up,
// its exit statuses and messages, the reduced tree, the token file.
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>

#include "base/json.h"
#include "controller/cli/cmd/cli_fixture.h"
#include "testing/fixture/log_env.h"
#include "testing/fixture/mgmt_server.h"
#include "testing/fixture/program.h"
#include "testing/fixture/server.h"
#include "testing/fixture/tempdir.h"
#include "testing/fixture/unprivileged.h"
#include "testing/iam/keys.h"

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

// A token with a made-up signature whose "exp" lies `ttl` from now (none when nullopt).
std::string Jwt(std::optional<std::chrono::seconds> ttl) {
  // A negative `ttl` gives a token that has already expired.
  return cmd::TestJwt(ttl);
}

// Registered during static initialisation, before the tests run; GoogleTest owns the object and
// deletes it.
const auto* const kLogEnv = ::testing::AddGlobalTestEnvironment(new zerra::testing::LogEnv);

// Service "a" pairs with plugins/a.so where a test puts one. No test supplies a plugin for "x",
// and runs that expect empty standard error show that this passes silently.
constexpr char kInfo[] = R"({"zerrac_version":"v26.10.5","service_versions":{"a":"v1","x":"v1"}})";

// Runs the program as a child process against a scripted server. Everything the child learns comes
// through the working folder, the environment, its arguments and its input. A test scripts an
// answer for each call that should get through, start-up's GetInfo included, and then checks
// status, output, recorded calls and token file.
class Zerracli : public ::testing::Test {
 protected:
  // Leaves a valid zerra.conf behind, so a test writes its own only to change something.
  void SetUp() override {
    ASSERT_TRUE(server.ok());
    WriteConf("");
  }
  // zerra.conf naming the fixture (or `target`), plus `extra`.
  void WriteConf(const std::string& extra, const std::string& target = "") {
    // `extra` comes after the api block, so it has to start at the top level of the YAML.
    home.Write("config/zerra.conf",
               "api:\n  grpc_m: " + (target.empty() ? server.target() : target) + "\n" + extra);
  }
  // The working folder matters: the child finds zerra.conf as "./config/zerra.conf" below home.
  // The variables keep it away from the token file, plugins and logs of the machine.
  Program::Options Options(std::vector<std::string> args) {
    return {.args = std::move(args),
            .env = {{"ZERRACLI_TOKEN_FILE", TokenFile()},
                    {"ZERRA_PLUGIN_DIR", home.File("plugins")},
                    {"ZERRA_LOG_DIR", logs.path()}},
            .dir = home.path()};
  }
  Program::Result Run(std::vector<std::string> args) {
    // ZERRACLI_PROBE is the program with the two probe commands added, so tests can run a command
    // whose only effect is one GetInfo.
    return zerra::testing::RunProgram(ZERRACLI_PROBE, Options(std::move(args)));
  }
  std::string TokenFile() const { return tokens.File("token"); }
  // A token file holding an access token that expires `ttl` from now, and "R0".
  std::string CacheUsableToken(std::chrono::seconds ttl = std::chrono::hours(1)) {
    // Returned as well as stored, so that a test can compare it with the authorization a call
    // carried.
    const std::string access = Jwt(ttl);
    tokens.Write("token", R"({"AccessToken":")" + access + R"(","RefreshToken":"R0"})");
    return access;
  }
  // Names of the recorded calls in the order of the server's list; comparing the whole list also
  // catches calls that should not have happened.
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

// No token file exists at this point, and that is no error: start-up makes its GetInfo, and a run
// without arguments shows the help and ends with status 0.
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
  // Without a token the entry is still sent, with an empty value. The login calls further down
  // leave it out altogether.
  EXPECT_THAT(calls[0].metadata.at("authorization"), ElementsAre(""));
  ASSERT_TRUE(calls[0].deadline) << "the start-up call has a deadline";
}

// Follows DecodeTokens through the whole program: lenient input reaches the server as the
// authorization value, while wrong input ends the run before the first call.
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
    // A server for each case starts with an empty call list, so calls[0] belongs to this case and
    // an empty list proves that no call was made.
    MgmtServer srv;
    home.Write("config/zerra.conf", "api:\n  grpc_m: " + srv.target() + "\n");
    tokens.Write("token", c.content);
    srv.Script("GetInfo", MgmtAnswer::ReplyJSON(kInfo));
    auto r = Run({});
    const auto calls = srv.Calls();
    if (c.fatal) {
      EXPECT_EQ(r.status, 2) << c.content;
      // The prefix comes from GetConfig, which puts the path before the error of DecodeTokens. The
      // rest differs by case and is not compared.
      EXPECT_THAT(r.err, StartsWith("fatal error config file: token file " + TokenFile() + ": "))
          << c.content;
      EXPECT_TRUE(calls.empty()) << c.content;
      continue;
    }
    EXPECT_EQ(r.status, 0) << c.content << r.err;
    ASSERT_FALSE(calls.empty()) << c.content;
    EXPECT_THAT(calls[0].metadata.at("authorization"), ElementsAre(c.authorization)) << c.content;
  }
}

// Uses --version to show that even a command needing no server reads the configuration first: the
// error replaces the version line, and nothing reaches the server.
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
    // Removing works because SetUp and the earlier rows have written the file; the next row writes
    // it again.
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

// Each case breaks one condition of SearchPaths: the file's owner, the file's mode, the folder's
// mode. With "./config" dropped only the system folder is left, so the test relies on there being
// no zerra.conf in /etc/zerra/controller/config. It also has to run as root, because it changes
// owners.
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
    // Puts owner and modes back to a state that SearchPaths accepts, since what the previous case
    // loosened is still on disk. Each case then fails for its own reason alone.
    WriteConf("");
    ASSERT_EQ(chown(conf.c_str(), 0, 0), 0);
    ASSERT_EQ(chmod(conf.c_str(), 0644), 0);
    ASSERT_EQ(chmod(home.File("config").c_str(), 0755), 0);
    c.loosen();
    auto r = Run({});
    EXPECT_EQ(r.status, 2) << c.name;
    // Compared whole: exactly one warning, then the error of a search that found nothing.
    EXPECT_EQ(r.err, warning + "fatal error config file: config file not found\n") << c.name;
  }
  EXPECT_TRUE(server.Calls().empty());
}

// When start-up gets no answer the program still runs, but with fewer commands: the login flags
// and "network" are gone, while the probes stay. The failure is printed on standard output and
// does not by itself change the status.
TEST_F(Zerracli, UnansweredInfoLeavesTheReducedTree) {
  const zerra::testing::ClosedPort closed;
  WriteConf("", closed.address());
  auto r = Run({});
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.out, StartsWith("Failed to get info: rpc error: code = Unavailable desc = "));
  EXPECT_THAT(r.out, HasSubstr("Usage:"));
  EXPECT_THAT(r.out, Not(HasSubstr("loginU")));
  EXPECT_THAT(r.out, Not(HasSubstr("network")));

  // Both ways of giving a flag a value must be refused; the loop compares only the part their
  // messages share.
  for (auto args : {std::vector<std::string>{"--loginU", "a"}, std::vector<std::string>{"--loginU=a"}}) {
    r = Run(args);
    EXPECT_EQ(r.status, 1) << args[0];
    EXPECT_THAT(r.err, StartsWith("Error: unknown ")) << args[0];
  }
  // r still holds the last run, "--loginU=a": the message names the flag without its value.
  EXPECT_THAT(r.err, StartsWith("Error: unknown flag: --loginU\n"));

  // The probes are beside enroll, so they exist in the reduced tree.
  CacheUsableToken();
  // A command found in the reduced tree still has its required flags checked.
  r = Run({"probe-req"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, StartsWith("Error: required flag(s) \"x\" not set\n"));
  r = Run({"probe"});
  EXPECT_EQ(r.status, 1) << "a failure line of a command ends with status 1";
  // The leading line feed shows that start-up's own failure line was printed first, so the command
  // ran after a failed start-up.
  EXPECT_THAT(r.out, HasSubstr("\nprobe failed: rpc error: code = Unavailable"));
}

// The server holds its answer, so only the client's deadline can end the call. Start-up treats
// that like an unreachable server and goes on to print the version.
TEST_F(Zerracli, HeldInfoTimesOutAfterRpcTimeout) {
  WriteConf("grpc:\n  cli:\n    rpc_timeout: 1\n");
  auto hold = std::make_shared<MgmtHold>();
  server.Script("GetInfo", MgmtAnswer::Hold(hold));
  const auto start = std::chrono::steady_clock::now();
  auto r = Run({"--version"});
  const auto took = std::chrono::steady_clock::now() - start;
  // Released only after the child has ended and the time is taken, so the answer cannot be what
  // ended the wait.
  hold->Release();
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.out, StartsWith("Failed to get info: rpc error: code = DeadlineExceeded"));
  // The version appears although GetInfo was never answered, so it does not depend on the server's
  // reply.
  EXPECT_THAT(r.out, HasSubstr("zerracli version v26.10.5\n"));
  // The lower bound shows that the call did wait about the configured second. The upper bound
  // stays below the default of 30 seconds, so ignoring rpc_timeout would fail the test.
  EXPECT_GE(took, std::chrono::milliseconds(900));
  EXPECT_LT(took, std::chrono::seconds(20));
}

// A text file named a.so cannot be loaded as a plugin. The warning proves that --version comes
// after GetInfo and plugin loading, and the status 0 that one bad plugin does not stop the
// program.
TEST_F(Zerracli, VersionRunsTheWholeStartUpFirst) {
  home.Write("plugins/a.so", "not a shared object");
  server.Script("GetInfo", MgmtAnswer::ReplyJSON(kInfo));
  auto r = Run({"--version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "zerracli version v26.10.5\n");
  EXPECT_THAT(r.err, StartsWith("warning: failed to load CLI commands for service \"a\" from a.so: "));
  EXPECT_THAT(Operations(), ElementsAre("GetInfo"));
}

// A plain file stands where the plugin folder should be, so listing it fails and the run ends
// before the probe. An absent folder is different: other tests run without one and see no error.
TEST_F(Zerracli, PluginFolderThatCannotBeListedEndsWithStatus2) {
  server.Script("GetInfo", MgmtAnswer::ReplyJSON(kInfo));
  home.Write("plugins", "a file");
  auto r = Run({"probe"});
  EXPECT_EQ(r.status, 2);
  EXPECT_THAT(r.err, StartsWith("fatal error service dir: "));
  EXPECT_EQ(r.out, "");
}

// The good case for both parts of start-up: a plugin that loads without a warning and a cached
// token that needs no login. One GetInfo is start-up's, the other the probe's.
TEST_F(Zerracli, ProbeRunsThroughTheInterceptor) {
  // copy_file does not create parent folders, so the plugin folder has to exist first.
  std::filesystem::create_directories(home.File("plugins"));
  std::filesystem::copy_file(ZERRA_ECHO_PLUGIN, home.File("plugins/a.so"));
  CacheUsableToken();
  server.Script("GetInfo", MgmtAnswer::ReplyJSON(kInfo));
  server.Script("GetInfo", MgmtAnswer::ReplyJSON(kInfo));
  auto r = Run({"probe"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "ran\n");
  EXPECT_EQ(r.err, "");
  EXPECT_THAT(Operations(), ElementsAre("GetInfo", "GetInfo"));
}

// Four calls are expected: GetInfo with a1 is refused, AuthRefreshToken fetches a2, GetInfo is
// repeated with a2, and the probe makes its own GetInfo with a2. The file starts with mode 0644
// and must end with 0600.
TEST_F(Zerracli, ExpiredTokenIsRefreshedAndTheFileTightened) {
  // Usable by its own expiry; the controller still refuses it.
  const std::string a1 = Jwt(std::chrono::hours(1));
  tokens.Write("token", R"({"AccessToken":")" + a1 + R"(","RefreshToken":"R1"})");
  ASSERT_EQ(chmod(TokenFile().c_str(), 0644), 0);
  server.Script("GetInfo", MgmtAnswer::Error("shared.auth.access_token_expired"));
  const std::string a2 = Jwt(std::chrono::hours(2));
  server.Script("AuthRefreshToken",
                MgmtAnswer::ReplyJSON(R"({"access_token":")" + a2 + R"(","refresh_token":"R2"})"));
  // Two good answers: one for the repeated start-up call, one for the probe.
  server.Script("GetInfo", MgmtAnswer::ReplyJSON(kInfo));
  server.Script("GetInfo", MgmtAnswer::ReplyJSON(kInfo));
  auto r = Run({"probe"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "ran\n");
  const auto calls = server.Calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[1].operation, "AuthRefreshToken");
  // The refresh call itself still carries the refused access token.
  EXPECT_THAT(calls[1].metadata.at("authorization"), ElementsAre(a1));
  EXPECT_THAT(calls[2].metadata.at("authorization"), ElementsAre(a2));
  EXPECT_THAT(calls[3].metadata.at("authorization"), ElementsAre(a2));
  // Both halves are replaced: keeping R1 beside the new access token would fail here.
  EXPECT_EQ(zerra::testing::ReadFile(TokenFile()), R"({"AccessToken":")" + a2 + R"(","RefreshToken":"R2"})");
  struct stat st {};
  ASSERT_EQ(stat(TokenFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// The server hands out a new pair, but the child cannot store it. The refresh then counts as
// failed: GetInfo is not repeated with A2, the user is told to log in again, and the file keeps
// the old pair. --version still ends with status 0, because a failed GetInfo does not stop
// start-up.
TEST_F(Zerracli, RefreshThatCannotBeWrittenCountsAsFailed) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the child as another user";
  tokens.Write("token", R"({"AccessToken":"A1","RefreshToken":"R1"})");
  // The other user must be able to pass through these folders and read the files, but not write to
  // them.
  for (const std::string& d : {home.path(), home.File("config"), tokens.path()})
    ASSERT_EQ(chmod(d.c_str(), 0755), 0);
  ASSERT_EQ(chmod(TokenFile().c_str(), 0644), 0);
  // The log folder is opened to everyone, so that the token file is the only thing the child
  // cannot write.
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

// The login gate.

constexpr char kPrompts[] =
    "ZERRA CLI required user login to use\nPlease Enter Your username: \nPlease Enter Your password: \n";
// "old" is no token with an expiry, so the login gate does not accept it, although start-up still
// sends it as authorization.
constexpr char kOldPair[] = R"({"AccessToken":"old","RefreshToken":"R0"})";
// The flow token must come back in the next request; tests compare it there.
constexpr char kVerifyRequired[] = R"({"state":"FLOW_STATE_VERIFY_REQUIRED","flow_token":"f1"})";
// "A" has no readable expiry either, yet the command that follows the login in the same run uses
// it.
constexpr char kAuthenticated[] =
    R"({"state":"FLOW_STATE_AUTHENTICATED","token_set":{"access_token":"A","refresh_token":"R"}})";

// Text that does not parse becomes a null value.
json::Value Request(const zerra::testing::MgmtCall& call) {
  auto v = json::Parse(call.request_json);
  return v ? *v : json::Value();
}

// Scripts the answer to start-up's GetInfo, so that a test lists only what comes after it. A test
// that starts the program again on the same server has to script another one.
class ZerracliLogin : public Zerracli {
 protected:
  void SetUp() override {
    Zerracli::SetUp();
    server.Script("GetInfo", MgmtAnswer::ReplyJSON(kInfo));
  }
  // Types the user name and, once echo is off, the password.
  static void TypeCredentials(Program& p) {
    // The waiting step sets the order: a password typed before echo is off would show up on the
    // terminal and break the checks that "pw" is absent.
    ASSERT_TRUE(p.Type("alice\n"));
    ASSERT_TRUE(p.AwaitEcho(false));
    ASSERT_TRUE(p.Type("pw\n"));
  }
  // Same options, but with a terminal as input, which the password prompt needs in order to switch
  // echo off.
  Program::Options AtTerminal(std::vector<std::string> args) {
    auto o = Options(std::move(args));
    o.input = Program::Input::kTerminal;
    return o;
  }
  // The calls after start-up's GetInfo.
  std::vector<zerra::testing::MgmtCall> LoginCalls() const {
    auto calls = server.Calls();
    // Drops the first call without looking at its name, so it fits only runs that got as far as
    // start-up's GetInfo.
    if (!calls.empty()) calls.erase(calls.begin());
    return calls;
  }
  mode_t TokenFileMode() const {
    struct stat st {};
    // A file that cannot be examined gives 0, which differs from the 0600 that is expected.
    return stat(TokenFile().c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }
};

// The whole login at a terminal: AuthFlowInit sends the user name, AuthFlowVerify the password
// with the flow token, and only then does the probe make its GetInfo. The new pair is used at once
// and also stored.
TEST_F(ZerracliLogin, PasswordAtThePromptIsNotEchoedAndTheTokensAreKept) {
  server.Script("AuthFlowInit", MgmtAnswer::ReplyJSON(kVerifyRequired));
  server.Script("AuthFlowVerify", MgmtAnswer::ReplyJSON(kAuthenticated));
  server.Script("GetInfo", MgmtAnswer::ReplyJSON(kInfo));
  Program p(ZERRACLI_PROBE, AtTerminal({"probe"}));
  TypeCredentials(p);
  auto r = p.Wait();
  EXPECT_EQ(r.status, 0) << r.err;
  // The prompts go to standard output ahead of the command's own line, so a script reading that
  // output sees them too.
  EXPECT_EQ(r.out, std::string(kPrompts) + "ran\n");
  EXPECT_EQ(r.err, "");
  EXPECT_THAT(r.terminal, HasSubstr("alice"));
  // The terminal text holds what was echoed: the user name appears, the password must not.
  EXPECT_THAT(r.terminal, Not(HasSubstr("pw")));

  const auto calls = LoginCalls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].operation, "AuthFlowInit");
  const json::Value init = Request(calls[0]);
  EXPECT_EQ(init["method"], "CREDENTIAL_METHOD_USERNAME_PASSWORD");
  EXPECT_EQ(init["username"], "alice");
  // Identifiers the user did not give must be absent from the request, not sent empty.
  EXPECT_FALSE(init.contains("phone") || init.contains("email"));
  const json::Value& device = init["device_info"];
  EXPECT_EQ(device["os"], "linux");
  EXPECT_EQ(device["category"], "7");
  EXPECT_EQ(device["type"], "4");
  EXPECT_EQ(device["version"], "v26.10.5");
  EXPECT_TRUE(device["name"].is_string());
  EXPECT_EQ(calls[1].operation, "AuthFlowVerify");
  // Comparing the whole object also rules out extra members, such as the user name sent a second
  // time.
  EXPECT_EQ(Request(calls[1]), json::Parse(R"({"flow_token":"f1","password":"pw"})").value());
  // The two login calls carry no authorization entry at all, not even an empty one, and no
  // deadline, unlike start-up's GetInfo.
  for (const auto& c : {calls[0], calls[1]}) {
    EXPECT_FALSE(c.metadata.contains("authorization")) << c.operation;
    EXPECT_FALSE(c.deadline) << c.operation;
  }
  // The probe's call already uses the token received a moment ago.
  EXPECT_THAT(calls[2].metadata.at("authorization"), ElementsAre("A"));
  EXPECT_EQ(zerra::testing::ReadFile(TokenFile()), R"({"AccessToken":"A","RefreshToken":"R"})");
  EXPECT_EQ(TokenFileMode(), 0600u);
}

// The password is accepted, but a code is asked for as well. The flow token changes from f1 to f2
// on the way, and both MFA requests must carry the newer one.
TEST_F(ZerracliLogin, OneMfaStepWithTheCodeShown) {
  server.Script("AuthFlowInit", MgmtAnswer::ReplyJSON(kVerifyRequired));
  server.Script("AuthFlowVerify", MgmtAnswer::ReplyJSON(R"({"state":"FLOW_STATE_MFA_VERIFY","flow_token":"f2",
      "available_mfa_methods":[{"method":"MFA_METHOD_SMS"},{"method":"MFA_METHOD_EMAIL"}]})"));
  // The code in this reply must not be used: the request checked below carries the typed one.
  server.Script("AuthFlowGetChallenge", MgmtAnswer::ReplyJSON(R"({"code":"ignored"})"));
  server.Script("AuthFlowMfaVerify", MgmtAnswer::ReplyJSON(kAuthenticated));
  server.Script("GetInfo", MgmtAnswer::ReplyJSON(kInfo));
  Program p(ZERRACLI_PROBE, AtTerminal({"probe"}));
  TypeCredentials(p);
  // Echo has to be back on after the password, since the code is meant to be seen while it is
  // typed.
  ASSERT_TRUE(p.AwaitEcho(true));
  ASSERT_TRUE(p.Type("123456\n"));
  auto r = p.Wait();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, std::string(kPrompts) + "This account requires MFA, please enter the code: \nran\n");
  EXPECT_THAT(r.terminal, HasSubstr("123456"));
  EXPECT_THAT(r.terminal, Not(HasSubstr("pw")));
  const auto calls = LoginCalls();
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[2].operation, "AuthFlowGetChallenge");
  // SMS is listed first, yet EMAIL is requested, so the choice does not simply take the first
  // entry.
  EXPECT_EQ(Request(calls[2]), json::Parse(R"({"flow_token":"f2","mfa_method":"MFA_METHOD_EMAIL"})").value());
  EXPECT_EQ(calls[3].operation, "AuthFlowMfaVerify");
  EXPECT_EQ(Request(calls[3]), json::Parse(R"({"flow_token":"f2","code":"123456"})").value());
  EXPECT_EQ(zerra::testing::ReadFile(TokenFile()), R"({"AccessToken":"A","RefreshToken":"R"})");
}

// Each row stops the login at a different point. Whatever the point, the run ends with status 1,
// prints the error and the usage, does not run the command, and leaves the old pair in the file.
// The list of operations shows where the flow stopped.
TEST_F(ZerracliLogin, FailuresEndWithStatus1AndKeepTheOldPair) {
  const auto verify = [](const std::string& json) { return std::pair{"AuthFlowVerify", json}; };
  // Builds an AuthFlowVerify answer that asks for MFA with the given JSON list of methods.
  const auto mfa = [](const std::string& methods) {
    return std::pair{
        "AuthFlowVerify",
        R"({"state":"FLOW_STATE_MFA_VERIFY","flow_token":"f2","available_mfa_methods":)" + methods + "}"};
  };
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> replies;  // after an AuthFlowInit in state 5
    std::string input;                                         // standard input (the MFA code)
    std::string error;                                         // after "Error: "
    std::vector<std::string> operations;                       // after AuthFlowInit
  } cases[] = {
      {"init authenticated", {}, "", "unexpected login flow state: 1", {}},
      {"mfa setup",
       {verify(R"({"state":"FLOW_STATE_MFA_SETUP"})")},
       "",
       "this account must set up MFA before it can log in; please complete MFA setup from the web console "
       "first",
       {"AuthFlowVerify"}},
      {"state 0", {verify(R"({"state":0})")}, "", "unexpected login state: 0", {"AuthFlowVerify"}},
      {"state 4", {verify(R"({"state":4})")}, "", "unexpected login state: 4", {"AuthFlowVerify"}},
      {"state 5", {verify(R"({"state":5})")}, "", "unexpected login state: 5", {"AuthFlowVerify"}},
      {"state 42", {verify(R"({"state":42})")}, "", "unexpected login state: 42", {"AuthFlowVerify"}},
      {"no token set",
       {verify(R"({"state":1})")},
       "",
       "login succeeded but no token was returned",
       {"AuthFlowVerify"}},
      {"no methods", {mfa("[]")}, "", "no MFA method available for this account", {"AuthFlowVerify"}},
      {"method 0",
       {mfa(R"([{"method":0}])")},
       "",
       "no MFA method available for this account",
       {"AuthFlowVerify"}},
      {"mfa not complete",
       {mfa(R"([{"method":1}])"), {"AuthFlowGetChallenge", "{}"}, {"AuthFlowMfaVerify", R"({"state":2})"}},
       "123456\n",
       "mfa verification did not complete login (state 2)",
       {"AuthFlowVerify", "AuthFlowGetChallenge", "AuthFlowMfaVerify"}},
      {"mfa without token set",
       {mfa(R"([{"method":1}])"), {"AuthFlowGetChallenge", "{}"}, {"AuthFlowMfaVerify", R"({"state":1})"}},
       "123456\n",
       "login succeeded but no token was returned",
       {"AuthFlowVerify", "AuthFlowGetChallenge", "AuthFlowMfaVerify"}},
      {"empty code",
       {mfa(R"([{"method":3}])"), {"AuthFlowGetChallenge", "{}"}},
       "\n",
       "unexpected newline",
       {"AuthFlowVerify", "AuthFlowGetChallenge"}},
  };
  // A separate server for each row keeps unused answers and recorded calls from leaking into the
  // next one.
  for (const auto& c : cases) {
    MgmtServer srv;
    home.Write("config/zerra.conf", "api:\n  grpc_m: " + srv.target() + "\n");
    tokens.Write("token", kOldPair);
    srv.Script("GetInfo", MgmtAnswer::ReplyJSON(kInfo));
    srv.Script("AuthFlowInit",
               MgmtAnswer::ReplyJSON(c.name == "init authenticated" ? R"({"state":1,"flow_token":"f1"})"
                                                                    : kVerifyRequired));
    for (const auto& [op, reply] : c.replies) srv.Script(op, MgmtAnswer::ReplyJSON(reply));
    // The credentials come as flags, so standard input is free for the MFA code.
    auto o = Options({"probe", "--loginU", "alice", "--loginP", "pw"});
    o.stdin_text = c.input;
    auto r = zerra::testing::RunProgram(ZERRACLI_PROBE, o);
    EXPECT_EQ(r.status, 1) << c.name;
    // The line feed after the message means that the full text is compared, not just its
    // beginning.
    EXPECT_THAT(r.err, StartsWith("Error: " + c.error + "\n")) << c.name;
    EXPECT_THAT(r.err, HasSubstr("Usage:")) << c.name;
    EXPECT_THAT(r.out, Not(HasSubstr("ran"))) << c.name;
    EXPECT_EQ(zerra::testing::ReadFile(TokenFile()), kOldPair) << c.name;
    std::vector<std::string> ops;
    for (const auto& call : srv.Calls()) ops.push_back(call.operation);
    std::vector<std::string> want = {"GetInfo", "AuthFlowInit"};
    // An exact list: a repeated call, or one made after the failure, would fail the row. With an
    // empty code, for example, AuthFlowMfaVerify must not appear.
    want.insert(want.end(), c.operations.begin(), c.operations.end());
    EXPECT_EQ(ops, want) << c.name;
  }
}

// Errors from the server are passed on as they came, with code and text. The second run offers a
// method number that the client has no name for, and it must go back to the server unchanged.
TEST_F(ZerracliLogin, RefusedCallAndUnnamedMfaMethodAreReportedAsTheyAre) {
  tokens.Write("token", kOldPair);
  server.Script("AuthFlowInit", MgmtAnswer::Error("shared.auth.user.not_found"));
  auto r = Run({"probe", "--loginU", "alice", "--loginP", "pw"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, StartsWith("Error: rpc error: code = Unknown desc = {"));
  EXPECT_THAT(r.err, HasSubstr("shared.auth.user.not_found"));
  EXPECT_THAT(r.err, HasSubstr("Usage:"));
  EXPECT_EQ(r.out, "");

  // The answer scripted by SetUp was used up by the first run.
  server.Script("GetInfo", MgmtAnswer::ReplyJSON(kInfo));
  server.Script("AuthFlowInit", MgmtAnswer::ReplyJSON(kVerifyRequired));
  server.Script(
      "AuthFlowVerify",
      MgmtAnswer::ReplyJSON(R"({"state":2,"flow_token":"f2","available_mfa_methods":[{"method":99}]})"));
  server.Script("AuthFlowGetChallenge",
                MgmtAnswer::Status(grpc::StatusCode::UNAVAILABLE, "sms gateway down"));
  r = Run({"probe", "--loginU", "alice", "--loginP", "pw"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, StartsWith("Error: rpc error: code = Unavailable desc = sms gateway down\n"));
  const auto calls = server.Calls();
  ASSERT_EQ(calls.back().operation, "AuthFlowGetChallenge");
  // The unnamed method is sent as the number 99, where a named one would appear as text.
  EXPECT_EQ(Request(calls.back()), json::Parse(R"({"flow_token":"f2","mfa_method":99})").value());
  EXPECT_EQ(zerra::testing::ReadFile(TokenFile()), kOldPair);
}

// Three ways in which the prompts cannot be answered: no input at all, input from a pipe, and
// input that ends at the password. In each of them the program gives up before the first login
// call.
TEST_F(ZerracliLogin, InputThatEndsOrIsNoTerminal) {
  auto r = Run({"probe"});  // empty standard input
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "ZERRA CLI required user login to use\nPlease Enter Your username: \n");
  EXPECT_THAT(r.err, StartsWith("Error: please enter your username\n"));

  server.Script("GetInfo", MgmtAnswer::ReplyJSON(kInfo));
  auto o = Options({"probe"});
  // The user name is accepted from a pipe, but the password is not: switching echo off needs a
  // terminal and fails with ENOTTY, whose text is the error shown. The "pw" line therefore does
  // not help.
  o.stdin_text = "alice\npw\n";
  r = zerra::testing::RunProgram(ZERRACLI_PROBE, o);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, kPrompts);
  EXPECT_THAT(r.err, StartsWith("Error: Inappropriate ioctl for device\n"));

  server.Script("GetInfo", MgmtAnswer::ReplyJSON(kInfo));
  Program p(ZERRACLI_PROBE, AtTerminal({"probe"}));
  ASSERT_TRUE(p.Type("alice\n"));
  // Ending the input only after echo is off makes sure that it hits the password prompt and not
  // the user name.
  ASSERT_TRUE(p.AwaitEcho(false));
  ASSERT_TRUE(p.Type("\x04"));  // end of input at the start of a line
  r = p.Wait();
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, StartsWith("Error: please enter your password\n"));

  // Covers all three runs, since they share one server.
  for (const auto& c : server.Calls()) EXPECT_EQ(c.operation, "GetInfo");
}

// The gate looks at the expiry inside the token. A made-up signature is no obstacle, because
// judging the token is left to the server. An expiry in the past, none at all, or text that is no
// token leads to the prompt.
TEST_F(ZerracliLogin, CachedTokenIsUsedWhileItsExpiryIsAhead) {
  const std::string future_foreign = Jwt(std::chrono::hours(1));
  struct Case {
    std::string name, access;
    bool prompt;
  } cases[] = {
      {"an hour ahead", future_foreign, false},
      {"a second ago", Jwt(std::chrono::seconds(-1)), true},
      {"without exp", Jwt(std::nullopt), true},
      {"not a token", "opaque-token", true},
  };
  for (const auto& c : cases) {
    MgmtServer srv;
    home.Write("config/zerra.conf", "api:\n  grpc_m: " + srv.target() + "\n");
    tokens.Write("token", R"({"AccessToken":")" + c.access + R"(","RefreshToken":"R0"})");
    srv.Script("GetInfo", MgmtAnswer::ReplyJSON(kInfo));
    // Used only by the row that does not prompt; the other rows stop before the probe's call.
    srv.Script("GetInfo", MgmtAnswer::ReplyJSON(kInfo));
    auto r = Run({"probe"});
    if (c.prompt) {
      // Status 1 follows from the empty standard input: the prompt appears and finds no user name.
      EXPECT_EQ(r.status, 1) << c.name;
      EXPECT_THAT(r.out, StartsWith("ZERRA CLI required user login to use\n")) << c.name;
    } else {
      EXPECT_EQ(r.status, 0) << c.name << r.err;
      EXPECT_EQ(r.out, "ran\n") << c.name;
    }
  }
}

// Goes through the combinations in turn: user name alone with a usable token, password alone
// without one, then both flags together.
TEST_F(ZerracliLogin, LoginFlagsCountOnlyTogether) {
  // One flag alone is ignored: a usable token runs the command, none prompts.
  const std::string cached = CacheUsableToken();
  server.Script("GetInfo", MgmtAnswer::ReplyJSON(kInfo));
  auto r = Run({"probe", "--loginU", "alice"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "ran\n");

  // Replaces the usable token, so that this run has to face the gate with only one flag.
  tokens.Write("token", kOldPair);
  server.Script("GetInfo", MgmtAnswer::ReplyJSON(kInfo));
  r = Run({"probe", "--loginP", "pw"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.out, StartsWith("ZERRA CLI required user login to use\n"));
  EXPECT_THAT(r.err, StartsWith("Error: please enter your username\n"));
  // Has to stand before the third run, which does make login calls.
  for (const auto& c : server.Calls()) EXPECT_EQ(c.operation, "GetInfo");

  // Both log in even with a usable token, and replace it.
  CacheUsableToken();
  server.Script("GetInfo", MgmtAnswer::ReplyJSON(kInfo));
  server.Script("AuthFlowInit", MgmtAnswer::ReplyJSON(kVerifyRequired));
  server.Script("AuthFlowVerify", MgmtAnswer::ReplyJSON(kAuthenticated));
  server.Script("GetInfo", MgmtAnswer::ReplyJSON(kInfo));
  // The blank in the password checks that the value arrives whole, as one argument.
  r = Run({"probe", "--loginU", "bob", "--loginP", "secret word"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "ran\n");
  const auto calls = server.Calls();
  ASSERT_GE(calls.size(), 3u);
  // Counted from the end, because earlier runs share the list: the last three calls are
  // AuthFlowInit, AuthFlowVerify and the probe's GetInfo.
  EXPECT_EQ(Request(calls[calls.size() - 3])["username"], "bob");
  EXPECT_EQ(Request(calls[calls.size() - 2])["password"], "secret word");
  EXPECT_EQ(zerra::testing::ReadFile(TokenFile()), R"({"AccessToken":"A","RefreshToken":"R"})");
}

// Help, the version and a wrong argument count are settled before the login gate, so nobody types
// a password for a command that would not run anyway.
TEST_F(ZerracliLogin, CommandsThatDoNotRunAskForNoLogin) {
  struct Case {
    std::vector<std::string> args;
    int status;
  } cases[] = {{{"probe", "--help"}, 0}, {{"--version"}, 0}, {{"probe", "extra"}, 1}};
  for (const auto& c : cases) {
    // Each run uses one answer for start-up; for the first run there is also the one from SetUp.
    server.Script("GetInfo", MgmtAnswer::ReplyJSON(kInfo));
    auto r = Run(c.args);
    EXPECT_EQ(r.status, c.status) << c.args[0];
    EXPECT_THAT(r.out, Not(HasSubstr("ZERRA CLI required user login"))) << c.args[0];
  }
  for (const auto& c : server.Calls()) EXPECT_EQ(c.operation, "GetInfo");
}

// Required flags are checked later than the argument count: the login comes first, and only then
// is the absent --x reported. The new tokens stay in the file although the command did not run. No
// second GetInfo is scripted, because the probe's body is not reached.
TEST_F(ZerracliLogin, RequiredFlagIsCheckedAfterTheLogin) {
  server.Script("AuthFlowInit", MgmtAnswer::ReplyJSON(kVerifyRequired));
  server.Script("AuthFlowVerify", MgmtAnswer::ReplyJSON(kAuthenticated));
  Program p(ZERRACLI_PROBE, AtTerminal({"probe-req"}));
  TypeCredentials(p);
  auto r = p.Wait();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, kPrompts);
  EXPECT_THAT(r.err, StartsWith("Error: required flag(s) \"x\" not set\n"));
  EXPECT_EQ(zerra::testing::ReadFile(TokenFile()), R"({"AccessToken":"A","RefreshToken":"R"})");
}

// Whether the token file can be written is checked before the login starts, with flags as well as
// at the prompt. The file is readable but not writable for the child, so start-up works and the
// gate is what fails.
TEST_F(ZerracliLogin, TokensThatCannotBeWrittenFailTheGate) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the child as another user";
  tokens.Write("token", kOldPair);
  for (const std::string& d : {home.path(), home.File("config"), tokens.path()})
    ASSERT_EQ(chmod(d.c_str(), 0755), 0);
  ASSERT_EQ(chmod(TokenFile().c_str(), 0644), 0);
  ASSERT_EQ(chmod(logs.path().c_str(), 0777), 0);
  // These two answers must stay unused; they are there so that a login started too early would
  // succeed and be noticed in the list of calls.
  server.Script("AuthFlowInit", MgmtAnswer::ReplyJSON(kVerifyRequired));
  server.Script("AuthFlowVerify", MgmtAnswer::ReplyJSON(kAuthenticated));
  auto o = Options({"probe", "--loginU", "alice", "--loginP", "pw"});
  o.unprivileged = true;
  auto r = zerra::testing::RunProgram(ZERRACLI_PROBE, o);
  EXPECT_EQ(r.status, 1);
  // The text is the one from CheckTokenFileWritable, with the failed step, the path and the hint
  // about the variable.
  EXPECT_THAT(r.err, StartsWith("Error: cannot write the token file: open " + TokenFile() +
                                 ": Permission denied (set ZERRACLI_TOKEN_FILE to use another token file)\n"));
  EXPECT_EQ(r.out, "");
  // No session is opened whose tokens would be lost.
  EXPECT_THAT(Operations(), ElementsAre("GetInfo"));
  EXPECT_EQ(zerra::testing::ReadFile(TokenFile()), kOldPair);

  // At the prompt: refused before the user name is asked for.
  auto asked = Options({"probe"});
  asked.unprivileged = true;
  asked.input = Program::Input::kTerminal;
  server.Script("GetInfo", MgmtAnswer::ReplyJSON(kInfo));
  Program p(ZERRACLI_PROBE, asked);
  auto prompted = p.Wait();
  EXPECT_EQ(prompted.status, 1);
  // Not even the first prompt line was printed, so the user typed nothing in vain.
  EXPECT_EQ(prompted.out, "");
  EXPECT_THAT(prompted.err, HasSubstr("ZERRACLI_TOKEN_FILE"));
  EXPECT_THAT(Operations(), ElementsAre("GetInfo", "GetInfo"));

  // The next run still finds the old pair.
  server.Script("GetInfo", MgmtAnswer::ReplyJSON(kInfo));
  Run({"--version"});
  // This run is not unprivileged and sends "old", which shows that the failed logins left the file
  // usable.
  EXPECT_THAT(server.Calls().back().metadata.at("authorization"), ElementsAre("old"));
}

// With mode 0600 the other user cannot even read the file. GetConfig fails on that at once, so the
// run ends with status 2 and no call, whereas a file that is only unwritable gets through
// start-up.
TEST_F(Zerracli, TokenFileOfAnotherUserNamesTheVariable) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the child as another user";
  tokens.Write("token", R"({"AccessToken":"a","RefreshToken":"r"})");
  for (const std::string& d : {home.path(), home.File("config"), tokens.path()})
    ASSERT_EQ(chmod(d.c_str(), 0755), 0);
  ASSERT_EQ(chmod(TokenFile().c_str(), 0600), 0);
  ASSERT_EQ(chmod(logs.path().c_str(), 0777), 0);
  // Which command is given does not matter here, since the run ends before commands are looked at.
  auto o = Options({"network", "available"});
  o.unprivileged = true;
  auto r = zerra::testing::RunProgram(ZERRACLI_PROBE, o);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "fatal error config file: open " + TokenFile() +
                       ": Permission denied (set ZERRACLI_TOKEN_FILE to use another token file)\n");
  EXPECT_TRUE(server.Calls().empty());

  // The root help says where the tokens are kept and how to move them.
  tokens.Write("token", "");
  server.Script("GetInfo", MgmtAnswer::ReplyJSON(kInfo));
  auto help = Run({"--help"});
  EXPECT_EQ(help.status, 0);
  // The help names the default path even though the variable points elsewhere in this run.
  EXPECT_THAT(help.out, HasSubstr("/var/run/zerrac.token; set ZERRACLI_TOKEN_FILE"));
}

// The usable token makes sure that the status comes from the unknown name and not from a login
// that was not answered.
TEST_F(Zerracli, HiddenNoHelpIsNoCommand) {
  server.Script("GetInfo", MgmtAnswer::ReplyJSON(kInfo));
  CacheUsableToken();
  auto r = Run({"no-help"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, StartsWith("Error: unknown command \"no-help\" for \"zerracli\""));
}

// Here the server does answer, but with an error, and the result is the same reduced tree as with
// an unreachable one. Neither the login flags nor the prompt exist in it.
TEST_F(ZerracliLogin, ReducedTreeHasNoLoginFlags) {
  // A server of its own is needed, because SetUp has already scripted a good GetInfo on the shared
  // one.
  MgmtServer srv;
  home.Write("config/zerra.conf", "api:\n  grpc_m: " + srv.target() + "\n");
  srv.Script("GetInfo", MgmtAnswer::Error("shared.unavailable"));
  auto r = Run({"probe", "--loginU", "a"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.out, StartsWith("Failed to get info: "));
  EXPECT_THAT(r.out, Not(HasSubstr("ZERRA CLI required user login")));
  EXPECT_THAT(r.err, StartsWith("Error: unknown flag: --loginU\n"));
}

}  // namespace
}  // namespace zerra::cli
