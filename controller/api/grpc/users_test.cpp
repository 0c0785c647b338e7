// User and user-group handlers over the real core, the IAM stand-in and the echo
// test plug-in, every row in process, over gRPC and over REST: administrators
// only, request checks before anything reaches the IAM server, the operations'
// refusals unchanged, and a user's and a group's whole life as a client sees it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <string>
#include <vector>

#include "base/printf.h"
#include "service-api/controller/plugin.h"
#include "testing/fixture/handlers.h"
#include "testing/iam/server.h"

namespace zerra::grpcapi {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using zerra::testing::ErrorParts;
using zerra::testing::HandlerFixture;
using zerra::testing::HandlerRow;
using zerra::testing::HandlerSeed;
using zerra::testing::NameOf;
using zerra::testing::Outcome;
using zerra::testing::Via;
using StandinCall = zerra::testing::IamStandin::Call;
namespace iam_standin = zerra::testing::iam_standin;

// The reason is expected to be empty. The bound on group names gives a reason as well, so its test
// writes out the three parts itself.
ErrorParts Invalid(std::string field) {
  return {"shared.request.param_invalid", {{"field", field}}, ""};
}
ErrorParts Missing(std::string field) {
  return {"shared.request.required_field_missing", {{"field", field}}, ""};
}
// Carries no metadata; the reason alone tells one refusal from another, such as deleting oneself
// from removing the last administrator.
ErrorParts Denied(std::string reason) {
  return {"shared.auth.permission_denied", {}, reason};
}

// The echo test plug-in's controller; the shared object stays loaded.
Result<std::shared_ptr<capi::ZERRAServiceController>> EchoController() {
  // A static local is set once per process, so the tests share one opened plug-in, and a failed
  // opening is remembered too. New() runs on every call, so a test asks for its own controller.
  static const auto plugin = capi::OpenServicePlugin(ECHO_PLUGIN);
  if (!plugin) return Fail(plugin.error());
  return plugin->New();
}

// Networks R, A and B; callers "admin" and "admin2" (the members of "zerra-admin")
// and "user"; with `rules`, "user" may view A and "root" administers through a
// rule of its own on scope "zerra".
HandlerSeed UserSeed(bool rules) {
  HandlerSeed seed;
  seed.networks = {testing::SeedNetwork("R", "", "R"), testing::SeedNetwork("A", "R", "R"),
                   testing::SeedNetwork("B", "R", "R")};
  // The order matters: the rule below is given to "user" by its index 2, so a caller put before it
  // would receive the rule instead.
  seed.callers = {{.name = "admin", .admin = true}, {.name = "admin2", .admin = true}, {.name = "user"}};
  if (rules) {
    seed.callers[2].rules = {{"A", "view"}};
    // Not marked as an administrator, so it is no member of "zerra-admin" yet passes the caller
    // check. That lets a test remove both members without meeting the refusal to remove oneself.
    seed.callers.push_back({.name = "root", .rules = {{"zerra", "manage"}}});
  }
  return seed;
}

class UserHandlers : public ::testing::Test {
 protected:
  // The default argument is what lets TEST_F build this class, as it calls the constructor without
  // arguments; a derived fixture passes false to go without the seeded rules.
  explicit UserHandlers(bool rules = true) : fx_(UserSeed(rules)) {}

  // Not done in the constructor, because a fatal ASSERT returns from its function and a
  // constructor cannot be left that way.
  void SetUp() override {
    auto echo = EchoController();
    ASSERT_TRUE(echo) << echo.error().Message();
    // The service is added before the start, so the core starts with "echo" in place.
    fx_.core.AddService("echo", *echo);
    // Start gives back an error, so false is the good outcome.
    ASSERT_FALSE(fx_.Start());
    iam_ = fx_.core.iamStandin.get();
    iam_->AddService({.name = "echo"});
  }

  // Runs a request given in the JSON mapping and gives back the typed answer.
  template <class Reply>
  Result<Reply> Call(Via via, std::string_view caller, std::string_view op, std::string_view request) {
    // Run answers with a general protobuf message. Reply must be the answer type of `op`, since
    // CopyFrom takes a message of the same type.
    auto reply = fx_.Run(via, caller, op, request);
    if (!reply) return Fail(reply.error());
    Reply out;
    out.CopyFrom(**reply);
    return out;
  }

