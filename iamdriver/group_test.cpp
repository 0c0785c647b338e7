// The group, access-rule, device, MFA, TOTP and service calls: the request each
// sends, the failures it passes on, the MFA table the service calls keep, and the
// calls against the IAM stand-in's own behaviour.
#include "iamdriver/group.h"

#include <gmock/gmock.h>

#include "iamdriver/access.h"
#include "iamdriver/call_test_util.h"
#include "iamdriver/device.h"
#include "testing/iam/totp.h"

namespace zerra::iamdriver {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::Field;
using ::testing::IsEmpty;
using ::testing::Pair;
using ::testing::SizeIs;
using ::testing::UnorderedElementsAre;
using Call = testing::IamStandin::Call;
using testing::IamStandin;

using GroupCallTest = StandinCallTest;

// JSON only to its readers: the driver passes metadata on as plain text, so the tests expect the
// same characters back.
const char kAdminMeta[] = R"({"Type":1,"Remark":""})";

// One range, 09:00 to 17:00 on 6 May 2024, repeated each day. The zone is 8 * 3600 = 28800 seconds
// east of UTC, so a conversion that fell back to UTC would show up as a different offset.
tbrc::TimeControl NineToFive() {
  const tbrc::Location plus8 = tbrc::Location::Fixed(8 * 3600);
  return {.TimeRanges = {{tbrc::Time::Date(2024, 5, 6, 9, 0, 0, 0, plus8),
                          tbrc::Time::Date(2024, 5, 6, 17, 0, 0, 0, plus8)}},
          .RepeatFrequency = tbrc::RepeatFrequencyDaily,
          .RepeatInterval = 1};
}

// Each row pairs one driver call with the request it must send. The rows' lambdas capture the
// locals by reference, so the records built here must stay alive and unchanged until CheckRequests
// has run.
TEST_F(GroupCallTest, RequestsAndFailures) {
  Instance& i = *inst_;
  const tbrc::TimeControl nineToFive = NineToFive();
  // The two group flags differ, as PosixGroupEnabled stays false. The expected messages get their
  // LDAP part from the same ldapInfoToProto that the calls use, so these rows tell whether the
  // part is attached, not how its fields are mapped.
  const structs::GroupLDAPInfo ldap{.ID = 9, .SambaGroupEnabled = true, .Others = {{"cn", {"x"}}}};
  structs::Device device;
  // Each field gets its own value, so two fields swapped on the way to the wire give a message
  // that differs from the expected one.
  device.ID = "d";
  device.Category = static_cast<structs::DeviceCategory>(1);
  device.Type = static_cast<structs::DeviceType>(2);
  device.OS = "os";
  device.Language = static_cast<structs::DeviceLanguage>(3);
  device.Name = "n";
  device.Model = "m";
  device.SerialNumber = "sn";
  device.Version = "v";
  device.PushToken = "pt";
  device.Metadata = "md";

  auto service = [] {
    ::iam::Service m;
    m.set_service_name("s");
    return m;
  };
  // AccessCreate and AccessUpdate send the same message type, so one builder serves both. Without
  // `timed` the time field stays absent, which is what a null time control must produce.
  auto accessCreate = [&](bool timed) {
    ::iam::Access::Create m;
    m.set_service_name("s");
    m.set_access_name("r");
    m.set_scope("a;b");
    m.set_operation("view");
    if (timed) *m.mutable_time() = *timeControlToProtoAccessTime(&nineToFive);
    return m;
  };
  auto accessName = [] {
    ::iam::Access::Name m;
    m.set_service_name("s");
    m.set_access_name("r");
    return m;
  };
  // The names are deliberately out of alphabetical order: a driver that sorted them would send r1
  // first and no longer match.
  auto grant = [] {
    ::iam::Access::AccessAndGroup m;
    m.set_service_name("s");
    m.set_group_name("g");
    m.add_access_names("r2");
    m.add_access_names("r1");
    return m;
  };
  auto groupName = [] {
    ::iam::Group::Name m;
    m.set_service_name("s");
    m.set_group_name("g");
    return m;
  };
  auto groupCreate = [&](bool withLdap) {
    ::iam::Group::Create m;
    m.set_service_name("s");
    m.set_group_name("g");
    m.set_metadata("md");
    m.set_prefix("p-");
    m.set_suffix("-s");
    if (withLdap) ldapInfoToProto(ldap, m.mutable_ldap_info());
    return m;
  };
  auto members = [] {
    ::iam::Group::NameAndAccounts m;
    m.set_service_name("s");
    m.set_group_name("g");
    m.add_ids("b");
    m.add_ids("a");
    return m;
  };
  auto accountID = [] {
    ::iam::Account::Id m;
    m.set_service_name("s");
    m.set_id("a");
    return m;
  };
  auto totp = [] {
    ::iam::Authentication::TotpBindReq m;
    m.set_service_name("s");
    m.set_id("a");
    return m;
  };

  // The rows need one return type. Calls that give a Result go through errorOf, which drops the
  // value, while calls that give an Err return it directly.
  std::vector<RequestRow> rows = {
      {"AccessCreate without time", Call::AccessCreate,
       [&] { return i.AccessCreate("s", "r", "a;b", "view", nullptr); }, msg(accessCreate(false))},
      {"AccessCreate with time", Call::AccessCreate,
       [&] { return i.AccessCreate("s", "r", "a;b", "view", &nineToFive); }, msg(accessCreate(true))},
      {"AccessUpdate without time", Call::AccessUpdate,
       [&] { return i.AccessUpdate("s", "r", "a;b", "view", nullptr); }, msg(accessCreate(false))},
      {"AccessUpdate with time", Call::AccessUpdate,
       [&] { return i.AccessUpdate("s", "r", "a;b", "view", &nineToFive); }, msg(accessCreate(true))},
      {"AccessDelete", Call::AccessDelete, [&] { return i.AccessDelete("s", "r"); }, msg(accessName())},
      {"AccessExists", Call::AccessExists, [&] { return errorOf(i.AccessExists("s", "r")); },
       msg(accessName())},
      {"AccessList", Call::AccessList, [&] { return errorOf(i.AccessList("s")); }, msg(service())},
      {"GroupAccessList", Call::GroupAccessList, [&] { return errorOf(i.GroupAccessList("s", "g")); },
       msg(groupName())},
      {"AccessGrantToGroup", Call::AccessGrantToGroup,
       [&] {
         return i.AccessGrantToGroup("s", "g", {"r2", "r1"});
       },
       msg(grant())},
      {"AccessRevokeFromGroup", Call::AccessRevokeFromGroup,
       [&] {
         // Revoking sends the very message that granting does, so only the stub method tells the
         // two calls apart.
         return i.AccessRevokeFromGroup("s", "g", {"r2", "r1"});
       },
       msg(grant())},
      {"GroupCreate without ldap", Call::GroupCreate,
       [&] { return errorOf(i.GroupCreate("s", "g", "p-", "-s", "md", nullptr)); }, msg(groupCreate(false))},
      {"GroupCreate with ldap", Call::GroupCreate,
       [&] { return errorOf(i.GroupCreate("s", "g", "p-", "-s", "md", &ldap)); }, msg(groupCreate(true))},
      {"GroupDelete", Call::GroupDelete, [&] { return i.GroupDelete("s", "g"); }, msg(groupName())},
      {"GroupExists", Call::GroupExists, [&] { return errorOf(i.GroupExists("s", "g")); }, msg(groupName())},
      {"GroupGet", Call::GroupGet, [&] { return errorOf(i.GroupGet("s", "g")); }, msg(groupName())},
      {"GroupList", Call::GroupList, [&] { return errorOf(i.GroupList("s")); }, msg(service())},
      {"GroupMemberList", Call::GroupMemberList, [&] { return errorOf(i.GroupMemberList("s", "g")); },
       msg(groupName())},
      {"AccountJoinGroup", Call::AccountJoinGroup,
       [&] {
         return i.AccountJoinGroup("s", "g", {"b", "a"});
       },
       msg(members())},
      {"AccountLeaveGroup", Call::AccountLeaveGroup,
       [&] {
         return i.AccountLeaveGroup("s", "g", {"b", "a"});
       },
       msg(members())},
      {"AccountEnableMFA", Call::AccountEnableMfa, [&] { return i.AccountEnableMFA("s", "a"); },
       msg(accountID())},
      {"AccountDisableMFA", Call::AccountDisableMfa, [&] { return i.AccountDisableMFA("s", "a"); },
       msg(accountID())},
      {"TotpBind", Call::TotpBind, [&] { return errorOf(i.TotpBind("s", "a")); }, msg(totp())},
      {"TotpUnbind", Call::TotpUnbind, [&] { return i.TotpUnbind("s", "a"); }, msg(totp())},
  };
  {
    ::iam::Access::ServiceAndAccount m;
    m.set_service_name("s");
    m.set_id("a");
    rows.push_back({"AccountAccessList", Call::AccountAccessList,
                    [&] { return errorOf(i.AccountAccessList("s", "a")); }, msg(m)});
  }
  {
    ::iam::Group::Rename m;
    m.set_service_name("s");
    m.set_old_group_name("g");
    m.set_new_group_name("h");
    rows.push_back({"GroupRename", Call::GroupRename, [&] { return i.GroupRename("s", "g", "h"); }, msg(m)});
  }
  {
    ::iam::Group::LdapUpdate m;
    m.set_service_name("s");
    m.set_group_name("g");
    // The order of steps matters in this block: this row is built while `m` holds the names alone,
    // and the LDAP part is added afterwards for the second row. Filling it earlier would make the
    // null case expect LDAP information.
    rows.push_back({"GroupLDAPInfoUpdate without ldap", Call::GroupLdapInfoUpdate,
                    [&] { return i.GroupLDAPInfoUpdate("s", "g", nullptr); }, msg(m)});
    ldapInfoToProto(ldap, m.mutable_ldap_info());
    rows.push_back({"GroupLDAPInfoUpdate", Call::GroupLdapInfoUpdate,
                    [&] { return i.GroupLDAPInfoUpdate("s", "g", &ldap); }, msg(m)});
  }
  {
    ::iam::Group::GroupMetadata m;
    m.set_service_name("s");
    m.set_group_name("g");
    m.set_metadata("md");
    rows.push_back({"GroupMetadataUpdate", Call::GroupMetadataUpdate,
                    [&] { return i.GroupMetadataUpdate("s", "g", "md"); }, msg(m)});
  }
  {
    ::iam::Group::ListGroup m;
    m.set_service_name("s");
    m.set_id("a");
    rows.push_back({"AccountGroupList", Call::AccountGroupList,
                    [&] { return errorOf(i.AccountGroupList("s", "a")); }, msg(m)});
  }
  {
    ::iam::Device::UpdateInfo m;
    m.set_service_name("s");
    m.set_account_id("a");
    auto* d = m.mutable_device();
    d->set_id("d");
    auto* info = d->mutable_info();
    // Written out by hand instead of with deviceToProtoDevice, so that this row checks the
    // converter itself. The numbers 1, 2 and 3 are the category, type and language set on `device`
    // above.
    info->set_category(1);
    info->set_type(2);
    info->set_os("os");
    info->set_language(3);
    info->set_name("n");
    info->set_model("m");
    info->set_serial_number("sn");
    info->set_version("v");
    info->set_push_token("pt");
    info->set_metadata("md");
    rows.push_back({"DeviceInfoUpdate", Call::DeviceInfoUpdate,
                    [&] { return i.DeviceInfoUpdate("s", "a", device); }, msg(m)});
  }
  {
    ::iam::Device::Id m;
    m.set_service_name("s");
    m.set_account_id("a");
    m.set_device_id("d");
    rows.push_back(
        {"DeviceDelete", Call::DeviceDelete, [&] { return i.DeviceDelete("s", "a", "d"); }, msg(m)});
  }
  {
    ::iam::Authentication::TotpBindConfirm m;
    m.set_service_name("s");
    m.set_code("123456");
    m.set_id("a");
    rows.push_back({"TotpBindConfirm", Call::TotpBindConfirm,
                    [&] { return i.TotpBindConfirm("s", "a", "123456"); }, msg(m)});
  }
  rows.push_back(
      {"ServiceList", Call::ServiceList, [&] { return errorOf(i.ServiceList()); }, msg(::iam::Empty())});
  {
    ::iam::Service m;
    m.set_service_name("s");
    // True rather than false, because false is the protobuf default: a driver that forgot to set
    // the flag would then send an equal message.
    m.set_force_mfa(true);
    rows.push_back(
        {"ServiceMfaSet", Call::ServiceMfaSet, [&] { return i.ServiceMfaSet("s", true); }, msg(m)});
  }
  // Has to run before the checks below, which read the last request of a call that the rows have
  // made.
  CheckRequests(*iam_, rows);

  // Field numbers on the wire: the code is field 2 and the account field 3; a
  // Service of the list calls holds its name alone.
  auto confirm = iam_->LastRequest<Call::TotpBindConfirm>();
  ASSERT_TRUE(confirm);
  // A length-delimited field starts with number * 8 + 2: 0x0a is field 1, 0x12 field 2 and 0x1a
  // field 3, each followed by its length. The literal is split because a hex escape takes in all
  // hex digits after it, so "\x06" directly before "123456", or "\x01" before "a", would be read
  // as one longer escape.
  EXPECT_EQ(confirm->SerializeAsString(), std::string("\x0a\x01s\x12\x06"
                                                      "123456\x1a\x01"
                                                      "a"));
  auto listed = iam_->LastRequest<Call::GroupList>();
  ASSERT_TRUE(listed);
  // Three bytes: the tag of field 1, the length 1 and the name. The MFA flag is false here and so
  // is not written.
  EXPECT_EQ(listed->SerializeAsString(), "\x0a\x01s");
  auto created = iam_->LastRequest<Call::AccessCreate>();
  ASSERT_TRUE(created);
  // The timed AccessCreate row stands after the untimed one, so the last request is the one with a
  // time. Its start keeps the +08:00 offset in the text instead of being turned into UTC.
  EXPECT_TRUE(created->has_time());
  EXPECT_EQ(created->time().time_ranges(0).start(), "2024-05-06T09:00:00+08:00");
}

// Every result shape gives the scripted record and no value.
TEST_F(GroupCallTest, FailuresCarryNoValue) {
  // Scripts one call at a time, right before that call is made, so each check sees its own
  // refusal.
  auto refuse = [&](Call c) {
    iam_->SetScript(c, iam_->FailWith("shared.system.unavailable", "down", {{"k", "v"}}));
  };
  // Generic, because each call returns a Result of another type. A failed ASSERT leaves only this
  // lambda: it keeps error() from being read on a Result that holds a value, and the test goes on
  // with the next call.
  auto check = [](const auto& r) {
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(IsError(r.error(), "shared.system.unavailable", {{"k", "v"}}, "down"));
  };
  refuse(Call::GroupExists);
  check(inst_->GroupExists("zerra", "g"));
  refuse(Call::GroupCreate);
  check(inst_->GroupCreate("zerra", "g", "", "", "", nullptr));
  refuse(Call::GroupGet);
  check(inst_->GroupGet("zerra", "g"));
  refuse(Call::GroupList);
  check(inst_->GroupList("zerra"));
  refuse(Call::GroupMemberList);
  check(inst_->GroupMemberList("zerra", "g"));
  refuse(Call::AccessList);
  check(inst_->AccessList("zerra"));
  refuse(Call::AccountAccessList);
  check(inst_->AccountAccessList("zerra", alice_));
  refuse(Call::TotpBind);
  check(inst_->TotpBind("zerra", alice_));
  refuse(Call::ServiceList);
  check(inst_->ServiceList());
}

// The administrator set-up of the controller's start-up, made through the driver.
TEST_F(GroupCallTest, AdministratorGroupSetUp) {
  Instance& i = *inst_;
  auto group = i.GroupExists("zerra", "zerra-admin");
  // The Result is asserted before it is dereferenced: the first check says that the call worked,
  // the second that the group is not there yet.
  ASSERT_TRUE(group) << group.error().Message();
  EXPECT_FALSE(*group);
  auto access = i.AccessExists("zerra", "zerra-admin-access");
  ASSERT_TRUE(access) << access.error().Message();
  EXPECT_FALSE(*access);
  // An Err is true when it holds an error, so ASSERT_FALSE on these calls means success. For calls
  // that return a Result it is the other way round, and ASSERT_TRUE means success.
  ASSERT_FALSE(i.AccessCreate("zerra", "zerra-admin-access", "zerra", "view;manage", nullptr));
  auto created = i.GroupCreate("zerra", "zerra-admin", "", "", kAdminMeta, nullptr);
  ASSERT_TRUE(created) << created.error().Message();
  // With an empty prefix and suffix the name comes back as it was asked for.
  EXPECT_EQ(*created, "zerra-admin");
  // The grant and the join name the rule and the group, so both are created first.
  ASSERT_FALSE(i.AccessGrantToGroup("zerra", "zerra-admin", {"zerra-admin-access"}));
  ASSERT_FALSE(i.AccountJoinGroup("zerra", "zerra-admin", {alice_}));

  auto rules = i.AccountAccessList("zerra", alice_);
  ASSERT_TRUE(rules) << rules.error().Message();
  // The rules are grouped by service. This is an ASSERT because the lines below take the first
  // rule of "zerra" and need it to exist.
  ASSERT_THAT(*rules, ElementsAre(Pair("zerra", SizeIs(1))));
  const structs::Access& rule = rules->at("zerra")[0];
  EXPECT_EQ(rule.AccessName, "zerra-admin-access");
  EXPECT_EQ(rule.Scope, "zerra");
  EXPECT_EQ(rule.Operation, "view;manage");
  EXPECT_FALSE(rule.Time);
  // Compared in whole Unix seconds. The test never moves its clock, so the time of creation still
  // equals now.
  EXPECT_EQ(rule.TimeInfo.CreatedAt.Unix(), clock_.Now().Unix());

  // A second run finds the group.
  group = i.GroupExists("zerra", "zerra-admin");
  ASSERT_TRUE(group);
  EXPECT_TRUE(*group);
  auto got = i.GroupGet("zerra", "zerra-admin");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Metadata, kAdminMeta);
  EXPECT_EQ(got->ServiceName, "zerra");
  // Alice is the only account that joined, and the null LDAP pointer given at creation comes back
  // as an unset LDAPInfo.
  EXPECT_EQ(got->GroupMembers, 1);
  EXPECT_FALSE(got->LDAPInfo);
  auto ofAlice = i.AccountGroupList("zerra", alice_);
  ASSERT_TRUE(ofAlice);
  EXPECT_THAT(*ofAlice, ElementsAre(Field(&structs::Group::GroupName, "zerra-admin")));
  auto granted = i.GroupAccessList("zerra", "zerra-admin");
  ASSERT_TRUE(granted);
  EXPECT_THAT(*granted, ElementsAre(Field(&structs::Access::AccessName, "zerra-admin-access")));
}

