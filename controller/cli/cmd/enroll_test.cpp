// zerracli enroll run as a program against the scripted management server,
// logged in through a token file whose access token expires an hour ahead.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "base/json.h"
#include "controller/cli/cmd/test_jwt.h"
#include "controller/proto/management/enroll_print_cases.h"
#include "testing/fixture/log_env.h"
#include "testing/fixture/mgmt_server.h"
#include "testing/fixture/program.h"
#include "testing/fixture/tempdir.h"

namespace zerra::cli {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using zerra::testing::MgmtAnswer;
using zerra::testing::MgmtServer;
using zerra::testing::Program;
using zerra::testing::TempDir;
using Words = std::vector<std::string>;

// Registered during static initialisation, before the tests run. GoogleTest takes ownership of the
// environment, so the object made with new is not deleted here.
const auto* const kLogEnv = ::testing::AddGlobalTestEnvironment(new zerra::testing::LogEnv);

// Requests are compared as parsed values, so spacing in the JSON text does not matter. The result
// is unwrapped without a check, so the text must be valid JSON.
json::Value Parse(const std::string& text) {
  return json::Parse(text).value();
}

// Each test gets a fresh fixture, hence its own server, directories and cached token. Within one
// test the server and its record of calls live on across several runs of the program.
class ZerracliEnroll : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.ok());
    // The path is relative to the program's working directory, which Run sets to home. This is how
    // a run finds the scripted server.
    home.Write("config/zerra.conf", "api:\n  grpc_m: " + server.target() + "\n");
    tokens.Write("token", R"({"AccessToken":")" + access + R"(","RefreshToken":"R0"})");
  }
  // One run of "zerracli enroll <args>" after a start-up that the controller answers.
  Program::Result Enrol(Words args, bool info = true) {
    // Start-up asks for GetInfo on each run, so each run gets its own answer. With info false
    // nothing is scripted, and start-up goes on without the controller's information.
    if (info) server.Script("GetInfo", MgmtAnswer::ReplyJSON("{}"));
    args.insert(args.begin(), "enroll");
    return Run(std::move(args));
  }
  // Starts a program with the fixture's token file, plugin and log directories. The program can be
  // replaced, for example by a shell when a test needs redirection; zerracli started from that
  // shell still gets the same environment and working directory.
  Program::Result Run(Words args, const std::string& program = ZERRACLI) {
    return zerra::testing::RunProgram(program, {.args = std::move(args),
                                                .env = {{"ZERRACLI_TOKEN_FILE", tokens.File("token")},
                                                        {"ZERRA_PLUGIN_DIR", home.File("plugins")},
                                                        {"ZERRA_LOG_DIR", logs.path()}},
                                                .dir = home.path()});
  }
  // The calls after start-up's GetInfo.
  std::vector<zerra::testing::MgmtCall> EnrollCalls() const {
    std::vector<zerra::testing::MgmtCall> calls;
    // The server's record grows with each run, so tests that loop over cases note the count
    // beforehand and expect exactly one more.
    for (auto& c : server.Calls())
      if (c.operation != "GetInfo") calls.push_back(c);
    return calls;
  }

  MgmtServer server;
  TempDir home{"zerracli-home"};
  TempDir tokens{"zerracli-tokens"};
  TempDir logs{"zerracli-logs"};
  const std::string access = cmd::TestJwt(std::chrono::hours(1));
};