  // A snapshot with one counter per kind of call, indexed by the enum's number; this needs the
  // enum to run from 0 to kCallCount - 1 without gaps. Tests take it before a request and hand it
  // to SentSince.
  std::array<uint64_t, iam_standin::kCallCount> Counts() const {
    std::array<uint64_t, iam_standin::kCallCount> n{};
    for (size_t c = 0; c < n.size(); c++) n[c] = iam_->Calls(static_cast<StandinCall>(c));
    return n;
  }
  // The IAM calls made since `before` other than those resolving the caller and
  // asking whether it administers.
  std::vector<std::string> SentSince(const std::array<uint64_t, iam_standin::kCallCount>& before) const {
    // Works on differences between counters, so the names come in enum order, not in the order of
    // the calls, and a kind called three times is listed once.
    std::vector<std::string> sent;
    const auto now = Counts();
    for (size_t c = 0; c < now.size(); c++) {
      const auto call = static_cast<StandinCall>(c);
      // The caller check itself makes such calls, so without this skip even a refused request
      // would look as if it had sent something. A handler's own use of one of these calls goes
      // unseen here for the same reason.
      if (call == StandinCall::TokenVerify || call == StandinCall::AccountAccessList ||
          call == StandinCall::JwtKeySetGet || call == StandinCall::ClientConnect)
        continue;
      if (now[c] != before[c]) sent.emplace_back(iam_standin::CallName(call));
    }
    return sent;
  }

  // The names of every group by type key.
  std::map<std::string, std::vector<std::string>> Groups(Via via) {
    // A failed call is reported by EXPECT and gives an empty map, because a fatal ASSERT cannot be
    // used in a function that returns a value.
    std::map<std::string, std::vector<std::string>> out;
    auto names = Call<pb::UserGroup::Names>(via, "admin", "ListUserGroups", "{}");
    EXPECT_TRUE(names) << names.error().Message();
    if (names)
      for (const auto& [type, list] : names->groups()) out[type] = {list.names().begin(), list.names().end()};
    return out;
  }

  std::string Upper(std::string text) {
    // The cast keeps the argument in the range std::toupper accepts; a negative char would be
    // undefined behaviour.
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
  }

