// A node's interface table against the MongoDB stand-in: the checks of each change in
// their order, the stored table, store failures that leave the table as it was, the
// link ends that follow a rename, the links that go with a removal, and changes of
// the table racing link creation and change.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <functional>
#include <thread>

#include "controller/server/dispatch_test_util.h"
#include "controller/server/server.h"
#include "controller/server/tree_test_util.h"
#include "testing/fixture/core.h"

namespace zerra::server {
namespace {

using structs::Interface;
using structs::Link;
using structs::Node;
using test::ErrorParts;
using test::PartsOf;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::UnorderedElementsAre;
using Table = std::map<std::string, Interface>;

// Expected value for the cases that succeed, so that one table of cases can hold successes and
// failures alike.
const ErrorParts kOK{};

// An empty Err becomes kOK here, and PartsOf is called only when there is an error to take apart.
ErrorParts Outcome(const Err& e) {
  return e ? PartsOf(e) : kOK;
}
const std::string kInvalid = "shared.request.param_invalid";
const Interface kPlain{.Ip = "10.0.0.1", .Tags = {"data"}};

// In network A: x without interfaces, y with eth0 and eth2, z and w with eth0.
class Interfaces : public test::TreeTest {
 protected:
  // A fatal failure in the base SetUp returns from that function alone, so it is checked here
  // before srv_ is used to build the tree.
  void SetUp() override {
    TreeTest::SetUp();
    if (HasFatalFailure()) return;
    R = Net("R", "");
    A = Net("A", R);
    x = MakeNode("x", A);
    // Two interfaces on y give a rename a name that is already taken, and a removal a second
    // interface that has to stay.
    y = MakeNode("y", A, std::nullopt, {{"eth0", kPlain}, {"eth2", kPlain}});
    z = MakeNode("z", A, std::nullopt, {{"eth0", kPlain}});
    w = MakeNode("w", A, std::nullopt, {{"eth0", kPlain}});
  }

  // The table in memory, after checking that the store holds the same.
  Table TableOf(const std::string& id) {
    // The whole TopoInfo is compared, not just the interfaces. A node missing on either side fails
    // the test and yields an empty table; a node without TopoInfo yields an empty table with no
    // failure.
    auto node = srv_->getNodeByID(id);
    auto stored = StoredNode(id);
    EXPECT_TRUE(node && stored);
    if (!node || !stored) return {};
    EXPECT_EQ(stored->TopoInfo, node->TopoInfo) << "stored and in memory";
    return node->TopoInfo ? node->TopoInfo->Interfaces : Table{};
  }
  // Reads the collection directly, past the server's own records, so a write that reached memory
  // alone shows up. The id is pasted into the query as it stands and must need no JSON escaping.
  std::optional<Node> StoredNode(const std::string& id) {
    return (*core_.Collection<Node>())->FindRecord(R"({"id":")" + id + R"("})").record;
  }
  std::optional<Link> StoredLink(const std::string& id) {
    return (*core_.Collection<Link>())->FindRecord(R"({"id":")" + id + R"("})").record;
  }
  // A failed creation is recorded without ending the test, and the caller gets "" as the id.
  std::string MakeLink(const std::string& from, const std::string& fromIf, const std::string& to,
                       const std::string& toIf) {
    auto l = srv_->CreateLink(from, fromIf, to, toIf, "", 1);
    EXPECT_TRUE(l) << l.error().Message();
    return l ? (*l)->ID : "";
  }
  // An unknown link gives two empty ends, so a comparison fails instead of a null record being
  // read.
  std::array<structs::LinkNode, 2> Ends(const std::string& linkID) {
    auto l = srv_->getLinkByID(linkID);
    return l ? l->NodePair : std::array<structs::LinkNode, 2>{};
  }
  // Looks in one direction only: whether the inner map kept for a has b. A test that wants both
  // directions has to ask twice.
  bool Paired(const std::string& a, const std::string& b) {
    auto inner = srv_->linkPairs.Get(a);
    return inner && (*inner)->Has(b);
  }

