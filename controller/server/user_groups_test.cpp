// Users and user groups against the IAM stand-in: listings, group creation with its
// clean-up, updates, deletion with its retry, memberships with the administrators'
// guard, the named locks, and the caller cache forgetting what they changed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include "controller/server/caller_test_util.h"
#include "controller/server/dispatch_test_util.h"
#include "controller/server/iam_push_test_util.h"
#include "controller/server/server.h"
#include "modules/locker/locker.h"
#include "testing/fixture/core.h"
#include "testing/fixture/idle_plugin.h"
#include "testing/fixture/server.h"
#include "testing/iam/server.h"

namespace zerra::server {
namespace {

using namespace std::chrono_literals;
using test::ErrorParts;
using test::FakeCall;
using test::PartsOf;
using test::Pushes;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using StandinCall = testing::IamStandin::Call;

class UsersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto standin = core_.UseIamStandin();
    ASSERT_TRUE(standin) << standin.error().Message();
    iam_ = *standin;
    iam_->AddService({"alpha", false, {}});
    // Calls that return a plain error are true when they failed, hence ASSERT_FALSE for success
    // here and in the tests below. Calls that return a value or an error are true on success. N1
    // and N2 are the networks the tests can name; N9 is left out on purpose for the unknown case.
    ASSERT_FALSE(core_.Seed(std::vector<structs::Network>{{.ID = "N1", .Name = "n1", .RootID = "N1"},
                                                          {.ID = "N2", .Name = "n2", .RootID = "N2"}}));
    core_.AddService("alpha", std::make_shared<testing::IdlePlugin>());
    auto srv = core_.Start();
    ASSERT_TRUE(srv) << srv.error().Message();
    srv_ = *srv;
  }

  // A failure is recorded but does not stop the test, which then goes on with a zero UUID. Expect
  // follow-up failures in that case and read the first one.
  uuid::UUID Account(const std::string& name, std::vector<std::string> services = {"zerra"}) {
    auto id = iam_->AddAccount({.username = name, .services = std::move(services)});
    EXPECT_TRUE(id) << id.error().Message();
    return uuid::StringToUUID(id.value_or("")).value_or(uuid::UUID{});
  }
  iamdriver::Client& Iam() { return *srv_->IamServer; }
  // A failed read marks the test as failed and yields an empty list, so a check for an empty group
  // does not pass quietly on an error.
  std::vector<uuid::UUID> Members(const std::string& group) {
    auto m = srv_->accountIDsInGroup(group);
    EXPECT_TRUE(m) << m.error().Message();
    return m.value_or(std::vector<uuid::UUID>{});
  }
  // A failed read counts as existing, so a check that a rule or group is gone cannot pass just
  // because the question went unanswered.
  bool RuleExists(const std::string& name) { return Iam().AccessExists("zerra", name).value_or(true); }
  bool GroupExists(const std::string& name) { return Iam().GroupExists("zerra", name).value_or(true); }
  // Builds a group with free choice of metadata, which CreateUserGroup would write itself. The
  // rule has to be named after the group plus "-access", because that is the name the server works
  // with. An ASSERT in here leaves this helper but not the calling test.
  void MakeGroup(const std::string& name, const std::string& meta) {
    ASSERT_TRUE(Iam().GroupCreate("zerra", name, "", "", meta, nullptr));
    ASSERT_FALSE(Iam().AccessCreate("zerra", name + "-access", "N1", "view", nullptr));
    ASSERT_FALSE(Iam().AccessGrantToGroup("zerra", name, {name + "-access"}));
  }
  // Sums the counters of all request kinds. Equal sums before and after a step show that it sent
  // the IAM server nothing at all.
  uint64_t AllCalls() const {
    uint64_t n = 0;
    for (size_t c = 0; c < testing::iam_standin::kCallCount; ++c)
      n += iam_->Calls(static_cast<StandinCall>(c));
    return n;
  }
  // The device "d" matters: the logout test ends the session by naming that same device.
  std::string Token(const uuid::UUID& id) {
    auto pair = iam_->IssueTokens({.service = "zerra", .account_id = uuid::ToString(id), .device_id = "d"});
    EXPECT_TRUE(pair) << pair.error().Message();
    return pair ? pair->access_token : "";
  }

  testing::CoreFixture core_;
  testing::IamStandin* iam_ = nullptr;
  std::shared_ptr<ZERRAServer> srv_;
};