  HandlerFixture fx_;
  // Null until SetUp has run.
  testing::IamStandin* iam_ = nullptr;
};

// A request of each handler that would change or read something for an administrator.
std::vector<std::pair<std::string, std::string>> EveryHandler(HandlerFixture& fx) {
  // The IDs are real and the requests well formed, so when one is refused the reason is the caller
  // and not the request.
  const std::string userID = fx.AccountID("user");
  return {
      {"GetUsersByIDs", Sprintf(R"({"ids": ["%s"]})", userID)},
      {"ListUsers", "{}"},
      {"CreateUser", R"({"username": "intruder", "password": "Secret-123"})"},
      {"UpdateUser", Sprintf(R"({"id": "%s", "email": "x@example.com"})", userID)},
      {"DeleteUser", Sprintf(R"({"id": "%s"})", userID)},
      {"GetUserGroups", R"({"user_group_names": ["zerra-admin"]})"},
      {"ListUserGroups", "{}"},
      {"CreateUserGroup", R"({"name": "g", "accesses": [{"networks": ["A"], "operations": ["manage"]}]})"},
      {"UpdateUserGroup",
       R"({"name": "user-rights-0", "accesses": [{"networks": ["A"], "operations": ["manage"]}]})"},
      {"DeleteUserGroup", R"({"user_group_name": "user-rights-0"})"},
      {"AddUsersToGroup", Sprintf(R"({"user_group_name": "zerra-admin", "account_ids": ["%s"]})", userID)},
      {"RemoveUsersFromGroup",
       Sprintf(R"({"user_group_name": "zerra-admin", "account_ids": ["%s"]})", fx.AccountID("admin"))},
  };
}

TEST_F(UserHandlers, OnlyAdministratorsGetPastTheCallerAndNothingElseIsSent) {
  const auto every = EveryHandler(fx_);
  // Ties the list to the handlers: a new one needs a row above and a higher number here, or its
  // caller check goes untested.
  ASSERT_EQ(every.size(), 12u);
  auto refusedWithNothingSent = [&](const std::string& caller) {
    for (const auto& [op, request] : every)
      for (Via via : HandlerFixture::PathsOf(op)) {
        SCOPED_TRACE(caller + " " + op + " " + std::string(NameOf(via)));
        fx_.srv().ForgetAll();
        // Taken anew for each request, so a call that slips out is pinned to the operation and
        // path named in the trace.
        const auto before = Counts();
        // The reason names the caller, so for "user" it reads "caller [user] is not supervisor".
        EXPECT_EQ(Outcome(fx_.Run(via, caller, op, request)),
                  Denied("caller [" + caller + "] is not supervisor"));
        EXPECT_THAT(SentSince(before), IsEmpty());
      }
  };
  // This caller may view network A, which shows that holding some right is not enough.
  refusedWithNothingSent("user");
  // An administrator whose rights cannot be read is refused the same way.
  iam_->SetScript(StandinCall::AccountAccessList, iam_->FailWith("shared.dependency.error"));
  // The scripted failure has no count, unlike the one in the joining test, as it has to last
  // through all the rows of this pass.
  refusedWithNothingSent("admin");
}

// Each bad ID must be answered under the name of its own request field: "ids", "id" or
// "account_ids".
TEST_F(UserHandlers, UserIDsAreCheckedBeforeTheOperation) {
  const std::string adminID = fx_.AccountID("admin");
  // The bad text stands last in one row and first in another, so the whole list is shown to be
  // parsed. The row with both bad IDs and the unknown service "nope" gets the answer about the
  // IDs, as they are parsed before the operation sees the service. The last row shows that an
  // empty list succeeds, even with that service.
  testing::ExpectRows(
      fx_, {
               {"admin", "GetUsersByIDs", Sprintf(R"({"ids": ["%s", "x"]})", adminID), Invalid("ids")},
               {"admin", "GetUsersByIDs", R"({"ids": ["x", "y"], "service": "nope"})", Invalid("ids")},
               {"admin", "UpdateUser", R"({"id": "x", "email": "a@example.com"})", Invalid("id")},
               {"admin", "DeleteUser", R"({"id": "x"})", Invalid("id")},
               {"admin", "DeleteUser", R"({"id": ""})", Invalid("id")},
               {"admin", "AddUsersToGroup",
                Sprintf(R"({"user_group_name": "zerra-admin", "account_ids": ["%s", "x"]})", adminID),
                Invalid("account_ids")},
               {"admin", "RemoveUsersFromGroup",
                Sprintf(R"({"user_group_name": "zerra-admin", "account_ids": ["x", "%s"]})", adminID),
                Invalid("account_ids")},
               {"admin", "GetUsersByIDs", R"({"ids": [], "service": "nope"})", {}},
           });
}

TEST_F(UserHandlers, GetUsersByIDsConvertsTheAccounts) {
  for (Via via : HandlerFixture::PathsOf("GetUsersByIDs")) {
    SCOPED_TRACE(NameOf(via));
    // An empty list gives an empty answer and no error, though the service named does not exist.
    auto none = Call<pb::User::List>(via, "admin", "GetUsersByIDs", R"({"ids": [], "service": "nope"})");
    ASSERT_TRUE(none) << none.error().Message();
    EXPECT_THAT(none->users(), IsEmpty());

    // Written in upper case, the ID still names the account.
    auto list = Call<pb::User::List>(via, "admin", "GetUsersByIDs",
                                     Sprintf(R"({"ids": ["%s"]})", Upper(fx_.AccountID("user"))));
    ASSERT_TRUE(list) << list.error().Message();
    ASSERT_EQ(list->users_size(), 1);
    const pb::User& got = list->users(0);
    // The answer has the ID in the usual spelling, not in the upper case of the request, since the
    // text was parsed to a value on the way in.
    EXPECT_EQ(got.id(), fx_.AccountID("user"));
    EXPECT_EQ(got.username(), "user");
    // Group names are keyed by the type's number as text. "2" is the network type, which "user"
    // has through the seeded rule on A.
    ASSERT_TRUE(got.groups().groups().contains("2"));
    EXPECT_THAT(got.groups().groups().at("2").names(), ElementsAre("user-rights-0"));
    // The same account is read straight from the core, past the handler, to have something to
    // compare the answer with.
    auto record = fx_.srv().GetUsersByIDs("", {*uuid::StringToUUID(fx_.AccountID("user"))});
    ASSERT_TRUE(record && record->size() == 1);
    // Comparing the bytes also covers fields not checked by name above. It relies on the groups
    // map having a single entry: protobuf fixes no order for map entries, so with more of them
    // equal messages could differ in bytes.
    EXPECT_EQ(got.SerializeAsString(),
              managementServer::userToProtoUser(record->front()).SerializeAsString());
  }
}

TEST_F(UserHandlers, ListUsersAnswersAnEntryPerServiceWithAccounts) {
  for (Via via : HandlerFixture::PathsOf("ListUsers")) {
    SCOPED_TRACE(NameOf(via));
    auto all = Call<pb::User::ServiceUsers>(via, "admin", "ListUsers", "{}");
    ASSERT_TRUE(all) << all.error().Message();
    // With no service named, the answer covers "zerra" alone; "echo" has no entry.
    ASSERT_THAT(all->users(), ElementsAre(::testing::Key("zerra")));
    std::vector<std::string> names;
    for (const auto& u : all->users().at("zerra").users()) {
      // Checks the pairing of IDs and usernames, which the handler takes from two parallel lists.
      EXPECT_EQ(u.id(), fx_.AccountID(u.username())) << u.username();
      names.push_back(u.username());
    }
    // These are the four callers of the seed with rules; the order of the accounts is left open.
    EXPECT_THAT(names, UnorderedElementsAre("admin", "admin2", "user", "root"));

    auto echo = Call<pb::User::ServiceUsers>(via, "admin", "ListUsers", R"({"service_names": ["echo"]})");
    ASSERT_TRUE(echo) << echo.error().Message();
    // "echo" exists but has no accounts yet, so it is left out and is no error.
    EXPECT_THAT(echo->users(), IsEmpty());

    // One unknown service fails the whole call, though "echo" before it is good.
    EXPECT_EQ(Outcome(fx_.Run(via, "admin", "ListUsers", R"({"service_names": ["echo", "nope"]})")),
              (ErrorParts{"shared.service.not_found", {{"service", "nope"}}, ""}));
  }
}

TEST_F(UserHandlers, CreateUserPassesThePhoneWithoutOneLeadingPlus) {
  struct Case {
    // Starts with a comma, as it is pasted in after the password and before the closing brace.
    std::string phone;  // the request's phone field, or empty for none
    std::string countryCode, number;
  };
  // "++86" must arrive as "+86": one sign is removed, not all of them. Without a phone, both texts
  // arrive empty.
  const std::vector<Case> cases = {
      {R"(, "phone": {"country_code": "+86", "number": "13900000000"})", "86", "13900000000"},
      {R"(, "phone": {"country_code": "++86", "number": "13900000001"})", "+86", "13900000001"},
      {R"(, "phone": {"country_code": "86", "number": "13900000002"})", "86", "13900000002"},
      {"", "", ""},
  };
  int n = 0;
  for (const Case& c : cases)
    for (Via via : HandlerFixture::PathsOf("CreateUser")) {
      SCOPED_TRACE(c.phone + " " + std::string(NameOf(via)));
      const std::string name = Sprintf("phone%d", n++);
      EXPECT_EQ(
          Outcome(fx_.Run(via, "admin", "CreateUser",
                          Sprintf(R"({"username": "%s", "password": "Secret-123")", name) + c.phone + "}")),
          ErrorParts{});
      auto sent = iam_->LastRequest<StandinCall::AccountCreateNormal>();
      ASSERT_TRUE(sent);
      // Makes sure the last request is the one just sent and not one left from an earlier case.
      EXPECT_EQ(sent->username(), name);
      EXPECT_EQ(sent->phone().country_code(), c.countryCode);
      EXPECT_EQ(sent->phone().number(), c.number);
    }
}

TEST_F(UserHandlers, NobodyDeletesThemselves) {
  // In upper case the text differs from the usual spelling, so a handler comparing texts instead
  // of parsed values would fail this test.
  const std::string ownID = Upper(fx_.AccountID("admin"));
  for (Via via : HandlerFixture::PathsOf("DeleteUser")) {
    SCOPED_TRACE(NameOf(via));
    const auto before = Counts();
    EXPECT_EQ(Outcome(fx_.Run(via, "admin", "DeleteUser", Sprintf(R"({"id": "%s"})", ownID))),
              Denied("cannot delete yourself"));
    // The refusal comes from the handler, before the core's operation could send the deletion.
    EXPECT_THAT(SentSince(before), IsEmpty());
  }
  // One look after the loop is enough, since a deletion on any path would leave fewer than the
  // four seeded accounts.
  auto all = Call<pb::User::ServiceUsers>(Via::kInProcess, "admin", "ListUsers", "{}");
  ASSERT_TRUE(all) << all.error().Message();
  EXPECT_EQ(all->users().at("zerra").users_size(), 4);
}

// The access rule of a new group: the handler's checks, then the operation's.
TEST_F(UserHandlers, GroupRulesAreCheckedThenStored) {
  // An empty code in `want` marks a case that succeeds; the last two fields are read just for
  // those.
  struct Case {
    std::string accesses;
    ErrorParts want;
    std::string scope, operation;  // the rule the IAM server receives on success
  };
  // The first three rows are refused by the handler. The rows with no networks, with the unknown
  // network "Z" and with no operations pass it and are refused by the operation. In the row with
  // two access elements, the second holds the bad operation "read" and still does no harm, as the
  // handler reads the first element alone.
  const std::vector<Case> cases = {
      {"[]", Missing("access"), "", ""},
      {R"([{"networks": ["A"], "operations": ["read"]}])", Invalid("operation"), "", ""},
      {R"([{"networks": ["A"], "operations": ["view", "View"]}])", Invalid("operation"), "", ""},
      {R"([{"networks": ["A"], "operations": ["view", "view", "manage"]}])", {}, "A", "view;manage"},
      {R"([{"networks": ["A", "B"], "operations": ["manage", "view", "manage"]},
           {"service": "echo", "networks": ["R"], "operations": ["read"]}])",
       {},
       "A;B",
       "manage;view"},
      {R"([{"networks": [], "operations": ["view"]}])", Missing("networks"), "", ""},
      {R"([{"networks": ["A", "Z"], "operations": ["view"]}])",
       {"zerra.network.not_found", {{"id", "Z"}}, ""},
       "",
       ""},
      {R"([{"networks": ["A"], "operations": []}])", Missing("operations"), "", ""},
  };
  // Gives every run a group name of its own, as the groups of the successful cases stay and a
  // second one with the same name would be refused.
  int n = 0;
  for (const Case& c : cases)
    for (Via via : HandlerFixture::PathsOf("CreateUserGroup")) {
      SCOPED_TRACE(c.accesses + " " + std::string(NameOf(via)));
      const std::string name = Sprintf("g%d", n++);
      const auto before = Counts();
      auto answer = fx_.Run(via, "admin", "CreateUserGroup",
                            Sprintf(R"({"name": "%s", "remark": "r", "accesses": %s})", name, c.accesses));
      EXPECT_EQ(Outcome(answer), c.want);
      if (!c.want.code.empty()) {
        EXPECT_THAT(SentSince(before), IsEmpty()) << "a refused rule reaches the IAM server";
        continue;
      }
      auto rule = iam_->LastRequest<StandinCall::AccessCreate>();
      ASSERT_TRUE(rule);
      // The rule's name is derived from the group's, so "g7" would get "g7-access".
      EXPECT_EQ(rule->access_name(), name + "-access");
      // Networks and operations each travel as one text joined by ";". For A and B with "manage",
      // "view", "manage" that is "A;B" and "manage;view", the repeat having been dropped by the
      // handler.
      EXPECT_EQ(rule->scope(), c.scope);
      EXPECT_EQ(rule->operation(), c.operation);
    }

  // The update checks its rule the same way, before anything is sent.
  for (const Case& c : {cases[0], cases[1]})
    for (Via via : HandlerFixture::PathsOf("UpdateUserGroup")) {
      SCOPED_TRACE("update " + c.accesses + " " + std::string(NameOf(via)));
      const auto before = Counts();
      // The group's name plays no part here, since the handler refuses the rule before the
      // operation gets to see the name.
      EXPECT_EQ(Outcome(fx_.Run(via, "admin", "UpdateUserGroup",
                                Sprintf(R"({"name": "g3", "accesses": %s})", c.accesses))),
                c.want);
      EXPECT_THAT(SentSince(before), IsEmpty());
    }
}

