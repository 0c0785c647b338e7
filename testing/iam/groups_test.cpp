// Groups, memberships, access rules, devices, MFA and TOTP through the client
// stub, on the fake clock.
#include <gmock/gmock.h>

#include "modules/uuid/uuid.h"
#include "testing/iam/test_util.h"
#include "testing/iam/totp.h"

namespace zerra::testing::iam_test {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using ::testing::StartsWith;
using A = ::iam::Account;
using G = ::iam::Group;
using R = ::iam::Access;
using Stub = ::iam::Iam::Stub;

// Fixture for the group, rule, device and MFA tests. GroupName, RuleName, Members and Grants only
// build requests. CreateGroup, CreateRule and VerifyToken hand back the grpc::Status, so the test
// decides whether success or refusal is right. The readers AccountRules, GroupRules, MemberNames
// and Snapshot expect success themselves, so use them only on groups and accounts that exist.
class GroupTest : public StandinTest {
 protected:
  static G::Name GroupName(const std::string& service, const std::string& name) {
    G::Name req;
    req.set_service_name(service);
    req.set_group_name(name);
    return req;
  }
  // The prefix and suffix travel apart from the name, and the server answers with the joined name,
  // which goes into created. That string is written whatever the status is, so check the status
  // before reading it.
  grpc::Status CreateGroup(const std::string& service, const std::string& name,
                           std::string* created = nullptr, const std::string& prefix = "",
                           const std::string& suffix = "") {
    G::Create req;
    req.set_service_name(service);
    req.set_group_name(name);
    req.set_prefix(prefix);
    req.set_suffix(suffix);
    G::Created reply;
    grpc::Status s = Do(&Stub::GroupCreate, req, &reply);
    if (created != nullptr) *created = reply.group_name();
    return s;
  }
  static R::Name RuleName(const std::string& service, const std::string& name) {
    R::Name req;
    req.set_service_name(service);
    req.set_access_name(name);
    return req;
  }
  // The default operation "view" shows up in the strings that AccountRules returns, such as
  // "ping(echo|view)"; changing it breaks those expectations.
  grpc::Status CreateRule(const std::string& service, const std::string& name, const std::string& scope,
                          const std::string& operation = "view") {
    R::Create req;
    req.set_service_name(service);
    req.set_access_name(name);
    req.set_scope(scope);
    req.set_operation(operation);
    return Do(&Stub::AccessCreate, req);
  }
  // Ids are sent in the given order and duplicates are kept, so a test can check how the server
  // treats a repeated id.
  static G::NameAndAccounts Members(const std::string& service, const std::string& group,
                                    std::vector<std::string> ids) {
    G::NameAndAccounts req;
    req.set_service_name(service);
    req.set_group_name(group);
    for (auto& id : ids) req.add_ids(id);
    return req;
  }
  // One request type serves both granting and revoking. The order of the rules is kept, because
  // tests compare the order in which grants come back.
  static R::AccessAndGroup Grants(const std::string& service, const std::string& group,
                                  std::vector<std::string> rules) {
    R::AccessAndGroup req;
    req.set_service_name(service);
    req.set_group_name(group);
    for (auto& r : rules) req.add_access_names(r);
    return req;
  }
  // "service: rule(scope|operation), ..." for each service of the account's rules.
  std::vector<std::string> AccountRules(const std::string& service, const std::string& id) {
    R::ServiceAndAccount req;
    req.set_service_name(service);
    req.set_id(id);
    ::iam::AccountAccesses reply;
    EXPECT_TRUE(Do(&Stub::AccountAccessList, req, &reply).ok());
    // Iteration order of a protobuf map is unspecified, so the lines are sorted by service name
    // first; otherwise ElementsAre on the result could fail from run to run. Within a line the
    // rules keep the order of the reply.
    std::map<std::string, std::string> sorted;
    for (const auto& [svc, list] : reply.accesses()) {
      std::string line = svc + ":";
      for (const auto& r : list.accesses())
        line += " " + r.access_name() + "(" + r.scope() + "|" + r.operation() + ")";
      sorted[svc] = line;
    }
    std::vector<std::string> out;
    for (auto& [_, line] : sorted) out.push_back(line);
    return out;
  }
  // Names stay in reply order, so callers check the order of grants as well as their presence.
  std::vector<std::string> GroupRules(const std::string& service, const std::string& group) {
    ::iam::Accesses reply;
    EXPECT_TRUE(Do(&Stub::GroupAccessList, GroupName(service, group), &reply).ok());
    std::vector<std::string> names;
    for (const auto& r : reply.accesses()) names.push_back(r.access_name());
    return names;
  }
  std::vector<std::string> MemberNames(const std::string& service, const std::string& group) {
    ::iam::Accounts reply;
    EXPECT_TRUE(Do(&Stub::GroupMemberList, GroupName(service, group), &reply).ok());
    std::vector<std::string> names;
    for (const auto& a : reply.accounts()) names.push_back(a.username());
    return names;
  }
  // Everything the group calls can change in `service`, as text.
  std::string Snapshot(const std::string& service) {
    // The result is meant for comparison with another snapshot taken in the same test.
    // ShortDebugString is not a stable format, so don't compare this text with a stored literal.
    std::string out;
    ::iam::Service svc;
    svc.set_service_name(service);
    ::iam::Groups groups;
    EXPECT_TRUE(Do(&Stub::GroupList, svc, &groups).ok());
    ::iam::Accesses rules;
    EXPECT_TRUE(Do(&Stub::AccessList, svc, &rules).ok());
    out = groups.ShortDebugString() + "\n" + rules.ShortDebugString() + "\n";
    // Memberships and grants are read group by group. Without this loop, a refused join or grant
    // that was half applied could go unnoticed.
    for (const auto& g : groups.groups()) {
      ::iam::Accounts members;
      EXPECT_TRUE(Do(&Stub::GroupMemberList, GroupName(service, g.group_name()), &members).ok());
      ::iam::Accesses granted;
      EXPECT_TRUE(Do(&Stub::GroupAccessList, GroupName(service, g.group_name()), &granted).ok());
      out += members.ShortDebugString() + "\n" + granted.ShortDebugString() + "\n";
    }
    // Accounts are listed on their own as well, since one that belongs to no group would not
    // appear in the member lists above.
    A::ListReq list;
    list.set_service_name(service);
    ::iam::Accounts accounts;
    EXPECT_TRUE(Do(&Stub::AccountList, list, &accounts).ok());
    return out + accounts.ShortDebugString();
  }
  // Checks the token against the service "zerra" only. mfa_needed is overwritten even when the
  // token is refused, so it means something only after an OK status.
  grpc::Status VerifyToken(const std::string& token, bool* mfa_needed = nullptr) {
    ::iam::Authentication::TokenVerify req;
    req.set_service_name("zerra");
    req.set_access_token(token);
    ::iam::Authentication::TokenVerifyResult reply;
    grpc::Status s = Do(&Stub::TokenVerify, req, &reply);
    if (mfa_needed != nullptr) *mfa_needed = reply.mfa_verification_needed();
    return s;
  }

