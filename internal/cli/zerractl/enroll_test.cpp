// zerractl enroll run as a program against the scripted management server.
#include "controller/proto/management/enroll_print_cases.h"
#include "internal/cli/zerractl/program_fixture.h"

namespace zerra::zerractl {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using Words = std::vector<std::string>;

// Starts each test logged in; those that need the opposite remove the token file first.
class Enroll : public Zerractl {
 protected:
  void SetUp() override {
    Zerractl::SetUp();
    CacheTokens(E(), "A0", "R0");
  }
  // Puts the parent command in front, so the cases list just the words after "enroll".
  Program::Result Enrol(Words args) {
    args.insert(args.begin(), "enroll");
    return Run(std::move(args));
  }
};

TEST_F(Enroll, PrintsTheRepliesAsKeyValueLines) {
  for (const auto& c : management::testcases::kEnrollPrintCases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // Calls pile up over the rows, so the count taken before the run lets the row demand exactly
    // one new call.
    const size_t before = server.Calls().size();
    server.Script(c.operation, MgmtAnswer::ReplyJSON(c.reply_json));
    auto r = Enrol(c.args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
    // Standard error is compared as well, because fetch-script puts its header line there while
    // the script goes to standard output.
    EXPECT_EQ(r.err, c.err);
    const auto calls = server.Calls();
    // Guards the back() calls below, and also fails if a command sent more than one request.
    ASSERT_EQ(calls.size(), before + 1);
    EXPECT_EQ(calls.back().operation, c.operation);
    EXPECT_EQ(Request(calls.back()), Json::parse(c.request_json));
    // The enrollment token is the script's only credential.
    EXPECT_EQ(Token(calls.back()), c.operation == "FetchBootstrapScript" ? "-" : "A0");
  }
}

// The first row has two mistakes, no parent and an unknown type, and must report the parent.
// "TYPE_SERVER" is refused because users give the name without its prefix.
TEST_F(Enroll, FlagsAreTestedBeforeAnyConnection) {
  struct Case {
    Words args;
    std::string err;
  } cases[] = {
      {{"create-node", "--name", "x", "--type", "lb"}, "--parent-network is required"},
      {{"create-node", "--parent-network", "p", "--type", "lb"}, R"(unknown node type "lb")"},
      {{"create-node", "--parent-network", "p", "--type", "TYPE_SERVER"},
       R"(unknown node type "TYPE_SERVER")"},
      {{"mint-token"}, "--node-id is required"},
      {{"fetch-script"}, "--token is required"},
      {{"status"}, "one of --node-id or --token-id is required"},
      {{"unbind"}, "--node-id is required"},
      {{"revoke-token"}, "--token-id is required"},
      {{"status", "extra"}, R"(unknown command "extra" for "zerractl enroll status")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    auto r = Enrol(c.args);
    ExpectFailure(r, c.err);
    EXPECT_EQ(r.out, "");
  }
  // A value that is not a number is refused by the flag parser, so the test asks only that the
  // message mention the flag.
  auto r = Enrol({"mint-token", "--node-id", "n", "--ttl", "x"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("ttl"));
  // Placed last so that it covers the table and the parse error together.
  EXPECT_THAT(server.Calls(), IsEmpty());
}

// The row without flags shows the default type "server" being sent. "unknown" is valid but expects
// no type at all, since it is the enum's default value, and "a,b" must arrive as one service name.
TEST_F(Enroll, CreateNodeSendsTheTypeByNameAndEachServiceWhole) {
  struct Case {
    Words flags;
    std::string request;
  } cases[] = {
      {{}, R"({"parent_network_id":"p","type":"TYPE_SERVER","managed":true})"},
      {{"--type", "Access_Point"}, R"({"parent_network_id":"p","type":"TYPE_ACCESS_POINT","managed":true})"},
      {{"--type", "unknown"}, R"({"parent_network_id":"p","managed":true})"},
      {{"--type", "load_balancer"},
       R"({"parent_network_id":"p","type":"TYPE_LOAD_BALANCER","managed":true})"},
      {{"--service", "a,b", "--service", "c", "--description", "d"},
       R"({"parent_network_id":"p","type":"TYPE_SERVER","managed":true,"description":"d",)"
       R"("service_names":["a,b","c"]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    const size_t before = server.Calls().size();
    // The reply names the service "z", which no row passes as a flag, so the output shows where
    // the printed names come from.
    server.Script("CreateNode", MgmtAnswer::ReplyJSON(R"({"node_id":"n1","service_names":["z"]})"));
    Words args{"create-node", "--parent-network", "p"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    auto r = Enrol(args);
    EXPECT_EQ(r.status, 0) << r.err;
    // The reply's names, never the flags'.
    EXPECT_THAT(r.out, ::testing::EndsWith("service_names: [z]\n"));
    const auto calls = server.Calls();
    ASSERT_EQ(calls.size(), before + 1);
    EXPECT_EQ(Request(calls.back()), Json::parse(c.request));
  }
}

// Proto JSON writes 64-bit integers as strings, hence "-5" in quotes. Without --ttl the value is
// 0, which the JSON form leaves out.
TEST_F(Enroll, RequestsCarryTheFlagsUnchanged) {
  struct Case {
    Words args;
    std::string operation, request;
  } cases[] = {
      {{"mint-token", "--node-id", "n", "--ttl", "-5", "--label", "l"},
       "MintEnrollmentToken",
       R"({"node_id":"n","ttl_seconds":"-5","label":"l"})"},
      {{"mint-token", "--node-id", "n"}, "MintEnrollmentToken", R"({"node_id":"n"})"},
      {{"status", "--token-id", "t"}, "GetEnrollmentStatus", R"({"token_id":"t"})"},
      {{"status", "--token-id", "t", "--node-id", "n"},
       "GetEnrollmentStatus",
       R"({"node_id":"n","token_id":"t"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    const size_t before = server.Calls().size();
    // An empty reply object is enough, as this test looks at the request and not at the text
    // printed.
    server.Script(c.operation, MgmtAnswer::ReplyJSON("{}"));
    auto r = Enrol(c.args);
    EXPECT_EQ(r.status, 0) << r.err;
    const auto calls = server.Calls();
    ASSERT_EQ(calls.size(), before + 1);
    EXPECT_EQ(Request(calls.back()), Json::parse(c.request));
  }
}

TEST_F(Enroll, FetchScriptNeedsNoLoginAndNeverRefreshes) {
  // Undoes the fixture's login: the command has to work with no stored tokens.
  std::filesystem::remove(TokenFile());
  // The content is a bytes field, which proto JSON carries as base64; the program must print the
  // decoded text.
  server.Script("FetchBootstrapScript", MgmtAnswer::ReplyJSON(R"({"content":"ZWNobw==","node_id":"n1"})"));
  auto r = Enrol({"fetch-script", "--token", "T"});
  EXPECT_EQ(r.status, 0) << r.err;
  // An exact match: no newline may be added after the script.
  EXPECT_EQ(r.out, "echo");
  EXPECT_EQ(r.err, "# node_id: n1  cert_not_after: 0\n");
  EXPECT_THAT(Authorization(server.Calls().at(0)), IsEmpty());

  // Second half: tokens are stored again and the server answers with an expired-token error, the
  // case in which a refresh might be tried.
  CacheTokens(E(), "A0", "R0");
  server.Script("FetchBootstrapScript", MgmtAnswer::Error("shared.auth.access_token_expired", {}, "used"));
  r = Enrol({"fetch-script", "--token", "T"});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, StartsWith("error: rpc error: code = Unknown desc = {"));
  EXPECT_THAT(r.err, HasSubstr("used"));
  // Exactly one fetch per run, so the error led neither to a refresh call nor to a second attempt.
  EXPECT_THAT(Operations(), ElementsAre("FetchBootstrapScript", "FetchBootstrapScript"));
}

// The server's refusal must reach the user as a single line; the last check finds the first
// newline at the very end.
TEST_F(Enroll, RefusedCallPrintsOnlyTheErrorLine) {
  server.Script("RevokeEnrollmentToken", MgmtAnswer::Error("zerra.node.not_found", {}, "no u"));
  auto r = Enrol({"revoke-token", "--token-id", "u"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, StartsWith("error: rpc error: code = Unknown desc = {"));
  EXPECT_THAT(r.err, HasSubstr("no u"));
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
}

// list-tokens has no flags to refuse, so the missing login is what stops it, before any request
// goes out.
TEST_F(Enroll, ListTokensWithoutLoginSendsNothing) {
  std::filesystem::remove(TokenFile());
  auto r = Enrol({"list-tokens"});
  ExpectFailure(r, "not logged in for " + E() + "; run zerractl auth login");
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(server.Calls(), IsEmpty());
}

// Writing to /dev/full fails with "No space left on device", which exercises both writing paths:
// the loop over tokens and the single script.
TEST_F(Enroll, FailedWriteOfTheOutputFailsTheCommand) {
  struct Case {
    // One string rather than a word list, because it is pasted into a shell command line.
    std::string args, operation, reply;
  } cases[] = {
      {"list-tokens", "ListEnrollmentTokens", R"({"tokens":[{"token_id":"i1"},{"token_id":"i2"}]})"},
      {"fetch-script --token T", "FetchBootstrapScript", R"({"content":"ZWNobw==","node_id":"n1"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    server.Script(c.operation, MgmtAnswer::ReplyJSON(c.reply));
    // A shell is needed to send the program's standard output to the device.
    auto o = Options({"-c", std::string(ZERRACTL) + " enroll " + c.args + " >/dev/full"});
    auto r = zerra::testing::RunProgram("/bin/sh", std::move(o));
    ExpectFailure(r, "write output: No space left on device");
  }
  // Both requests did reach the server, so the failures come from the output and not from an
  // earlier check.
  EXPECT_THAT(Operations(), ElementsAre("ListEnrollmentTokens", "FetchBootstrapScript"));
}

// Besides the texts, the single long match pins the order of the commands and the column where
// their descriptions begin.
TEST_F(Enroll, HelpListsTheSevenCommands) {
  auto r = Enrol({"--help"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out,
              StartsWith("Node enrollment: create node, mint token, fetch bootstrap script, unbind\n"));
  EXPECT_THAT(r.out,
              HasSubstr("  create-node    Create a framework-owned node identity for enrollment\n"
                        "  mint-token     Mint a single-use enrollment token for an existing node\n"
                        "  fetch-script   Fetch the bootstrap install script for a token (token-only, "
                        "no admin auth)\n"
                        "  status         Read the enrollment + runtime state of a node (by node-id or "
                        "token-id)\n"
                        "  list-tokens    List outstanding enrollment tokens (no secrets)\n"
                        "  unbind         Revoke a node's certificate and reopen it for enrollment\n"
                        "  revoke-token   Revoke an outstanding enrollment token by id\n"));
  EXPECT_THAT(server.Calls(), IsEmpty());
}

}  // namespace
}  // namespace zerra::zerractl