TEST_F(UserHandlers, TheOperationsRefusalsComeBackUnchanged) {
  const std::string admin = fx_.AccountID("admin"), admin2 = fx_.AccountID("admin2");
  // A good rule, so the create and update rows get past the handler's own check and meet the
  // refusal of the operation.
  const std::string rule = R"("accesses": [{"networks": ["A"], "operations": ["view"]}])";
  // Each row expects the operation's code, metadata and reason exactly, so a handler that wrapped
  // or replaced an error would show. "admin" is stopped from removing itself. "root" is no member,
  // so it gets past that check and meets the one that keeps at least one member. The last row
  // finds "zerra-admin" first and still answers with the error alone.
  testing::ExpectRows(
      fx_,
      {
          {"admin", "CreateUserGroup", R"({"name": "user-rights-0", )" + rule + "}",
           ErrorParts{"shared.group.name_already_exists",
                      {{"name", "user-rights-0"}},
                      "group user-rights-0 already exist"}},
          {"admin", "UpdateUserGroup", R"({"name": "zerra-admin", )" + rule + "}",
           ErrorParts{"shared.resource.state_invalid", {{"name", "zerra-admin"}}, "group cannot be updated"}},
          {"admin", "DeleteUserGroup", R"({"user_group_name": "zerra-admin"})",
           ErrorParts{"shared.resource.state_invalid", {{"name", "zerra-admin"}}, "group cannot be deleted"}},
          {"admin", "RemoveUsersFromGroup",
           Sprintf(R"({"user_group_name": "zerra-admin", "account_ids": ["%s"]})", admin),
           Denied("cannot remove yourself in zerra-admin group")},
          {"root", "RemoveUsersFromGroup",
           Sprintf(R"({"user_group_name": "zerra-admin", "account_ids": ["%s", "%s"]})", admin, admin2),
           Denied("zerra-admin shall have at least one member")},
          {"admin", "GetUserGroups", R"({"user_group_names": ["zerra-admin", "nope"]})",
           ErrorParts{"shared.group.not_found", {{"group", "nope"}}, "group not found"}},
      });
  // Read from the core afterwards: the refused removals must not have taken out either
  // administrator.
  auto members = fx_.srv().accountIDsInGroup("zerra-admin");
  ASSERT_TRUE(members);
  EXPECT_EQ(members->size(), 2u);
}

