// Rights against the IAM stand-in and a seeded network tree: a user's groups and
// rights, the administrator test, and the item checks up the tree.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/item_types.h"
#include "controller/server/dispatch_test_util.h"
#include "controller/server/server.h"
#include "testing/fixture/core.h"
#include "testing/iam/server.h"

namespace zerra::server {
namespace {

using structs::Access;
using test::ErrorParts;
using test::PartsOf;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;
using StandinCall = testing::IamStandin::Call;

constexpr int kNetwork = common::ItemTypeNetwork, kNode = common::ItemTypeNode,
              kGroup = common::ItemTypeNodeGroup, kLink = common::ItemTypeLink;
const std::vector<std::string> kView = {"view"}, kManage = {"manage"}, kViewManage = {"view", "manage"};

// The id is copied into ID, not moved, because the initializers run in order and Name still reads
// it afterwards. The root is given by hand and nothing here checks it against the parent.
structs::Network Net(std::string id, std::string parent, std::string root) {
  return {.ID = id, .Name = "name-" + id, .ParentID = std::move(parent), .RootID = std::move(root)};
}
structs::Node NodeIn(std::string id, std::string network, std::string root) {
  structs::Node n = test::MakeNode(std::move(id));
  n.NetworkID = std::move(network);
  n.RootID = std::move(root);
  return n;
}
// The order of the ends matters to the case lGone, where the first one has no record and the
// second must decide.
structs::Link LinkOf(std::string id, std::string from, std::string to) {
  return {
      .ID = std::move(id),
      .NodePair = {structs::LinkNode{.NodeID = std::move(from)}, structs::LinkNode{.NodeID = std::move(to)}}};
}

// A user with accesses and nothing else is enough for the item checks, which take the rights from
// this value.
structs::User Holding(std::vector<Access> accesses) {
  return {.Accesses = std::move(accesses)};
}
Access On(std::vector<std::string> networks, std::vector<std::string> operations) {
  return {.Networks = std::move(networks), .Operations = std::move(operations)};
}
// In the item checks this access passes before the item is looked up, so even an unknown id or
// kind is allowed.
const Access kZerraAccess{.Service = "zerra", .Operations = {"view", "manage"}};

// Roots R and Q; R -> A -> B -> C; R -> D1 -> ... -> D8. Nodes n1, n3 in A, n2 and
// nq in Q, nc in C; node groups in A, C and Q; links between them.
class RightsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto standin = core_.UseIamStandin();
    ASSERT_TRUE(standin) << standin.error().Message();
    iam_ = *standin;
    // The limit counts the networks visited on the way up, the item's own included. From D7 to R
    // that is D7 to D1 and R, 8 networks, so a right on R still reaches it; from D8 it would be 9,
    // so it does not.
    core_.conf.Network.MaxTreeDepth = 8;
    std::vector<structs::Network> nets = {Net("R", "", "R"), Net("Q", "", "Q"), Net("A", "R", "R"),
                                          Net("B", "A", "R"), Net("C", "B", "R")};
    // Each round hangs the new network below the previous one, which makes a single chain: D1
    // below R, D2 below D1, down to D8.
    std::string parent = "R";
    for (int i = 1; i <= 8; ++i) {
      nets.push_back(Net("D" + std::to_string(i), parent, "R"));
      parent = "D" + std::to_string(i);
    }
    ASSERT_FALSE(core_.Seed(nets));
    ASSERT_FALSE(core_.Seed(std::vector<structs::Node>{NodeIn("n1", "A", "R"), NodeIn("n2", "Q", "Q"),
                                                       NodeIn("n3", "A", "R"), NodeIn("nc", "C", "R"),
                                                       NodeIn("nq", "Q", "Q")}));
    ASSERT_FALSE(core_.Seed(std::vector<structs::NodeGroup>{{.ID = "gA", .NetworkID = "A", .Service = "s"},
                                                            {.ID = "gC", .NetworkID = "C", .Service = "s"},
                                                            {.ID = "gQ", .NetworkID = "Q", .Service = "s"}}));
    ASSERT_FALSE(
        core_.Seed(std::vector<structs::Link>{LinkOf("lCQ", "nc", "nq"), LinkOf("lQQ", "n2", "nq")}));
    auto srv = core_.Start();
    ASSERT_TRUE(srv) << srv.error().Message();
    srv_ = *srv;
    // The last network of the chain and a link stand for the whole load. If either were absent,
    // the cases on them would get a not-found error instead of testing the rights.
    ASSERT_TRUE(srv_->networks.Has("D8"));
    ASSERT_TRUE(srv_->links.Has("lCQ"));
  }