  std::string R, A, x, y, z, w;
};

// The cases share one server and build on each other: the first puts eth0 on x, and the second is
// refused because of it. Together they fix the order of the checks. An empty node id fails at the
// lock even with bad tags, bad tags are reported even for an unknown node, and the node is looked
// up last of these.
TEST_F(Interfaces, AddChecksInOrderAndStores) {
  const Interface tagged{.Ip = "10.0.0.9", .Tags = {"data", "inbound"}};
  // The same tag given twice makes an interface invalid, just as the tag "wan" does in the cases
  // below.
  const Interface twice{.Tags = {"data", "data"}};
  struct Case {
    std::string node, name;
    Interface iface;
    ErrorParts want;
  } cases[] = {
      {x, "eth0", tagged, kOK},
      {x, "eth0", kPlain, {"shared.resource.already_exists", {{"interface", "eth0"}}, ""}},
      {x, "eth1", twice, {kInvalid, {{"interface", "eth1"}}, "interface not valid"}},
      {x, "eth1", {.Tags = {"wan"}}, {kInvalid, {{"interface", "eth1"}}, "interface not valid"}},
      // The tags are checked before the node is looked up.
      {"nope", "eth1", twice, {kInvalid, {{"interface", "eth1"}}, "interface not valid"}},
      {"nope", "eth1", kPlain, {"zerra.node.not_found", {{"id", "nope"}}, ""}},
      {"", "eth1", twice, {"shared.system.internal", {}, "locker name not set"}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Outcome(srv_->AddNodeInterface(c.node, c.name, c.iface)), c.want) << c.node << " " << c.name;
  // Only the first case may leave a trace; a refused addition of eth0 or eth1 must not replace or
  // add an entry.
  EXPECT_EQ(TableOf(x), (Table{{"eth0", tagged}}));

  // An empty name is a name like any other; no tags are acceptable.
  ASSERT_FALSE(srv_->AddNodeInterface(x, "", Interface{}));
  EXPECT_EQ(TableOf(x), (Table{{"", Interface{}}, {"eth0", tagged}}));
}

TEST_F(Interfaces, FirstInterfaceOfANodeWithoutTable) {
  // A node as a plug-in would have stored it before it registered: no details at all.
  Node bare{.ID = "bare", .Name = "bare", .Type = "server", .NetworkID = A, .RootID = R, .Managed = true};
  // The record is put into the store and into the published map by hand, since the server reads
  // the node from one and writes its table to the other.
  ASSERT_FALSE(core_.Seed(std::vector<Node>{bare}));
  srv_->nodes.Set(bare.ID, std::make_shared<const Node>(bare));

  ASSERT_FALSE(srv_->AddNodeInterface("bare", "eth0", kPlain));
  EXPECT_EQ(TableOf("bare"), (Table{{"eth0", kPlain}}));
  // Adding the table must keep the rest of the record, so fields that have nothing to do with
  // interfaces are checked too.
  EXPECT_EQ(srv_->getNodeByID("bare")->Name, "bare");
  EXPECT_TRUE(srv_->getNodeByID("bare")->Managed);
}

// Covers the four kinds of change: an addition, a change in place, a rename and a removal. Each
// has its table write refused and must then leave both copies of the table, and the link on eth0,
// as they were.
TEST_F(Interfaces, StoreFailuresLeaveTheTable) {
  const std::string yz = MakeLink(y, "eth0", z, "eth0");
  const Table before = TableOf(y);
  const ErrorParts failed{"shared.system.internal", {}, "update node interface failed"};
  const std::function<Err()> calls[] = {
      [&] { return srv_->AddNodeInterface(y, "eth1", kPlain); },
      [&] { return srv_->UpdateNodeInterface(y, "eth0", "eth0", Interface{}); },
      [&] { return srv_->UpdateNodeInterface(y, "eth0", "eth9", kPlain); },
      [&] { return srv_->RemoveNodeInterface(y, "eth0"); },
  };
  for (const auto& call : calls) {
    // Armed for a single update command, so it has to be set again before each call. Reads are not
    // affected, which lets TableOf compare both copies straight afterwards.
    ASSERT_FALSE(core_.FailCommands(R"({"times": 1})", {"update"}, 8));
    EXPECT_EQ(PartsOf(call()), failed);
    EXPECT_EQ(TableOf(y), before);
  }
  // The rename and the removal would both have touched this link. That it is unchanged in memory
  // and in the store shows that the links are dealt with only after the table write has succeeded.
  EXPECT_EQ(Ends(yz), (std::array<structs::LinkNode, 2>{{{y, "eth0"}, {z, "eth0"}}}));
  EXPECT_EQ(StoredLink(yz)->NodePair, Ends(yz));
  EXPECT_TRUE(Paired(y, z));
}

TEST_F(Interfaces, UpdateInPlaceLeavesTheLinks) {
  const std::string yz = MakeLink(y, "eth0", z, "eth0");
  const auto link = srv_->getLinkByID(yz);
  const Interface changed{.Ip = "10.1.1.1", .Tags = {"control", "outbound"}};
  ASSERT_FALSE(srv_->UpdateNodeInterface(y, "eth0", "eth0", changed));
  EXPECT_EQ(TableOf(y), (Table{{"eth0", changed}, {"eth2", kPlain}}));
  // Compares pointers, so even a rewrite of the link with equal contents would fail here.
  EXPECT_EQ(srv_->getLinkByID(yz), link) << "the same record";
}

// Several cases break two rules at once to show which is reported. For y, eth7 is missing and eth2
// is taken, and the answer is the missing old name. With bad tags on an unknown node the tags win,
// and the error carries the new name, eth1, not the old one.
TEST_F(Interfaces, UpdateChecksInOrder) {
  struct Case {
    std::string node, oldName, newName;
    Interface iface;
    ErrorParts want;
  } cases[] = {
      {"nope",
       "eth0",
       "eth1",
       {.Tags = {"data", "data"}},
       {kInvalid, {{"interface", "eth1"}}, "interface not valid"}},
      {"nope", "eth0", "eth1", kPlain, {"zerra.node.not_found", {{"id", "nope"}}, ""}},
      {y, "eth7", "eth2", kPlain, {"shared.resource.not_found", {{"interface", "eth7"}}, ""}},
      {x, "eth0", "eth0", kPlain, {"shared.resource.not_found", {{"interface", "eth0"}}, ""}},
      {y, "eth0", "eth2", kPlain, {"shared.resource.already_exists", {{"interface", "eth2"}}, ""}},
      {"", "eth0", "eth1", kPlain, {"shared.system.internal", {}, "locker name not set"}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(PartsOf(srv_->UpdateNodeInterface(c.node, c.oldName, c.newName, c.iface)), c.want)
        << c.node << " " << c.oldName << " " << c.newName;
  EXPECT_EQ(PartsOf(srv_->RemoveNodeInterface(y, "eth7")),
            (ErrorParts{"shared.resource.not_found", {{"interface", "eth7"}}, ""}));
  EXPECT_EQ(PartsOf(srv_->RemoveNodeInterface("nope", "eth0")),
            (ErrorParts{"zerra.node.not_found", {{"id", "nope"}}, ""}));
  // None of the refused updates and removals above may have changed the table of y.
  EXPECT_EQ(TableOf(y), (Table{{"eth0", kPlain}, {"eth2", kPlain}}));
}

TEST_F(Interfaces, RenameCarriesTheEndsAtThisNode) {
  const std::string yz = MakeLink(y, "eth0", z, "eth0");  // the peer's end has the same name
  const std::string xy = MakeLink(x, "", y, "eth0");      // this node at the second end
  const std::string yw = MakeLink(y, "eth2", w, "eth0");  // another interface
  // Held across the rename to show that the server publishes a new link record and leaves the one
  // a reader already has alone.
  const auto oldRecord = srv_->getLinkByID(yz);

  ASSERT_FALSE(srv_->UpdateNodeInterface(y, "eth0", "eth1", kPlain));
  EXPECT_EQ(TableOf(y), (Table{{"eth1", kPlain}, {"eth2", kPlain}}));
  using Pair = std::array<structs::LinkNode, 2>;
  // An end moves only when both its node and its interface match. In yz the end at z is also
  // called eth0 and stays, in xy the second end moves, and yw keeps eth2.
  const std::map<std::string, Pair> want{{yz, Pair{{{y, "eth1"}, {z, "eth0"}}}},
                                         {xy, Pair{{{x, ""}, {y, "eth1"}}}},
                                         {yw, Pair{{{y, "eth2"}, {w, "eth0"}}}}};
  for (const auto& [id, ends] : want) {
    EXPECT_EQ(Ends(id), ends) << id;
    EXPECT_EQ(StoredLink(id)->NodePair, ends) << id;
  }
  EXPECT_EQ(oldRecord->NodePair[0].Interface, "eth0") << "a reader's record never changes";
  // Both messages for links that could not be updated contain this phrase, so its absence means
  // that each link write went through.
  EXPECT_THAT(core_.logs.Read("rlog"), Not(HasSubstr("when updating node")));
}

TEST_F(Interfaces, RenameWithFailingLinkWrites) {
  const std::string yz = MakeLink(y, "eth0", z, "eth0");
  const std::string yw = MakeLink(y, "eth0", w, "eth0");
  // yw's record leaves the store behind the server's back; yz's write fails.
  ASSERT_FALSE((*core_.Collection<Link>())->DeleteRecord(R"({"id":")" + yw + R"("})").err);
  // The first update, which writes the node's table, passes, and the ones after it fail until the
  // failure is switched off. The rename itself therefore succeeds while the link write is refused.
  ASSERT_FALSE(core_.FailCommands(R"({"skip": 1})", {"update"}, 8));
  Err e = srv_->UpdateNodeInterface(y, "eth0", "eth1", kPlain);
  ASSERT_FALSE(core_.FailCommands(R"("off")"));
  // Trouble with the links is logged and not returned: once the table is written, the rename
  // counts as done.
  EXPECT_FALSE(e) << e.Message();

  const std::string log = core_.logs.Read("rlog");
  EXPECT_THAT(log, HasSubstr("failed to update link " + yz + " when updating node " + y +
                             " interface from eth0 to eth1"));
  // The missing record gets its own message even though updates are failing, so it is told apart
  // from a refused write.
  EXPECT_THAT(log, HasSubstr("failed to find link " + yw + " in db when updating node " + y +
                             " interface from eth0 to eth1"));
  EXPECT_EQ(TableOf(y), (Table{{"eth1", kPlain}, {"eth2", kPlain}}));
  EXPECT_EQ(Ends(yz)[0].Interface, "eth1");
  EXPECT_EQ(Ends(yw)[0].Interface, "eth1");
  // After the refused write the store still has eth0 for yz, while the server's memory already has
  // eth1.
  EXPECT_EQ(StoredLink(yz)->NodePair[0].Interface, "eth0");
}

TEST_F(Interfaces, RemoveTakesItsLinks) {
  const std::string yz = MakeLink(y, "eth0", z, "eth0");
  const std::string xy = MakeLink(x, "", y, "eth0");
  const std::string yw = MakeLink(y, "eth2", w, "eth0");

  ASSERT_FALSE(srv_->RemoveNodeInterface(y, "eth0"));
  EXPECT_EQ(TableOf(y), (Table{{"eth2", kPlain}}));
  // Both links ended at eth0 of y, one with y as its first end and one with y as its second, so
  // the position of the end must not matter.
  for (const std::string& gone : {yz, xy}) {
    EXPECT_FALSE(srv_->getLinkByID(gone));
    EXPECT_FALSE(StoredLink(gone));
  }
  EXPECT_TRUE(StoredLink(yw));
  EXPECT_EQ(Ends(yw)[0].Interface, "eth2");
  // Each pair is checked in both directions, because linkPairs has an entry under either node.
  for (const auto& [a, b] : {std::pair{y, z}, {z, y}, {x, y}, {y, x}}) EXPECT_FALSE(Paired(a, b));
  EXPECT_TRUE(Paired(y, w));
  // Linked again, from either side.
  EXPECT_TRUE(srv_->CreateLink(z, "eth0", y, "eth2", "", 1));
  EXPECT_TRUE(srv_->CreateLink(y, "", x, "", "", 1));
}

TEST_F(Interfaces, RemoveWithFailingLinkDeletion) {
  const std::string yz = MakeLink(y, "eth0", z, "eth0");
  // Only the delete command fails, so the update that takes eth0 out of the table still passes.
  // The call then reports success, logs the failure and drops the link and its pair from memory.
  ASSERT_FALSE(core_.FailCommands(R"({"times": 1})", {"delete"}, 8));
  ASSERT_FALSE(srv_->RemoveNodeInterface(y, "eth0"));
  EXPECT_THAT(core_.logs.Read("rlog"),
              HasSubstr("failed to delete links when deleting node " + y + " interface eth0"));
  EXPECT_EQ(TableOf(y), (Table{{"eth2", kPlain}}));
  EXPECT_FALSE(srv_->getLinkByID(yz));
  EXPECT_FALSE(Paired(z, y));
}

// Interface names come from outside: a line break in one must not start a log line.
TEST_F(Interfaces, NamesStayInsideTheirLogLines) {
  // One name has a bare line feed and the other a carriage return with a line feed, each followed
  // by text that looks like the head of a log line.
  const std::string forged = "a\n[ERROR][2026-01-01T00:00:00Z]: forged", renamed = "b\r\n[INFO ]: forged";
  ASSERT_FALSE(srv_->AddNodeInterface(y, forged, kPlain));
  const std::string yz = MakeLink(y, forged, z, "eth0");
  // Lets the table write pass and makes the link write fail, which brings both names into one log
  // message. The failing delete further down does the same for the removal message.
  ASSERT_FALSE(core_.FailCommands(R"({"skip": 1})", {"update"}, 8));
  Err e = srv_->UpdateNodeInterface(y, forged, renamed, kPlain);
  ASSERT_FALSE(core_.FailCommands(R"("off")"));
  ASSERT_FALSE(e) << e.Message();
  ASSERT_FALSE(core_.FailCommands(R"({"times": 1})", {"delete"}, 8));
  ASSERT_FALSE(srv_->RemoveNodeInterface(y, renamed));

  const std::string log = core_.logs.Read("rlog");
  EXPECT_THAT(
      log, HasSubstr("failed to update link " + yz + " when updating node " + y +
                     " interface from a\\n[ERROR][2026-01-01T00:00:00Z]: forged to b\\r\\n[INFO ]: forged"));
  EXPECT_THAT(
      log, HasSubstr("failed to delete links when deleting node " + y + " interface b\\r\\n[INFO ]: forged"));
  // The names may appear with their breaks written out as backslash sequences, as expected above,
  // but never behind a real line break.
  EXPECT_THAT(log, Not(HasSubstr("\n[ERROR][2026-01-01")));
  EXPECT_THAT(log, Not(HasSubstr("\n[INFO ]: forged")));
}

// Interfaces of y come and go while links to y are made and changed: no link end
// ever names an interface its node lacks.
TEST_F(Interfaces, TableChangesRaceLinkChanges) {
  // The empty name stands for a link end without an interface, which is valid whatever the table
  // holds. The names that come and go are at indexes 1 to 3.
  const std::vector<std::string> names{"", "i0", "i1", "i2"};
  const std::vector<std::string> peers{x, z, w};
  std::atomic<bool> done{false};
  std::vector<std::thread> linkers;
  for (size_t t = 0; t < 2; ++t)
    linkers.emplace_back([&, t] {
      // The two threads start one step apart. With 3 peers and 4 names, 12 steps in a row meet
      // each combination of peer and name once.
      for (size_t i = t; !done; ++i) {
        const std::string& peer = peers[i % peers.size()];
        const std::string& name = names[i % names.size()];
        (void)srv_->CreateLink(y, name, peer, "", "", 1);
        // A removal can take the link at any moment, so either lookup may find nothing and the
        // update may be refused. The ends are passed the other way round from the creation, with y
        // second.
        if (auto inner = srv_->linkPairs.Get(y))
          if (auto id = (*inner)->Get(peer)) (void)srv_->UpdateLink(*id, peer, "", y, name, "", 2);
      }
    });
  // Each step adds a name, renames it to the next in the ring i0, i1, i2, and removes one. In
  // round 0 with i = 1, i0 is added, renamed to i1, and i1 is removed; in round 1 the same step
  // removes i2 instead. Shifting the target by round leaves some names in place for the linkers to
  // use.
  for (int round = 0; round < 12; ++round)
    for (size_t i = 1; i < names.size(); ++i) {
      (void)srv_->AddNodeInterface(y, names[i], kPlain);
      (void)srv_->UpdateNodeInterface(y, names[i], names[(i % 3) + 1], kPlain);
      (void)srv_->RemoveNodeInterface(y, names[(round + i) % 3 + 1]);
    }
  // Must be set before the joins, since the linkers loop until they see it.
  done = true;
  for (auto& t : linkers) t.join();

  // With the threads joined nothing changes any more, so memory and store can be compared link by
  // link.
  for (const auto& [id, link] : srv_->links.Items())
    for (const structs::LinkNode& end : link->NodePair) {
      auto node = srv_->getNodeByID(end.NodeID);
      ASSERT_TRUE(node);
      const bool known =
          end.Interface.empty() || (node->TopoInfo && node->TopoInfo->Interfaces.contains(end.Interface));
      EXPECT_TRUE(known) << "link " << id << " names " << end.Interface << " at " << end.NodeID;
      EXPECT_EQ(StoredLink(id)->NodePair, link->NodePair);
    }
}

}  // namespace
}  // namespace zerra::server
