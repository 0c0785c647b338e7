// zerracli's service commands run as a program against the scripted management
// server, with test plug-ins in the plug-in folder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <iostream>
#include <sstream>

#include "controller/cli/cmd/cli_fixture.h"
#include "controller/cli/cmd/root.h"
#include "controller/cli/cmd/services.h"
#include "testing/fixture/log_env.h"

namespace zerra::cli::cmd {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using zerra::testing::MgmtAnswer;

// AddGlobalTestEnvironment takes ownership of the LogEnv, so nothing here deletes it. Initialising
// a namespace-scope pointer is what gets the environment registered before main runs the tests.
const auto* const kLogEnv = ::testing::AddGlobalTestEnvironment(new zerra::testing::LogEnv);

// Ends at the opening brace because the tests match only the start of a failed call's text; the
// command's own wording goes in front of it, and the error's JSON body after it stays open.
constexpr char kRpcError[] = "rpc error: code = Unknown desc = {";

// "bare" has a plug-in without commands, "ops" one with two.
class ServiceCommands : public CliFixture {
 protected:
  // The base SetUp runs first, since Plant and `info` belong to the fixture. Each planted name
  // must match a key in service_versions; a test that plants further plug-ins has to replace
  // `info` too, as the clash test does.
  void SetUp() override {
    CliFixture::SetUp();
    Plant(ZERRA_CLIOPS_BARE_PLUGIN, "bare");
    Plant(ZERRA_CLIOPS_PLUGIN, "ops");
    info = R"({"zerrac_version":"v26.10.5","service_versions":{"bare":"v1","ops":"v1"}})";
  }
  // Keeps the order of sending, so ElementsAre on the result also checks sequence. The tests count
  // on Calls() holding the last Run only: loops expect exactly one request after each case, and
  // refusals expect none after earlier runs that did send.
  std::vector<std::string> Requests() const {
    std::vector<std::string> out;
    for (const auto& c : Calls()) out.push_back(c.request_json);
    return out;
  }
};

// The lines of `text` with the logger's "YYYY/MM/DD HH:MM:SS " taken off; a line
// without it is kept whole, marked "undated: ".
std::vector<std::string> Undated(const std::string& text) {
  // getline yields no extra entry for a final newline, so a report of three lines gives three
  // elements.
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // The prefix is 20 characters long, so a line of exactly 20 has no message behind it and
    // counts as undated.
    bool dated = line.size() > 20;
    for (size_t i = 0; dated && i < 20; ++i) {
      // Gives the character wanted at each prefix position: slashes at 4 and 7, colons at 13 and
      // 16, spaces at 10 and 19, and '9' standing for a digit of whatever value. Only the shape is
      // checked, so 9999/99/99 99:99:99 would pass.
      const char want = i == 4 || i == 7 ? '/' : i == 13 || i == 16 ? ':' : i == 10 || i == 19 ? ' ' : '9';
      // The cast matters because isdigit is undefined for a negative char, which a non-ASCII byte
      // can be.
      dated = want == '9' ? std::isdigit(static_cast<unsigned char>(line[i])) != 0 : line[i] == want;
    }
    // Only the logger's prefix goes; the message's own indentation stays, which is why expected
    // lines such as "  Timestamp: t1" begin with two spaces.
    lines.push_back(dated ? line.substr(20) : "undated: " + line);
  }
  return lines;
}