// The groups are checked by index, so a change from request order to another order fails here.
TEST_F(UserHandlers, GetUserGroupsAnswersInRequestOrder) {
  for (Via via : HandlerFixture::PathsOf("GetUserGroups")) {
    SCOPED_TRACE(NameOf(via));
    auto none = Call<pb::UserGroup::List>(via, "admin", "GetUserGroups", "{}");
    ASSERT_TRUE(none) << none.error().Message();
    EXPECT_THAT(none->groups(), IsEmpty());
    auto list = Call<pb::UserGroup::List>(via, "admin", "GetUserGroups",
                                          R"({"user_group_names": ["user-rights-0", "zerra-admin"]})");
    ASSERT_TRUE(list) << list.error().Message();
    ASSERT_EQ(list->groups_size(), 2);
    const pb::UserGroup& rights = list->groups(0);
    EXPECT_EQ(rights.name(), "user-rights-0");
    EXPECT_EQ(rights.type(), pb::UserGroup::TYPE_NETWORK);
    // The member and the access rule below come from the seed, where "user" may view A.
    EXPECT_THAT(rights.account_ids(), ElementsAre(fx_.AccountID("user")));
    ASSERT_EQ(rights.accesses_size(), 1);
    EXPECT_THAT(rights.accesses(0).networks(), ElementsAre("A"));
    EXPECT_THAT(rights.accesses(0).operations(), ElementsAre("view"));
    const pb::UserGroup& admins = list->groups(1);
    EXPECT_EQ(admins.name(), "zerra-admin");
    EXPECT_EQ(admins.type(), pb::UserGroup::TYPE_SERVICE);
    // The underscore is added by protobuf, because `default` is a keyword in C++.
    EXPECT_TRUE(admins.default_());
    EXPECT_THAT(admins.account_ids(), UnorderedElementsAre(fx_.AccountID("admin"), fx_.AccountID("admin2")));
  }
}