TEST_F(ZerracliEnroll, PrintsTheRepliesAsKeyValueLines) {
  for (const auto& c : management::testcases::kEnrollPrintCases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const size_t before = EnrollCalls().size();
    server.Script(c.operation, MgmtAnswer::ReplyJSON(c.reply_json));
    // Taken before the program starts, so it is no later than the moment the call's deadline is
    // set.
    const auto start = std::chrono::system_clock::now();
    auto r = Enrol(c.args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    const auto calls = EnrollCalls();
    // An assertion that stops the test, because the lines below read calls.back(), which is
    // undefined on an empty vector.
    ASSERT_EQ(calls.size(), before + 1);
    EXPECT_EQ(calls.back().operation, c.operation);
    EXPECT_EQ(Parse(calls.back().request_json), Parse(c.request_json));
    // The gate's token goes along, fetch-script's included, under the default
    // grpc.cli.rpc_timeout of 30 s.
    EXPECT_THAT(calls.back().metadata.at("authorization"), ElementsAre(access));
    ASSERT_TRUE(calls.back().deadline);
    // The program sets its deadline somewhere between start and its exit, so the value is
    // bracketed with a second of slack on each side. A call made 0.2 s after start gets start +
    // 30.2 s: above start + 29 s, and below the 31 s counted from the present moment, which is
    // later still.
    EXPECT_GE(*calls.back().deadline, start + std::chrono::seconds(29));
    EXPECT_LE(*calls.back().deadline, std::chrono::system_clock::now() + std::chrono::seconds(31));
  }
}

// The server type is a default for a missing --type only: a word that does not match, even the
// empty one, leaves the type out of the request. A repeated --service adds a name, while a comma
// inside one stays part of it, so "a,b" and "c" make two names, not three. The negative ttl is
// passed on unchanged, written as text because protobuf's JSON form quotes 64-bit integers. Extra
// words after the flags of status do not reach the request.
TEST_F(ZerracliEnroll, FlagsTravelAsGivenAndTypeWordsMatchExactly) {
  struct Case {
    Words args;
    std::string operation, request;
  } cases[] = {
      {{"create-node", "--parent-network", "p", "--name", "x"},
       "CreateNode",
       R"({"parent_network_id":"p","name":"x","type":"TYPE_SERVER","managed":true})"},
      {{"create-node", "--type", "Router"}, "CreateNode", R"({"managed":true})"},
      {{"create-node", "--type", "lb"}, "CreateNode", R"({"type":"TYPE_LOAD_BALANCER","managed":true})"},
      {{"create-node", "--type", "lbx"}, "CreateNode", R"({"managed":true})"},
      {{"create-node", "--type", ""}, "CreateNode", R"({"managed":true})"},
      {{"create-node", "--type", "ap", "--service", "a,b", "--service", "c", "--description", "d"},
       "CreateNode",
       R"({"type":"TYPE_ACCESS_POINT","managed":true,"description":"d","service_names":["a,b","c"]})"},
      {{"mint-token", "--ttl", "-5", "--label", "l"},
       "MintEnrollmentToken",
       R"({"ttl_seconds":"-5","label":"l"})"},
      {{"status", "--node-id", "n", "a", "b"}, "GetEnrollmentStatus", R"({"node_id":"n"})"},
      {{"status", "--token-id", "t", "--node-id", "n"},
       "GetEnrollmentStatus",
       R"({"node_id":"n","token_id":"t"})"},
      {{"fetch-script"}, "FetchBootstrapScript", "{}"},
  };
  // The replies are empty objects, since only the request is of interest in this loop.
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const size_t before = EnrollCalls().size();
    server.Script(c.operation, MgmtAnswer::ReplyJSON("{}"));
    auto r = Enrol(c.args);
    EXPECT_EQ(r.status, 0) << r.err;
    const auto calls = EnrollCalls();
    ASSERT_EQ(calls.size(), before + 1);
    EXPECT_EQ(calls.back().operation, c.operation);
    EXPECT_EQ(Parse(calls.back().request_json), Parse(c.request));
  }
  // An empty reply still prints its lines: the fields hold their protobuf defaults, so the id is
  // blank, the state is the enum's zero value and the list is empty.
  server.Script("CreateNode", MgmtAnswer::ReplyJSON("{}"));
  EXPECT_EQ(Enrol({"create-node", "--parent-network", "p", "--name", "x"}).out,
            "node_id: \nenrollment_state: ENROLLMENT_UNBOUND\nservice_names: []\n");
}

// Each command has its own failure prefix, followed by the gRPC status text. The refusal is the
// same for all seven, so a difference in output comes from the command.
TEST_F(ZerracliEnroll, RefusedCallPrintsItsLineAndEndsWithStatus1) {
  struct Case {
    Words args;
    std::string operation, failure;
  } cases[] = {
      {{"create-node"}, "CreateNode", "fail to create node:"},
      {{"mint-token"}, "MintEnrollmentToken", "fail to mint token:"},
      {{"fetch-script", "--token", "T"}, "FetchBootstrapScript", "fail to fetch script:"},
      {{"status"}, "GetEnrollmentStatus", "fail to get status:"},
      {{"list-tokens"}, "ListEnrollmentTokens", "fail to list tokens:"},
      {{"unbind"}, "UnbindNode", "fail to unbind node:"},
      {{"revoke-token", "--token-id", "u"}, "RevokeEnrollmentToken", "fail to revoke token:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failure);
    server.Script(c.operation, MgmtAnswer::Error("zerra.node.not_found", {}, "no such one"));
    auto r = Enrol(c.args);
    EXPECT_EQ(r.status, 1);
    // A script piped into a shell gets the script or nothing.
    const bool script = c.operation == "FetchBootstrapScript";
    // The failure line of fetch-script is expected on standard error with standard output empty;
    // for the other commands it is the reverse.
    const std::string& line = script ? r.err : r.out;
    EXPECT_EQ(script ? r.out : r.err, "");
    EXPECT_THAT(line, StartsWith(c.failure + " rpc error: code = Unknown desc = {"));
    EXPECT_THAT(line, HasSubstr("zerra.node.not_found"));
    // The first newline must also be the last character, so the failure takes exactly one line.
    // For empty text both sides would equal npos, which is why the StartsWith check above matters
    // too.
    EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
  }
}

TEST_F(ZerracliEnroll, StalledControllerEndsTheCallAtItsDeadline) {
  // Replaces the configuration from SetUp with one that adds a one-second timeout, so the test
  // need not wait for the default.
  home.Write("config/zerra.conf",
             "api:\n  grpc_m: " + server.target() + "\ngrpc:\n  cli:\n    rpc_timeout: 1\n");
  auto hold = std::make_shared<zerra::testing::MgmtHold>();
  server.Script("MintEnrollmentToken", MgmtAnswer::Hold(hold));
  auto r = Enrol({"mint-token", "--node-id", "n"});
  // Released only after the program has exited, so it was the client's own deadline that ended the
  // call. Until then the server's handler is still holding its answer.
  hold->Release();
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.out, StartsWith("fail to mint token: the controller did not answer within 1s "
                                "(grpc.cli.rpc_timeout): rpc error: code = DeadlineExceeded"));
  EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << r.out;
}

