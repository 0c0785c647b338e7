// zerracli's info, user, user-group and statistics commands run as a program
// against the scripted management server.
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <iostream>
#include <sstream>

#include "controller/cli/cmd/cli_fixture.h"
#include "controller/cli/cmd/root.h"
#include "controller/cli/cmd/users.h"
#include "testing/fixture/log_env.h"

namespace zerra::cli::cmd {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;
using zerra::testing::MgmtAnswer;

// Being a namespace-scope variable, this registers the environment before main starts the tests.
// GoogleTest takes ownership of the object, so it is not deleted here.
const auto* const kLogEnv = ::testing::AddGlobalTestEnvironment(new zerra::testing::LogEnv);

// The start of each refused call's text, up to the opening brace. Tests put the command's label in
// front of it and look for the error name separately.
constexpr char kRpcError[] = "rpc error: code = Unknown desc = {";

// Runs zerracli as a child program for each case and compares exit status, output and the calls
// that the scripted server received. Calls, Operations and Requests tell of the latest run only,
// which lets one test go through several runs and check each by itself.
class UserCommands : public CliFixture {
 protected:
  // Gives the request bodies in the order the calls arrived. Fields at their default value are
  // missing from this JSON, so an absent key in an expectation means empty or zero.
  std::vector<std::string> Requests() const {
    std::vector<std::string> out;
    for (const auto& c : Calls()) out.push_back(c.request_json);
    return out;
  }
  // Runs `args` with `op` answering `reply`; expects status 0 and one call of `op`.
  zerra::testing::Program::Result Answered(std::vector<std::string> args, const std::string& op,
                                           const std::string& reply) {
    ScriptAfterStartUp(op, MgmtAnswer::ReplyJSON(reply));
    auto r = Run(std::move(args));
    // Expectations are used because a fatal assertion needs a function returning void; after a
    // mismatch the result still goes back to the caller, whose own checks then run too.
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // Requires exactly one call, so a command that made an extra read, such as an update that
    // fetches the stored group first, would fail here.
    EXPECT_THAT(Operations(), ElementsAre(op));
    return r;
  }
};

TEST_F(UserCommands, InfoGetPrintsVersionServicesInOrderAndPorts) {
  // The reply leaves out the services and the pending port, which gives the "<None>" line and no
  // "Pending Port" line.
  auto r = Answered({"info", "get"}, "GetInfo", R"({"zerrac_version":"v26.10.5","port":12762})");
  EXPECT_EQ(r.out, "ZERRAC Version: v26.10.5\nServices:\n\t<None>\nCurrent Port: 12762\n");

  // Checks three things at once: the extra words x and y are accepted, services given as b, a are
  // printed as a, b, and a non-zero pending port gets its line.
  r = Answered(
      {"info", "get", "x", "y"}, "GetInfo",
      R"({"zerrac_version":"v1","service_versions":{"b":"v2","a":"v3"},"port":1,"port_pending":6000})");
  EXPECT_EQ(r.out, "ZERRAC Version: v1\nServices:\n\ta: v3\n\tb: v2\nCurrent Port: 1\nPending Port: 6000\n");
}

TEST_F(UserCommands, UpdatePortSendsTheNumberOrRefusesOneTheRequestCannotHold) {
  auto r = Answered({"info", "updatePort", "--port", "6000"}, "UpdatePort", "{}");
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(Requests(), ElementsAre(R"({"port":6000})"));

  // 4294967376 is 2^32 + 80, so cut to 32 bits it would ask for port 80. It and -1 must be refused
  // before a call is made, with the message on the error stream instead of standard output.
  for (std::string bad : {"-1", "4294967376"}) {
    r = Run({"info", "updatePort", "--port", bad});
    EXPECT_EQ(r.status, 1) << bad;
    EXPECT_THAT(r.err, StartsWith("Error: port must be between 1 and 65535\n")) << bad;
    EXPECT_TRUE(Calls().empty()) << bad;
  }

  // 70000 is no port number but fits 32 bits, so the client passes it on, and the refusal has to
  // come from the server under the command's label.
  server.Script("UpdatePort", MgmtAnswer::Error("shared.validation.port"));
  r = Run({"info", "updatePort", "--port", "70000"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.out, StartsWith(std::string("Failed to update port: ") + kRpcError));
  EXPECT_THAT(Requests(), ElementsAre(R"({"port":70000})"));
}

// Holds the awkward cases together: a phone that is present but empty, one access with all parts,
// one with networks only and one that is empty.
constexpr char kUser[] = R"({"id":"u","username":"alice","phone":{},
  "groups":{"groups":{"2":{"names":["g1","g2"]}}},
  "accesses":[{"service":"s","networks":["n1"],"operations":["view"]},{"networks":["n2"]},{}]})";