// One long scenario in which each step builds on the state left by the one before: create, grant,
// join, update, rename, leave, revoke and delete. Moving a step changes what the later checks see.
TEST_F(GroupCallTest, GroupsRulesAndMembers) {
  Instance& i = *inst_;
  auto named = i.GroupCreate("zerra", "x", "p-", "-s", "{}", nullptr);
  ASSERT_TRUE(named) << named.error().Message();
  EXPECT_EQ(*named, "p-x-s");  // the server's name, not the one asked for

  // Rules: none yet, then in two services.
  auto none = i.AccountAccessList("zerra", alice_);
  ASSERT_TRUE(none) << none.error().Message();
  // An account without rules gives an empty map and not an error.
  EXPECT_THAT(*none, IsEmpty());
  const tbrc::TimeControl nineToFive = NineToFive();
  // Alice becomes an account of "echo" before she joins a group there.
  ASSERT_FALSE(i.AccountAddToService("echo", alice_));
  ASSERT_FALSE(i.AccessCreate("zerra", "net-view", "a;b", "view", nullptr));
  ASSERT_FALSE(i.AccessCreate("echo", "echo-timed", "echo", "manage", &nineToFive));
  ASSERT_TRUE(i.GroupCreate("echo", "echoes", "", "", "", nullptr));
  ASSERT_FALSE(i.AccessGrantToGroup("zerra", "p-x-s", {"net-view"}));
  ASSERT_FALSE(i.AccessGrantToGroup("echo", "echoes", {"echo-timed"}));
  ASSERT_FALSE(i.AccountJoinGroup("zerra", "p-x-s", {alice_, dave_}));
  ASSERT_FALSE(i.AccountJoinGroup("echo", "echoes", {alice_}));
  auto two = i.AccountAccessList("zerra", alice_);
  ASSERT_TRUE(two) << two.error().Message();
  // The call names "zerra" yet returns the rules of both services. ElementsAre also checks the
  // order: "echo" comes first by key, although the rule in "zerra" was created earlier.
  EXPECT_THAT(*two, ElementsAre(Pair("echo", ElementsAre(Field(&structs::Access::AccessName, "echo-timed"))),
                                Pair("zerra", ElementsAre(Field(&structs::Access::AccessName, "net-view")))));
  const auto& timed = two->at("echo")[0].Time;
  ASSERT_TRUE(timed);  // the rule's time as the server keeps it
  EXPECT_EQ(timed->TimeRanges, nineToFive.TimeRanges);
  // Checked apart from the ranges, so that the zone itself must survive and not merely the
  // instant: 28800 seconds, as in NineToFive.
  EXPECT_EQ(timed->TimeRanges[0].Start.Offset(), 8 * 3600);
  EXPECT_EQ(timed->RepeatFrequency, tbrc::RepeatFrequencyDaily);
  auto listed = i.AccessList("zerra");
  ASSERT_TRUE(listed);
  // Unlike AccountAccessList, this stays within one service: the rule made in "echo" is not
  // listed.
  EXPECT_THAT(*listed, ElementsAre(Field(&structs::Access::AccessName, "net-view")));

  // Changes reach the server.
  ASSERT_FALSE(i.AccessUpdate("zerra", "net-view", "c", "view;manage", nullptr));
  ASSERT_FALSE(i.GroupMetadataUpdate("zerra", "p-x-s", R"({"Type":2,"Remark":"r"})"));
  // The new name is taken as given, without the prefix and suffix used at creation. The grant and
  // the members made under "p-x-s" are found under "y" below.
  ASSERT_FALSE(i.GroupRename("zerra", "p-x-s", "y"));
  auto groups = i.GroupList("zerra");
  ASSERT_TRUE(groups) << groups.error().Message();
  ASSERT_THAT(*groups, ElementsAre(Field(&structs::Group::GroupName, "y")));
  EXPECT_EQ((*groups)[0].Metadata, R"({"Type":2,"Remark":"r"})");
  auto accesses = i.GroupAccessList("zerra", "y");
  ASSERT_TRUE(accesses);
  ASSERT_THAT(*accesses, SizeIs(1));
  // The rule was changed after it was granted, and the group shows the new scope, so a grant
  // refers to the rule and does not freeze its old content.
  EXPECT_EQ((*accesses)[0].Scope, "c");
  EXPECT_EQ((*accesses)[0].Operation, "view;manage");

  auto memberList = i.GroupMemberList("zerra", "y");
  ASSERT_TRUE(memberList) << memberList.error().Message();
  EXPECT_THAT(*memberList, ElementsAre(Field(&structs::Account::Username, "alice"),
                                       Field(&structs::Account::Username, "dave")));
  EXPECT_EQ((*memberList)[1].Email, "dave@example.org");
  ASSERT_FALSE(i.AccountLeaveGroup("zerra", "y", {alice_}));
  ASSERT_FALSE(i.AccessRevokeFromGroup("zerra", "y", {"net-view"}));
  // Seen through Dave, who stays in the group: two members joined and Alice left, so the count is
  // 1.
  auto left = i.AccountGroupList("zerra", dave_);
  ASSERT_TRUE(left);
  EXPECT_THAT(*left, ElementsAre(Field(&structs::Group::GroupMembers, 1)));
  accesses = i.GroupAccessList("zerra", "y");
  ASSERT_TRUE(accesses);
  EXPECT_THAT(*accesses, IsEmpty());
  ASSERT_FALSE(i.AccessDelete("zerra", "net-view"));
  ASSERT_FALSE(i.GroupDelete("zerra", "y"));
  auto gone = i.GroupExists("zerra", "y");
  // Asking about a deleted group still succeeds and answers false, while GroupGet on the same name
  // below fails with an error.
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);

  // The server's refusal passes through.
  auto missing = i.GroupGet("zerra", "y");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsError(missing.error(), "shared.group.not_found", {{"group", "y"}}));
}