  // A new account of "zerra" and its id.
  uuid::UUID Account(const std::string& name) {
    // EXPECT is used because ASSERT returns without a value and so does not compile in a function
    // that returns one. After a failure the helper goes on with an empty text and a default UUID,
    // and the test is already marked failed.
    auto id = iam_->AddAccount({.username = name, .services = {"zerra"}});
    EXPECT_TRUE(id) << id.error().Message();
    auto parsed = uuid::StringToUUID(id.value_or(""));
    EXPECT_TRUE(parsed);
    return parsed.value_or(uuid::UUID{});
  }
  // A group of `service` with the metadata text and one rule, `account` joined.
  void Group(const std::string& service, const std::string& name, const std::string& meta,
             const std::optional<std::pair<std::string, std::string>>& rule, const uuid::UUID& account) {
    // An ASSERT that fails here leaves this helper but not the test that called it, which runs on
    // with a half-made group.
    iamdriver::Client& iam = *srv_->IamServer;
    ASSERT_TRUE(iam.GroupCreate(service, name, "", "", meta, nullptr));
    // The pair is the scope and the operations, both written as lists split at semicolons, such as
    // "a;b" and "view;manage". The access must exist before it can be granted to the group;
    // without a pair the group has no rule.
    if (rule) {
      ASSERT_FALSE(iam.AccessCreate(service, name + "-access", rule->first, rule->second, nullptr));
      ASSERT_FALSE(iam.AccessGrantToGroup(service, name, {name + "-access"}));
    }
    ASSERT_FALSE(iam.AccountJoinGroup(service, name, {uuid::ToString(account)}));
  }
  static std::string Meta(int type) { return structs::MarshalUserGroupMeta({.Type = type}).value_or(""); }

  testing::CoreFixture core_;
  testing::IamStandin* iam_ = nullptr;
  std::shared_ptr<ZERRAServer> srv_;
};