// Shared by both user printouts, which differ only in the phone line before it. The second access
// has its dash on Networks as it has no service, and the empty third one leaves no trace.
constexpr char kUserTail[] =
    "Groups:\n\t- names: \"g1\" names: \"g2\"\n"
    "Accesses:\n"
    "\t- Service: s\n\t  Networks:\n\t\t- n1\n\t  Operations:\n\t\t- view\n"
    "\t- Networks:\n\t\t- n2\n";

TEST_F(UserCommands, UserPrintouts) {
  // The empty phone still gives "Phone: + " here, with a space after the plus because both parts
  // are blank; the next run prints the same user by ID without that line.
  auto r = Answered({"user", "info"}, "AuthGetCurrentUser", kUser);
  EXPECT_EQ(r.out, std::string("ID: u\nUsername: alice\nPhone: + \n") + kUserTail);

  r = Answered({"user", "show", "id", "--accountID", "u"}, "GetUsersByIDs",
               std::string(R"({"users":[)") + kUser + "]}");
  EXPECT_EQ(r.out, std::string("ID: u\nUsername: alice\n") + kUserTail) << "no phone line for an empty phone";
  EXPECT_THAT(Requests(), ElementsAre(R"({"ids":["u"]})"));

  // A number without a country code is enough for the phone line of show id. The request now holds
  // the service, which the run before left out because the flag was not given.
  r = Answered({"user", "show", "id", "--accountID", "u", "--service", "s"}, "GetUsersByIDs",
               R"({"users":[{"id":"u","username":"a","email":"e@x","phone":{"number":"1"}}]})");
  EXPECT_EQ(r.out, "ID: u\nUsername: a\nEmail: e@x\nPhone: + 1\n");
  EXPECT_THAT(Requests(), ElementsAre(R"({"service":"s","ids":["u"]})"));

  // No user and two users are equally wrong answers to a question about one ID. The call succeeds
  // in both cases, so status 1 comes from the command's own check of the count.
  for (std::string reply : {R"({})", R"({"users":[{"id":"u"},{"id":"v"}]})"}) {
    server.Script("GetUsersByIDs", MgmtAnswer::ReplyJSON(reply));
    r = Run({"user", "show", "id", "--accountID", "u"});
    EXPECT_EQ(r.status, 1) << reply;
    EXPECT_EQ(r.out, "user not found: u\n") << reply;
  }

  // The reply lists b before a and the output must turn them round. The users inside a service
  // keep the reply's order, and the 2 in brackets is the number of services, not of the three
  // users.
  r = Answered({"user", "show", "all", "--service", "a", "--service", "b"}, "ListUsers",
               R"({"users":{"b":{"users":[{"id":"3","username":"z"}]},
                            "a":{"users":[{"id":"1","username":"x"},{"id":"2","username":"y"}]}}})");
  EXPECT_EQ(r.out, "[2] Users:\n- a:\n  1: x\n  2: y\n- b:\n  3: z\n");
  EXPECT_THAT(Requests(), ElementsAre(R"({"service_names":["a","b"]})"));
}