TEST_F(UsersTest, ListingsOfUsers) {
  const uuid::UUID a = Account("a", {"zerra", "alpha"}), c = Account("c");
  const std::string aText = uuid::ToString(a), cText = uuid::ToString(c);

  // With no service named, the answer covers zerra alone, although a is in alpha as well.
  auto lists = srv_->ListUsers({});
  ASSERT_TRUE(lists) << lists.error().Message();
  EXPECT_THAT(lists->IDs, ElementsAre(::testing::Key("zerra")));
  const auto& ids = lists->IDs["zerra"];
  const auto& names = lists->Names["zerra"];
  // IDs and Names are parallel lists, matched by index. The sizes must agree before the loop reads
  // names[i].
  ASSERT_EQ(ids.size(), names.size());
  for (size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(ids[i].size(), 36u);
    if (ids[i] == aText) EXPECT_EQ(names[i], "a");
    if (ids[i] == cText) EXPECT_EQ(names[i], "c");
  }
  // A superset, not equality, since the service may hold accounts that this test did not make.
  EXPECT_THAT(ids, ::testing::IsSupersetOf({aText, cText}));

  lists = srv_->ListUsers({"zerra", "alpha"});
  ASSERT_TRUE(lists) << lists.error().Message();
  EXPECT_EQ(lists->IDs.size(), 2u);
  EXPECT_EQ(std::count(lists->IDs["alpha"].begin(), lists->IDs["alpha"].end(), aText), 1);
  EXPECT_EQ(std::count(lists->IDs["zerra"].begin(), lists->IDs["zerra"].end(), aText), 1);

  // The counter is taken before the failing calls and compared after them. In {"zerra", "beta"}
  // the valid name comes first, yet no listing is requested, so the names are checked before any
  // listing starts.
  const uint64_t listed = iam_->Calls(StandinCall::AccountList);
  const ErrorParts notFound{"shared.service.not_found", {{"service", "beta"}}, ""};
  EXPECT_EQ(PartsOf(srv_->ListUsers({"zerra", "beta"}).error()), notFound);
  // An empty ID list is answered at once, before the service name is looked at: the unknown beta
  // gives no error here, but does as soon as one ID is passed.
  auto none = srv_->GetUsersByIDs("beta", {});
  ASSERT_TRUE(none);
  EXPECT_THAT(*none, IsEmpty());
  EXPECT_EQ(PartsOf(srv_->GetUsersByIDs("beta", {a}).error()), notFound);
  EXPECT_EQ(iam_->Calls(StandinCall::AccountList), listed);

  ASSERT_FALSE(Iam().AccountJoinGroup("zerra", "zerra-admin", {aText}));
  // Four IDs go in and two users come out: the repeated a is merged and the unknown ID is dropped
  // without an error.
  auto users = srv_->GetUsersByIDs("", {c, a, a, uuid::New()});
  ASSERT_TRUE(users) << users.error().Message();
  ASSERT_EQ(users->size(), 2u);
  EXPECT_EQ((*users)[0].ID, a);  // the server's order: a was made first
  EXPECT_EQ((*users)[1].ID, c);
  // Groups are keyed by the group's type number; zerra-admin sits under 1, as it does in the group
  // listing.
  EXPECT_THAT((*users)[0].Groups, ElementsAre(::testing::Pair(1, ElementsAre("zerra-admin"))));

  // Group names are an extra: if they cannot be read, the users are still returned, with empty
  // Groups. The script covers a single call, so later calls behave normally again.
  iam_->SetScript(StandinCall::AccountGroupList, iam_->FailWith("shared.system.unavailable", "down", {}, 1));
  users = srv_->GetUsersByIDs("", {c, a});
  ASSERT_TRUE(users) << users.error().Message();
  ASSERT_EQ(users->size(), 2u);
  EXPECT_THAT((*users)[0].Groups, IsEmpty());
}

