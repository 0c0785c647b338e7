// zerractl service run as a program, logged in through its token file.
#include <thread>

#include "internal/cli/zerractl/program_fixture.h"

namespace zerra::zerractl {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// The names as the server sends them, in compact form; the next constant is the same message as
// the program must print it, indented by two spaces and ended by a newline.
constexpr char kNames[] = R"({"service_names":["fw","dns"]})";
constexpr char kNamesPrinted[] = "{\n  \"service_names\": [\n    \"fw\",\n    \"dns\"\n  ]\n}\n";

// The raw string is closed and reopened around the node ID, so the quotes next to it belong to the
// JSON.
std::string Responses(const std::string& node) {
  return R"({"responses":[{"node_id":")" + node + R"(","service_response":"ok"}]})";
}
// The printed form of the same reply. It must match byte for byte, since the tests compare it with
// the whole standard output.
std::string ResponsesPrinted(const std::string& node) {
  return "{\n  \"responses\": [\n    {\n      \"node_id\": \"" + node +
         "\",\n      \"service_response\": \"ok\"\n    }\n  ]\n}\n";
}

class Service : public Zerractl {
 protected:
  // Stores access token A0 and refresh token R0 for this test's endpoint, so each command starts
  // logged in and no login call shows up among the recorded ones.
  void SetUp() override {
    Zerractl::SetUp();
    CacheTokens(E(), "A0", "R0");
  }
  // Each call as "<operation> <request JSON>".
  std::vector<std::string> Sent() const {
    // The expected strings in these tests list the JSON keys in alphabetical order, such as "id"
    // before "service_name", because they are compared as text with the dumped request.
    std::vector<std::string> sent;
    for (const auto& c : server.Calls()) sent.push_back(c.operation + " " + Request(c).dump());
    return sent;
  }
};

TEST_F(Service, ListAndShowPrintTheNames) {
  // Without --include-zerra the expected request is an empty object: the false value does not
  // appear in the JSON.
  struct Case {
    std::vector<std::string> args;
    std::string operation;
    std::string request;
  } cases[] = {
      {{"service", "list"}, "GetAllServices", "{}"},
      {{"service", "list", "--include-zerra"}, "GetAllServices", R"({"include_zerra":true})"},
      {{"service", "show", "network", "--network-id", "n"}, "GetServicesOfNetwork", R"({"network_id":"n"})"},
      {{"service", "show", "group", "--group-id", "g"}, "GetServicesOfNodeGroup", R"({"node_group_id":"g"})"},
      {{"service", "show", "node", "--node-id", "x"}, "GetServicesOfNode", R"({"node_id":"x"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.operation + " " + c.request);
    // One server serves all cases and its record of calls keeps growing, so each case checks for
    // exactly one call more than before.
    const size_t before = server.Calls().size();
    server.Script(c.operation, MgmtAnswer::ReplyJSON(kNames));
    auto r = Run(c.args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, kNamesPrinted);
    const auto calls = server.Calls();
    // Stops the test on a wrong count, so the checks on the last call below do not look at a call
    // from an earlier case.
    ASSERT_EQ(calls.size(), before + 1);
    EXPECT_EQ(calls.back().operation, c.operation);
    // Both sides are compared as parsed JSON, so spacing and key order do not matter here.
    EXPECT_EQ(Request(calls.back()), Json::parse(c.request));
    EXPECT_THAT(Authorization(calls.back()), ElementsAre("A0"));
  }
}

// Pairs each action and scope with its API method, which pins the table in callLifecycle. Note
// that reload is expected to arrive as a Reset call.
TEST_F(Service, LifecycleOnANetworkOrGroupPrintsNothing) {
  struct Case {
    std::string action, scope, flag, operation;
  } cases[] = {
      {"start", "network", "--network-id", "StartServiceOnNetwork"},
      {"start", "group", "--group-id", "StartServiceOnNodeGroup"},
      {"stop", "network", "--network-id", "StopServiceOnNetwork"},
      {"stop", "group", "--group-id", "StopServiceOnNodeGroup"},
      {"reload", "network", "--network-id", "ResetServiceOnNetwork"},
      {"reload", "group", "--group-id", "ResetServiceOnNodeGroup"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action + " " + c.scope);
    server.Script(c.operation, MgmtAnswer::ReplyJSON("{}"));
    auto r = Run({"service", c.action, c.scope, "fw", c.flag, "s1"});
    EXPECT_EQ(r.status, 0) << r.err;
    // The server answers with an empty message, and a lifecycle command must not print even "{}"
    // for it.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(Sent().back(), c.operation + R"( {"id":"s1","service_name":"fw"})");
  }
}

TEST_F(Service, NodesAreCalledInOrderAndEachIDTakenWhole) {
  // One answer is scripted for each expected call, so the two nodes below need two.
  server.Script("ResetServiceOnNode", MgmtAnswer::ReplyJSON("{}"));
  server.Script("ResetServiceOnNode", MgmtAnswer::ReplyJSON("{}"));
  auto r = Run({"service", "reload", "nodes", "fw", "--node-id", "a", "--node-id", "b"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  server.Script("StartServiceOnNode", MgmtAnswer::ReplyJSON("{}"));
  // A comma does not split the value: this must reach the server as one call with the ID "a,b",
  // not as two.
  r = Run({"service", "start", "nodes", "fw", "--node-id", "a,b"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(Sent(), ElementsAre(R"(ResetServiceOnNode {"id":"a","service_name":"fw"})",
                                  R"(ResetServiceOnNode {"id":"b","service_name":"fw"})",
                                  R"(StartServiceOnNode {"id":"a,b","service_name":"fw"})"));
}

// Covers wrong argument counts, missing required flags, unknown commands and a missing login. All
// must fail on the client side, which the final check on the server's calls confirms for every
// case at once.
TEST_F(Service, RefusedBeforeAnythingIsSent) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"service", "stop", "group"}, "accepts 1 arg(s), received 0"},
      {{"service", "stop", "group", "fw"}, R"(required flag(s) "group-id" not set)"},
      {{"service", "list", "extra"}, R"(unknown command "extra" for "zerractl service list")"},
      {{"service", "bogus"}, R"(unknown command "bogus" for "zerractl service")"},
      {{"service", "op", "nodes", "fw", "--node-id", "a"}, R"(required flag(s) "command" not set)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto r = Run(c.args);
    ExpectFailure(r, c.error);
    // The error must be the whole of standard error, printed once and without usage text.
    EXPECT_EQ(r.err, "error: " + c.error + "\n");
  }
  // From here on there is no cached login. It comes after the table so that the cases above fail
  // for their own reason and not for a missing token.
  std::filesystem::remove(TokenFile());
  auto r = Run({"service", "list"});
  ExpectFailure(r, "not logged in for " + E() + "; run zerractl auth login");
  EXPECT_TRUE(server.Calls().empty());
}

TEST_F(Service, HelpOfGroupsAndActions) {
  // A group without a sub-command prints its help and counts as success.
  auto r = Run({"service"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, StartsWith("Inspect and operate services through the ZERRA Controller API"));
  for (const char* sub : {"list", "show", "start", "stop", "reload", "op"})
    EXPECT_THAT(r.out, HasSubstr(sub));

  r = Run({"service", "start", "--help"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out,
              StartsWith("Start a service on a network, node group, or one or more nodes.\n"
                         "\n"
                         "Examples:\n"
                         "  zerractl service start network firewall --network-id net-1\n"
                         "  zerractl service start nodes firewall --node-id node-1 --node-id node-2\n"));
  // The sub-command list uses the lower-case action, whereas the long help above starts with the
  // capitalized label.
  EXPECT_THAT(r.out, HasSubstr("start a service on one or more nodes"));
  EXPECT_TRUE(server.Calls().empty());
}

TEST_F(Service, OpOnANetworkSendsEmptyParamsAndPrintsTheReply) {
  server.Script("ApplyServiceOpsOnNetwork", MgmtAnswer::ReplyJSON(Responses("a")));
  // No --params is given, and the expected request below has no "params" key: an empty string is
  // left out of the JSON.
  auto r = Run({"service", "op", "network", "fw", "--network-id", "n", "--command", "c"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, ResponsesPrinted("a"));
  EXPECT_THAT(Sent(),
              ElementsAre(R"(ApplyServiceOpsOnNetwork {"command":"c","id":"n","service_name":"fw"})"));

  server.Script("ApplyServiceOpsOnNodeGroup", MgmtAnswer::ReplyJSON(Responses("b")));
  // Params containing a space is a single argument and must arrive unchanged as "p q".
  r = Run({"service", "op", "group", "fw", "--group-id", "g", "--command", "c", "--params", "p q"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Sent().back(),
            R"(ApplyServiceOpsOnNodeGroup {"command":"c","id":"g","params":"p q","service_name":"fw"})");
}

TEST_F(Service, OpOnNodesStopsAtTheFirstFailure) {
  server.Script("ApplyServiceOpsOnNode", MgmtAnswer::ReplyJSON(Responses("a")));
  // The second answer fails, which makes b the failing node; no answer is scripted for c.
  server.Script("ApplyServiceOpsOnNode", MgmtAnswer::Error("shared.node.not_found", {}, "no b"));
  auto r = Run({"service", "op", "nodes", "fw", "--node-id", "a", "--node-id", "b", "--node-id", "c",
                "--command", "c"});
  EXPECT_EQ(r.status, 1);
  // The reply of a was printed before b failed and must stay in the output, although the command
  // as a whole ends with status 1.
  EXPECT_EQ(r.out, ResponsesPrinted("a"));
  EXPECT_THAT(r.err, StartsWith("error: rpc error: code = Unknown desc = {"));
  EXPECT_THAT(r.err, HasSubstr("no b"));
  EXPECT_EQ(server.Calls().size(), 2u) << "c is not called";
}

// After a refused expired token only the refused call is made again.
TEST_F(Service, ExpiredTokenRepeatsOnlyTheRefusedNode) {
  // The answer to the refresh call replaces A0 and R0 by A1 and R1; the repeated call must then
  // carry A1.
  server.Script("AuthRefreshToken", MgmtAnswer::ReplyJSON(R"({"access_token":"A1","refresh_token":"R1"})"));
  server.Script("ApplyServiceOpsOnNode", MgmtAnswer::ReplyJSON(Responses("a")));
  // Only the second call is refused, so a has already been handled with A0 when the refresh
  // becomes necessary.
  server.Script("ApplyServiceOpsOnNode", MgmtAnswer::Error("shared.auth.access_token_expired"));
  server.Script("ApplyServiceOpsOnNode", MgmtAnswer::ReplyJSON(Responses("b")));
  auto r = Run({"service", "op", "nodes", "fw", "--node-id", "a", "--node-id", "b", "--command", "c"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The reply of a appears once: repeating the whole loop after the refresh would print it twice
  // and run the operation on a again.
  EXPECT_EQ(r.out, ResponsesPrinted("a") + ResponsesPrinted("b"));
  auto calls = server.Calls();
  std::vector<std::string> seen;
  // Lines have the form "operation id token". The refresh request has no ID, which leaves two
  // spaces in its expected line, and its token shows as "-".
  for (const auto& c : calls) seen.push_back(c.operation + " " + Request(c).value("id", "") + " " + Token(c));
  EXPECT_THAT(seen, ElementsAre("ApplyServiceOpsOnNode a A0", "ApplyServiceOpsOnNode b A0",
                                "AuthRefreshToken  -", "ApplyServiceOpsOnNode b A1"));

  // The same for a lifecycle loop.
  CacheTokens(E(), "A0", "R0");
  server.Script("AuthRefreshToken", MgmtAnswer::ReplyJSON(R"({"access_token":"A1","refresh_token":"R1"})"));
  server.Script("ResetServiceOnNode", MgmtAnswer::ReplyJSON("{}"));
  server.Script("ResetServiceOnNode", MgmtAnswer::Error("shared.auth.access_token_expired"));
  server.Script("ResetServiceOnNode", MgmtAnswer::ReplyJSON("{}"));
  r = Run({"service", "reload", "nodes", "fw", "--node-id", "a", "--node-id", "b"});
  EXPECT_EQ(r.status, 0) << r.err;
  calls = server.Calls();
  seen.clear();
  // The first four recorded calls belong to the run above: a, b refused, the refresh and b again.
  // The second run therefore starts at index 4.
  for (size_t i = 4; i < calls.size(); i++)
    seen.push_back(calls[i].operation + " " + Request(calls[i]).value("id", ""));
  EXPECT_THAT(seen, ElementsAre("ResetServiceOnNode a", "ResetServiceOnNode b", "AuthRefreshToken ",
                                "ResetServiceOnNode b"));
}

TEST_F(Service, OneDeadlineCoversTheLoop) {
  // The first reply comes late: a deadline per call would put the second 2 s later.
  auto hold = std::make_shared<zerra::testing::MgmtHold>();
  // The answer for a is held back until the test releases it, which puts a known delay between the
  // two calls.
  server.Script("ApplyServiceOpsOnNode", MgmtAnswer::Hold(hold, MgmtAnswer::ReplyJSON(Responses("a"))));
  server.Script("ApplyServiceOpsOnNode", MgmtAnswer::ReplyJSON(Responses("b")));
  // Taken before the program starts, and its counterpart after it ends, so the moment the deadline
  // was set must lie between them.
  const auto before = std::chrono::system_clock::now();
  // The program runs alongside the test, because the test has to release the held answer while it
  // waits. The bounds at the end show that --timeout 0 gives a deadline of about 30 seconds, not
  // an unlimited call.
  Program p(ZERRACTL, Options({"--timeout", "0", "service", "op", "nodes", "fw", "--node-id", "a",
                               "--node-id", "b", "--command", "c"}));
  // Waits until the first call has reached the server, so the pause below counts from then and not
  // from the program's start.
  ASSERT_TRUE(hold->AwaitHeld());
  std::this_thread::sleep_for(2s);
  hold->Release();
  auto r = p.Wait();
  const auto after = std::chrono::system_clock::now();
  ASSERT_EQ(r.status, 0) << r.err;
  const auto calls = server.Calls();
  ASSERT_EQ(calls.size(), 2u);
  // Both calls must carry a deadline at all; the values are dereferenced below.
  ASSERT_TRUE(calls[0].deadline && calls[1].deadline);
  // The deadline travels as a coarse time left, so equal means within a second.
  const auto d0 = *calls[0].deadline, d1 = *calls[1].deadline;
  // The larger minus the smaller gives the distance whichever comes first. A new deadline for the
  // second call would differ by about 2 s and fail the 1 s limit.
  EXPECT_LT(d0 > d1 ? d0 - d1 : d1 - d0, 1s);
  // The deadline is 30 s after some moment between the two clock readings, with one second of
  // slack on each side for rounding: from 29 s after the first to 31 s after the last.
  EXPECT_GE(d0, before + 29s);
  EXPECT_LE(d0, after + 31s);
}

}  // namespace
}  // namespace zerra::zerractl