TEST_F(UserCommands, GroupPrintouts) {
  // The keys come unsorted and include 7, which has no name; the output must follow the key order
  // and print that key unchanged.
  auto r = Answered({"usergroup", "show", "all"}, "ListUserGroups",
                    R"({"groups":{"7":{"names":["d"]},"2":{"names":["c"]},"1":{"names":["b"]},
                                  "0":{"names":["a","a2"]}}})");
  EXPECT_EQ(
      r.out,
      "Type [unknown]:\n\t- a\n\t- a2\nType [service]:\n\t- b\nType [network]:\n\t- c\nType [7]:\n\t- d\n");

  // The second group of the reply must not be printed, and the unlisted type 7 shows as a number.
  r = Answered({"usergroup", "show", "one", "--group", "g"}, "GetUserGroups",
               R"({"groups":[{"name":"g","type":7},{"name":"other"}]})");
  EXPECT_EQ(r.out, "Group Name: g\nGroup Type: 7\n");
  EXPECT_THAT(Requests(), ElementsAre(R"({"user_group_names":["g"]})"));

  // Without a type the value reads as 0 and prints "unknown". The user total and the default mark
  // in the reply have no line in the printout.
  r = Answered({"usergroup", "show", "one", "--group", "g"}, "GetUserGroups",
               R"({"groups":[{"name":"g","remark":"r","account_ids":["a","b"],
                  "accesses":[{"operations":["view"]}],"user_total":2,"default":true}]})");
  EXPECT_EQ(
      r.out,
      "Group Name: g\nGroup Type: unknown\nGroup Remark: r\nGroup Accesses:\n\t- Operations:\n\t\t- view\n"
      "Group User IDs:\n\t- a\n\t- b\n");

  server.Script("GetUserGroups", MgmtAnswer::ReplyJSON("{}"));
  r = Run({"usergroup", "show", "one", "--group", "g"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Group not found\n");
}

// Each case pairs a command line with the exact request expected. Both updates give `--networks`
// and `--remark`, since leaving one out would cause a second call, which Answered does not accept.
// They also show that an empty remark or network counts as given and clears the value.
// "view,create" stays one operation, whereas account IDs are split at commas unless quoted.
TEST_F(UserCommands, GroupRequestsFromTheFlags) {
  struct Case {
    std::vector<std::string> args;
    std::string op, request;
  } cases[] = {
      {{"usergroup", "create", "--name", "g", "--operations", "view", "--operations", "manage"},
       "CreateUserGroup",
       R"({"name":"g","accesses":[{"operations":["view","manage"]}]})"},
      {{"usergroup", "create", "--name", "g", "--operations", "view", "--networks", "n1", "--remark", "r"},
       "CreateUserGroup",
       R"({"name":"g","remark":"r","accesses":[{"networks":["n1"],"operations":["view"]}]})"},
      {{"usergroup", "update", "--name", "g", "--operations", "view,create", "--networks", "n", "--remark",
        ""},
       "UpdateUserGroup",
       R"({"name":"g","accesses":[{"networks":["n"],"operations":["view,create"]}]})"},
      {{"usergroup", "update", "--name", "g", "--operations", "view", "--networks", "", "--remark", "r"},
       "UpdateUserGroup",
       R"({"name":"g","remark":"r","accesses":[{"operations":["view"]}]})"},
      {{"usergroup", "delete", "--group", "g"}, "DeleteUserGroup", R"({"user_group_name":"g"})"},
      {{"usergroup", "addUser", "--group", "g", "--accountID", "a,b", "--accountID", "c"},
       "AddUsersToGroup",
       R"({"user_group_name":"g","account_ids":["a","b","c"]})"},
      {{"usergroup", "removeUser", "--group", "g", "--accountID", R"(a,"b,c")"},
       "RemoveUsersFromGroup",
       R"({"user_group_name":"g","account_ids":["a","b,c"]})"},
  };
  for (const auto& c : cases) {
    auto r = Answered(c.args, c.op, "{}");
    EXPECT_EQ(r.out, "") << c.op;
    // args[1] is the subcommand, printed on a mismatch to tell which entry of the table failed.
    EXPECT_THAT(Requests(), ElementsAre(c.request)) << c.args[1];
  }
}

TEST_F(UserCommands, GroupUpdateKeepsWhatWasNotGiven) {
  // Two networks and a remark are stored and neither flag is given, so both must come back in the
  // update. The stored operation "manage" must not, as operations are taken from the flag alone.
  server.Script("GetUserGroups", MgmtAnswer::ReplyJSON(R"({"groups":[{"name":"g","remark":"kept",
      "accesses":[{"networks":["n1","n2"],"operations":["manage"]}]}]})"));
  server.Script("UpdateUserGroup", MgmtAnswer::ReplyJSON("{}"));
  auto r = Run({"usergroup", "update", "--name", "g", "--operations", "view"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  // The order matters: the stored group has to be read before the update that replaces it.
  EXPECT_THAT(Operations(), ElementsAre("GetUserGroups", "UpdateUserGroup"));
  EXPECT_THAT(
      Requests(),
      ElementsAre(
          R"({"user_group_names":["g"]})",
          R"({"name":"g","remark":"kept","accesses":[{"networks":["n1","n2"],"operations":["view"]}]})"));

  // Not found: the request as given.
  server.Script("GetUserGroups", MgmtAnswer::ReplyJSON("{}"));
  server.Script("UpdateUserGroup", MgmtAnswer::ReplyJSON("{}"));
  // Giving only the remark still causes the read, because the networks are missing. As no group is
  // found, the update goes out without networks.
  r = Run({"usergroup", "update", "--name", "g", "--operations", "view", "--remark", "r"});
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(Requests(), ElementsAre(R"({"user_group_names":["g"]})",
                                      R"({"name":"g","remark":"r","accesses":[{"operations":["view"]}]})"));

  // If the read fails, the command must stop: an update sent without the stored values would wipe
  // the remark and networks. The label is that of the update, though the failing call is the read.
  server.Script("GetUserGroups", MgmtAnswer::Error("shared.system.internal"));
  r = Run({"usergroup", "update", "--name", "g", "--operations", "view"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.out, StartsWith(std::string("fail to update group:  ") + kRpcError));
  EXPECT_THAT(Operations(), ElementsAre("GetUserGroups"));
}

TEST_F(UserCommands, UserRequestsFromTheFlags) {
  // The empty phone object in the expected request appears because the command always creates the
  // phone message; the email, not given, is absent.
  auto r = Answered({"user", "create", "--username", "u", "--password", "p"}, "CreateUser", "{}");
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(Requests(), ElementsAre(R"({"username":"u","password":"p","phone":{}})"));

  r = Answered({"user", "create", "--username", "u", "--password", "p", "--email", "e", "--countryCode", "86",
                "--phoneNumber", "1"},
               "CreateUser", "{}");
  EXPECT_THAT(
      Requests(),
      ElementsAre(
          R"({"username":"u","password":"p","email":"e","phone":{"country_code":"86","number":"1"}})"));

  Answered({"user", "passwordReset", "--accountID", "u", "--password", "p"}, "AuthResetPassword", "{}");
  EXPECT_THAT(Requests(), ElementsAre(R"({"account_id":"u","password":"p"})"));

  Answered({"user", "delete", "--accountID", "u"}, "DeleteUser", "{}");
  EXPECT_THAT(Requests(), ElementsAre(R"({"id":"u"})"));
}

TEST_F(UserCommands, StatsPrintouts) {
  // The reply has the link count before the group count, while the printout has its own fixed
  // order.
  auto r = Answered({"stats", "network", "--id", "n"}, "GetStatsOfNetwork",
                    R"({"number_of_nodes":3,"number_of_links":1,"number_of_node_groups":2})");
  EXPECT_EQ(r.out, "Number of Nodes: 3\nNumber of Node Groups: 2\nNumber of Links: 1\n");
  EXPECT_THAT(Requests(), ElementsAre(R"({"network_id":"n"})"));

  // State 99 is unknown to the protocol and must appear as its number. The known state is matched
  // by a pattern, so the test does not fix the exact name.
  r = Answered(
      {"stats", "nodes", "--id", "n"}, "GetStatsOfNodes",
      R"({"types":[{"type":"router","count":2}],"states":[{"state":"STATE_ONLINE","count":1},{"state":99,"count":4}]})");
  EXPECT_THAT(r.out,
              MatchesRegex("Node Types:\n\t- router: 2\nNode States:\n\t- STATE_[A-Z]+: 1\n\t- 99: 4\n"));

  // The entry of service b has no state, which reads as 0 and must print the name of that value;
  // 42 has no name and prints as a number. Services are sorted although b comes first in the
  // reply.
  r = Answered({"stats", "services", "--id", "n", "--services", "a"}, "GetStatsOfServices",
               R"({"stats":{"b":{"stats":[{"count":1}]},"a":{"stats":[{"state":42,"count":2}]}}})");
  EXPECT_THAT(r.out, MatchesRegex("Service: a\n\t- 42: 2\nService: b\n\t- [A-Z_]+: 1\n"));
  EXPECT_THAT(Requests(), ElementsAre(R"({"network_id":"n","service_names":["a"]})"));

  r = Answered({"stats", "metrics", "--id", "n", "--service", "s"}, "GetMetricsOfService",
               R"({"metrics":{"z":"1","a":"2"}})");
  EXPECT_EQ(r.out, "a: 2\nz: 1\n");
  EXPECT_THAT(Requests(), ElementsAre(R"({"network_id":"n","service_name":"s"})"));

  // Service stats and metrics print no heading of their own, so an empty reply must give empty
  // output. The structured binding copies each pair, which is needed because the elements of the
  // list are const and `args` is extended in the loop.
  for (auto [op, args] : {std::pair<std::string, std::vector<std::string>>{"GetStatsOfServices",
                                                                           {"services", "--services", "a"}},
                          {"GetMetricsOfService", {"metrics", "--service", "s"}}}) {
    args.insert(args.begin(), "stats");
    args.insert(args.end(), {"--id", "n"});
    r = Answered(args, op, "{}");
    EXPECT_EQ(r.out, "") << op;
  }

  // A missing required flag has to stop the command before any call is made, and the complaint
  // goes to the error stream.
  r = Run({"stats", "metrics", "--id", "n"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, StartsWith("Error: required flag(s) \"service\" not set\n"));
  EXPECT_TRUE(Calls().empty());
}

// Walks through the calling commands with a refused call. The two spaces after some labels are
// intended in the comparison: the label ends in one and another is put before the error. The
// update case gives both optional flags so that the refused call is the update and not the read
// before it.
TEST_F(UserCommands, EveryRefusedCallPrintsItsLabelAndEndsWithStatus1) {
  struct Case {
    std::vector<std::string> args;
    std::string op, label;
  } cases[] = {
      {{"info", "get"}, "GetInfo", "Failed to get info: "},
      {{"info", "updatePort", "--port", "1"}, "UpdatePort", "Failed to update port: "},
      {{"user", "info"}, "AuthGetCurrentUser", "fail to get current user:  "},
      {{"user", "create", "--username", "u", "--password", "p"}, "CreateUser", "fail to create new user:  "},
      {{"user", "delete", "--accountID", "u"}, "DeleteUser", "fail to delete user:  "},
      {{"user", "show", "all"}, "ListUsers", "Failed: "},
      {{"user", "show", "id", "--accountID", "u"}, "GetUsersByIDs", "Failed: "},
      {{"user", "tokenRefresh"}, "AuthRefreshToken", "fail to refresh token:  "},
      {{"user", "passwordReset", "--accountID", "u", "--password", "p"},
       "AuthResetPassword",
       "fail to reset password:  "},
      {{"usergroup", "create", "--name", "g", "--operations", "v"},
       "CreateUserGroup",
       "fail to create new group:  "},
      {{"usergroup", "update", "--name", "g", "--operations", "v", "--networks", "", "--remark", ""},
       "UpdateUserGroup",
       "fail to update group:  "},
      {{"usergroup", "delete", "--group", "g"}, "DeleteUserGroup", "fail to delete group:  "},
      {{"usergroup", "addUser", "--group", "g", "--accountID", "a"},
       "AddUsersToGroup",
       "fail to add user to group:  "},
      {{"usergroup", "removeUser", "--group", "g", "--accountID", "a"},
       "RemoveUsersFromGroup",
       "fail to remove user from group:  "},
      {{"usergroup", "show", "all"}, "ListUserGroups", "Failed: "},
      {{"usergroup", "show", "one", "--group", "g"}, "GetUserGroups", "Failed: "},
      {{"stats", "network", "--id", "n"}, "GetStatsOfNetwork", "fail to get stats:  "},
      {{"stats", "nodes", "--id", "n"}, "GetStatsOfNodes", "fail to get stats:  "},
      {{"stats", "services", "--id", "n", "--services", "a"}, "GetStatsOfServices", "fail to get stats:  "},
      {{"stats", "metrics", "--id", "n", "--service", "s"}, "GetMetricsOfService", "fail to get metrics:  "},
  };
  for (const auto& c : cases) {
    ScriptAfterStartUp(c.op, MgmtAnswer::Error("shared.auth.permission_denied"));
    auto r = Run(c.args);
    EXPECT_EQ(r.status, 1) << c.op;
    EXPECT_THAT(r.out, StartsWith(c.label + kRpcError)) << c.op;
    EXPECT_THAT(r.out, HasSubstr("shared.auth.permission_denied")) << c.op;
    // One newline means that the failure was printed once: the error returned by the action must
    // not be reported again when the command ends.
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
    EXPECT_THAT(Operations(), ElementsAre(c.op));
  }
}

TEST_F(UserCommands, LoginLogoutAndTokenRefresh) {
  // The run starts with a usable cached token, so login has nothing to do and must not contact the
  // server.
  auto r = Run({"user", "login"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "already logged in\n");
  EXPECT_TRUE(Calls().empty());

  r = Run({"user", "logout"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(Calls().empty()) << "no AuthLogout";
  // Logout keeps the file and blanks both fields; it does not delete it.
  EXPECT_EQ(zerra::testing::ReadFile(tokens.File("token")), R"({"AccessToken":"","RefreshToken":""})");

  const std::string access = TestJwt(std::chrono::hours(1));
  // The logout above emptied the file, so a token valid for an hour is written to get past the
  // login gate. R0 is distinct so that the request shows which refresh token was sent.
  tokens.Write("token", R"({"AccessToken":")" + access + R"(","RefreshToken":"R0"})");
  server.Script("AuthRefreshToken", MgmtAnswer::ReplyJSON(R"({"access_token":"A2","refresh_token":"R2"})"));
  r = Run({"user", "tokenRefresh"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "");
  auto calls = Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].operation, "AuthRefreshToken");
  EXPECT_EQ(calls[0].request_json, R"({"access_token":")" + access + R"(","refresh_token":"R0"})");
  // The call is authorized with the old access token, sent bare without a scheme word in front;
  // the new pair shows up only in the file afterwards.
  EXPECT_THAT(calls[0].metadata.at("authorization"), ElementsAre(access));
  EXPECT_EQ(zerra::testing::ReadFile(tokens.File("token")), R"({"AccessToken":"A2","RefreshToken":"R2"})");

  // The file now holds "A2", which is not a token with an expiry, so a usable one has to be cached
  // before the next run.
  CacheUsableToken();
  server.Script("AuthRefreshToken", MgmtAnswer::Error("shared.auth.access_token_expired"));
  r = Run({"user", "tokenRefresh"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.out, StartsWith(std::string("fail to refresh token:  ") + kRpcError));
  // The server answers that the access token has expired. For this command that must not set off
  // an automatic refresh and retry, so a single call is expected.
  EXPECT_THAT(Operations(), ElementsAre("AuthRefreshToken")) << "no refresh of the refresh";
}

TEST_F(UserCommands, LogoutThatCannotWriteTheTokenFile) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the child as another user";
  // The child runs as another user, who must be able to enter these directories and read the
  // token. Modes 0755 and 0644 give that without write access, so saving the blanked tokens fails.
  for (const std::string& d : {home.path(), home.File("config"), home.File("plugins"), tokens.path()})
    ASSERT_EQ(chmod(d.c_str(), 0755), 0);
  ASSERT_EQ(chmod(tokens.File("token").c_str(), 0644), 0);
  // The log directory is opened for writing so that the token file is the only obstacle the child
  // meets.
  ASSERT_EQ(chmod(logs.path().c_str(), 0777), 0);
  auto o = Options({"user", "logout"});
  o.unprivileged = true;
  auto r = Run(std::move(o));
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_THAT(r.out, StartsWith("fail to logout: "));
  EXPECT_THAT(r.out, HasSubstr(tokens.File("token")));
  // The file must still hold the old token after the failed write. A JWT begins with "ey" because
  // that is how base64url encodes the opening `{"` of its header.
  EXPECT_THAT(zerra::testing::ReadFile(tokens.File("token")), StartsWith(R"({"AccessToken":"ey)"));
}

// With an empty token file the login gate runs first and logs in with the given name and password.
// The token it receives has no expiry, so the command itself does not count it as a login and
// prompts again. No name is entered there, which ends the run with status 1.
TEST_F(UserCommands, LoginWhoseGateSavedATokenWithoutExpiryPromptsAgain) {
  tokens.Write("token", "");
  server.Script("AuthFlowInit",
                MgmtAnswer::ReplyJSON(R"({"state":"FLOW_STATE_VERIFY_REQUIRED","flow_token":"f"})"));
  server.Script("AuthFlowVerify", MgmtAnswer::ReplyJSON(R"({"state":"FLOW_STATE_AUTHENTICATED",
      "token_set":{"access_token":")" + TestJwt(std::nullopt) +
                                                        R"(","refresh_token":"R"}})"));
  auto r = Run({"user", "login", "--loginU", "alice", "--loginP", "pw"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out,
            "ZERRA CLI required user login to use\nPlease Enter Your username: \n"
            "fail to login:  please enter your username\n");
  // One init and one verify belong to the gate; the second attempt fails at the prompt, before it
  // reaches the server.
  EXPECT_THAT(Operations(), ElementsAre("AuthFlowInit", "AuthFlowVerify"));
}

TEST_F(UserCommands, HelpTextsExamplesAndFlags) {
  struct Case {
    std::vector<std::string> path;
    std::vector<std::string> parts;  // each found in the help
  } cases[] = {
      {{"info"}, {"Show zerra controller information\n"}},
      {{"info", "updatePort"},
       {"Update zerra controller port\n", "Examples:\nzerracli info updatePort --port 52762\n",
        "--port int   port\n"}},
      {{"user", "create"},
       {"create zerra user\n", "--email \"user@example.com\" --countryCode 86 --phoneNumber 13800138000\n",
        "--countryCode string   Set the country code\n"}},
      {{"user", "show", "all"},
       {"show all zerra user, if service is not specified, show ZERRA users only\n",
        "--service strings   Filter user service\n"}},
      {{"usergroup", "update"},
       {"zerracli usergroup update --name testGroupName1 --operations view --operations create --networks "
        "xxx-xxx-xxx --networks xxx-xxx-xxx\n",
        "Set the group operations (view | manage)\n"}},
      {{"usergroup", "delete"}, {"zerracli usergroup delete --group testGroupName1\n"}},
      {{"usergroup", "addUser"}, {"--accountID strings   Set the accountID (array)\n"}},
      {{"stats", "services"}, {"--services strings   Set the node group services\n"}},
  };
  tokens.Write("token", "");  // help needs no login
  for (const auto& c : cases) {
    std::vector<std::string> args = c.path;
    // The paths carry no other flags, so this also shows that help works for commands such as user
    // create whose required flags are missing.
    args.push_back("--help");
    auto r = Run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    for (const auto& part : c.parts) EXPECT_THAT(r.out, HasSubstr(part)) << c.path.back();
  }
}

TEST_F(UserCommands, HelpIsAFlagNotACommand) {
  // The framework's own help command has been replaced, so the bare word must be refused like any
  // other unknown command, while the flag below still works.
  auto r = Run({"help"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, StartsWith("Error: unknown command \"help\" for \"zerracli\"\n"));

  // The token is emptied to show that the top-level help, too, is printed without a login.
  tokens.Write("token", "");
  r = Run({"--help"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, StartsWith("Command zerracli is used"));
  EXPECT_THAT(r.out, HasSubstr("Available Commands:\n"));
  // The leading newline and two spaces match an entry of the command list, not the word elsewhere
  // in the text; the same pattern is used below to show that help is not listed.
  EXPECT_THAT(r.out, HasSubstr("\n  info "));
  EXPECT_THAT(r.out, Not(HasSubstr("\n  help ")));
}

// In the library: a client that cannot be made.
TEST(UserGroupShow, ConnectionFailureGoesToTheDatedLog) {
  for (std::vector<std::string> args :
       {std::vector<std::string>{"usergroup", "show", "all"},
        std::vector<std::string>{"usergroup", "show", "one", "--group", "g"}}) {
    // With an empty address no client can be made, so the command fails before a call and takes
    // the kDated path. The test runs in this process and needs no server.
    grpcServer = "";
    cmdline::Command root("zerracli");
    addGroupCommand(root);
    std::ostringstream out, err;
    // Both streams are redirected to tell where the line goes: standard output must stay empty,
    // and the dated line must appear on the error stream.
    auto* old_out = std::cout.rdbuf(out.rdbuf());
    auto* old_err = std::cerr.rdbuf(err.rdbuf());
    auto outcome = root.Execute(args);
    // The buffers are restored before the checks. The string streams end with this round of the
    // loop, and std::cout and std::cerr must not be left pointing at them.
    std::cout.rdbuf(old_out);
    std::cerr.rdbuf(old_err);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(out.str(), "");
    EXPECT_THAT(err.str(),
                MatchesRegex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
                             "grpc Call failed with error: did not connect: no management address\n"));
  }
}

}  // namespace
}  // namespace zerra::cli::cmd