TEST_F(UserHandlers, GetUserGroupsTakesABoundedNumberOfNames) {
  // Read from the core's options instead of written as a number, so the test follows a change of
  // the bound.
  const size_t most = fx_.srv().options().MaxUserGroupNamesPerCall;
  // Repeats one unknown name n times: for 2 the text is {"user_group_names": ["nope", "nope"]}.
  // The bound counts names as sent, so repeats count too.
  auto request = [](size_t n) {
    std::string names;
    for (size_t i = 0; i < n; i++) names += std::string(i ? ", " : "") + "\"nope\"";
    return "{\"user_group_names\": [" + names + "]}";
  };
  for (Via via : HandlerFixture::PathsOf("GetUserGroups")) {
    SCOPED_TRACE(NameOf(via));
    const auto before = Counts();
    // One name over the bound is the smallest request to be refused, and the refusal comes before
    // a single group is asked for.
    EXPECT_EQ(Outcome(Call<pb::UserGroup::List>(via, "admin", "GetUserGroups", request(most + 1))),
              (ErrorParts{"shared.request.param_invalid",
                          {{"field", "user_group_names"}},
                          "more than " + std::to_string(most) + " names in one call"}));
    EXPECT_THAT(SentSince(before), IsEmpty());
    // At the bound the names are asked for: the first unknown one ends the call.
    EXPECT_EQ(Outcome(Call<pb::UserGroup::List>(via, "admin", "GetUserGroups", request(most))).code,
              "shared.group.not_found");
  }
}

