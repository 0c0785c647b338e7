// The start-up sweep of orphaned records: what it takes out of memory and the store,
// what it leaves, its log lines, and a store it must not touch.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "controller/server/server.h"
#include "testing/fixture/core.h"

namespace zerra::server {
namespace {

using structs::Link;
using structs::Network;
using structs::Node;
using structs::NodeGroup;
using ::testing::HasSubstr;
using ::testing::Not;

using IDs = std::set<std::string>;

// Fixes RootID to net-r whatever the network, so NetworkID alone decides whether a node is an
// orphan in these cases. Entries of the gone lists pass "" as network, because only their ID is
// compared.
Node MakeNode(std::string id, std::string network) {
  Node n;
  n.ID = id;
  n.Name = "name-" + id;
  n.Type = "router";
  n.NetworkID = std::move(network);
  n.RootID = "net-r";
  return n;
}

// The ends are stored in the order given, so MakeLink("l-rev", "n-2", "n-1") is l-12 turned round,
// and MakeLink("l-self", "n-2", "n-2") joins a node to itself.
Link MakeLink(std::string id, std::string a, std::string b) {
  return Link{.ID = std::move(id), .NodePair = {{{.NodeID = std::move(a)}, {.NodeID = std::move(b)}}}};
}

// Service and Name are the same for each group made here; groups differ by id, network and
// members, and the member order is kept.
NodeGroup MakeGroup(std::string id, std::string network, std::vector<std::string> members) {
  return NodeGroup{.ID = std::move(id),
                   .NetworkID = std::move(network),
                   .Service = "alpha",
                   .Name = "g",
                   .Nodes = std::move(members)};
}

// Records of one kind, added to a store or expected gone from it.
struct Records {
  // A kind left out of an initializer is an empty vector, so a case names just the kinds it
  // touches and {} stands for no records at all.
  std::vector<Network> networks;
  std::vector<Node> nodes;
  std::vector<Link> links;
  std::vector<NodeGroup> groups;
};

// A consistent tree: root net-r with sub-network net-a, a node in each, a link
// between them and a group holding both.
Records Consistent() {
  // References agree in both directions: net-r lists net-a as a sub-network and net-a names net-r
  // as its parent, and each node appears in the SubNodes of the network it names. The tests that
  // expect no write rely on this, so a record added here must be entered on both sides.
  return {
      .networks =
          {Network{
               .ID = "net-r", .Name = "r", .RootID = "net-r", .SubNetworks = {"net-a"}, .SubNodes = {"n-1"}},
           Network{.ID = "net-a", .Name = "a", .ParentID = "net-r", .RootID = "net-r", .SubNodes = {"n-2"}}},
      .nodes = {MakeNode("n-1", "net-r"), MakeNode("n-2", "net-a")},
      .links = {MakeLink("l-12", "n-1", "n-2")},
      .groups = {MakeGroup("g-1", "net-r", {"n-1", "n-2"})}};
}

// Stops at the first kind that fails and returns its error, leaving the kinds seeded before it in
// the store. An Err converts to true on failure, which is why callers use ASSERT_FALSE on the
// result.
Err SeedAll(testing::CoreFixture& core, const Records& r) {
  if (Err e = core.Seed(r.networks)) return e;
  if (Err e = core.Seed(r.nodes)) return e;
  if (Err e = core.Seed(r.links)) return e;
  return core.Seed(r.groups);
}

// A collection that can't be opened or listed marks the test as failed and reads as an empty set,
// so the caller's comparison still runs and shows its own difference.
template <class T>
IDs StoredIDs(testing::CoreFixture& core) {
  IDs ids;
  auto coll = core.Collection<T>();
  if (!coll) ADD_FAILURE() << coll.error().Message();
  // The empty Result takes the place of the listing when there is no collection, which keeps the
  // failed coll from being dereferenced.
  auto all = coll ? (*coll)->ListAllRecord() : Result<std::vector<T>>{};
  if (!all) ADD_FAILURE() << all.error().Message();
  for (const T& r : all.value_or(std::vector<T>{})) ids.insert(r.ID);
  return ids;
}

// Takes the map keys, not the ID fields of the values; comparing them with stored ids therefore
// also checks that a record is filed under its own id.
template <class Map>
IDs MemoryIDs(const Map& map) {
  const std::vector<std::string> keys = map.Keys();
  return IDs(keys.begin(), keys.end());
}

// Walks the two-level pair index and collects the link ids at its leaves. The set folds repeated
// ids into one, so this shows which links the index still names, not how many entries each has.
IDs LinkPairIDs(const ZERRAServer& srv) {
  IDs ids;
  srv.linkPairs.ForEach([&](const std::string&, const auto& inner) {
    inner->ForEach([&](const std::string&, const std::string& link) { ids.insert(link); });
  });
  return ids;
}

// Reduces records to their ids, which is what lets the gone lists hold records with blank fields.
template <class T>
IDs IDsOf(const std::vector<T>& records) {
  IDs ids;
  for (const T& r : records) ids.insert(r.ID);
  return ids;
}

// Memory and store hold exactly the seeded records but the gone ones.
void ExpectExactly(testing::CoreFixture& core, const Records& seeded, const Records& gone) {
  // Set difference by id. Dropping an id that was never seeded changes nothing, so a misspelt id
  // in a gone list shows up as the real record still being expected.
  auto kept = [](const auto& all, const auto& dropped) {
    IDs ids = IDsOf(all);
    for (const std::string& id : IDsOf(dropped)) ids.erase(id);
    return ids;
  };
  const ZERRAServer& srv = *core.server;
  // Equality of whole sets catches both a leftover orphan and a record removed by mistake. Memory
  // and store are compared separately because a failed delete can leave them different, and links
  // get a third check so that no pair entry outlives its link. Only ids are compared; contents are
  // checked by the callers.
  EXPECT_EQ(MemoryIDs(srv.networks), kept(seeded.networks, gone.networks));
  EXPECT_EQ(StoredIDs<Network>(core), kept(seeded.networks, gone.networks));
  EXPECT_EQ(MemoryIDs(srv.nodes), kept(seeded.nodes, gone.nodes));
  EXPECT_EQ(StoredIDs<Node>(core), kept(seeded.nodes, gone.nodes));
  EXPECT_EQ(MemoryIDs(srv.links), kept(seeded.links, gone.links));
  EXPECT_EQ(LinkPairIDs(srv), kept(seeded.links, gone.links));
  EXPECT_EQ(StoredIDs<Link>(core), kept(seeded.links, gone.links));
  EXPECT_EQ(MemoryIDs(srv.nodeGroups), kept(seeded.groups, gone.groups));
  EXPECT_EQ(StoredIDs<NodeGroup>(core), kept(seeded.groups, gone.groups));
}

// One row of the sweep table: what is seeded on top of the consistent tree and what must be left
// after the start. A kind missing from gone means that every seeded record of that kind stays.
struct SweepCase {
  std::string name;
  Records added;  // to the consistent tree
  Records gone;
  // Each text is searched for on its own, so the order of the log lines is not checked.
  std::vector<std::string> warnings;
  std::map<std::string, std::vector<std::string>> members;  // group id -> members that stay
};

// Each case is started twice over the same store. The first start must sweep and warn; the restart
// must reach the same state without repeating a warning, which shows that the removals reached the
// store and not just memory.
TEST(OrphanSweep, OrphansAreGoneFromMemoryAndStoreAndStayGone) {
  // Removal cascades: net-gone is missing, so net-o goes, then net-oc whose parent was net-o, then
  // n-o whose network was net-oc, and each warning names the direct parent. Among links, l-12 must
  // outlast both l-dup and l-rev, and the warning for l-rev gives the nodes in its own order, n-2
  // and n-1. A group that loses a member stays: g-m goes from {n-missing, n-2} to {n-2}, so its
  // case has no gone records.
  const std::vector<SweepCase> cases = {
      {.name = "node of a missing network",
       .added = {.nodes = {MakeNode("n-x", "net-gone")}},
       .gone = {.nodes = {MakeNode("n-x", "")}},
       .warnings = {"remove orphaned node n-x (network net-gone is gone)"}},
      {.name = "sub-network of a missing parent, with a child network and a node below",
       .added = {.networks = {Network{.ID = "net-o",
                                      .Name = "o",
                                      .ParentID = "net-gone",
                                      .RootID = "net-r",
                                      .SubNetworks = {"net-oc"}},
                              Network{.ID = "net-oc",
                                      .Name = "oc",
                                      .ParentID = "net-o",
                                      .RootID = "net-r",
                                      .SubNodes = {"n-o"}}},
                 .nodes = {MakeNode("n-o", "net-oc")}},
       .gone = {.networks = {Network{.ID = "net-o"}, Network{.ID = "net-oc"}},
                .nodes = {MakeNode("n-o", "")}},
       .warnings = {"remove orphaned network net-o (parent network net-gone is gone)",
                    "remove orphaned network net-oc (parent network net-o is gone)",
                    "remove orphaned node n-o (network net-oc is gone)"}},
      {.name = "link to a missing node",
       .added = {.links = {MakeLink("l-x", "n-1", "n-missing")}},
       .gone = {.links = {MakeLink("l-x", "", "")}},
       .warnings = {"remove orphaned link l-x (node n-missing is gone)"}},
      {.name = "link to a node the sweep drops",
       .added = {.nodes = {MakeNode("n-x", "net-gone")}, .links = {MakeLink("l-x", "n-x", "n-2")}},
       .gone = {.nodes = {MakeNode("n-x", "")}, .links = {MakeLink("l-x", "", "")}},
       .warnings = {"remove orphaned node n-x (network net-gone is gone)",
                    "remove orphaned link l-x (node n-x is gone)"}},
      {.name = "second links between two nodes, either way, and a link from a node to itself",
       .added = {.links = {MakeLink("l-dup", "n-1", "n-2"), MakeLink("l-self", "n-2", "n-2"),
                           MakeLink("l-rev", "n-2", "n-1")}},
       .gone = {.links = {MakeLink("l-dup", "", ""), MakeLink("l-self", "", ""), MakeLink("l-rev", "", "")}},
       .warnings = {"remove duplicate link l-dup (link l-12 joins nodes n-1 and n-2 already)",
                    "remove link l-self from node n-2 to itself",
                    "remove duplicate link l-rev (link l-12 joins nodes n-2 and n-1 already)"}},
      {.name = "group of a missing network",
       .added = {.groups = {MakeGroup("g-x", "net-gone", {"n-1"})}},
       .gone = {.groups = {MakeGroup("g-x", "", {})}},
       .warnings = {"remove orphaned node group g-x (network net-gone is gone)"}},
      {.name = "group with one missing and one present member",
       .added = {.groups = {MakeGroup("g-m", "net-a", {"n-missing", "n-2"})}},
       .warnings = {"remove missing nodes [n-missing] from node group g-m"},
       .members = {{"g-m", {"n-2"}}, {"g-1", {"n-1", "n-2"}}}},
  };
  for (const SweepCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture for each case keeps its records and logs apart from those of the case before.
    testing::CoreFixture core;
    // The consistent records come first and the added ones are appended, so l-12 is seeded ahead
    // of the links that duplicate it. The merged set is also the baseline that ExpectExactly
    // subtracts from.
    Records seeded = Consistent();
    seeded.networks.insert(seeded.networks.end(), c.added.networks.begin(), c.added.networks.end());
    seeded.nodes.insert(seeded.nodes.end(), c.added.nodes.begin(), c.added.nodes.end());
    seeded.links.insert(seeded.links.end(), c.added.links.begin(), c.added.links.end());
    seeded.groups.insert(seeded.groups.end(), c.added.groups.begin(), c.added.groups.end());
    ASSERT_FALSE(SeedAll(core, seeded));

    for (int start = 0; start < 2; ++start) {
      SCOPED_TRACE(start == 0 ? "first start" : "restart");
      // Without this the restart would read the warnings of the first start and take them for a
      // second sweep.
      core.logs.Clear("rlog");
      auto srv = start == 0 ? core.Start() : core.Restart();
      ASSERT_TRUE(srv) << srv.error().Message();
      ExpectExactly(core, seeded, c.gone);
      // ExpectExactly sees only ids, so a trimmed group needs its member list compared too, in
      // memory and in the stored record. Listing g-1 beside g-m shows that a group with all its
      // members present is left alone.
      for (const auto& [id, members] : c.members) {
        auto group = (*srv)->nodeGroups.Get(id);
        ASSERT_TRUE(group) << id;
        EXPECT_EQ((*group)->Nodes, members) << id;
        auto coll = core.Collection<NodeGroup>();
        ASSERT_TRUE(coll);
        // The pieces join into a JSON filter; for g-m it is {"id": "g-m"}.
        auto stored = (*coll)->FindRecord(R"({"id": ")" + id + R"("})");
        ASSERT_TRUE(stored.record) << id;
        EXPECT_EQ(stored.record->Nodes, members) << id;
      }
      const std::string rlog = core.logs.Read("rlog");
      EXPECT_THAT(rlog, Not(HasSubstr("ERROR"))) << rlog;
      for (const std::string& w : c.warnings) {
        // The first start must log the text at warning level. The restart looks for the bare text,
        // so a repeat at any level fails.
        if (start == 0)
          EXPECT_THAT(rlog, HasSubstr("[WARN ]: " + w)) << rlog;
        else
          EXPECT_THAT(rlog, Not(HasSubstr(w))) << "swept again: the store kept it";
      }
    }
  }
}

// Asserts that nothing is written to the store from here on: a write fails and logs.
void FailEveryWrite(testing::CoreFixture& core) {
  // Reads are not on the list, so a start can still load its records. The ASSERT leaves only this
  // helper; the caller carries on with the test already marked as failed.
  ASSERT_FALSE(core.FailCommands(R"("alwaysOn")", {"insert", "update", "delete", "findAndModify"}, 8));
}

struct StoredTexts {
  std::vector<std::string> networks, nodes, links, groups;
  // Compares the four lists element by element, so a changed order of documents counts as a
  // difference as well.
  bool operator==(const StoredTexts&) const = default;
};

// A failed read turns into an empty list without a failure of its own, so two failed reads would
// compare equal; StartWithoutWrites guards against that by requiring nodes in the first snapshot.
StoredTexts Texts(testing::CoreFixture& core) {
  return {core.Stored<Network>().value_or(std::vector<std::string>{}),
          core.Stored<Node>().value_or(std::vector<std::string>{}),
          core.Stored<Link>().value_or(std::vector<std::string>{}),
          core.Stored<NodeGroup>().value_or(std::vector<std::string>{})};
}

// Starts over `seeded` while every write fails; memory and the store must hold
// all of it, the stored documents byte for byte. Answers the runtime log.
std::string StartWithoutWrites(testing::CoreFixture& core, const Records& seeded) {
  // Seeding writes to the store, so it has to come before FailEveryWrite. ADD_FAILURE is used
  // because the fatal ASSERT macros need a function that returns void.
  if (Err e = SeedAll(core, seeded)) ADD_FAILURE() << e.Message();
  const StoredTexts before = Texts(core);
  EXPECT_FALSE(before.nodes.empty());
  FailEveryWrite(core);
  auto srv = core.Start();
  EXPECT_TRUE(srv) << srv.error().Message();
  // Writes are allowed again before the early return below, so the failure setting is lifted even
  // when the start did not succeed.
  EXPECT_FALSE(core.FailCommands(R"("off")"));
  if (!srv) return {};
  EXPECT_EQ(Texts(core), before);
  ExpectExactly(core, seeded, {});
  return core.logs.Read("rlog");
}

TEST(OrphanSweep, AConsistentStoreGetsNoWriteAndNoWarning) {
  testing::CoreFixture core;
  const std::string rlog = StartWithoutWrites(core, Consistent());
  EXPECT_THAT(rlog, Not(HasSubstr("[WARN ]")));
  EXPECT_THAT(rlog, Not(HasSubstr("ERROR")));
}

// By the rules of the table above, n-1, n-2 and g-1 would all be orphans of missing networks and
// l-12 would follow its nodes, so a sweep would empty the store. The start must report an error
// with the counts 2, 1 and 1 instead, and keep everything.
TEST(OrphanSweep, AStoreWithoutNetworksIsNotSwept) {
  testing::CoreFixture core;
  Records seeded = Consistent();
  seeded.networks.clear();
  const std::string rlog = StartWithoutWrites(core, seeded);
  EXPECT_THAT(rlog, HasSubstr("[ERROR]: no network is stored beside 2 nodes, 1 links and 1 node groups: "
                              "orphaned records are not removed"));
  EXPECT_THAT(rlog, Not(HasSubstr("[WARN ]")));
}

TEST(OrphanSweep, AFailedSweepWriteIsLoggedAndRetriedAtTheNextStart) {
  testing::CoreFixture core;
  Records seeded = Consistent();
  seeded.nodes.push_back(MakeNode("n-x", "net-gone"));
  ASSERT_FALSE(SeedAll(core, seeded));
  // Set after seeding and for one delete only, so it hits the sweep. As n-x is the sole orphan,
  // that delete is the one for nodes.
  ASSERT_FALSE(core.FailCommands(R"({"times": 1})", {"delete"}, 8));

  auto srv = core.Start();
  ASSERT_TRUE(srv) << srv.error().Message();
  // The failed delete doesn't stop the start: memory is already without n-x while the store still
  // has it, and that difference is what lets the next start find the orphan again.
  EXPECT_FALSE((*srv)->nodes.Has("n-x"));
  EXPECT_TRUE(StoredIDs<Node>(core).contains("n-x"));
  EXPECT_THAT(core.logs.Read("rlog"), HasSubstr("[ERROR]: failed to delete orphaned nodes: "));

  core.logs.Clear("rlog");
  srv = core.Restart();
  ASSERT_TRUE(srv) << srv.error().Message();
  // The one failure is used up, so this sweep deletes n-x from the store too and logs the ordinary
  // warning with no error.
  ExpectExactly(core, seeded, {.nodes = {MakeNode("n-x", "")}});
  const std::string rlog = core.logs.Read("rlog");
  EXPECT_THAT(rlog, HasSubstr("remove orphaned node n-x (network net-gone is gone)"));
  EXPECT_THAT(rlog, Not(HasSubstr("ERROR")));
}

}  // namespace
}  // namespace zerra::server