TEST_F(GroupCallTest, LdapInformationOfAGroup) {
  const structs::GroupLDAPInfo ldap{.PosixGroupEnabled = true,
                                    .ID = 5000,
                                    .SambaGroupEnabled = true,
                                    .SambaSID = "S-1",
                                    .Others = {{"cn", {"g"}}}};
  ASSERT_TRUE(inst_->GroupCreate("zerra", "g", "", "", "", &ldap));
  auto got = inst_->GroupGet("zerra", "g");
  ASSERT_TRUE(got);
  ASSERT_TRUE(got->LDAPInfo);
  EXPECT_TRUE(got->LDAPInfo->SambaGroupEnabled);
  EXPECT_EQ(got->LDAPInfo->Others, ldap.Others);
  // Only the ID and the Samba type are set here. SambaGroupEnabled was true and must read false
  // afterwards, which shows that an update replaces the stored information instead of merging into
  // it.
  const structs::GroupLDAPInfo changed{.ID = 5001, .SambaGroupType = 4};
  ASSERT_FALSE(inst_->GroupLDAPInfoUpdate("zerra", "g", &changed));
  got = inst_->GroupGet("zerra", "g");
  // Both halves are needed before the reads below: the first says that the call worked, the second
  // that the group has LDAP information.
  ASSERT_TRUE(got && got->LDAPInfo);
  EXPECT_EQ(got->LDAPInfo->ID, 5001u);
  EXPECT_EQ(got->LDAPInfo->SambaGroupType, 4);
  EXPECT_FALSE(got->LDAPInfo->SambaGroupEnabled);
}