// The order is shown by making the first step fail: if the account is not added to the service,
// the call that joins it to the group must not be made.
TEST_F(UserHandlers, JoiningAServiceAdministratorGroupJoinsTheServiceFirst) {
  const std::string id = fx_.AccountID("user");
  const std::string request = Sprintf(R"({"user_group_name": "echo-admin", "account_ids": ["%s"]})", id);
  for (Via via : HandlerFixture::PathsOf("AddUsersToGroup")) {
    SCOPED_TRACE(NameOf(via));
    // Refused by the service, the account joins no group.
    iam_->SetScript(StandinCall::AccountAddToService,
                    iam_->FailWith("shared.dependency.error", "down", {}, 1));
    // Taken just before the request, so an unchanged count afterwards proves that no join was
    // tried.
    const uint64_t joins = iam_->Calls(StandinCall::AccountJoinGroup);
    EXPECT_EQ(Outcome(fx_.Run(via, "admin", "AddUsersToGroup", request)).code, "shared.dependency.error");
    EXPECT_EQ(iam_->Calls(StandinCall::AccountJoinGroup), joins);

    // The script was set to fail once, so the same request now goes through without resetting
    // anything.
    EXPECT_EQ(Outcome(fx_.Run(via, "admin", "AddUsersToGroup", request)), ErrorParts{});
    auto added = iam_->LastRequest<StandinCall::AccountAddToService>();
    ASSERT_TRUE(added);
    // The service is derived from the group: the request names just "echo-admin", and the account
    // is added to "echo".
    EXPECT_EQ(added->service_name(), "echo");
    EXPECT_EQ(added->id(), id);
    auto echoUsers =
        Call<pb::User::ServiceUsers>(via, "admin", "ListUsers", R"({"service_names": ["echo"]})");
    ASSERT_TRUE(echoUsers) << echoUsers.error().Message();
    ASSERT_TRUE(echoUsers->users().contains("echo"));
    // With its first account, "echo" now has an entry, where the ListUsers test finds none. A
    // further path starts with the account already in place, and the count must still be one.
    ASSERT_EQ(echoUsers->users().at("echo").users_size(), 1);
    EXPECT_EQ(echoUsers->users().at("echo").users(0).username(), "user");
    auto members = fx_.srv().accountIDsInGroup("echo-admin");
    ASSERT_TRUE(members);
    EXPECT_THAT(uuid::ToStrings(*members), ElementsAre(id));
  }
}