TEST_F(RightsTest, GroupsAndAccessesOfAUser) {
  const std::string g2Meta = Meta(structs::UserGroupTypeNetwork);
  // Pins the stored text, so that the key 2 in the group maps below is known to be the type of a
  // network group.
  ASSERT_EQ(g2Meta, R"({"Type":2,"Remark":""})");

  // Start-up made "zerra-admin" with its rule; G2 is a network-access group.
  auto admin = Account("admin-and-g2");
  ASSERT_FALSE(srv_->IamServer->AccountJoinGroup("zerra", "zerra-admin", {uuid::ToString(admin)}));
  Group("zerra", "G2", g2Meta, std::pair{"a;b", "view"}, admin);
  auto got = srv_->getGroupsAndAccessesUnderUser("zerra", admin, true);
  ASSERT_TRUE(got) << got.error().Message();
  // Groups are keyed by the type in their metadata: the administrators' group under 1, G2 under 2.
  EXPECT_THAT(got->Groups, ElementsAre(Pair(1, ElementsAre("zerra-admin")), Pair(2, ElementsAre("G2"))));
  // The type also decides what a rule's scope means. For zerra-admin the scope is a service; for
  // G2 the scope "a;b" is split into two networks.
  EXPECT_THAT(got->Accesses, ElementsAre(Access{.Service = "zerra", .Operations = {"view", "manage"}},
                                         Access{.Networks = {"a", "b"}, .Operations = {"view"}}));
  EXPECT_TRUE(got->Complete);

  // Metadata that does not decode: type 0, and its rules are not asked for.
  auto odd = Account("odd");
  Group("zerra", "odd-group", "not json", std::pair{"a", "view"}, odd);
  // The count is taken before the call and compared after it. An empty list of accesses alone
  // would not show that the request was left out.
  uint64_t asked = iam_->Calls(StandinCall::GroupAccessList);
  got = srv_->getGroupsAndAccessesUnderUser("zerra", odd, true);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_THAT(got->Groups, ElementsAre(Pair(0, ElementsAre("odd-group"))));
  EXPECT_THAT(got->Accesses, IsEmpty());
  EXPECT_EQ(iam_->Calls(StandinCall::GroupAccessList), asked);

  // Empty scopes: one empty network, or the empty service.
  auto empty = Account("empty-scopes");
  Group("zerra", "net-empty", g2Meta, std::pair{"", "view"}, empty);
  Group("zerra", "svc-empty", Meta(structs::UserGroupTypeService), std::pair{"", "manage"}, empty);
  got = srv_->getGroupsAndAccessesUnderUser("zerra", empty, true);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_THAT(got->Groups, ElementsAre(Pair(1, ElementsAre("svc-empty")), Pair(2, ElementsAre("net-empty"))));
  // The matcher checks order too. The rights follow the order in which the groups were made,
  // net-empty first, while the map above lists type 1 before type 2.
  EXPECT_THAT(got->Accesses, ElementsAre(Access{.Networks = {""}, .Operations = {"view"}},
                                         Access{.Service = "", .Operations = {"manage"}}));

  // An account without groups is a success with empty results, not an error.
  got = srv_->getGroupsAndAccessesUnderUser("zerra", Account("lonely"), true);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_THAT(got->Groups, IsEmpty());
  EXPECT_THAT(got->Accesses, IsEmpty());

  // Without accesses: both groups, no rule asked for.
  auto two = Account("two-groups");
  Group("zerra", "G3", g2Meta, std::pair{"c", "manage"}, two);
  // The account joins G3 before G2, yet G2 is expected first, which is the order the two groups
  // were made in. The failure script below depends on it.
  ASSERT_FALSE(srv_->IamServer->AccountJoinGroup("zerra", "G2", {uuid::ToString(two)}));
  asked = iam_->Calls(StandinCall::GroupAccessList);
  got = srv_->getGroupsAndAccessesUnderUser("zerra", two, false);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_THAT(got->Groups, ElementsAre(Pair(2, ElementsAre("G2", "G3"))));
  EXPECT_THAT(got->Accesses, IsEmpty());
  EXPECT_EQ(iam_->Calls(StandinCall::GroupAccessList), asked);

  // G2's rules cannot be read: G3's rights only, marked incomplete, no error.
  iam_->SetScript(StandinCall::GroupAccessList, iam_->FailWith("shared.system.unavailable", "down", {}, 1));
  // The scripted failure covers one call. G2 is asked first and takes it, and the request for G3
  // then succeeds.
  got = srv_->getGroupsAndAccessesUnderUser("zerra", two, true);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_THAT(got->Groups, ElementsAre(Pair(2, ElementsAre("G2", "G3"))));
  EXPECT_THAT(got->Accesses, ElementsAre(Access{.Networks = {"c"}, .Operations = {"manage"}}));
  // Complete is the one sign that rights may be missing, since the call itself succeeds. A caller
  // that keeps the result has to look at it.
  EXPECT_FALSE(got->Complete);
  // The last request names G3, so the loop went on after the failure at G2.
  EXPECT_EQ(iam_->LastRequest<StandinCall::GroupAccessList>()->group_name(), "G3");

  // The account's groups cannot be read: the adopted record, nothing else.
  iam_->SetScript(StandinCall::AccountGroupList,
                  iam_->FailWith("shared.system.unavailable", "down", {{"k", "v"}}, 1));
  got = srv_->getGroupsAndAccessesUnderUser("zerra", two, true);
  ASSERT_FALSE(got);
  EXPECT_EQ(PartsOf(got.error()), (ErrorParts{"shared.system.unavailable", {{"k", "v"}}, "down"}));
  auto record = got.error().As<errors::Error>();
  ASSERT_TRUE(record);
  ASSERT_FALSE(record->Chain.empty());
  EXPECT_EQ(record->Chain.back(), "zerra");
  auto request = iam_->LastRequest<StandinCall::AccountGroupList>();
  ASSERT_TRUE(request);
  EXPECT_EQ(request->id(), uuid::ToString(two));
  // The id travels in its text form, 32 hex digits and 4 hyphens, and not as 16 raw bytes.
  EXPECT_EQ(request->id().size(), 36u);
}