// The device rename: read the account, change only Name, send the whole device.
TEST_F(GroupCallTest, DeviceRenameKeepsTheOtherFields) {
  ::iam::Device seed;
  // A value is set in each field of the seed, so a field lost on the way to the record and back
  // shows in the final comparison.
  seed.set_id("phone-of-alice");
  auto* info = seed.mutable_info();
  info->set_category(2);
  info->set_type(3);
  info->set_os("android");
  info->set_language(2);
  info->set_name("old name");
  info->set_model("m");
  info->set_serial_number("s");
  info->set_version("2.1");
  info->set_push_token("push");
  info->set_metadata("meta");
  auto key = iam_->AddDevice(alice_, seed);
  ASSERT_TRUE(key);

  auto account = inst_->AccountGet("zerra", alice_, "", "", "", "");
  ASSERT_TRUE(account);
  // A copy and not a reference, since `account` is assigned anew further down. The map is indexed
  // by the key that AddDevice returned, whereas DeviceDelete takes the device's own ID.
  structs::Device device = account->Devices.at(*key);
  device.Name = "new name";
  ASSERT_FALSE(inst_->DeviceInfoUpdate("zerra", alice_, device));

  account = inst_->AccountGet("zerra", alice_, "", "", "", "");
  ASSERT_TRUE(account);
  const structs::Device& renamed = account->Devices.at(*key);
  EXPECT_EQ(renamed.Name, "new name");
  // `info` still points into `seed`, so this turns the seed into the expected device. Comparing
  // the serialized bytes then covers the ID and the whole info at once.
  info->set_name("new name");
  EXPECT_EQ(deviceToProtoDevice(renamed).SerializeAsString(), seed.SerializeAsString());

  ASSERT_FALSE(inst_->DeviceDelete("zerra", alice_, "phone-of-alice"));
  account = inst_->AccountGet("zerra", alice_, "", "", "", "");
  ASSERT_TRUE(account);
  EXPECT_THAT(account->Devices, IsEmpty());
}