// `head` is taken by value, so the case table's vectors stay unchanged and calls can be nested:
// Words(Words({"service"}, path), {"--help"}) builds a whole command line.
std::vector<std::string> Words(std::vector<std::string> head, const std::vector<std::string>& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

// Cuts one section out of a help text so that tests can compare it exactly, order and padding
// included, without depending on the usage and flag sections. A help text without the section
// gives an empty string.
std::string AvailableCommands(const std::string& help) {
  const size_t from = help.find("Available Commands:\n");
  if (from == std::string::npos) return "";
  // The blank line that ends the section is left out. If the section is the last thing in the
  // text, find returns npos and the huge length is clamped by substr to the end of the string.
  return help.substr(from, help.find("\n\n", from) - from);
}

TEST_F(ServiceCommands, BranchesHoldTheLifecycleAndThePluginsCommandsOrOp) {
  // Naming a group without a subcommand prints its help on standard output and counts as success.
  auto bare = Run({"service", "bare"});
  EXPECT_EQ(bare.status, 0) << bare.err;
  EXPECT_THAT(bare.out, StartsWith("manage service bare\n\nUsage:\n  zerracli service bare [command]\n"));
  // "bare" brings no commands, so the generic `op` fills the last place. Descriptions start three
  // spaces after the longest name: "start" takes 5 + 3 = 8 columns, so "op" is followed by six
  // spaces.
  EXPECT_EQ(AvailableCommands(bare.out),
            "Available Commands:\n"
            "  start   start service bare\n"
            "  stop    stop service bare\n"
            "  reset   reset service bare\n"
            "  op      send op to service bare");
  EXPECT_TRUE(Calls().empty()) << "a group runs no gate and sends nothing";

  // "ops" brings its own commands, which follow the three lifecycle commands and take the place of
  // `op`; the exact comparison would fail if `op` were listed as well.
  auto ops = Run({"service", "ops", "--help"});
  EXPECT_EQ(ops.status, 0) << ops.err;
  EXPECT_EQ(AvailableCommands(ops.out),
            "Available Commands:\n"
            "  start   start service ops\n"
            "  stop    stop service ops\n"
            "  reset   reset service ops\n"
            "  apply   Send an operation through the callback\n"
            "  echo    Print what was parsed");
  // Names that clash produce warnings here, so an empty standard error shows that both plug-in
  // commands were mounted without one.
  EXPECT_EQ(ops.err, "");

  auto all = Run({"service", "--help"});
  EXPECT_THAT(all.out, StartsWith("Control the zerra Service\n"));
  EXPECT_THAT(AvailableCommands(all.out),
              HasSubstr("  bare   manage service bare\n  ops    manage service ops"));
}

TEST_F(ServiceCommands, HelpTextsExamplesAndFlags) {
  struct Case {
    std::vector<std::string> path;
    std::vector<std::string> parts;  // each found in the help
  } cases[] = {
      {{"show", "all"}, {"Show all services\n", "Examples:\nzerracli service show all\n"}},
      {{"show", "group"},
       {"Show all services in a group\n", "zerracli service show group --id xxx-xxx-xxx\n",
        "      --id string   Set the node group\n"}},
      {{"bare", "start", "group"},
       {"start bare to the group\n", "Examples:\n  zerracli service bare start group --group xxx-xxx-xxx\n",
        "--group string   node group ID\n"}},
      {{"bare", "stop", "nodes"},
       {"stop bare to nodes\n",
        "  zerracli service bare stop nodes --nodeID xxx-xxx-xxx --nodeID xxx-xxx-xxx\n",
        "--nodeID strings   node ID\n"}},
      {{"bare", "reset", "group"}, {"reset bare to the group\n", "--group string   node group id\n"}},
      {{"bare", "op", "network"},
       {"send op to service bare to network\n",
        "  zerracli service bare op network --networkID xxx-xxx-xxx --includeSubnetworks --opCmd CONFIG "
        "--opParams \"...\"\n",
        "      --includeSubnetworks   include subnetworks\n", "--opCmd string", "op command\n",
        "op params\n"}},
      {{"bare", "op", "group"},
       {"send op to bare to the group\n",
        "  zerracli service bare op group --group xxx-xxx-xxx --opCmd CONFIG --opParams \"...\"\n"}},
      {{"bare", "op", "nodes"},
       {"send op to bare to node\n",
        "  zerracli service bare op nodes --nodeID xxx-xxx-xxx --nodeID xxx-xxx-xxx --opCmd CONFIG "
        "--opParams "
        "\"...\"\n"}},
      {{"ops", "echo"},
       {"Print every flag and word as the command received them.\n", "Aliases:\n  echo, e\n",
        "  zerracli service ops echo -t hi --must x a b\n", "  -t, --text string", "(default \"hello\")",
        "--tag strings", "(default [x,y])", "Available Commands:\n  deeper"}},
  };
  for (const auto& c : cases) {
    // Asking for help succeeds even where a required flag is missing: `ops echo` refuses to run
    // without --must, yet --help on it ends with status 0. No answer has to be scripted.
    auto r = Run(Words(Words({"service"}, c.path), {"--help"}));
    EXPECT_EQ(r.status, 0) << r.err;
    for (const auto& part : c.parts) EXPECT_THAT(r.out, HasSubstr(part)) << c.path.back();
  }
}

TEST_F(ServiceCommands, ShowCommandsListTheNamesInOrder) {
  struct Case {
    std::vector<std::string> args;
    // `reply` is what the server answers and `out` the exact text printed. Names are printed in
    // reply order, so "b","a" is not sorted, and only `all` ends its list with an additional empty
    // line.
    std::string op, reply, request, out;
  } cases[] = {
      {{"all"}, "GetAllServices", "{}", "{}", "[0] Services Found:\n\n"},
      {{"network", "--id", "n"},
       "GetServicesOfNetwork",
       R"({"service_names":["a","b"]})",
       R"({"network_id":"n"})",
       "[2] Services Found:\n\t- a\n\t- b\n"},
      {{"group", "--id", "g"},
       "GetServicesOfNodeGroup",
       R"({"service_names":["b","a"]})",
       R"({"node_group_id":"g"})",
       "[2] Services Found:\n\t- b\n\t- a\n"},
      {{"node", "--id", "x"}, "GetServicesOfNode", "{}", R"({"node_id":"x"})", "[0] Services Found:\n"},
  };
  for (const auto& c : cases) {
    server.Script(c.op, MgmtAnswer::ReplyJSON(c.reply));
    auto r = Run(Words({"service", "show"}, c.args));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.out) << c.op;
    EXPECT_EQ(r.err, "") << c.op;
    const auto calls = Calls();
    // An ASSERT, not an EXPECT, because the lines below index calls[0], which would be out of
    // bounds if nothing had been sent.
    ASSERT_EQ(calls.size(), 1u) << c.op;
    EXPECT_EQ(calls[0].operation, c.op);
    EXPECT_EQ(calls[0].request_json, c.request) << "include_zerra stays false";
    EXPECT_FALSE(calls[0].deadline) << "commands wait as long as the controller takes";
  }
}