// The test is about holding a right on "zerra" itself, whichever type of group gives it. Managing
// networks, even the root R, is not enough.
TEST_F(RightsTest, AdministratorTest) {
  auto admin = Account("admin");
  ASSERT_FALSE(srv_->IamServer->AccountJoinGroup("zerra", "zerra-admin", {uuid::ToString(admin)}));
  EXPECT_TRUE(srv_->IsUserAdmin(admin));

  const std::string net = Meta(structs::UserGroupTypeNetwork);
  auto networkManager = Account("network-manager");
  Group("zerra", "managers", net, std::pair{"A;R", "view;manage"}, networkManager);
  EXPECT_FALSE(srv_->IsUserAdmin(networkManager));

  auto listed = Account("listed");
  // The scope splits at semicolons and one of its parts is exactly "zerra", so a network group
  // makes an administrator here too.
  Group("zerra", "listed-group", net, std::pair{"a;zerra;", "view;manage"}, listed);
  EXPECT_TRUE(srv_->IsUserAdmin(listed));

  // Operations are compared as exact text: neither a capital letter nor a leading blank is
  // forgiven.
  for (const char* operation : {"Manage", " manage"}) {
    auto user = Account(std::string("case") + operation);
    Group("zerra", std::string("group") + operation, net, std::pair{"zerra", operation}, user);
    EXPECT_FALSE(srv_->IsUserAdmin(user)) << operation;
  }

  // The same rule held in another service does not count.
  iam_->AddService({"echo", false, {}});
  auto elsewhere = Account("elsewhere");
  // The account now belongs to both services but its group is in echo. The answer must come from
  // the groups held in zerra.
  ASSERT_FALSE(srv_->IamServer->AccountAddToService("echo", uuid::ToString(elsewhere)));
  Group("echo", "echo-admin", Meta(structs::UserGroupTypeService), std::pair{"zerra", "view;manage"},
        elsewhere);
  EXPECT_FALSE(srv_->IsUserAdmin(elsewhere));

  // A failed look-up answers no (the cached answer forgotten first).
  iam_->Stop();
  srv_->Forget(admin);
  // The result is a plain bool, so a caller cannot tell a failed look-up from a user without the
  // right; both deny.
  EXPECT_FALSE(srv_->IsUserAdmin(admin));
}

// A table of single checks, each with the exact error expected. For a user without the zerra
// access the item is looked up first, then the networks from the item upwards are compared with
// the user's accesses.
TEST_F(RightsTest, CanUserOperateItem) {
  // Anomalies straight into the maps: a link whose first end is gone, a node whose
  // network is missing, and a stored parent cycle of two networks.
  srv_->links.Set("lGone", std::make_shared<const structs::Link>(LinkOf("lGone", "deleted", "nc")));
  srv_->nodes.Set("nLost", std::make_shared<const structs::Node>(NodeIn("nLost", "missing", "R")));
  // X and Y name each other as parent, so the climb from nX has no root to stop at and must end by
  // itself. Their RootID says R, yet a right on R is denied: the parent links count, not the
  // stored root.
  srv_->networks.Set("X", std::make_shared<const structs::Network>(Net("X", "Y", "R")));
  srv_->networks.Set("Y", std::make_shared<const structs::Network>(Net("Y", "X", "R")));
  srv_->nodes.Set("nX", std::make_shared<const structs::Node>(NodeIn("nX", "X", "R")));

  const structs::User zerra = Holding({kZerraAccess});
  const structs::User viewA = Holding({On({"A"}, {"view"})});
  const structs::User manageA = Holding({On({"A"}, {"manage"})});
  const structs::User manageR = Holding({On({"R"}, {"manage"})});
  const structs::User alphaAdmin = Holding({Access{.Service = "alpha", .Operations = {"view", "manage"}}});
  // A marker for success. A null error has no parts to take, so the loop below puts this value in
  // its place.
  const ErrorParts allowed{"(no record)", {}, ""};
  const ErrorParts denied{"shared.auth.permission_denied", {}, ""};
  auto notFound = [](std::string code, std::string id) { return ErrorParts{code, {{"id", id}}, ""}; };
  struct Case {
    std::string name;
    // A reference, so the users above must outlive the table.
    const structs::User& user;
    int kind;
    std::string id;
    std::vector<std::string> operations;
    ErrorParts want;
  };
  // Some outcomes are easy to break. With view on A, asking for view or manage passes, since one
  // held operation is enough. The link lCQ passes for A because its end nc lies in C, below A,
  // although nq lies in Q; lQQ has both ends in Q and fails. Rights go down the tree and not up,
  // so A gives nothing on R. Kind 9 is denied even though A exists as a network.
  const std::vector<Case> cases = {
      {"zerra access, unknown id and kind", zerra, 9, "nothing", kView, allowed},
      {"zerra access, unknown node", zerra, kNode, "nothing", kManage, allowed},
      {"view on A, node two levels below", viewA, kNode, "nc", kViewManage, allowed},
      {"view on A, manage asked", viewA, kNode, "nc", kManage, denied},
      {"unknown network", manageA, kNetwork, "none", kManage, notFound("zerra.network.not_found", "none")},
      {"unknown node", manageA, kNode, "none", kManage, notFound("zerra.node.not_found", "none")},
      {"unknown node group", manageA, kGroup, "none", kManage, notFound("shared.group.not_found", "none")},
      {"unknown link", manageA, kLink, "none", kManage, notFound("zerra.link.not_found", "none")},
      {"unknown kind", manageA, 9, "A", kManage, denied},
      {"network itself", manageA, kNetwork, "A", kManage, allowed},
      {"parent of the right", manageA, kNetwork, "R", kManage, denied},
      {"node group below", manageA, kGroup, "gC", kManage, allowed},
      {"node group elsewhere", manageA, kGroup, "gQ", kManage, denied},
      {"7 levels below R", manageR, kNetwork, "D7", kManage, allowed},
      {"8 levels below R", manageR, kNetwork, "D8", kManage, denied},
      {"link C to Q", manageA, kLink, "lCQ", kManage, allowed},
      {"link Q to Q", manageA, kLink, "lQQ", kManage, denied},
      {"link with its first end gone", manageA, kLink, "lGone", kManage, allowed},
      {"plug-in administrator only", alphaAdmin, kNode, "n1", kView, denied},
      {"plug-in administrator, network", alphaAdmin, kNetwork, "A", kView, denied},
      {"node whose network is missing", manageA, kNode, "nLost", kManage, denied},
      {"node under a parent cycle", manageR, kNode, "nX", kManage, denied},
  };
  for (const Case& c : cases) {
    Err e = srv_->CanUserOperateItem(c.user, c.kind, c.id, c.operations);
    EXPECT_EQ(e ? PartsOf(e) : allowed, c.want) << c.name;
  }
}