TEST_F(GroupCallTest, TotpAndMfa) {
  // Set before binding, because the issuer is part of what TotpBind returns.
  iam_->SetTotpIssuer("zerra-test");
  auto secret = inst_->TotpBind("zerra", alice_);
  ASSERT_TRUE(secret) << secret.error().Message();
  EXPECT_EQ(secret->Issuer, "zerra-test");
  EXPECT_FALSE(secret->Secret.empty());
  EXPECT_THAT(secret->Image, ::testing::HasSubstr(secret->Secret));
  auto key = testing::iam_standin::totp::DecodeBase32(secret->Secret);
  ASSERT_TRUE(key);
  // The code is computed for the test clock's present second. The clock stands still until the
  // confirmation, so the code cannot run out in between.
  const std::string code = testing::iam_standin::totp::Code(*key, clock_.Now().Unix());

  // Picks a code that is sure to differ from the right one, even in the rare case that the right
  // one is "000000".
  const std::string wrong = code == "000000" ? "111111" : "000000";
  EXPECT_TRUE(IsError(inst_->TotpBindConfirm("zerra", alice_, wrong), "shared.auth.unauthenticated"));
  auto account = inst_->AccountGet("zerra", alice_, "", "", "", "");
  ASSERT_TRUE(account);
  EXPECT_FALSE(account->Totp);
  // The right code is tried after the wrong one and without a new TotpBind, so a failed
  // confirmation must leave the pending secret usable.
  ASSERT_FALSE(inst_->TotpBindConfirm("zerra", alice_, code));
  account = inst_->AccountGet("zerra", alice_, "", "", "", "");
  ASSERT_TRUE(account);
  EXPECT_TRUE(account->Totp);
  ASSERT_FALSE(inst_->TotpUnbind("zerra", alice_));
  account = inst_->AccountGet("zerra", alice_, "", "", "", "");
  ASSERT_TRUE(account);
  EXPECT_FALSE(account->Totp);

  // Enabling comes first so that disabling has a set flag to clear; the other order could pass
  // without changing anything.
  for (bool enabled : {true, false}) {
    ASSERT_FALSE(enabled ? inst_->AccountEnableMFA("zerra", alice_)
                         : inst_->AccountDisableMFA("zerra", alice_));
    account = inst_->AccountGet("zerra", alice_, "", "", "", "");
    ASSERT_TRUE(account);
    EXPECT_EQ(account->MfaEnabled, enabled);
  }
}