TEST_F(UsersTest, CreateUserGroupChecksAndCleansUp) {
  // Creation makes one rule for the whole group, named g1-access, and then the group, and then
  // grants the rule to it. The networks N1 and N2 are joined into the scope "N1;N2" and the rule
  // gets no time limit.
  ASSERT_FALSE(srv_->CreateUserGroup("g1", "r", {"N1", "N2"}, {"view"}));
  auto group = Iam().GroupGet("zerra", "g1");
  ASSERT_TRUE(group);
  EXPECT_EQ(group->Metadata, R"({"Type":2,"Remark":"r"})");
  auto rules = Iam().GroupAccessList("zerra", "g1");
  ASSERT_TRUE(rules);
  ASSERT_EQ(rules->size(), 1u);
  EXPECT_EQ((*rules)[0].AccessName, "g1-access");
  EXPECT_EQ((*rules)[0].Scope, "N1;N2");
  EXPECT_EQ((*rules)[0].Operation, "view");
  EXPECT_FALSE((*rules)[0].Time);

  struct Case {
    std::string name;
    std::vector<std::string> networks, operations;
    ErrorParts want;
  };
  // The rows also fix the order of the checks. In the second one g1 exists already and N9 is
  // unknown, and the network error wins, so networks are checked before the name.
  const std::vector<Case> cases = {
      {"g1",
       {"N1"},
       {"view"},
       {"shared.group.name_already_exists", {{"name", "g1"}}, "group g1 already exist"}},
      {"g1", {"N1", "N9"}, {"view"}, {"zerra.network.not_found", {{"id", "N9"}}, ""}},
      {"g2", {}, {"view"}, {"shared.request.required_field_missing", {{"field", "networks"}}, ""}},
      {"g2", {"N1"}, {}, {"shared.request.required_field_missing", {{"field", "operations"}}, ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want.code);
    EXPECT_EQ(PartsOf(srv_->CreateUserGroup(c.name, "", c.networks, c.operations)), c.want);
  }

  // GroupCreate fails: the rule goes again.
  iam_->SetScript(StandinCall::GroupCreate, iam_->FailWith("shared.system.unavailable", "down", {}, 1));
  // The rule is created before the group, so it would be left behind, and block a later attempt
  // under the same name, if the failure did not remove it.
  EXPECT_EQ(errors::CodeOf(srv_->CreateUserGroup("g2", "", {"N1"}, {"view"})), "shared.system.unavailable");
  EXPECT_FALSE(RuleExists("g2-access"));
  // ... and the rule's deletion fails too.
  iam_->SetScript(StandinCall::GroupCreate, iam_->FailWith("shared.system.unavailable", "down", {}, 1));
  iam_->SetScript(StandinCall::AccessDelete, iam_->FailWith("shared.system.unavailable", "down", {}, 1));
  EXPECT_EQ(errors::CodeOf(srv_->CreateUserGroup("g3", "", {"N1"}, {"view"})), "shared.system.unavailable");
  EXPECT_THAT(core_.logs.Read("rlog"),
              HasSubstr("failed to revert deleting access g3-access when create group fail"));

  // The grant fails: neither rule nor group stays.
  iam_->SetScript(StandinCall::AccessGrantToGroup, iam_->FailWith("shared.access.grant_failed", "no", {}, 1));
  // The grant is the last step, so by now both the rule and the group exist and both have to be
  // undone.
  EXPECT_EQ(errors::CodeOf(srv_->CreateUserGroup("g4", "", {"N1"}, {"view"})), "shared.access.grant_failed");
  EXPECT_FALSE(RuleExists("g4-access"));
  EXPECT_FALSE(GroupExists("g4"));
  // ... with both clean-ups failing.
  iam_->SetScript(StandinCall::AccessGrantToGroup, iam_->FailWith("shared.access.grant_failed", "no", {}, 1));
  iam_->SetScript(StandinCall::AccessDelete, iam_->FailWith("shared.system.unavailable", "down", {}, 1));
  iam_->SetScript(StandinCall::GroupDelete, iam_->FailWith("shared.system.unavailable", "down", {}, 1));
  // The clean-ups fail with a different code than the grant, which shows that the caller gets the
  // first error and not a later one. Both log lines must appear: a failed rule deletion does not
  // keep the group's deletion from being tried.
  EXPECT_EQ(errors::CodeOf(srv_->CreateUserGroup("g5", "", {"N1"}, {"view"})), "shared.access.grant_failed");
  const std::string rlog = core_.logs.Read("rlog");
  EXPECT_THAT(rlog, HasSubstr("failed to revert deleting access g5-access when associate group fail"));
  EXPECT_THAT(rlog, HasSubstr("failed to revert deleting group g5 when associate group fail"));
}

TEST_F(UsersTest, UpdateAndDeleteUserGroups) {
  ASSERT_FALSE(srv_->CreateUserGroup("g1", "r", {"N1"}, {"view"}));
  // The update that follows keeps the remark "r" and changes only the rule, so the metadata must
  // not be written again.
  const uint64_t metaWrites = iam_->Calls(StandinCall::GroupMetadataUpdate);
  ASSERT_FALSE(srv_->UpdateUserGroup("g1", "r", {"N1", "N2"}, {"view", "manage"}));
  EXPECT_EQ(iam_->Calls(StandinCall::GroupMetadataUpdate), metaWrites);
  auto rules = Iam().GroupAccessList("zerra", "g1");
  ASSERT_TRUE(rules && rules->size() == 1);
  EXPECT_EQ((*rules)[0].Scope, "N1;N2");
  EXPECT_EQ((*rules)[0].Operation, "view;manage");
  // Another remark: the metadata is written before the rule (held, the rule waits for it).
  const uint64_t ruleWrites = iam_->Calls(StandinCall::AccessUpdate);
  // The held call blocks its caller, so the update runs on a thread of its own while this one
  // looks at the counters.
  iam_->SetScript(StandinCall::GroupMetadataUpdate, testing::IamStandin::Hold(1));
  auto update =
      std::async(std::launch::async, [&] { return srv_->UpdateUserGroup("g1", "new", {"N1"}, {"view"}); });
  ASSERT_TRUE(iam_->WaitForCalls(StandinCall::GroupMetadataUpdate, metaWrites + 1));
  // If the rule were written first, this counter would already be one higher while the metadata
  // write is still held.
  EXPECT_EQ(iam_->Calls(StandinCall::AccessUpdate), ruleWrites);
  iam_->Release(StandinCall::GroupMetadataUpdate);
  // Waits for the update to finish; the counter and the metadata are final only after this.
  ASSERT_FALSE(update.get());
  EXPECT_EQ(iam_->Calls(StandinCall::AccessUpdate), ruleWrites + 1);
  EXPECT_EQ(Iam().GroupGet("zerra", "g1")->Metadata, R"({"Type":2,"Remark":"new"})");

  MakeGroup("plain", R"({"Type":0})");
  MakeGroup("broken", "not json");
  // Neither group has type 2, the type CreateUserGroup writes: plain has type 0 and zerra-admin
  // type 1. Updating is refused for both.
  for (const char* name : {"zerra-admin", "plain"}) {
    EXPECT_EQ(PartsOf(srv_->UpdateUserGroup(name, "", {"N1"}, {"view"})),
              (ErrorParts{"shared.resource.state_invalid", {{"name", name}}, "group cannot be updated"}));
  }
  EXPECT_EQ(
      PartsOf(srv_->DeleteUserGroup("zerra-admin")),
      (ErrorParts{"shared.resource.state_invalid", {{"name", "zerra-admin"}}, "group cannot be deleted"}));
  // Deletion is less strict than updating: a type 0 group may go, while zerra-admin may not.
  ASSERT_FALSE(srv_->DeleteUserGroup("plain"));
  EXPECT_FALSE(GroupExists("plain"));

  // Unreadable metadata: listed under type 0, everything by name fails.
  auto listed = srv_->ListUserGroups();
  ASSERT_TRUE(listed) << listed.error().Message();
  // The index into the listing is the group type. Slot 2 is compared exactly, because g1 is the
  // one group of that type at this point.
  EXPECT_THAT((*listed)[0], ::testing::Contains("broken"));
  EXPECT_THAT((*listed)[1], ::testing::Contains("zerra-admin"));
  EXPECT_THAT((*listed)[2], ElementsAre("g1"));
  // All four calls run while the list is built, before the first check. The user ID is random, but
  // the group's metadata fails before that could matter.
  for (const Err& e : {srv_->GetUserGroupByName("broken", false).error(),
                       srv_->UpdateUserGroup("broken", "", {"N1"}, {"view"}), srv_->DeleteUserGroup("broken"),
                       srv_->AddUsersToUserGroup("broken", {uuid::New()})})
    EXPECT_EQ(errors::CodeOf(e), "shared.system.internal");

  // A failed GroupDelete after the rule went: a retry deletes the group.
  iam_->SetScript(StandinCall::GroupDelete, iam_->FailWith("shared.system.unavailable", "down", {}, 1));
  EXPECT_EQ(errors::CodeOf(srv_->DeleteUserGroup("g1")), "shared.system.unavailable");
  EXPECT_FALSE(RuleExists("g1-access"));
  EXPECT_TRUE(GroupExists("g1"));
  // The rule is already gone from the first attempt, so deletion has to accept a missing rule.
  // Otherwise a group left half deleted could never be removed.
  ASSERT_FALSE(srv_->DeleteUserGroup("g1"));
  EXPECT_FALSE(GroupExists("g1"));

  // AccessDelete failing while the rule is there: its error, both stay.
  ASSERT_FALSE(srv_->CreateUserGroup("g2", "", {"N1"}, {"view"}));
  iam_->SetScript(StandinCall::AccessDelete, iam_->FailWith("shared.system.unavailable", "down", {}, 1));
  // Here the rule still exists, so its failed deletion is a real error and the group must not be
  // deleted after it.
  EXPECT_EQ(errors::CodeOf(srv_->DeleteUserGroup("g2")), "shared.system.unavailable");
  EXPECT_TRUE(RuleExists("g2-access"));
  EXPECT_TRUE(GroupExists("g2"));
}

TEST_F(UsersTest, GroupByNameAndMemberships) {
  const uuid::UUID a = Account("a"), b = Account("b");
  ASSERT_FALSE(srv_->CreateUserGroup("g1", "", {"N1", "N2"}, {"view"}));

  // B cannot be added to the service (A's call held until B's is scripted to fail):
  // A stays there, nobody joins.
  uint64_t added = iam_->Calls(StandinCall::AccountAddToService);
  iam_->SetScript(StandinCall::AccountAddToService, testing::IamStandin::Hold(1));
  // Accounts are added to the service one at a time in list order, so the held request is the one
  // for a. The call has to run on another thread, as it does not return before the release.
  auto adding = std::async(std::launch::async, [&] {
    return srv_->AddUsersToUserGroup("alpha-admin", {a, b});
  });
  // a's request must have arrived before the script is replaced; otherwise the failure would hit a
  // instead of b.
  ASSERT_TRUE(iam_->WaitForCalls(StandinCall::AccountAddToService, added + 1));
  iam_->SetScript(StandinCall::AccountAddToService,
                  iam_->FailWith("shared.system.unavailable", "down", {}, 1));
  iam_->Release(StandinCall::AccountAddToService);
  EXPECT_EQ(errors::CodeOf(adding.get()), "shared.system.unavailable");
  EXPECT_EQ(iam_->LastRequest<StandinCall::AccountAddToService>()->id(), uuid::ToString(b));
  EXPECT_TRUE(Iam().AccountGet("alpha", uuid::ToString(a), "", "", "", ""));
  EXPECT_FALSE(Iam().AccountGet("alpha", uuid::ToString(b), "", "", "", ""));
  // Joining the group comes after all accounts are in the service, so one failure there leaves the
  // group untouched.
  EXPECT_THAT(Members("alpha-admin"), IsEmpty());

  added = iam_->Calls(StandinCall::AccountAddToService);
  ASSERT_FALSE(srv_->AddUsersToUserGroup("zerra-admin", {a, b}));
  // Both accounts are in zerra from the start, yet two requests are sent: membership of the
  // service is not asked first.
  EXPECT_EQ(iam_->Calls(StandinCall::AccountAddToService), added + 2);
  EXPECT_EQ(iam_->LastRequest<StandinCall::AccountAddToService>()->service_name(), "zerra");
  ASSERT_FALSE(srv_->AddUsersToUserGroup("alpha-admin", {a}));
  // The service follows from the group: alpha-admin leads to alpha, zerra-admin to zerra. Groups
  // such as g1 skip this step, as the unchanged counter below shows.
  EXPECT_EQ(iam_->LastRequest<StandinCall::AccountAddToService>()->service_name(), "alpha");
  added = iam_->Calls(StandinCall::AccountAddToService);
  ASSERT_FALSE(srv_->AddUsersToUserGroup("g1", {b, a}));
  EXPECT_EQ(iam_->Calls(StandinCall::AccountAddToService), added);

  auto group = srv_->GetUserGroupByName("g1", true);
  ASSERT_TRUE(group) << group.error().Message();
  EXPECT_EQ(group->Name, "g1");
  EXPECT_EQ(group->ServiceName, "zerra");
  EXPECT_EQ(group->Meta->Type, 2);
  // Members come back in the order they were added, b before a.
  EXPECT_THAT(group->Users, ElementsAre(b, a));
  // The rule's scope "N1;N2" is split back into a list of networks.
  EXPECT_THAT(group->Accesses,
              ElementsAre(structs::Access{.Networks = {"N1", "N2"}, .Operations = {"view"}}));
  iam_->SetScript(StandinCall::GroupAccessList, iam_->FailWith("shared.system.unavailable", "down", {}, 1));
  group = srv_->GetUserGroupByName("g1", true);
  ASSERT_TRUE(group) << group.error().Message();
  // An unreadable rule list does not fail the lookup; the group is returned without accesses.
  EXPECT_THAT(group->Accesses, IsEmpty());
}

// The administrators' guard, counted in accounts (caller C).
TEST_F(UsersTest, AdministratorsKeepOneMember) {
  const uuid::UUID a = Account("a"), b = Account("b"), c = Account("c"), x = Account("x");
  struct Case {
    std::string name;
    std::vector<uuid::UUID> members, list;
    std::string reason;  // empty: removed
    bool failRead = false;
  };
  // The guard counts distinct members that would remain. {a, a} has as many entries as the group
  // has members, but b stays, so it is allowed. {a, b, x} is longer than the group, but nobody
  // stays, so it is refused. In the first row a and b would remain, so only the caller's own ID is
  // the reason.
  const std::vector<Case> cases = {
      {"self", {a, b, c}, {c}, "cannot remove yourself in zerra-admin group"},
      {"all", {a, b}, {a, b}, "zerra-admin shall have at least one member"},
      {"one", {a, b}, {a}, ""},
      {"all and a stranger", {a, b}, {a, b, x}, "zerra-admin shall have at least one member"},
      {"one twice", {a, b}, {a, a}, ""},
      {"members unreadable", {a, b}, {a}, "zerra-admin shall have at least one member", true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const auto now = Members("zerra-admin");
    // Resets the group directly at the IAM server, since the guard under test would refuse to
    // empty it. The call is skipped when there is nobody to remove.
    if (!now.empty()) ASSERT_FALSE(Iam().AccountLeaveGroup("zerra", "zerra-admin", uuid::ToStrings(now)));
    ASSERT_FALSE(Iam().AccountJoinGroup("zerra", "zerra-admin", uuid::ToStrings(k.members)));
    // Scripted only after the reset above, whose own member read would otherwise use up the single
    // failure. When the guard cannot read the members, it refuses.
    if (k.failRead)
      iam_->SetScript(StandinCall::GroupMemberList,
                      iam_->FailWith("shared.system.unavailable", "down", {}, 1));
    Err e = srv_->RemoveUsersFromUserGroup(c, "zerra-admin", k.list);
    if (k.reason.empty()) {
      EXPECT_FALSE(e) << e.Message();
      EXPECT_THAT(Members("zerra-admin"), ElementsAre(b));
    } else {
      EXPECT_EQ(PartsOf(e), (ErrorParts{"shared.auth.permission_denied", {}, k.reason}));
      EXPECT_EQ(Members("zerra-admin"), k.members);
    }
  }
  // Other groups have no guard, and leaving keeps the service.
  ASSERT_FALSE(srv_->CreateUserGroup("g1", "", {"N1"}, {"view"}));
  ASSERT_FALSE(srv_->AddUsersToUserGroup("g1", {a, b}));
  // a removes itself and empties the group in one call, which zerra-admin would refuse on both
  // counts.
  ASSERT_FALSE(srv_->RemoveUsersFromUserGroup(a, "g1", {a, b}));
  EXPECT_THAT(Members("g1"), IsEmpty());
  ASSERT_FALSE(srv_->AddUsersToUserGroup("alpha-admin", {a}));
  ASSERT_FALSE(srv_->RemoveUsersFromUserGroup(c, "alpha-admin", {a}));
  EXPECT_TRUE(Iam().AccountGet("alpha", uuid::ToString(a), "", "", "", ""));
}

TEST_F(UsersTest, AccountCallsAndTokenRefresh) {
  ASSERT_FALSE(srv_->CreateUser("u1", "pw-1", "", "", ""));
  auto create = iam_->LastRequest<StandinCall::AccountCreateNormal>();
  ASSERT_TRUE(create);
  EXPECT_EQ(create->username(), "u1");
  EXPECT_TRUE(create->skip_email_validation());
  EXPECT_TRUE(create->skip_phone_validation());
  // The phone is set in the request although CreateUser got only empty strings after the password.
  EXPECT_TRUE(create->has_phone());
  EXPECT_EQ(create->email_code(), "");
  // CreateUser reports only an error, so the new ID is looked up by user name.
  const std::string id = Iam().AccountGet("zerra", "", "u1", "", "", "").value().ID;
  const uuid::UUID u1 = uuid::StringToUUID(id).value();

  ASSERT_FALSE(srv_->UpdateUser(u1, "u1@example.org", "86", "13800000000"));
  EXPECT_EQ(iam_->LastRequest<StandinCall::AccountPhoneUpdate>()->id(), id);
  EXPECT_EQ(iam_->LastRequest<StandinCall::AccountEmailUpdate>()->email(), "u1@example.org");
  // Each of these ends tokens, which the stand-in pushes to its clients.
  Pushes pushes(core_.conf);
  // A new token is needed before each of the three steps, because the one before it has just been
  // ended. The push must name exactly that token.
  std::string token = Token(u1);
  ASSERT_FALSE(srv_->ResetPassword(u1, "pw-2"));
  EXPECT_TRUE(iam_->LastRequest<StandinCall::AccountPasswordSet>()->allow_overwrite());
  EXPECT_THAT(pushes.Next(), ElementsAre(token));
  token = Token(u1);
  ASSERT_FALSE(srv_->Logout(u1, "d"));
  EXPECT_EQ(iam_->LastRequest<StandinCall::Logout>()->device_id(), "d");
  EXPECT_THAT(pushes.Next(), ElementsAre(token));
  token = Token(u1);
  ASSERT_FALSE(srv_->DeleteUser(u1));
  EXPECT_EQ(iam_->Calls(StandinCall::AccountDelete), 1u);
  EXPECT_THAT(pushes.Next(), ElementsAre(token));

  auto refreshed = srv_->TokenRefresh("old", "refresh");
  EXPECT_FALSE(refreshed);  // unknown tokens; the request is what counts here
  EXPECT_EQ(iam_->LastRequest<StandinCall::TokenRefresh>()->duration_access(), 3600000);
}

TEST_F(UsersTest, LocksOrderTheChanges) {
  // Lock hands out a value that Unlock needs to release the same hold.
  auto held = srv_->Lock("user");
  ASSERT_TRUE(held);
  auto create = std::async(std::launch::async, [&] { return srv_->CreateUser("u2", "pw", "", "", ""); });
  EXPECT_EQ(create.wait_for(100ms), std::future_status::timeout);
  // Nothing may reach the IAM server while the lock is held; a request sent first and a lock taken
  // later would show here.
  EXPECT_EQ(iam_->Calls(StandinCall::AccountCreateNormal), 0u);
  srv_->Unlock("user", *held);
  EXPECT_FALSE(create.get());

  const uint64_t memberReads = iam_->Calls(StandinCall::GroupMemberList);
  held = srv_->Lock("group");
  ASSERT_TRUE(held);
  // Removal and creation wait for the same "group" lock, so the two kinds of change cannot
  // overlap.
  auto removal = std::async(std::launch::async, [&] {
    return srv_->RemoveUsersFromUserGroup(uuid::New(), "zerra-admin", {uuid::New()});
  });
  auto group =
      std::async(std::launch::async, [&] { return srv_->CreateUserGroup("g9", "", {"N1"}, {"view"}); });
  EXPECT_EQ(removal.wait_for(100ms), std::future_status::timeout);
  EXPECT_EQ(group.wait_for(0ms), std::future_status::timeout);
  // The members must be read under the lock. With a and b as administrators, two removals reading
  // at the same time would each count one member left and together empty the group.
  EXPECT_EQ(iam_->Calls(StandinCall::GroupMemberList), memberReads);
  srv_->Unlock("group", *held);
  // The result is dropped, as only the waiting is tested here.
  removal.get();
  EXPECT_FALSE(group.get());

  // The locks kept in a Redis that went away: every change answers the lock's error
  // and asks the IAM server nothing.
  auto redis = testing::StartServer(testing::RedisSpec());
  ASSERT_TRUE(redis) << redis.error().Message();
  const locker::RedisConfig locks{.RedisSets = {{.Addr = (*redis)->address()}}, .Mode = "standard"};
  // Init runs while the Redis still answers and the kill comes after it, so it is taking a lock
  // that fails, not setting the locks up.
  ASSERT_FALSE(locker::Init("distributed", &locks, core_.clock));
  (*redis)->Kill();
  const uint64_t calls = AllCalls();
  const uuid::UUID a = uuid::New();
  for (const Err& e : {srv_->CreateUser("u3", "pw", "", "", ""), srv_->UpdateUser(a, "a@example.org", "", ""),
                       srv_->DeleteUser(a), srv_->CreateUserGroup("g8", "", {"N1"}, {"view"}),
                       srv_->UpdateUserGroup("g9", "", {"N1"}, {"view"}), srv_->DeleteUserGroup("g9"),
                       srv_->RemoveUsersFromUserGroup(a, "g9", {a})}) {
    EXPECT_EQ(errors::CodeOf(e), "shared.system.internal");
    EXPECT_THAT(PartsOf(e).reason, HasSubstr("[lock] waiting limit exceeded"));
  }
  EXPECT_EQ(AllCalls(), calls);
  // The locker's set-up is shared by the process, so the dead Redis would otherwise stay in use
  // for the tests that follow.
  ASSERT_FALSE(locker::Init("standalone", nullptr, core_.clock));
}

TEST_F(UsersTest, MembershipChangesReachCachedCallersAtOnce) {
  const uuid::UUID x = Account("x");
  const std::string token = Token(x);
  ASSERT_FALSE(srv_->CreateUserGroup("g1", "", {"N1"}, {"view"}));
  // This first lookup fills the cache, as the admin question below does. Without them the later
  // checks would pass even if no change ever cleared a cached answer.
  auto caller = srv_->GetCallerByToken(FakeCall::WithToken(token));
  ASSERT_TRUE(caller);
  EXPECT_THAT(caller->Accesses, IsEmpty());
  EXPECT_FALSE(srv_->IsUserAdmin(x));

  ASSERT_FALSE(srv_->AddUsersToUserGroup("g1", {x}));
  ASSERT_FALSE(srv_->AddUsersToUserGroup("zerra-admin", {x}));
  caller = srv_->GetCallerByToken(FakeCall::WithToken(token));
  ASSERT_TRUE(caller);
  // One access comes from g1 and one from zerra-admin, for the same token as before.
  EXPECT_EQ(caller->Accesses.size(), 2u);
  EXPECT_TRUE(srv_->IsUserAdmin(x));

  // A second administrator is needed: the guard refuses to remove the last member, and also a
  // caller who removes itself. So other stays in the group and acts as the caller.
  const uuid::UUID other = Account("other");
  ASSERT_FALSE(Iam().AccountJoinGroup("zerra", "zerra-admin", {uuid::ToString(other)}));
  ASSERT_FALSE(srv_->RemoveUsersFromUserGroup(other, "g1", {x}));
  ASSERT_FALSE(srv_->RemoveUsersFromUserGroup(other, "zerra-admin", {x}));
  caller = srv_->GetCallerByToken(FakeCall::WithToken(token));
  ASSERT_TRUE(caller);
  EXPECT_THAT(caller->Accesses, IsEmpty());
  EXPECT_FALSE(srv_->IsUserAdmin(x));
}

// The access-token lifetime of the configuration, in whole milliseconds.
TEST(TokenRefresh, AsksTheConfiguredLifetime) {
  auto conf = std::make_shared<controller::config::Conf>();
  // 15 minutes are 15 * 60 * 1000 = 900000 milliseconds, the last argument expected below.
  conf->Login.Expiration.Access = 15min;
  ZERRAServer srv(conf, Options{});
  auto iam = std::make_shared<testing::FakeIAMClient>();
  // The server is never started in this test, so the fake client is put in place by hand before
  // the call.
  srv.IamServer = iam;
  auto tokens = srv.TokenRefresh("old", "refresh");
  ASSERT_TRUE(tokens) << tokens.error().Message();
  EXPECT_EQ(tokens->AccessToken, "access-new");
  EXPECT_THAT(iam->Calls("TokenRefresh"), ElementsAre(testing::FakeIAMClient::Call{
                                              "TokenRefresh", {"zerra", "", "old", "refresh", "900000"}}));
}

}  // namespace
}  // namespace zerra::server
