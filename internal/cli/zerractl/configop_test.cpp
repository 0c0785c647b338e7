// zerractl configop run as a program, logged in through its token file.
#include "internal/cli/zerractl/program_fixture.h"
#include "internal/cli/zerractl/zerractl.h"

namespace zerra::zerractl {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr char kReply[] = R"({"responses":[{"node_id":"n","service_response":"done"}]})";
// The reply as printProto writes it: two spaces per level, field names as in the proto, and a
// closing newline.
constexpr char kReplyPrinted[] =
    "{\n  \"responses\": [\n    {\n      \"node_id\": \"n\",\n      \"service_response\": \"done\"\n    }\n  "
    "]\n}\n";

// Each test starts with a cached token pair, so commands that need a login can go straight to
// their call; "A0" is the access token the requests are expected to carry.
class ConfigOp : public Zerractl {
 protected:
  void SetUp() override {
    Zerractl::SetUp();
    CacheTokens(E(), "A0", "R0");
  }
};

// Several rows break two rules at once to pin the order. "add --service s" lacks node and
// parameter and must name the node; "add --node-id n" lacks service and parameter and must name
// the service, because the parser refuses it before the body runs.
TEST_F(ConfigOp, FlagsAreCheckedInOrderBeforeAnythingIsSent) {
  struct Case {
    std::vector<std::string> args;  // after "configop"
    // The bare message; the loop adds the "error: " prefix and the newline.
    std::string error;
  } cases[] = {
      {{"add", "--node-id", "n", "--service", "s"}, "at least one --param is required"},
      {{"add", "--service", "s", "--param", "p"}, "--node-id is required"},
      {{"add", "--service", "s"}, "--node-id is required"},
      {{"add", "--node-id", "n"}, R"(required flag(s) "service" not set)"},
      {{"add", "--node-id", "n", "--service", "", "--param", "p"}, "--service is required"},
      {{"add", "--node-id", "n", "--service", ""}, "at least one --param is required"},
      {{"update", "--node-id", "n", "--service", "s", "--op-id", "o", "--param", "a", "--param", "b"},
       "exactly one --param is required"},
      {{"update", "--node-id", "n", "--service", "s", "--param", "a", "--param", "b"}, "--op-id is required"},
      {{"update", "--node-id", "n", "--service", "s", "--op-id", "o"}, "exactly one --param is required"},
      {{"delete", "--node-id", "n", "--service", "s"}, "at least one --op-id is required"},
      {{"add-group", "--param", "p"}, "--group-id is required"},
      {{"update-group", "--group-id", "g", "--param", "p"}, "--op-id is required"},
      {{"delete-group", "--group", "g"}, "at least one --op-id is required"},
      {{"add", "x", "--node-id", "n", "--service", "s", "--param", "p"},
       R"(unknown command "x" for "zerractl configop add")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    std::vector<std::string> args{"configop"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = Run(args);
    ExpectFailure(r, c.error);
    // Compares the whole of standard error, so a usage text or a second line would fail the row.
    EXPECT_EQ(r.err, "error: " + c.error + "\n");
  }
  // The server keeps its calls across runs, so one look after the loop covers all the rows.
  EXPECT_TRUE(server.Calls().empty());
}

// The first row gives both node spellings and expects the later "b", and shows that "p2,x" is not
// split at the comma. One add-group row passes --service x and still expects no service_name.
TEST_F(ConfigOp, RequestsOfEachAction) {
  struct Case {
    std::vector<std::string> args;  // after "configop"
    std::string operation;
    // Compared as parsed JSON, so spacing and key order do not matter, but a field missing here
    // must be missing from the request too: the add and delete rows prove that op_id stays unset.
    std::string request;
  } cases[] = {
      {{"add", "--node-id", "a", "--node", "b", "--service", "s", "--param", "p1", "--param", "p2,x"},
       "AddNodeConfigOps",
       R"({"node_id":"b","service_name":"s","op_params":["p1","p2,x"]})"},
      {{"update", "--node", "n", "--service", "s", "--op-id", "o", "--param", "p"},
       "UpdateNodeConfigOp",
       R"({"node_id":"n","service_name":"s","op_id":"o","op_params":["p"]})"},
      {{"delete", "--node-id", "n", "--service", "s", "--op-id", "o1", "--op-id", "o2"},
       "RemoveNodeConfigOps",
       R"({"node_id":"n","service_name":"s","op_params":["o1","o2"]})"},
      {{"add-group", "--group", "g", "--param", "p"},
       "AddNodeGroupConfigOps",
       R"({"node_group_id":"g","op_params":["p"]})"},
      {{"add-group", "--group", "g", "--param", "p", "--service", "x"},
       "AddNodeGroupConfigOps",
       R"({"node_group_id":"g","op_params":["p"]})"},
      {{"update-group", "--group-id", "g", "--op-id", "o", "--param", "p"},
       "UpdateNodeGroupConfigOp",
       R"({"node_group_id":"g","op_id":"o","op_params":["p"]})"},
      {{"delete-group", "--group-id", "g", "--op-id", "o1"},
       "RemoveNodeGroupConfigOps",
       R"({"node_group_id":"g","op_params":["o1"]})"},
  };
  for (const auto& c : cases) {
    // The request is part of the trace because AddNodeGroupConfigOps appears in two rows.
    SCOPED_TRACE(c.operation + " " + c.request);
    server.Script(c.operation, MgmtAnswer::ReplyJSON(kReply));
    std::vector<std::string> args{"configop"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = Run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, kReplyPrinted);
    const auto calls = server.Calls();
    // Must stop the test here: back() on an empty list is undefined.
    ASSERT_FALSE(calls.empty());
    // Calls of earlier rows are still in the list, so the row's own call is the last one.
    EXPECT_EQ(calls.back().operation, c.operation);
    EXPECT_EQ(Request(calls.back()), Json::parse(c.request));
    EXPECT_THAT(Authorization(calls.back()), ElementsAre("A0"));
  }
}

// A refusal by the server must leave standard output empty and put the server's text into the
// error line.
TEST_F(ConfigOp, RefusedCallIsTheError) {
  server.Script("AddNodeConfigOps", MgmtAnswer::Error("shared.node.not_found", {}, "no such node"));
  auto r = Run({"configop", "add", "--node-id", "n", "--service", "s", "--param", "p"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, StartsWith("error: rpc error: code = Unknown desc = {"));
  EXPECT_THAT(r.err, HasSubstr("no such node"));
  // The first newline is also the last character, so the error is exactly one line even though it
  // carries a structured description.
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
}

// Looks at a group command because its scope wording, usage line and --service help all differ
// from those of the node commands.
TEST_F(ConfigOp, HelpTexts) {
  auto r = Run({"configop", "add-group", "--help"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, StartsWith("Add service configuration operations to a node group\n"));
  EXPECT_THAT(r.out, HasSubstr("zerractl configop add-group --group-id GROUP --param PARAM"));
  EXPECT_THAT(r.out, HasSubstr("accepted for command symmetry; node group service is read from the group"));

  // With no subcommand the parent prints its help and succeeds, without sending anything.
  r = Run({"configop"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, StartsWith("Manage service configuration operations through the ZERRA Controller API"));
  EXPECT_TRUE(server.Calls().empty());
}

// Calls the functions directly, since the program itself registers known words only and could not
// reach these fallbacks.
TEST(ConfigOpWords, UnknownWordsAndActions) {
  EXPECT_EQ(configOpUse("x"), "x");
  EXPECT_EQ(configOpShort("x", "node"), "x");
  EXPECT_EQ(configOpShort("delete-group", "node group"),
            "Delete service configuration operations from a node group");
  EXPECT_EQ(validateConfigOp("x", "s", "o", {"p"}).Message(), R"(unsupported configop action "x")");
  // The function makes no exception for groups: an empty service is refused even for "add-group".
  // The group command gets through by passing its fixed name, as the next line does.
  EXPECT_EQ(validateConfigOp("add-group", "", "", {"p"}).Message(), "--service is required");
  // An Err is true when it holds an error, so false here means the values passed.
  EXPECT_FALSE(validateConfigOp("add-group", "group-service", "", {"p"}));
}

TEST(ServiceWords, LabelsAndUnknownActions) {
  EXPECT_EQ(serviceActionLabel("reload"), "Reload");
  EXPECT_EQ(serviceActionLabel("restart"), "restart");
  // No call is made: the client's caller would fail the test if it were.
  class NoCalls final : public management::UnaryCaller {
   public:
    Err Call(std::string_view method, const google::protobuf::Message&, google::protobuf::Message&,
             const CallOptions&) override {
      // Records the failure without ending the function, so an Err must still be returned to the
      // caller.
      ADD_FAILURE() << "called " << method;
      return Err::New("called");
    }
  };
  const ManagementClient client(std::make_shared<NoCalls>());
  pb::Ops_GeneralReq req;
  // The unknown action has to be refused before the caller is used; NoCalls turns a call into a
  // test failure.
  EXPECT_EQ(callLifecycle({}, client, "restart", scopeNode, req).Message(),
            R"(unsupported service action "restart")");
}

}  // namespace
}  // namespace zerra::zerractl