TEST_F(GroupCallTest, ServiceListReplacesTheMfaTable) {
  Instance& i = *inst_;
  const std::vector<std::string> supported = i.SupportedServices();
  ASSERT_THAT(supported, ElementsAre("zerra", "echo"));
  // Added once the client is already set up, so the client's table does not know this service
  // until ServiceList runs.
  iam_->AddService({"late", true, {}});
  auto late = iam_->AddAccount({.username = "lena", .services = {"late"}});
  ASSERT_TRUE(late);
  auto tokens = iam_->IssueTokens({.service = "late", .account_id = *late, .access_lifetime = 1h});
  ASSERT_TRUE(tokens);
  auto verified = i.TokenVerify("late", tokens->access_token);
  ASSERT_FALSE(verified);  // not in the table of the handshake
  EXPECT_EQ(errors::CodeOf(verified.error()), "shared.service.not_found");

  auto services = i.ServiceList();
  ASSERT_TRUE(services) << services.error().Message();
  // Sorted by name, as the result is a map. SupportedServices keeps its own order, "zerra" before
  // "echo", and does not gain "late".
  EXPECT_THAT(*services, ElementsAre(Pair("echo", false), Pair("late", true), Pair("zerra", false)));
  EXPECT_TRUE(i.MfaEnforced("late"));
  EXPECT_EQ(i.SupportedServices(), supported);
  verified = i.TokenVerify("late", tokens->access_token);
  ASSERT_TRUE(verified) << verified.error().Message();
  EXPECT_TRUE(verified->MfaNeeded);

  // A name listed twice keeps its later flag; the old entries go.
  ::iam::Services reply;
  // The first pair is spelled out to give the list its element type; the plain braces after it
  // could not be deduced alone.
  for (auto [name, force] : {std::pair{"zerra", true}, {"twice", true}, {"twice", false}}) {
    auto* s = reply.add_services();
    s->set_service_name(name);
    s->set_force_mfa(force);
  }
  iam_->SetScript(Call::ServiceList, IamStandin::Reply(reply, 1));
  services = i.ServiceList();
  ASSERT_TRUE(services) << services.error().Message();
  // The second "twice" wins with false. "echo" and "late" are absent because the reply replaces
  // the table and is not merged into it.
  EXPECT_THAT(*services, ElementsAre(Pair("twice", false), Pair("zerra", true)));
  EXPECT_TRUE(i.MfaEnforced("zerra"));
  EXPECT_FALSE(i.MfaEnforced("twice"));
  // MfaEnforced answers false for a service that is not in the table, so it cannot tell an unknown
  // service from one without MFA. TokenVerify can: the token accepted a moment ago is now refused
  // with not_found.
  EXPECT_FALSE(i.MfaEnforced("late"));
  verified = i.TokenVerify("late", tokens->access_token);
  ASSERT_FALSE(verified);
  EXPECT_EQ(errors::CodeOf(verified.error()), "shared.service.not_found");

  // A failed call leaves the table as it was.
  iam_->SetScript(Call::ServiceList, iam_->FailWith("shared.system.unavailable", "down", {}, 1));
  // ServiceList returns a Result, so false here means the scripted failure. "zerra" is still true
  // afterwards, a value that came only from the earlier scripted reply.
  ASSERT_FALSE(i.ServiceList());
  EXPECT_TRUE(i.MfaEnforced("zerra"));
  EXPECT_FALSE(i.MfaEnforced("echo"));
  EXPECT_EQ(i.SupportedServices(), supported);
}