TEST_F(ServiceCommands, RefusalsOfShowEndWithStatus1) {
  // The missing flag is found before anything is sent, and is reported on standard error together
  // with the usage text.
  auto r = Run({"service", "show", "node"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, StartsWith("Error: required flag(s) \"id\" not set\nUsage:"));
  EXPECT_TRUE(Calls().empty());

  // A failed call is reported differently from a bad command line: the message goes to standard
  // output, standard error stays empty and no usage text follows, though the status is 1 as well.
  server.Script("GetAllServices", MgmtAnswer::Error("shared.system.internal"));
  r = Run({"service", "show", "all"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.out, StartsWith(std::string("fail to get all services:  ") + kRpcError));
  EXPECT_EQ(r.err, "");

  // A surplus word after a command that takes none is reported as an unknown command.
  r = Run({"service", "show", "all", "extra"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, StartsWith("Error: unknown command \"extra\" for \"zerracli service show all\""));
}

TEST_F(ServiceCommands, StartStopAndResetSendOneRequestPerScope) {
  struct Case {
    std::vector<std::string> args;
    // Used twice: each name gets one scripted success before the run, and the operations that
    // arrive must then equal this list in order. `requests` runs parallel to it.
    std::vector<std::string> ops;
    // Two cases pin how ids travel. `--nodeID a,b` is not split at the comma, so it makes one
    // request with the id "a,b". `--networkID ""` counts as given, so the command runs, and the
    // empty id is absent from the request JSON.
    std::vector<std::string> requests;
    std::string out;
  } cases[] = {
      {{"start", "network", "--networkID", "n"},
       {"StartServiceOnNetwork"},
       {R"({"id":"n","service_name":"bare"})"},
       "Command for enable service [bare] Sent...\n"},
      {{"start", "group", "--group", "g"},
       {"StartServiceOnNodeGroup"},
       {R"({"id":"g","service_name":"bare"})"},
       "Command for enable service [bare] Sent...\n"},
      {{"stop", "group", "--group", "g"},
       {"StopServiceOnNodeGroup"},
       {R"({"id":"g","service_name":"bare"})"},
       "Command for disable service [bare] Sent...\n"},
      {{"stop", "nodes", "--nodeID", "a,b"},
       {"StopServiceOnNode"},
       {R"({"id":"a,b","service_name":"bare"})"},
       "Command for disable service [bare] Sent...\n"},
      {{"reset", "nodes", "--nodeID", "a"},
       {"ResetServiceOnNode"},
       {R"({"id":"a","service_name":"bare"})"},
       "Command for reset service [bare] Sent...\n"},
      {{"reset", "network", "--networkID", ""},
       {"ResetServiceOnNetwork"},
       {R"({"service_name":"bare"})"},
       "Command for reset service [bare] Sent...\n"},
  };
  for (const auto& c : cases) {
    for (const auto& op : c.ops) server.Script(op, MgmtAnswer::ReplyJSON("{}"));
    auto r = Run(Words({"service", "bare"}, c.args));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_THAT(Operations(), ElementsAreArray(c.ops));
    EXPECT_THAT(Requests(), ElementsAreArray(c.requests));
  }
}

TEST_F(ServiceCommands, EveryNodeIsTriedAndAFailureEndsWithStatus1) {
  // Answers scripted for the same operation are used up in order: node a gets the error and node b
  // the success.
  server.Script("StartServiceOnNode", MgmtAnswer::Error("shared.node.not_found"));
  server.Script("StartServiceOnNode", MgmtAnswer::ReplyJSON("{}"));
  auto r = Run({"service", "ops", "start", "nodes", "--nodeID", "a", "--nodeID", "b"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.out, StartsWith(std::string("start service failed ") + kRpcError));
  EXPECT_THAT(r.out, HasSubstr("shared.node.not_found"));
  // The brace and newline end node a's error, and node b's success line follows directly, so the
  // loop carried on after the failure. Status 1 above shows that the later success does not wipe
  // out the earlier failure.
  EXPECT_THAT(r.out, HasSubstr("}\nCommand for enable service [ops] Sent...\n"));
  EXPECT_THAT(Requests(),
              ElementsAre(R"({"id":"a","service_name":"ops"})", R"({"id":"b","service_name":"ops"})"));

  // A node group takes a single request, so its failure alone decides the status.
  server.Script("StopServiceOnNodeGroup", MgmtAnswer::Error("shared.auth.permission_denied"));
  r = Run({"service", "ops", "stop", "group", "--group", "g"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.out, StartsWith(std::string("stop service failed ") + kRpcError));
}

TEST_F(ServiceCommands, OperationsReportEachNodesAnswerOnStandardError) {
  // One reply can hold several responses, and each prints three lines. The four responses here
  // cover the choice of the third line: a framework error alone, a framework error beside a
  // service error, a service error alone, and a plain service response.
  server.Script("ApplyServiceOpsOnNode", MgmtAnswer::ReplyJSON(R"({"responses":[
      {"node_id":"a","timestamp":"t1","framework_err":"fw"},
      {"node_id":"a2","timestamp":"t2","framework_err":"fw2","service_err":"se2"}]})"));
  server.Script("ApplyServiceOpsOnNode", MgmtAnswer::ReplyJSON(R"({"responses":[
      {"node_id":"b","timestamp":"t3","service_err":"se"},
      {"node_id":"b2","timestamp":"t4","service_response":"ok"}]})"));
  auto r = Run({"service", "bare", "op", "nodes", "--nodeID", "a", "--nodeID", "b", "--opCmd", "CONFIG",
                "--opParams", "p"});
  // Errors inside the responses do not fail the run. The calls themselves succeeded, so the status
  // is 0 and standard output, where failed calls are printed, stays empty.
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  // ElementsAre matches the whole list, so it also proves that "se2" is never printed: for node a2
  // the framework error wins. The reports follow the order of the node flags, then the order
  // within each reply.
  EXPECT_THAT(Undated(r.err), ElementsAre("- Node ID: a", "  Timestamp: t1", "  Framework Error: fw",    //
                                          "- Node ID: a2", "  Timestamp: t2", "  Framework Error: fw2",  //
                                          "- Node ID: b", "  Timestamp: t3", "  Service Error: se",      //
                                          "- Node ID: b2", "  Timestamp: t4", "  Service Response: ok"));
  EXPECT_THAT(Operations(), ElementsAre("ApplyServiceOpsOnNode", "ApplyServiceOpsOnNode"));
  EXPECT_THAT(Requests(), ElementsAre(R"({"id":"a","service_name":"bare","command":"CONFIG","params":"p"})",
                                      R"({"id":"b","service_name":"bare","command":"CONFIG","params":"p"})"));
}

TEST_F(ServiceCommands, OperationRequestsAndRefusals) {
  // Shared by the two network cases: the request is the same with and without
  // --includeSubnetworks. It has no params member because --opParams was not given.
  const std::string network = R"({"id":"n","service_name":"bare","command":"c"})";
  struct Case {
    std::vector<std::string> args;
    std::string op, request;
  } cases[] = {
      {{"network", "--networkID", "n", "--opCmd", "c"}, "ApplyServiceOpsOnNetwork", network},
      {{"network", "--networkID", "n", "--includeSubnetworks", "--opCmd", "c"},
       "ApplyServiceOpsOnNetwork",
       network},
      {{"nodes", "--nodeID", "a,b", "--opCmd", "c"},
       "ApplyServiceOpsOnNode",
       R"({"id":"a,b","service_name":"bare","command":"c"})"},
      {{"group", "--group", "g", "--opCmd", "c", "--opParams", "x y"},
       "ApplyServiceOpsOnNodeGroup",
       R"({"id":"g","service_name":"bare","command":"c","params":"x y"})"},
  };
  for (const auto& c : cases) {
    server.Script(c.op, MgmtAnswer::ReplyJSON("{}"));
    auto r = Run(Words({"service", "bare", "op"}, c.args));
    EXPECT_EQ(r.status, 0) << r.err;
    // Joining both streams checks with one comparison that each is empty.
    EXPECT_EQ(r.out + r.err, "") << "no responses, no report";
    EXPECT_THAT(Operations(), ElementsAre(c.op));
    EXPECT_THAT(Requests(), ElementsAre(c.request));
  }

  server.Script("ApplyServiceOpsOnNodeGroup", MgmtAnswer::Error("shared.system.internal"));
  auto r = Run({"service", "bare", "op", "group", "--group", "g", "--opCmd", "c"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.out, StartsWith(std::string("fail to apply service ops: ") + kRpcError));

  // --opCmd is required while --opParams is optional, as the cases above without it show. The
  // refusal comes before sending, so Calls() is empty although the previous run did send.
  r = Run({"service", "bare", "op", "group", "--group", "g"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, StartsWith("Error: required flag(s) \"opCmd\" not set\n"));
  EXPECT_TRUE(Calls().empty());
}

// The op callback, through the plug-in command `ops apply`.
TEST_F(ServiceCommands, OpCallbackSendsWhatTheOpCommandsSend) {
  // The cases also fix the order of the checks. Scope 7 with no id complains about the list, and
  // scope 7 with one id about the scope, so an empty list is refused first. Scopes 1 and 2 both go
  // to the network operation, 3 to the node group and 4 to nodes, where several ids are allowed
  // and each gets its own request.
  struct Case {
    std::string name;
    std::vector<std::string> flags;
    std::string returned;  // what the plug-in prints the callback returned
    // Empty for the refused cases: nothing is scripted and nothing may arrive.
    std::vector<std::string> ops;
    std::vector<std::string> ids;
  } cases[] = {
      {"scope 2", {"--scope", "2", "--id", "n"}, "<nil>", {"ApplyServiceOpsOnNetwork"}, {"n"}},
      {"scope 1", {"--scope", "1", "--id", "n"}, "<nil>", {"ApplyServiceOpsOnNetwork"}, {"n"}},
      {"scope 1, two", {"--scope", "1", "--id", "n1", "--id", "n2"}, "invalid opScopeList: [n1 n2]", {}, {}},
      {"scope 3, two", {"--scope", "3", "--id", "g1", "--id", "g2"}, "invalid opScopeList: [g1 g2]", {}, {}},
      {"scope 7", {"--scope", "7", "--id", "n"}, "invalid opScope: 7", {}, {}},
      {"scope 7, none", {"--scope", "7"}, "invalid opScopeList: []", {}, {}},
      {"scope 3", {"--scope", "3", "--id", "g"}, "<nil>", {"ApplyServiceOpsOnNodeGroup"}, {"g"}},
      {"scope 4",
       {"--scope", "4", "--id", "a", "--id", "b", "--id", "c"},
       "<nil>",
       {"ApplyServiceOpsOnNode", "ApplyServiceOpsOnNode", "ApplyServiceOpsOnNode"},
       {"a", "b", "c"}},
  };
  for (const auto& c : cases) {
    for (const auto& op : c.ops)
      server.Script(op, MgmtAnswer::ReplyJSON(R"({"responses":[{"node_id":"r"}]})"));
    auto r = Run(Words({"service", "ops", "apply", "--cmd", "CONFIG", "--params", "p"}, c.flags));
    // Refused cases end with status 0 as well, because the callback hands the refusal to the
    // plug-in, and `apply` prints it instead of failing.
    EXPECT_EQ(r.status, 0) << c.name << r.err;
    EXPECT_EQ(r.out, "callback returned: " + c.returned + "\n") << c.name;
    EXPECT_THAT(Operations(), ElementsAreArray(c.ops)) << c.name;
    std::vector<std::string> want;
    // Rebuilds the request for each id: "n" becomes
    // {"id":"n","service_name":"ops","command":"CONFIG","params":"p"}. The service name comes from
    // the callback's own service, not from a flag.
    for (const auto& id : c.ids)
      want.push_back(R"({"id":")" + id + R"(","service_name":"ops","command":"CONFIG","params":"p"})");
    EXPECT_THAT(Requests(), ElementsAreArray(want)) << c.name;
    // Each scripted reply holds one response, reported in three lines: scope 4 with three ids
    // gives 3 * 3 = 9 newlines, and a refusal gives 0. The cast keeps the comparison signed, as
    // std::count returns a signed number.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 3 * static_cast<long>(c.ops.size())) << r.err;
  }
}

TEST_F(ServiceCommands, OpCallbackFailureIsPrintedNotReturnedAndEndsWithStatus1) {
  // Node a fails and node b succeeds, to show that the callback goes on to the remaining ids after
  // a failed send.
  server.Script("ApplyServiceOpsOnNode", MgmtAnswer::Error("shared.node.offline"));
  server.Script("ApplyServiceOpsOnNode", MgmtAnswer::ReplyJSON(R"({"responses":[{"node_id":"b"}]})"));
  auto r = Run({"service", "ops", "apply", "--scope", "4", "--id", "a", "--id", "b", "--cmd", "c"});
  // The plug-in is told nothing of the failure and returns normally, so the status has to come
  // from the failure recorded for the run, not from the command's result.
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.out, StartsWith(std::string("fail to apply service ops: ") + kRpcError));
  EXPECT_THAT(r.out, HasSubstr("}\ncallback returned: <nil>\n"));
  // A response with neither error falls through to the service response line, which is printed
  // even when its text is empty; so is the timestamp.
  EXPECT_THAT(Undated(r.err), ElementsAre("- Node ID: b", "  Timestamp: ", "  Service Response: "));
  EXPECT_EQ(Calls().size(), 2u);
}

TEST_F(ServiceCommands, PluginCommandsGetTheirFlagsAsParsed) {
  struct Case {
    std::vector<std::string> args;
    // Shows each value as the plug-in received it. In tag=[a b,c] there are two values, "a" and
    // "b,c": giving the flag replaces the default [x y], and commas do not split. An empty --must
    // satisfies the requirement, -thi means -t hi, and 0x10 arrives as 16. The nested `deeper`
    // runs without --must.
    std::string out;
  } cases[] = {
      {{"echo", "--must", ""}, "args=[]\ntext=hello loud=false count=3\ntag=[x y] must= where=here\n"},
      {{"e", "-t", "hi", "--loud", "--count", "-5", "--tag", "a", "--tag", "b,c", "--must", "m", "--where",
        "w", "w1", "w2"},
       "args=[w1 w2]\ntext=hi loud=true count=-5\ntag=[a b,c] must=m where=w\n"},
      {{"echo", "-thi", "--must=m", "--count=0x10"},
       "args=[]\ntext=hi loud=false count=16\ntag=[x y] must=m where=here\n"},
      {{"echo", "deeper", "--where", "there"}, "where=there\n"},
      {{"echo", "deeper"}, "where=here\n"},
  };
  for (const auto& c : cases) {
    auto r = Run(Words({"service", "ops"}, c.args));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.out) << c.args[0];
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(ServiceCommands, PluginCommandRefusalsFailuresAndThrows) {
  struct Case {
    std::vector<std::string> args;
    // Only the start of the message. The four cases fail at different stages (required flag, value
    // parsing, an error returned by the action, an exception thrown in it) yet share one form:
    // status 1, nothing on standard output, and the message with the usage on standard error.
    std::string err;
  } cases[] = {
      {{"echo"}, "Error: required flag(s) \"must\" not set\n"},
      {{"echo", "--must", "m", "--count", "many"}, "Error: invalid value \"many\" for flag --count: "},
      {{"echo", "--must", "m", "--fail"}, "Error: echo failed on purpose\n"},
      {{"echo", "--must", "m", "--throw"}, "Error: plugin "},
  };
  for (const auto& c : cases) {
    auto r = Run(Words({"service", "ops"}, c.args));
    EXPECT_EQ(r.status, 1) << c.err;
    EXPECT_EQ(r.out, "") << c.err;
    EXPECT_THAT(r.err, StartsWith(c.err));
    EXPECT_THAT(r.err, HasSubstr("Usage:\n  zerracli service ops echo [word]... [flags]\n"));
  }
  // The loop above checks just "Error: plugin " for this case; here the end of the message is
  // checked, where the exception's own text appears. A throw in a plug-in thus ends as an ordinary
  // command error and does not bring the program down.
  auto r = Run({"service", "ops", "echo", "--must", "m", "--throw"});
  EXPECT_THAT(r.err, HasSubstr("command threw: echo threw on purpose\n"));
}

TEST_F(ServiceCommands, TakenNamesAreSkippedWithAWarning) {
  Plant(ZERRA_CLIOPS_CLASH_PLUGIN, "clash");
  Plant(ZERRA_CLIOPS_BARE_PLUGIN, "show");
  // Replaces the list from SetUp, so the two newly planted services are the ones reported.
  info = R"({"zerrac_version":"v26.10.5","service_versions":{"clash":"v1","show":"v1"}})";
  // Three kinds of clash: "start" against the built-in lifecycle command, "apply" against a
  // command of that name already mounted for the same plug-in, and a service called "show" against
  // the `show` command beside the service branches.
  constexpr char kWarnings[] =
      "warning: service \"clash\": command \"start\" is already taken; skipped\n"
      "warning: service \"clash\": command \"apply\" is already taken; skipped\n"
      "warning: service \"show\": command \"show\" is already taken; skipped\n";

  auto r = Run({"service", "clash", "start"});
  EXPECT_EQ(r.status, 0);
  // The run concerns only "clash", yet the warning about "show" is printed too, because all
  // service branches are mounted before the command line is carried out. Warnings leave the status
  // at 0.
  EXPECT_EQ(r.err, kWarnings);
  EXPECT_THAT(r.out, StartsWith("start service clash\n"));
  // The scope subcommand proves that `start` is still the built-in one.
  EXPECT_THAT(AvailableCommands(r.out), HasSubstr("  network "));

  r = Run({"service", "clash"});
  // One "apply" remains, so the first to take a name keeps it. There is no `op`, since the plug-in
  // does have commands.
  EXPECT_EQ(AvailableCommands(r.out),
            "Available Commands:\n"
            "  start   start service clash\n"
            "  stop    stop service clash\n"
            "  reset   reset service clash\n"
            "  apply   Send an operation through the callback");

  r = Run({"service", "show"});
  EXPECT_EQ(r.status, 0);
  // The name still leads to the list commands; the service called "show" gets no branch.
  EXPECT_THAT(r.out, StartsWith("Show services\n"));
  EXPECT_THAT(AvailableCommands(r.out), HasSubstr("  all "));
  EXPECT_THAT(r.out, Not(HasSubstr("manage service show")));
}

TEST_F(ServiceCommands, PluginCommandsPassTheLoginGate) {
  // Leaves the stored login token empty, which the gate treats as not logged in.
  tokens.Write("token", "");
  auto r = Run({"service", "ops", "echo", "--must", "m"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.out, StartsWith("ZERRA CLI required user login to use\n"));
  // `echo` prints "args=" when it runs, so its absence shows that the gate stopped the run before
  // the plug-in's action.
  EXPECT_THAT(r.out, Not(HasSubstr("args=")));
  EXPECT_THAT(r.err, HasSubstr("please enter your username"));
}

// In the library: a client that cannot be made sends nothing and fails the run,
// also inside the op callback, which still answers its plug-in without error.
TEST(ServiceClientFailure, PrintsTheDialLineAndMarksTheRunFailed) {
  // This test runs inside the test process and sets the program's globals directly. With an empty
  // address the client cannot be made, so no server is needed.
  grpcServer = "";
  // Must be filled before addServiceCommand, which mounts a branch for each entry at that moment.
  // The empty command list gives "bare" the generic `op`.
  services = {{"bare", {}}};
  cmdline::Command root("zerracli");
  addServiceCommand(root);
  std::ostringstream out;
  // The messages go to std::cout, so its buffer is swapped to catch them. It is put back before
  // the checks, because `out` is destroyed at the end of the test and std::cout must not keep
  // pointing at its buffer.
  auto* old_out = std::cout.rdbuf(out.rdbuf());
  auto outcome = root.Execute({"service", "bare", "start", "nodes", "--nodeID", "a", "--nodeID", "b"});
  // Calls the callback directly with a valid scope and list, so the missing client is the only
  // thing that can go wrong.
  Err returned = getApplyCLIOpsCommandFunc("bare")(commonapi::ServiceScopeNode, {"a"}, "c", "");
  std::cout.rdbuf(old_out);
  // The list is global, so it is emptied to keep this service out of tests that run later in the
  // process.
  services.clear();
  EXPECT_EQ(outcome.status, 1);
  EXPECT_FALSE(returned) << returned.Message();
  EXPECT_TRUE(runFailed());
  // Two lines, not three: `start` with two nodes reports the missing client once, not once per
  // node, and the callback adds the second line.
  EXPECT_EQ(out.str(),
            "grpc Call failed with error: did not connect: no management address\n"
            "grpc Call failed with error: did not connect: no management address\n");
}

}  // namespace
}  // namespace zerra::cli::cmd