  // The controller's start-up for its administrators, call by call; returns the administrator's id.
  std::string StartUp(bool first_run) {
    ::iam::Exist exist;
    // On the first run both the group and the rule must be absent, on a replay both must be
    // present. StartUp(true) therefore needs a service without them, and StartUp(false) needs an
    // earlier StartUp(true) in the same test.
    EXPECT_TRUE(Do(&Stub::GroupExists, GroupName("zerra", "zerra-admin"), &exist).ok());
    EXPECT_EQ(exist.exist(), !first_run);
    EXPECT_TRUE(Do(&Stub::AccessExists, RuleName("zerra", "zerra-admin-access"), &exist).ok());
    EXPECT_EQ(exist.exist(), !first_run);
    // The rule and the group have to exist before the grant, because a grant that names an unknown
    // group or rule is refused.
    if (first_run) {
      EXPECT_TRUE(CreateRule("zerra", "zerra-admin-access", "zerra", "view;manage").ok());
      // Built by hand because CreateGroup has no parameter for metadata.
      G::Create create;
      create.set_service_name("zerra");
      create.set_group_name("zerra-admin");
      create.set_metadata(R"({"Type":1,"Remark":""})");
      G::Created created;
      EXPECT_TRUE(Do(&Stub::GroupCreate, create, &created).ok());
      EXPECT_EQ(created.group_name(), "zerra-admin");
      EXPECT_TRUE(Do(&Stub::AccessGrantToGroup, Grants("zerra", "zerra-admin", {"zerra-admin-access"})).ok());
    }
    A::GetReq get;
    get.set_service_name("zerra");
    get.set_username("admin");
    // Merely touching the field makes an empty phone message present in the request. The lookup
    // must still find the account by its username.
    get.mutable_phone();
    // Filled by AccountGet on a replay and by AccountCreateNormal on a first run; the steps after
    // the branch use its id either way.
    A account;
    grpc::Status found = Do(&Stub::AccountGet, get, &account);
    if (!first_run) {
      EXPECT_TRUE(found.ok()) << found.error_message();
    } else {
      // The failed lookup is part of the sequence: not_found is the answer that leads on to
      // creating the account.
      EXPECT_TRUE(IsStandinError(found, "shared.account.not_found"));
      A::CreateNormal create;
      create.set_service_name("zerra");
      create.set_username("admin");
      create.set_password("admin-password");
      // The request carries neither an email address nor a phone number, so both validations are
      // skipped.
      create.set_skip_email_validation(true);
      create.set_skip_phone_validation(true);
      EXPECT_TRUE(Do(&Stub::AccountCreateNormal, create, &account).ok());
      EXPECT_TRUE(uuid::StringToUUID(account.id()).has_value()) << account.id();
      // A new account has no rules at all. The check after the branch then shows that joining the
      // group is what brings the rule.
      EXPECT_THAT(AccountRules("zerra", account.id()), IsEmpty());
      EXPECT_TRUE(Do(&Stub::AccountJoinGroup, Members("zerra", "zerra-admin", {account.id()})).ok());
    }
    EXPECT_THAT(AccountRules("zerra", account.id()),
                ElementsAre("zerra: zerra-admin-access(zerra|view;manage)"));
    return account.id();
  }
};

// The replay must find everything in place: the same id shows that the account was not created
// again, and equal snapshots show that the second pass changed nothing in the lists.
TEST_F(GroupTest, StartUpReplayedTwice) {
  // Set before the first StartUp, because that is where an account with a password is created.
  iam_->SetPasswordIterations(1000);
  std::string id = StartUp(true);
  std::string before = Snapshot("zerra");
  EXPECT_EQ(StartUp(false), id);
  EXPECT_EQ(Snapshot("zerra"), before);
}

// Sends calls that must fail and checks the error code, its metadata and the unchanged state. The
// setup gives a half-applied call something to alter: two groups for a colliding rename, bob but
// not alice in ops, and r1 but not r2 granted.
TEST_F(GroupTest, RefusedCallsChangeNothing) {
  ASSERT_TRUE(CreateGroup("zerra", "ops").ok());
  ASSERT_TRUE(CreateGroup("zerra", "admins").ok());
  ASSERT_TRUE(CreateRule("zerra", "r1", "s1").ok());
  ASSERT_TRUE(CreateRule("zerra", "r2", "s2").ok());
  ASSERT_TRUE(Do(&Stub::AccountJoinGroup, Members("zerra", "ops", {ids_["bob"]})).ok());
  ASSERT_TRUE(Do(&Stub::AccessGrantToGroup, Grants("zerra", "ops", {"r1"})).ok());
  ::iam::Device device;
  device.set_id("dev-1");
  ASSERT_TRUE(iam_->AddDevice(ids_["bob"], device));
  // Has to come after the setup and before the table, since the calls are made while the table is
  // being built.
  const std::string before = Snapshot("zerra");

  G::Rename rename;
  rename.set_service_name("zerra");
  rename.set_old_group_name("ops");
  rename.set_new_group_name("admins");
  // The copy keeps the service name; both group names are then replaced, so the old name is the
  // only thing wrong with this request.
  G::Rename rename_missing = rename;
  rename_missing.set_old_group_name("nope");
  rename_missing.set_new_group_name("new");
  G::GroupMetadata metadata;
  metadata.set_service_name("zerra");
  metadata.set_group_name("nope");
  R::Create update;
  update.set_service_name("zerra");
  update.set_access_name("nope");
  ::iam::Device::UpdateInfo device_update;
  device_update.set_service_name("zerra");
  device_update.set_account_id(ids_["bob"]);
  // bob's only device added here is dev-1, so dev-9 is unknown on an account that does exist.
  device_update.mutable_device()->set_id("dev-9");
  ::iam::Device::Id device_delete;
  device_delete.set_service_name("zerra");
  device_delete.set_account_id(ids_["bob"]);
  device_delete.set_device_id("dev-9");
  // The account is real, but it is looked up through a service it does not belong to. The expected
  // answer is the same not_found as for an unknown id.
  R::ServiceAndAccount bob_in_echo;
  bob_in_echo.set_service_name("echo");
  bob_in_echo.set_id(ids_["bob"]);
  ::iam::Exist exist;
  G group;
  ::iam::Accounts accounts;
  ::iam::Accesses accesses;
  ::iam::AccountAccesses account_accesses;

  // One refused call: a label for the failure message, the status it returned, and the error code
  // and metadata expected in it.
  struct Row {
    const char* call;
    grpc::Status status;
    std::string code;
    std::map<std::string, std::string> meta;
  };
  const std::string missing_group = "shared.group.not_found";
  // The calls run here, in the order listed, since a braced list is evaluated from left to right.
  // Rows that mix a good and a bad name test that a call is all or nothing: alice must not join
  // ops because of "no-such-id", r2 must not be granted and r1 must not be revoked because of
  // "nope".
  std::vector<Row> rows = {
      {"GroupCreate taken",
       CreateGroup("zerra", "ops"),
       "shared.group.name_already_exists",
       {{"group", "ops"}}},
      {"GroupRename onto a taken name",
       Do(&Stub::GroupRename, rename),
       "shared.group.name_already_exists",
       {{"group", "admins"}}},
      {"GroupGet",
       Do(&Stub::GroupGet, GroupName("zerra", "nope"), &group),
       missing_group,
       {{"group", "nope"}}},
      {"GroupGet in another service",
       Do(&Stub::GroupGet, GroupName("echo", "ops"), &group),
       missing_group,
       {{"group", "ops"}}},
      {"GroupDelete", Do(&Stub::GroupDelete, GroupName("zerra", "nope")), missing_group, {{"group", "nope"}}},
      {"GroupRename", Do(&Stub::GroupRename, rename_missing), missing_group, {{"group", "nope"}}},
      {"GroupMetadataUpdate", Do(&Stub::GroupMetadataUpdate, metadata), missing_group, {{"group", "nope"}}},
      {"GroupMemberList",
       Do(&Stub::GroupMemberList, GroupName("zerra", "nope"), &accounts),
       missing_group,
       {{"group", "nope"}}},
      {"AccountJoinGroup, unknown group",
       Do(&Stub::AccountJoinGroup, Members("zerra", "nope", {ids_["alice"]})),
       missing_group,
       {{"group", "nope"}}},
      {"AccessGrantToGroup, unknown group",
       Do(&Stub::AccessGrantToGroup, Grants("zerra", "nope", {"r2"})),
       missing_group,
       {{"group", "nope"}}},
      {"GroupAccessList",
       Do(&Stub::GroupAccessList, GroupName("zerra", "nope"), &accesses),
       missing_group,
       {{"group", "nope"}}},
      {"AccountJoinGroup, one unknown account",
       Do(&Stub::AccountJoinGroup, Members("zerra", "ops", {ids_["alice"], "no-such-id"})),
       "shared.account.not_found",
       {{"id", "no-such-id"}}},
      {"AccountAccessList, account not in the service",
       Do(&Stub::AccountAccessList, bob_in_echo, &account_accesses),
       "shared.account.not_found",
       {{"id", ids_["bob"]}}},
      {"AccessCreate taken",
       CreateRule("zerra", "r1", "other"),
       "shared.resource.already_exists",
       {{"access", "r1"}}},
      {"AccessUpdate missing",
       Do(&Stub::AccessUpdate, update),
       "shared.resource.not_found",
       {{"access", "nope"}}},
      {"AccessDelete missing",
       Do(&Stub::AccessDelete, RuleName("zerra", "nope")),
       "shared.resource.not_found",
       {{"access", "nope"}}},
      {"AccessGrantToGroup, one unknown rule",
       Do(&Stub::AccessGrantToGroup, Grants("zerra", "ops", {"r2", "nope"})),
       "shared.resource.not_found",
       {{"access", "nope"}}},
      {"AccessRevokeFromGroup, one unknown rule",
       Do(&Stub::AccessRevokeFromGroup, Grants("zerra", "ops", {"r1", "nope"})),
       "shared.resource.not_found",
       {{"access", "nope"}}},
      {"DeviceInfoUpdate, unknown device",
       Do(&Stub::DeviceInfoUpdate, device_update),
       "shared.resource.not_found",
       {{"id", "dev-9"}}},
      {"DeviceDelete, unknown device",
       Do(&Stub::DeviceDelete, device_delete),
       "shared.resource.not_found",
       {{"id", "dev-9"}}},
  };
  // EXPECT rather than ASSERT, so one wrong row does not hide the others; the label says which
  // call it was.
  for (const auto& row : rows) EXPECT_TRUE(IsStandinError(row.status, row.code, row.meta)) << row.call;
  EXPECT_EQ(Snapshot("zerra"), before);
  // GroupExists answers an unknown name with OK and false, where GroupGet and the other group
  // calls above return not_found.
  ASSERT_TRUE(Do(&Stub::GroupExists, GroupName("zerra", "nope"), &exist).ok());
  EXPECT_FALSE(exist.exist());
}

// One long scenario in which each part builds on the state left by the one before. Moving or
// removing a step changes the members, grants and orders expected further down.
TEST_F(GroupTest, GroupsRulesAndGrants) {
  std::string name;
  // The full name is prefix, name and suffix joined: "p-" + "x" + "-s" gives "p-x-s", and later
  // calls must use that full form.
  ASSERT_TRUE(CreateGroup("zerra", "x", &name, "p-", "-s").ok());
  EXPECT_EQ(name, "p-x-s");

  // A rule's time comes back exactly as sent.
  R::Create timed;
  timed.set_service_name("zerra");
  timed.set_access_name("night");
  timed.set_scope("a;b");
  timed.set_operation("view");
  // The times mix UTC offsets and precisions: milliseconds with +08:00, whole seconds with Z,
  // nanoseconds with -05:30. A server that parsed and reprinted them would hardly give back the
  // same text.
  auto* range = timed.mutable_time()->add_time_ranges();
  range->set_start("2026-01-01T22:00:00.000+08:00");
  range->set_end("2026-01-02T06:00:00Z");
  timed.mutable_time()->set_frequency(2);
  timed.mutable_time()->set_end_time("2027-12-31T23:59:59.999999999-05:30");
  timed.mutable_time()->add_indexes(1);
  timed.mutable_time()->add_indexes(5);
  timed.mutable_time()->set_ignore_loc(true);
  ASSERT_TRUE(Do(&Stub::AccessCreate, timed).ok());
  ::iam::Service zerra;
  zerra.set_service_name("zerra");
  ::iam::Accesses rules;
  ASSERT_TRUE(Do(&Stub::AccessList, zerra, &rules).ok());
  // Holds only while "night" is the sole rule in the service, so other rules must be created after
  // this check.
  ASSERT_THAT(rules.accesses(), SizeIs(1));
  // Comparing the serialized bytes covers the whole time message at once, including the frequency,
  // the indexes and ignore_loc.
  EXPECT_EQ(rules.accesses(0).time().SerializeAsString(), timed.time().SerializeAsString());

  // A rename moves members and grants; deleting a rule or a group takes its grants.
  ASSERT_TRUE(CreateRule("zerra", "r1", "s1").ok());
  // Three ids are sent but bob is named twice, so the group must end up with two members, bob
  // first.
  ASSERT_TRUE(
      Do(&Stub::AccountJoinGroup, Members("zerra", "p-x-s", {ids_["bob"], ids_["alice"], ids_["bob"]})).ok());
  ASSERT_TRUE(Do(&Stub::AccessGrantToGroup, Grants("zerra", "p-x-s", {"r1", "night"})).ok());
  G::Rename rename;
  rename.set_service_name("zerra");
  rename.set_old_group_name("p-x-s");
  rename.set_new_group_name("ops");
  ASSERT_TRUE(Do(&Stub::GroupRename, rename).ok());
  EXPECT_THAT(MemberNames("zerra", "ops"), ElementsAre("bob", "alice"));  // join order, once each
  EXPECT_THAT(GroupRules("zerra", "ops"), ElementsAre("r1", "night"));
  G group;
  ASSERT_TRUE(Do(&Stub::GroupGet, GroupName("zerra", "ops"), &group).ok());
  // The count agrees with the member list: the repeated join of bob is not counted.
  EXPECT_EQ(group.group_members(), 2);
  // The rule is deleted while still granted to ops; no revoke comes first, so the grant has to
  // disappear with it.
  ASSERT_TRUE(Do(&Stub::AccessDelete, RuleName("zerra", "night")).ok());
  EXPECT_THAT(GroupRules("zerra", "ops"), ElementsAre("r1"));
  // Revoking takes away the grant and leaves the rule itself, which is granted to devs further
  // down.
  ASSERT_TRUE(Do(&Stub::AccessRevokeFromGroup, Grants("zerra", "ops", {"r1"})).ok());
  EXPECT_THAT(GroupRules("zerra", "ops"), IsEmpty());

  // Members are whole accounts that name their groups of the service.
  ASSERT_TRUE(CreateGroup("zerra", "devs").ok());
  // alice was already in ops and joins devs second, which is why her groups are expected as ops,
  // devs.
  ASSERT_TRUE(Do(&Stub::AccountJoinGroup, Members("zerra", "devs", {ids_["alice"]})).ok());
  ::iam::Accounts members;
  ASSERT_TRUE(Do(&Stub::GroupMemberList, GroupName("zerra", "ops"), &members).ok());
  ASSERT_THAT(members.accounts(), SizeIs(2));
  // Members come in join order, so index 1 is alice and index 0 is bob.
  EXPECT_EQ(members.accounts(1).id(), ids_["alice"]);
  EXPECT_THAT(members.accounts(1).groups(), ElementsAre("ops", "devs"));
  EXPECT_THAT(members.accounts(0).groups(), ElementsAre("ops"));

  // Rules across two services, one of them reached through two groups.
  ASSERT_TRUE(CreateRule("zerra", "shared", "everything", "view;manage").ok());
  // alice is in both ops and devs, so granting "shared" to each of them gives her two paths to the
  // same rule.
  ASSERT_TRUE(Do(&Stub::AccessGrantToGroup, Grants("zerra", "ops", {"shared"})).ok());
  ASSERT_TRUE(Do(&Stub::AccessGrantToGroup, Grants("zerra", "devs", {"r1", "shared"})).ok());
  ASSERT_TRUE(CreateGroup("echo", "echoes").ok());
  ASSERT_TRUE(CreateRule("echo", "ping", "echo").ok());
  ASSERT_TRUE(Do(&Stub::AccountJoinGroup, Members("echo", "echoes", {ids_["alice"]})).ok());
  ASSERT_TRUE(Do(&Stub::AccessGrantToGroup, Grants("echo", "echoes", {"ping"})).ok());
  // alice reaches "shared" through ops, then "r1" and "shared" again through devs. The repeat is
  // dropped, leaving "shared" before "r1". The echo rule is listed too, although the question was
  // asked through zerra.
  EXPECT_THAT(AccountRules("zerra", ids_["alice"]),
              ElementsAre("echo: ping(echo|view)", "zerra: shared(everything|view;manage) r1(s1|view)"));
  // Asking through the other service gives the same two services; the service in the request does
  // not filter the rules.
  EXPECT_THAT(AccountRules("echo", ids_["alice"]), SizeIs(2));

  ::iam::Groups groups;
  // Unlike the rules, the groups are limited to the service asked for: alice is also in echoes,
  // yet two groups are expected.
  G::ListGroup of_alice;
  of_alice.set_service_name("zerra");
  of_alice.set_id(ids_["alice"]);
  ASSERT_TRUE(Do(&Stub::AccountGroupList, of_alice, &groups).ok());
  ASSERT_THAT(groups.groups(), SizeIs(2));
  EXPECT_EQ(groups.groups(1).group_name(), "devs");

  // Leaving and deleting.
  ASSERT_TRUE(Do(&Stub::AccountLeaveGroup, Members("zerra", "ops", {ids_["alice"]})).ok());
  EXPECT_THAT(MemberNames("zerra", "ops"), ElementsAre("bob"));
  // devs was alice's last group in zerra, so the service disappears from her rules altogether
  // instead of staying as an empty line.
  ASSERT_TRUE(Do(&Stub::GroupDelete, GroupName("zerra", "devs")).ok());
  EXPECT_THAT(AccountRules("zerra", ids_["alice"]), ElementsAre("echo: ping(echo|view)"));
  ASSERT_TRUE(CreateGroup("zerra", "devs").ok());  // a new group of the old name starts empty
  EXPECT_THAT(GroupRules("zerra", "devs"), IsEmpty());
  EXPECT_THAT(MemberNames("zerra", "devs"), IsEmpty());
}

TEST(Totp, Rfc6238Vectors) {
  // Twenty bytes are 160 bits, which base32 writes as exactly 32 characters of five bits, so the
  // encoded form below needs no padding.
  const std::string key = "12345678901234567890";
  struct {
    int64_t time;
    // Codes are compared as text because leading zeros count: "081804" would lose a digit as a
    // number.
    const char* code;
  } vectors[] = {{59, "287082"}, {1111111109, "081804"}, {1234567890, "005924"}, {2000000000, "279037"}};
  for (const auto& v : vectors) EXPECT_EQ(iam_standin::totp::Code(key, v.time), v.code) << v.time;
  EXPECT_EQ(iam_standin::totp::EncodeBase32(key), "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ");
  // Decoding accepts lower case as well, though encoding writes upper case.
  EXPECT_EQ(iam_standin::totp::DecodeBase32("gezdgnbvgy3tqojqgezdgnbvgy3tqojq"), key);
  // The digit 1 is not in the base32 alphabet, so decoding must fail rather than skip it.
  EXPECT_FALSE(iam_standin::totp::DecodeBase32("GEZ1"));
}

// Follows one binding from secret to confirmation and removal, then tries drift, the issuer
// setting and a seeded secret. Time moves only through clock_, so a code stays good until the test
// advances it.
TEST_F(GroupTest, TotpBindingAndDrift) {
  const std::string alice = ids_["alice"];
  ::iam::Authentication::TotpBindReq bind;
  bind.set_service_name("zerra");
  bind.set_id(alice);
  ::iam::Authentication::TotpBind bound;
  // Binding only hands out a secret. The account does not report TOTP as on until a code made from
  // that secret is confirmed.
  ASSERT_TRUE(Do(&Stub::TotpBind, bind, &bound).ok());
  EXPECT_EQ(bound.issuer(), "iam-standin");
  EXPECT_THAT(bound.image(), StartsWith("otpauth://totp/iam-standin:alice?secret=" + bound.secret() + "&"));
  auto key = iam_standin::totp::DecodeBase32(bound.secret());
  ASSERT_TRUE(key);
  EXPECT_EQ(key->size(), 20u);  // 160 bits

  ::iam::Authentication::TotpBindConfirm confirm;
  confirm.set_service_name("zerra");
  confirm.set_id(alice);
  // The current code can be asked for while the binding still awaits its confirmation.
  auto now = iam_->TotpNow(alice);
  ASSERT_TRUE(now);
  // Picks a code that differs from the current one: "000000" normally, or "111111" if the current
  // code happens to be "000000".
  confirm.set_code(*now == "000000" ? "111111" : "000000");
  EXPECT_TRUE(IsStandinError(Do(&Stub::TotpBindConfirm, confirm), "shared.auth.unauthenticated"));
  A::GetReq get;
  get.set_service_name("zerra");
  get.set_id(alice);
  A account;
  ASSERT_TRUE(Do(&Stub::AccountGet, get, &account).ok());
  EXPECT_FALSE(account.totp());
  // The refused attempt must not use up the binding. The clock has not moved, so the code read
  // earlier still belongs to the current step.
  confirm.set_code(*now);
  ASSERT_TRUE(Do(&Stub::TotpBindConfirm, confirm).ok());
  ASSERT_TRUE(Do(&Stub::AccountGet, get, &account).ok());
  EXPECT_TRUE(account.totp());

  // One step of drift passes, two do not.
  for (auto [drift, passes] : {std::pair{30s, true}, std::pair{60s, false}}) {
    // Binding again in each round gives the round its own secret to confirm, whatever happened to
    // the previous one.
    ASSERT_TRUE(Do(&Stub::TotpBind, bind, &bound).ok());
    // The code is taken before the clock moves. With 30-second steps, a code made at second 59
    // belongs to step 1; after 30 s the time is 89, step 2, and after 60 s it is 119, step 3.
    confirm.set_code(*iam_->TotpNow(alice));
    clock_.Advance(drift);
    grpc::Status s = Do(&Stub::TotpBindConfirm, confirm);
    EXPECT_EQ(s.ok(), passes) << drift.count() << "s: " << s.error_message();
  }

  // The last round ended in a refused code, so its binding was never confirmed; unbinding must
  // work from there too.
  ASSERT_TRUE(Do(&Stub::TotpUnbind, bind).ok());
  ASSERT_TRUE(Do(&Stub::AccountGet, get, &account).ok());
  EXPECT_FALSE(account.totp());
  // With nothing left to confirm, the answer is state_invalid, not the unauthenticated given for a
  // wrong code.
  EXPECT_TRUE(IsStandinError(Do(&Stub::TotpBindConfirm, confirm), "shared.resource.state_invalid"));

  // The issuer is settable; a seeded secret and MFA switch are honoured.
  iam_->SetTotpIssuer("Zerra Test");
  ASSERT_TRUE(Do(&Stub::TotpBind, bind, &bound).ok());
  // The space in the issuer must be percent-encoded, or the otpauth URI would be broken.
  EXPECT_THAT(bound.image(), StartsWith("otpauth://totp/Zerra%20Test:alice?"));
  // The seeded secret is the base32 form of the key used in Rfc6238Vectors, so the expected code
  // can be computed directly below. A seeded secret counts as bound without any confirmation.
  auto carol = iam_->AddAccount({.username = "carol",
                                 .totp_secret = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ",
                                 .mfa_enabled = true,
                                 .services = {"zerra"}});
  ASSERT_TRUE(carol);
  get.set_id(*carol);
  ASSERT_TRUE(Do(&Stub::AccountGet, get, &account).ok());
  EXPECT_TRUE(account.totp());
  EXPECT_TRUE(account.mfa_enabled());
  // value_or turns a missing code into a plain mismatch instead of reading an empty optional.
  EXPECT_EQ(iam_->TotpNow(*carol).value_or(""),
            iam_standin::totp::Code("12345678901234567890", clock_.Now().Unix()));
  // A secret that isn't base32 makes AddAccount return nothing, rather than an account whose codes
  // could never be computed.
  EXPECT_FALSE(iam_->AddAccount({.username = "dan", .totp_secret = "not base32!", .services = {"zerra"}}));
}

// Deleting a device must revoke its tokens, announce that on the client stream and leave the
// account's other device alone. The second half shows that the MFA switch affects tokens already
// issued.
TEST_F(GroupTest, DevicesAndMfa) {
  const std::string alice = ids_["alice"];
  for (const char* id : {"dev-a", "dev-b"}) {
    ::iam::Device device;
    device.set_id(id);
    ASSERT_TRUE(iam_->AddDevice(alice, device));
  }
  grpc::ClientContext stream_context;
  // The stream is opened and its first message read before the deletion, so that the next Read
  // returns the revocation.
  auto stream = stub_->ClientConnect(&stream_context, ::iam::Empty());
  ::iam::ClientInfo info;
  ASSERT_TRUE(stream->Read(&info));
  // Same account and service, different devices: only the device tells these two tokens apart.
  auto a = Issue("zerra", alice, "dev-a"), b = Issue("zerra", alice, "dev-b");

  ::iam::Device::UpdateInfo update;
  update.set_service_name("zerra");
  update.set_account_id(alice);
  update.mutable_device()->set_id("dev-b");
  update.mutable_device()->mutable_info()->set_name("laptop");
  update.mutable_device()->mutable_info()->set_category(7);
  ASSERT_TRUE(Do(&Stub::DeviceInfoUpdate, update).ok());

  ::iam::Device::Id remove;
  remove.set_service_name("zerra");
  remove.set_account_id(alice);
  remove.set_device_id("dev-a");
  ASSERT_TRUE(Do(&Stub::DeviceDelete, remove).ok());
  // Blocks until the server pushes its next message, which must name only the token of dev-a.
  ASSERT_TRUE(stream->Read(&info));
  EXPECT_THAT(info.revoked_access_tokens(), ElementsAre(a.access_token));
  EXPECT_TRUE(IsStandinError(VerifyToken(a.access_token), "shared.auth.access_token_invalid"));
  // Starts as true so that the check for false below proves the reply was read.
  bool mfa_needed = true;
  ASSERT_TRUE(VerifyToken(b.access_token, &mfa_needed).ok());
  EXPECT_FALSE(mfa_needed);

  A::GetReq get;
  get.set_service_name("zerra");
  get.set_id(alice);
  A account;
  ASSERT_TRUE(Do(&Stub::AccountGet, get, &account).ok());
  ASSERT_EQ(account.devices().size(), 1u);
  // Refers into account, so account must not be filled again while left is in use.
  const ::iam::Device& left = account.devices().begin()->second;
  EXPECT_EQ(left.id(), "dev-b");
  EXPECT_EQ(left.info().name(), "laptop");
  EXPECT_EQ(left.info().category(), 7);

  A::Id id;
  id.set_service_name("zerra");
  id.set_id(alice);
  // Token b was issued before MFA was switched on, yet it must now ask for verification: the need
  // is worked out when a token is verified, not fixed when it is issued.
  ASSERT_TRUE(Do(&Stub::AccountEnableMfa, id).ok());
  ASSERT_TRUE(VerifyToken(b.access_token, &mfa_needed).ok());
  EXPECT_TRUE(mfa_needed);
  // For the same device, a token marked as verified needs nothing more even while MFA is on.
  auto verified = Issue("zerra", alice, "dev-b", /*mfa_verified=*/true);
  ASSERT_TRUE(VerifyToken(verified.access_token, &mfa_needed).ok());
  EXPECT_FALSE(mfa_needed);
  // Switching MFA off lifts the demand from the old token b without issuing a new one.
  ASSERT_TRUE(Do(&Stub::AccountDisableMfa, id).ok());
  ASSERT_TRUE(VerifyToken(b.access_token, &mfa_needed).ok());
  EXPECT_FALSE(mfa_needed);
  // The stream is not read to its end, so the call is cancelled before the reader and its context
  // go out of scope.
  stream_context.TryCancel();
}

}  // namespace
}  // namespace zerra::testing::iam_test