TEST_F(GroupCallTest, ServiceMfaSetSetsOneEntryAfterSuccess) {
  Instance& i = *inst_;
  iam_->AddService({"late", false, {}});
  auto late = iam_->AddAccount({.username = "lena", .services = {"late"}});
  ASSERT_TRUE(late);
  auto tokens = iam_->IssueTokens({.service = "late", .account_id = *late, .access_lifetime = 1h});
  ASSERT_TRUE(tokens);

  iam_->SetScript(Call::ServiceMfaSet, iam_->FailWith("shared.system.unavailable", "down", {}, 1));
  EXPECT_TRUE(IsError(i.ServiceMfaSet("late", true), "shared.system.unavailable"));
  EXPECT_FALSE(i.MfaEnforced("late"));
  // MfaEnforced would be false with or without an entry. The refused token is what shows that the
  // failed call added none.
  EXPECT_FALSE(i.TokenVerify("late", tokens->access_token));

  // Setting false still adds an entry: the flag reads as before, but the same token is now
  // accepted.
  ASSERT_FALSE(i.ServiceMfaSet("late", false));
  EXPECT_FALSE(i.MfaEnforced("late"));
  auto verified = i.TokenVerify("late", tokens->access_token);
  ASSERT_TRUE(verified) << verified.error().Message();
  EXPECT_FALSE(verified->MfaNeeded);

  // The cached verification follows the table too.
  ASSERT_FALSE(i.ServiceMfaSet("late", true));
  EXPECT_TRUE(i.MfaEnforced("late"));
  // The table gained "late", while the list of supported services stays as it was.
  EXPECT_THAT(i.SupportedServices(), ElementsAre("zerra", "echo"));
  verified = i.TokenVerify("late", tokens->access_token);
  ASSERT_TRUE(verified) << verified.error().Message();
  // The same token gave false before the flag was set, so MfaNeeded is worked out from the table
  // at each verification and is not stored with the cached result.
  EXPECT_TRUE(verified->MfaNeeded);
}

}  // namespace
}  // namespace zerra::iamdriver