TEST_F(ZerracliEnroll, ScriptThatCannotBeWrittenIsAFailure) {
  // Scripted by hand because this test goes through Run directly, not through Enrol.
  server.Script("GetInfo", MgmtAnswer::ReplyJSON("{}"));
  server.Script("FetchBootstrapScript", MgmtAnswer::ReplyJSON(R"({"content":"ZWNobw==","node_id":"n1"})"));
  // On Linux a write to /dev/full fails with "no space left on device". A shell is needed for the
  // redirection, and its exit status is that of zerracli, the last command it ran.
  auto r = Run({"-c", std::string(ZERRACLI) + " enroll fetch-script --token T >/dev/full"}, "/bin/sh");
  EXPECT_EQ(r.status, 1);
  // The line about the node goes to standard error and so still appears, ahead of the write error.
  EXPECT_EQ(
      r.err,
      "# node_id: n1  cert_not_after: 0\nfail to fetch script: write output: No space left on device\n");
}

// Without GetInfo's answer the command list holds just enroll and help, and the commands under
// enroll still reach the controller.
TEST_F(ZerracliEnroll, IsTheWholeTreeWhenStartUpGetsNoInfo) {
  auto r = Run({"--help"});  // GetInfo answers "not implemented"
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, StartsWith("Failed to get info: "));
  EXPECT_THAT(r.out,
              HasSubstr("Available Commands:\n  enroll   Node enrollment: create node, mint token, fetch "
                        "bootstrap script, unbind\n  help     Help about any command\n\n"));
  EXPECT_THAT(r.out, Not(HasSubstr("network")));

  server.Script("ListEnrollmentTokens",
                MgmtAnswer::ReplyJSON(R"({"tokens":[{"token_id":"i1","node_id":"n1","expires_at":"1"}]})"));
  // The notice about GetInfo comes first on standard output, so the command's own lines are
  // matched at the end of the text.
  r = Enrol({"list-tokens"}, /*info=*/false);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, StartsWith("Failed to get info: "));
  EXPECT_THAT(r.out, ::testing::EndsWith("\ntoken_id: i1  node_id: n1  expires_at: 1\n"));
}

// With no token file and no login flags the gate has to prompt. It meets the end of input at the
// user name, and the command's own call is not sent.
TEST_F(ZerracliEnroll, LoginGateRunsFirst) {
  std::filesystem::remove(tokens.File("token"));
  auto r = Enrol({"mint-token", "--node-id", "n"});  // standard input is empty, not a terminal
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, StartsWith("Error: please enter your username\n"));
  EXPECT_TRUE(EnrollCalls().empty());
}

// Asking for help ends the run with status 0 before an enrollment call is made.
TEST_F(ZerracliEnroll, HelpListsTheSevenCommands) {
  auto r = Enrol({"--help"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out,
              StartsWith("Node enrollment: create node, mint token, fetch bootstrap script, unbind\n"));
  EXPECT_THAT(r.out,
              HasSubstr("  create-node    Create a framework-owned node identity for enrollment\n"
                        "  mint-token     Mint a single-use enrollment token for an existing node\n"
                        "  fetch-script   Fetch the bootstrap install script for a token (token-only)\n"
                        "  status         Read the enrollment + runtime state of a node (by --node-id or "
                        "--token-id)\n"
                        "  list-tokens    List outstanding enrollment tokens (no secrets)\n"
                        "  unbind         Revoke a node's certificate and reopen it for enrollment\n"
                        "  revoke-token   Revoke an outstanding enrollment token by id\n"));
  EXPECT_TRUE(EnrollCalls().empty());
}

}  // namespace
}  // namespace zerra::cli