// Filters a list of ids by a view right. Unlike the single check it reports no errors: an id that
// is unknown or not permitted is simply absent from the result.
TEST_F(RightsTest, GetUserAuthedItems) {
  const structs::User aAndQ = Holding({On({"A"}, {"view"}), On({"Q"}, {"manage", "view"})});
  // The right on A is manage while view is asked for, so A adds nothing and just the items in Q
  // remain.
  const structs::User onlyQ = Holding({On({"Q"}, {"view"}), On({"A"}, {"manage"})});
  const structs::User zerra = Holding({kZerraAccess});
  const structs::User nobody;
  const std::vector<std::string> nodes = {"n1", "n2", "n3"};
  struct Case {
    std::string name;
    const structs::User& user;
    int kind;
    std::vector<std::string> ids;
    std::vector<std::string> want;
  };
  // The result is gathered by network, in the order the networks first appear among the ids. For
  // n1, n2, n3 network A comes first with n1 and n3, then Q with n2; for x, n2, y, n1 it is Q
  // first. Network rights list no links, even when they cover both ends. A zerra access returns
  // the ids as given, unknown and repeated ones included.
  const std::vector<Case> cases = {
      {"A and Q permitted", aAndQ, kNode, nodes, {"n1", "n3", "n2"}},
      {"only Q", onlyQ, kNode, nodes, {"n2"}},
      {"repeats kept", aAndQ, kNode, {"n1", "n1"}, {"n1", "n1"}},
      {"unknown ids left out", aAndQ, kNode, {"x", "n2", "y", "n1"}, {"n2", "n1"}},
      {"networks", aAndQ, kNetwork, {"C", "R", "Q", "B", "none"}, {"C", "Q", "B"}},
      {"node groups", onlyQ, kGroup, {"gA", "gQ", "gC"}, {"gQ"}},
      {"links for a network user", aAndQ, kLink, {"lCQ"}, {}},
      {"links for a zerra access", zerra, kLink, {"lCQ", "none"}, {"lCQ", "none"}},
      {"zerra access, unknown ids kept", zerra, kNode, {"n2", "x", "n2"}, {"n2", "x", "n2"}},
      {"unknown kind", aAndQ, 9, nodes, {}},
      {"nothing permitted", nobody, kNode, nodes, {}},
  };
  // Whole vectors are compared, so a change in order or a dropped repeat fails as well.
  for (const Case& c : cases)
    EXPECT_EQ(srv_->GetUserAuthedItems(c.user, c.kind, c.ids, kView), c.want) << c.name;
}

}  // namespace
}  // namespace zerra::server
