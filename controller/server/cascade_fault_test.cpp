// The tree's cascading changes against a store that breaks at each of their
// writes in turn, and against a crash (SIGKILL) just before each write. Whatever
// the break, a failure leaves memory as it was, a new start over the same store
// finds a whole tree, and the change can be completed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <set>

#include "base/printf.h"
#include "controller/server/dispatch_test_util.h"
#include "controller/server/server.h"
#include "testing/fixture/core.h"
#include "testing/fixture/faulty_store.h"

namespace zerra::server {
namespace {

using structs::Link;
using structs::Network;
using structs::Node;
using structs::NodeGroup;

// The tree by names, so that runs with new ids compare: every network with its
// path, the networks and nodes it lists (dangling ids left out: walks skip them),
// every node with its network, links and link pairs by node names, groups with
// their members. Anything that points at a missing record shows as "?".
std::string Snapshot(const ZERRAServer& srv) {
  auto netPath = [&](std::string id) {
    std::string path;
    for (int i = 0; i < 100 && !id.empty(); ++i) {
      auto n = srv.getNetworkByID(id);
      if (!n) return "?" + path;
      path = "/" + n->Name + path;
      id = n->ParentID;
    }
    return path;
  };
  auto nodeName = [&](const std::string& id) {
    auto n = srv.getNodeByID(id);
    return n ? n->Name : std::string("?");
  };
  std::set<std::string> lines;
  for (const auto& [id, n] : srv.networks.Items()) {
    std::string line = "net " + netPath(id) + " subs=";
    for (const auto& sub : n->SubNetworks)
      if (auto s = srv.getNetworkByID(sub)) line += s->Name + ",";
    line += " nodes=";
    for (const auto& node : srv.getNodesByIDs(n->SubNodes)) line += node->Name + ",";
    if (n->ParentID.empty() && !srv.isRootNetwork(id)) line += " (not a root)";
    lines.insert(line);
  }
  for (const std::string& id : *srv.Roots()) lines.insert("root " + netPath(id));
  for (const auto& [id, n] : srv.nodes.Items()) lines.insert("node " + n->Name + " in " + netPath(n->NetworkID));
  for (const auto& [id, l] : srv.links.Items())
    lines.insert("link " + nodeName(l->NodePair[0].NodeID) + "-" + nodeName(l->NodePair[1].NodeID));
  for (const auto& [node, peers] : srv.linkPairs.Items())
    for (const auto& [peer, link] : peers->Items())
      lines.insert("pair " + nodeName(node) + ">" + nodeName(peer) + (srv.links.Has(link) ? "" : " ?"));
  for (const auto& [id, g] : srv.nodeGroups.Items()) {
    std::string line = "group " + g->Name + " on " + netPath(g->NetworkID) + " =";
    for (const auto& m : g->Nodes) line += " " + nodeName(m);
    lines.insert(line);
  }
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// R(r; A, B), A(a1, a2; A1), A1(x), B(b); S(s). Links a1-a2, x-b, r-b, a1-x;
// groups gr on R (r, a1, x), ga on A (a1), gs on S (s, x: a member from elsewhere).
void SeedTree(testing::CoreFixture& core) {
  auto net = [](std::string id, std::string parent, std::string root, std::vector<std::string> subs,
                std::vector<std::string> nodes) {
    return Network{.ID = id, .Name = id, .ParentID = parent, .RootID = root, .SubNetworks = subs,
                   .SubNodes = nodes};
  };
  ASSERT_FALSE(core.Seed(std::vector<Network>{
      net("R", "", "R", {"A", "B"}, {"r"}), net("A", "R", "R", {"A1"}, {"a1", "a2"}),
      net("A1", "A", "R", {}, {"x"}), net("B", "R", "R", {}, {"b"}), net("S", "", "S", {}, {"s"})}));
  std::vector<Node> nodes;
  for (auto [id, network, root] : std::vector<std::array<std::string, 3>>{
           {"r", "R", "R"}, {"a1", "A", "R"}, {"a2", "A", "R"}, {"x", "A1", "R"}, {"b", "B", "R"}, {"s", "S", "S"}}) {
    Node n = test::MakeNode(id);
    n.NetworkID = network;
    n.RootID = root;
    n.TopoInfo = structs::Info{};  // every node the controller stores has its details record
    nodes.push_back(n);
  }
  ASSERT_FALSE(core.Seed(nodes));
  auto link = [](std::string a, std::string b) {
    return Link{.ID = "l-" + a + "-" + b, .NodePair = {{{.NodeID = a}, {.NodeID = b}}}};
  };
  ASSERT_FALSE(core.Seed(std::vector<Link>{link("a1", "a2"), link("x", "b"), link("r", "b"), link("a1", "x")}));
  auto group = [](std::string id, std::string network, std::vector<std::string> members) {
    return NodeGroup{.ID = id, .NetworkID = network, .Service = "alpha", .Name = id, .Nodes = members};
  };
  ASSERT_FALSE(core.Seed(std::vector<NodeGroup>{group("gr", "R", {"r", "a1", "x"}), group("ga", "A", {"a1"}),
                                                group("gs", "S", {"s", "x"})}));
}

structs::Topo ImportedTree() {
  structs::Topo t;
  structs::TopoNetwork sub{.Name = "T1", .Nodes = {"t2", "t3"}};
  t.Networks.push_back(structs::TopoNetwork{.Name = "T", .Nodes = {"t1"}, .Networks = {sub}});
  for (const char* n : {"t1", "t2", "t3"}) t.Nodes[n] = structs::TopoNode{.Type = "server"};
  t.Links.push_back(structs::TopoLink{.From = structs::TopoLinkNode{.Node = "t1"},
                                     .To = structs::TopoLinkNode{.Node = "t2"}});
  t.Links.push_back(structs::TopoLink{.From = structs::TopoLinkNode{.Node = "t2"},
                                      .To = structs::TopoLinkNode{.Node = "t3"}});
  return t;
}

template <class T>
Err errorOf(const Result<T>& r) {
  return r ? Err{} : r.error();
}

struct Cascade {
  const char* name;
  std::function<Err(ZERRAServer&)> run;
};

const std::vector<Cascade>& Cascades() {
  static const std::vector<Cascade> all = {
      {"delete sub-network", [](ZERRAServer& s) { return s.DeleteNetwork("A"); }},
      {"delete root", [](ZERRAServer& s) { return s.DeleteNetwork("R"); }},
      {"delete node", [](ZERRAServer& s) { return s.DeleteNode("a1"); }},
      {"import topology", [](ZERRAServer& s) { return s.LoadTopoNetworks(ImportedTree()); }},
      {"create network",
       [](ZERRAServer& s) { return errorOf(s.CreateNetwork("C", "", {}, "A", std::nullopt, true)); }},
      {"create node",
       [](ZERRAServer& s) {
         return errorOf(s.CreateNode("c", "server", "", "A1", false, std::nullopt, std::nullopt, std::nullopt,
                                     std::nullopt, {}, {}, true));
       }},
  };
  return all;
}

// One fresh database per run on the fixture's MongoDB stand-in.
struct StoreRun {
  StoreRun() {
    core.conf.Network.MaxTreeDepth = 100;
    core.conf.Network.DefaultRootNetwork = "";
  }
  std::shared_ptr<ZERRAServer> Start() {
    auto srv = core.Start();
    EXPECT_TRUE(srv) << srv.error().Message();
    return srv ? *srv : nullptr;
  }
  std::shared_ptr<ZERRAServer> Restart() {
    auto srv = core.Restart();
    EXPECT_TRUE(srv) << srv.error().Message();
    return srv ? *srv : nullptr;
  }
  testing::CoreFixture core;
};

// The tree before and after a clean run of the cascade, and the writes it makes.
struct Expected {
  std::string before, after;
  int writes = 0;
};

Expected CleanRun(testing::FaultyStore& store, const Cascade& c) {
  StoreRun run;
  SeedTree(run.core);
  auto srv = run.Start();
  if (!srv) return {};
  Expected e{.before = Snapshot(*srv)};
  store.Off();
  Err err = c.run(*srv);
  EXPECT_FALSE(err) << c.name << ": " << err.Message();
  e.writes = store.Writes();
  e.after = Snapshot(*srv);
  EXPECT_NE(e.before, e.after) << c.name;
  return e;
}

// From a start that found the tree before or after the cascade, a run (when still
// due) completes it, and the next start agrees.
void Complete(StoreRun& run, std::shared_ptr<ZERRAServer> srv, const Cascade& c, const Expected& want) {
  const std::string found = Snapshot(*srv);
  if (found != want.after) {
    ASSERT_EQ(found, want.before);
    Err again = c.run(*srv);
    EXPECT_FALSE(again) << again.Message();
    EXPECT_EQ(Snapshot(*srv), want.after);
  }
  srv = run.Restart();
  ASSERT_TRUE(srv);
  EXPECT_EQ(Snapshot(*srv), want.after);
}

enum class Fault { kOnly, kFrom, kAppliedThenFailed };

class CascadeFaults : public ::testing::Test {
 protected:
  testing::FaultyStore store_{"mongodb"};
};

// Write k of each cascade fails (alone, with every later one, or after the store
// applied it): a failure leaves memory as it was, a new start finds the tree before
// or after the cascade (what memory held, unless the store applied a write it
// reported failed), and the cascade can be completed.
TEST_F(CascadeFaults, StoreFailingAtEachWrite) {
  for (const Cascade& c : Cascades()) {
    const Expected want = CleanRun(store_, c);
    ASSERT_GT(want.writes, 0) << c.name;
    for (Fault fault : {Fault::kOnly, Fault::kFrom, Fault::kAppliedThenFailed})
      for (int k = 1; k <= want.writes; ++k) {
        SCOPED_TRACE(Sprintf("%s: write %d fails (%d)", c.name, k, static_cast<int>(fault)));
        StoreRun run;
        SeedTree(run.core);
        auto srv = run.Start();
        ASSERT_TRUE(srv);
        ASSERT_EQ(Snapshot(*srv), want.before);
        switch (fault) {
          case Fault::kOnly: store_.FailOnly(k); break;
          case Fault::kFrom: store_.FailFrom(k); break;
          case Fault::kAppliedThenFailed: store_.ApplyThenFail(k); break;
        }
        const Err err = c.run(*srv);
        const auto writes = store_.Log();
        store_.Off();
        test::WaitPoolIdle(*srv);
        const std::string mem = Snapshot(*srv);
        EXPECT_EQ(mem, err ? want.before : want.after)
            << (err ? err.Message() : "no error") << "\nwrites: " << ::testing::PrintToString(writes);
        srv = run.Restart();
        ASSERT_TRUE(srv);
        if (fault != Fault::kAppliedThenFailed) EXPECT_EQ(Snapshot(*srv), mem);
        Complete(run, srv, c, want);
      }
  }
}

// The process dies just before write k of a cascade (a child process on the same
// store): the next start finds the tree before or after the cascade, never between,
// and the cascade can be completed.
TEST_F(CascadeFaults, KilledBeforeEachWrite) {
  for (const Cascade& c : Cascades()) {
    const Expected want = CleanRun(store_, c);
    ASSERT_GT(want.writes, 0) << c.name;
    for (int k = 1; k <= want.writes; ++k) {
      SCOPED_TRACE(Sprintf("%s: killed before write %d", c.name, k));
      StoreRun run;
      const pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        // The child: only its end tells.
        SeedTree(run.core);
        auto srv = run.core.Start();
        if (!srv) ::_exit(2);
        store_.KillAt(k);
        (void)c.run(**srv);
        ::_exit(3);
      }
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
      auto srv = run.Start();
      ASSERT_TRUE(srv);
      Complete(run, srv, c, want);
    }
  }
}


// What failed deletions leave behind: a network below a missing one with a node,
// a link from that node into the tree, a group on it, and a group member that is
// gone.
void SeedOrphans(testing::CoreFixture& core) {
  ASSERT_FALSE(core.Seed(std::vector<Network>{
      Network{.ID = "Z1", .Name = "Z1", .ParentID = "Z", .RootID = "Z", .SubNodes = {"oz"}}}));
  Node oz = test::MakeNode("oz");
  oz.NetworkID = "Z1";
  oz.RootID = "Z";
  ASSERT_FALSE(core.Seed(std::vector<Node>{oz}));
  ASSERT_FALSE(core.Seed(std::vector<Link>{Link{.ID = "l-oz", .NodePair = {{{.NodeID = "oz"}, {.NodeID = "r"}}}}}));
  ASSERT_FALSE(core.Seed(std::vector<NodeGroup>{
      NodeGroup{.ID = "gz", .NetworkID = "Z1", .Service = "alpha", .Name = "gz", .Nodes = {"oz"}},
      NodeGroup{.ID = "gg", .NetworkID = "R", .Service = "alpha", .Name = "gg", .Nodes = {"r", "ghost", "oz"}}}));
}

// The start that sweeps the orphans fails at each of the sweep's writes, or dies
// before it: the started server holds no orphan, and a later start completes the
// sweep in the store.
TEST_F(CascadeFaults, OrphanSweepBrokenAtEachWrite) {
  std::string want;
  int writes = 0;
  {
    StoreRun run;
    SeedTree(run.core);
    SeedOrphans(run.core);
    store_.Off();
    auto srv = run.Start();
    ASSERT_TRUE(srv);
    writes = store_.Writes();
    want = Snapshot(*srv);
    EXPECT_THAT(want, ::testing::Not(::testing::HasSubstr("?")));
    EXPECT_THAT(want, ::testing::HasSubstr("group gg on /R = name-r\n"));
  }
  ASSERT_GT(writes, 0);
  enum class Break { kOnly, kFrom, kAppliedThenFailed, kKill };
  for (Break b : {Break::kOnly, Break::kFrom, Break::kAppliedThenFailed, Break::kKill})
    for (int k = 1; k <= writes; ++k) {
      SCOPED_TRACE(Sprintf("write %d breaks (%d)", k, static_cast<int>(b)));
      StoreRun run;
      SeedTree(run.core);
      SeedOrphans(run.core);
      if (b == Break::kKill) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
          store_.KillAt(k);
          (void)run.core.Start();
          ::_exit(3);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
      } else {
        if (b == Break::kOnly) store_.FailOnly(k);
        if (b == Break::kFrom) store_.FailFrom(k);
        if (b == Break::kAppliedThenFailed) store_.ApplyThenFail(k);
        auto srv = run.Start();
        store_.Off();
        ASSERT_TRUE(srv);
        EXPECT_EQ(Snapshot(*srv), want);
        run.core.Stop();
      }
      auto srv = run.Restart();
      ASSERT_TRUE(srv);
      EXPECT_EQ(Snapshot(*srv), want);
      // The store holds no orphan any more: a start without the sweep's help agrees.
      store_.Off();
      srv = run.Restart();
      ASSERT_TRUE(srv);
      EXPECT_EQ(store_.Writes(), 0);
    }
}

}  // namespace
}  // namespace zerra::server