// A user's and a group's life as a client sees it, over each transport.
TEST_F(UserHandlers, AUserAndAGroupFromStartToEnd) {
  // Both transports run against the same core, so the names below end in "rest" or "grpc" to keep
  // the two rounds apart.
  for (Via via : {Via::kRest, Via::kGrpc}) {
    SCOPED_TRACE(NameOf(via));
    const std::string user = "newuser-" + std::string(via == Via::kRest ? "rest" : "grpc");
    const std::string group = "g1-" + std::string(via == Via::kRest ? "rest" : "grpc");
    // Uses EXPECT, so a failed step is reported with its operation and request and the later steps
    // still run.
    auto ok = [&](std::string_view op, const std::string& request) {
      EXPECT_EQ(Outcome(fx_.Run(via, "admin", op, request)), ErrorParts{}) << op << " " << request;
    };
    // Reads the group afresh through the handler each time. On failure it returns an empty
    // message, since a fatal ASSERT cannot be used in a lambda that returns a value.
    auto readGroup = [&]() {
      auto list = Call<pb::UserGroup::List>(via, "admin", "GetUserGroups",
                                            Sprintf(R"({"user_group_names": ["%s"]})", group));
      EXPECT_TRUE(list) << list.error().Message();
      return list && list->groups_size() == 1 ? list->groups(0) : pb::UserGroup();
    };

    ok("CreateUser", Sprintf(R"({"username": "%s", "password": "Secret-123", "email": "%s@example.com",
                   "phone": {"country_code": "+44", "number": "7700900123"}})",
                             user, user));
    // CreateUser answers with an empty message, so the new account's ID has to be looked up by its
    // username.
    auto all = Call<pb::User::ServiceUsers>(via, "admin", "ListUsers", "{}");
    ASSERT_TRUE(all) << all.error().Message();
    std::string id;
    for (const auto& u : all->users().at("zerra").users())
      if (u.username() == user) id = u.id();
    // A UUID's text has 36 characters, 32 hexadecimal digits and 4 hyphens. If the account was not
    // found, the text is empty and the test stops here, as the later requests all need the ID.
    ASSERT_EQ(id.size(), 36u);

    ok("CreateUserGroup", Sprintf(R"({"name": "%s", "remark": "first",
                                      "accesses": [{"networks": ["A"], "operations": ["manage"]}]})",
                                  group));
    ok("AddUsersToGroup", Sprintf(R"({"user_group_name": "%s", "account_ids": ["%s"]})", group, id));

    auto users = Call<pb::User::List>(via, "admin", "GetUsersByIDs", Sprintf(R"({"ids": ["%s"]})", id));
    ASSERT_TRUE(users) << users.error().Message();
    ASSERT_EQ(users->users_size(), 1);
    EXPECT_EQ(users->users(0).email(), user + "@example.com");
    // Sent as "+44"; the sign was removed on creation and does not come back when the account is
    // read.
    EXPECT_EQ(users->users(0).phone().country_code(), "44");
    ASSERT_TRUE(users->users(0).groups().groups().contains("2"));
    EXPECT_THAT(users->users(0).groups().groups().at("2").names(), ElementsAre(group));

    pb::UserGroup g = readGroup();
    EXPECT_THAT(g.account_ids(), ElementsAre(id));
    // The total agrees with the single member listed; it is used again below to see the member
    // gone.
    EXPECT_EQ(g.user_total(), 1);
    EXPECT_EQ(g.type(), pb::UserGroup::TYPE_NETWORK);
    EXPECT_EQ(g.remark(), "first");
    ASSERT_EQ(g.accesses_size(), 1);
    EXPECT_THAT(g.accesses(0).networks(), ElementsAre("A"));
    EXPECT_THAT(g.accesses(0).operations(), ElementsAre("manage"));

    ok("UpdateUserGroup", Sprintf(R"({"name": "%s", "remark": "second",
                                      "accesses": [{"networks": ["A", "B"], "operations": ["view"]}]})",
                                  group));
    g = readGroup();
    EXPECT_EQ(g.remark(), "second");
    ASSERT_EQ(g.accesses_size(), 1);
    // The update replaces the rule and does not merge it: "manage" on A becomes "view" on A and B,
    // and "manage" is gone.
    EXPECT_THAT(g.accesses(0).networks(), ElementsAre("A", "B"));
    EXPECT_THAT(g.accesses(0).operations(), ElementsAre("view"));

    ok("RemoveUsersFromGroup", Sprintf(R"({"user_group_name": "%s", "account_ids": ["%s"]})", group, id));
    // The group outlives its last member; just "zerra-admin" is shown to insist on keeping one.
    EXPECT_EQ(readGroup().user_total(), 0);
    ok("DeleteUserGroup", Sprintf(R"({"user_group_name": "%s"})", group));
    // Looks under every type, so the group cannot linger under another key.
    for (const auto& [type, names] : Groups(via))
      EXPECT_THAT(names, ::testing::Not(::testing::Contains(group)));

    ok("DeleteUser", Sprintf(R"({"id": "%s"})", id));
    all = Call<pb::User::ServiceUsers>(via, "admin", "ListUsers", "{}");
    ASSERT_TRUE(all) << all.error().Message();
    // Compared by ID and not by name, as the ID is what the deletion was given.
    for (const auto& u : all->users().at("zerra").users()) EXPECT_NE(u.id(), id);
  }
}

// Without the seeded rules, "user" has no rule and "root" does not exist, so no network-access
// group is made and the administrators' groups are left.
class AdministratorGroupsOnly : public UserHandlers {
 protected:
  AdministratorGroupsOnly() : UserHandlers(false) {}
};

TEST_F(AdministratorGroupsOnly, ListUserGroupsAnswersOneEntry) {
  for (Via via : HandlerFixture::PathsOf("ListUserGroups")) {
    SCOPED_TRACE(NameOf(via));
    auto groups = Groups(via);
    // Matching the keys exactly shows that a type without groups has no entry at all, not an empty
    // one under "2".
    ASSERT_THAT(groups, ElementsAre(::testing::Key("1")));
    // "echo-admin" is listed too, although nobody has joined it.
    EXPECT_THAT(groups["1"], UnorderedElementsAre("zerra-admin", "echo-admin"));
  }
}

}  // namespace
}  // namespace zerra::grpcapi
