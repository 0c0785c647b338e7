// Links against the MongoDB stand-in: the checks of creation and change in their
// order, the one-link-per-pair rule, the stored records, store failures, the links
// of one node, and the display links of a displayed topology, also against a plain
// pairwise computation over generated forests.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <set>

#include "controller/server/dispatch_test_util.h"
#include "controller/server/link_display.h"
#include "controller/server/server.h"
#include "controller/server/tree_test_util.h"
#include "testing/fixture/core.h"

namespace zerra::server {
namespace {

using structs::Interface;
using structs::Link;
using structs::LinkDisplay;
using structs::Network;
using structs::Node;
using test::ErrorParts;
using test::PartsOf;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using ::testing::UnorderedElementsAreArray;
using NodePtr = std::shared_ptr<const Node>;
using NetworkPtr = std::shared_ptr<const Network>;

// Root R with sub-networks A and B, a second root S; n1 (eth0) in A, n2 (eth1) in B,
// n3 in S, n4 in A.
class Links : public test::TreeTest {
 protected:
  // A failed ASSERT in the base SetUp only leaves that function, so the check here stops the rest
  // from running on a half-built fixture.
  void SetUp() override {
    TreeTest::SetUp();
    if (HasFatalFailure()) return;
    R = Net("R", "");
    A = Net("A", R);
    B = Net("B", R);
    S = Net("S", "");
    n1 = MakeNode("n1", A, std::nullopt, {{"eth0", Interface{}}});
    n2 = MakeNode("n2", B, std::nullopt, {{"eth1", Interface{}}});
    n3 = MakeNode("n3", S);
    n4 = MakeNode("n4", A);
  }

  Result<std::shared_ptr<const Link>> Create(const std::string& from, const std::string& fromIf,
                                             const std::string& to, const std::string& toIf,
                                             int64_t bandwidth = 10) {
    return srv_->CreateLink(from, fromIf, to, toIf, "desc", bandwidth);
  }
  std::optional<Link> Stored(const std::string& id) {
    auto coll = core_.Collection<Link>();
    return (*coll)->FindRecord(R"({"id":")" + id + R"("})").record;
  }
  // Answers for one direction only, and nullopt covers both a node with no entry at all and a
  // missing peer. A test that wants both directions asks twice.
  std::optional<std::string> Pair(const std::string& a, const std::string& b) {
    auto inner = srv_->linkPairs.Get(a);
    return inner ? (*inner)->Get(b) : std::nullopt;
  }

  std::string R, A, B, S, n1, n2, n3, n4;
};

const std::string kInvalid = "shared.request.param_invalid";

// Cases that break several rules at once show which check runs first. For n1 with "eth9" to n3
// both the interface and the root are wrong, and the root is reported.
TEST_F(Links, CreationChecksInOrder) {
  // The two pair-rule cases at the end run into this link, one from each direction. The "eth9"
  // case from n4 to n1 breaks the rule too, but the interface check comes earlier.
  ASSERT_TRUE(Create(n1, "", n4, ""));
  struct Case {
    std::string from, fromIf, to, toIf;
    ErrorParts want;
  } cases[] = {
      {n1, "", n1, "", {kInvalid, {}, "node shall be different"}},
      {"x", "", "x", "", {kInvalid, {}, "node shall be different"}},
      {"x", "", "y", "", {"zerra.node.not_found", {{"id", "x"}}, "node x not found"}},
      {n1, "", "y", "", {"zerra.node.not_found", {{"id", "y"}}, "node y not found"}},
      {n1, "eth9", n3, "", {kInvalid, {}, "link cannot across root"}},
      {n1, "eth9", n2, "", {kInvalid, {{"interface", "eth9"}}, "interface not found"}},
      {n1, "eth1", n2, "eth0", {kInvalid, {{"interface", "eth1"}}, "interface not found"}},
      {n1, "eth0", n2, "eth0", {kInvalid, {{"interface", "eth0"}}, "interface not found"}},
      {n4, "eth9", n1, "", {kInvalid, {{"interface", "eth9"}}, "interface not found"}},
      // The pair rule holds whatever the direction and interfaces.
      {n4,
       "",
       n1,
       "eth0",
       {"zerra.link.exists",
        {{"from", n4}, {"to", n1}},
        "the link between " + n4 + " and " + n1 + " already exists"}},
      {n1,
       "eth0",
       n4,
       "",
       {"zerra.link.exists",
        {{"from", n1}, {"to", n4}},
        "the link between " + n1 + " and " + n4 + " already exists"}},
  };
  for (const Case& c : cases) {
    auto l = Create(c.from, c.fromIf, c.to, c.toIf);
    ASSERT_FALSE(l) << c.want;
    EXPECT_EQ(PartsOf(l.error()), c.want);
  }
  // Still the one link made at the top, so no refused call left a record in memory.
  EXPECT_EQ(srv_->links.Count(), 1u);
}

TEST_F(Links, CreateStoresAndIndexesBothWays) {
  auto l = Create(n1, "eth0", n2, "", -5);
  ASSERT_TRUE(l) << l.error().Message();
  const Link want{
      .ID = (*l)->ID, .Description = "desc", .Bandwidth = -5, .NodePair = {{{n1, "eth0"}, {n2, ""}}}};
  EXPECT_EQ(**l, want);
  EXPECT_EQ((*l)->ID.size(), 36u);
  EXPECT_EQ(Stored(want.ID), want);
  EXPECT_EQ(*srv_->getLinkByID(want.ID), want);
  EXPECT_EQ(Pair(n1, n2), want.ID);
  EXPECT_EQ(Pair(n2, n1), want.ID);

  // This gives n2 a second peer, so its pair map has to hold two entries side by side.
  auto zero = Create(n4, "", n2, "eth1", 0);
  ASSERT_TRUE(zero);
  EXPECT_EQ(Stored((*zero)->ID)->Bandwidth, 0);
  EXPECT_EQ(Pair(n2, n4), (*zero)->ID);

  // Loaded at start-up as stored.
  auto srv = core_.Restart();
  ASSERT_TRUE(srv) << srv.error().Message();
  srv_ = *srv;
  EXPECT_EQ(*srv_->getLinkByID(want.ID), want);
  EXPECT_EQ(Pair(n2, n1), want.ID);
}

TEST_F(Links, UpdateSwapsEndsAndPublishesANewRecord) {
  auto l = Create(n1, "eth0", n2, "eth1");
  ASSERT_TRUE(l);
  const std::string id = (*l)->ID;
  const auto before = srv_->getLinkByID(id);

  // An empty Err converts to false, so ASSERT_FALSE means the call succeeded. The ends are swapped
  // and both interfaces dropped in the one change.
  ASSERT_FALSE(srv_->UpdateLink(id, n2, "", n1, "", "other", 7));
  const Link want{.ID = id, .Description = "other", .Bandwidth = 7, .NodePair = {{{n2, ""}, {n1, ""}}}};
  EXPECT_EQ(Stored(id), want);
  EXPECT_EQ(*srv_->getLinkByID(id), want);
  EXPECT_EQ(**l, *before) << "a reader's record never changes";
  EXPECT_EQ(Pair(n1, n2), id);

  // The record now runs from n2 to n1, so the "eth9" case, given as n1 to n2, also shows that the
  // reverse order gets past the pair check. The last case has a valid pair, so only the link id
  // can be at fault.
  struct Case {
    std::string link, from, fromIf, to;
    ErrorParts want;
  } cases[] = {
      {id, n1, "", n3, {kInvalid, {}, "links nodes cannot change"}},
      {id, n1, "", n1, {kInvalid, {}, "links nodes cannot change"}},
      {id, n1, "eth9", n2, {kInvalid, {{"interface", "eth9"}}, "interface not found"}},
      {"nope", n1, "", n2, {"zerra.link.not_found", {{"id", "nope"}}, "link nope not found"}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(PartsOf(srv_->UpdateLink(c.link, c.from, c.fromIf, c.to, "", "x", 1)), c.want);
  EXPECT_EQ(*srv_->getLinkByID(id), want);
}

TEST_F(Links, DeleteThenLinkTheSamePairAgain) {
  auto l = Create(n1, "", n2, "");
  ASSERT_TRUE(l);
  const std::string id = (*l)->ID;
  EXPECT_EQ(PartsOf(srv_->DeleteLink("nope")),
            (ErrorParts{"zerra.link.not_found", {{"id", "nope"}}, "link nope not found"}));
  ASSERT_FALSE(srv_->DeleteLink(id));
  EXPECT_FALSE(Stored(id));
  EXPECT_FALSE(srv_->getLinkByID(id));
  EXPECT_FALSE(Pair(n1, n2));
  EXPECT_FALSE(Pair(n2, n1));
  EXPECT_EQ(PartsOf(srv_->DeleteLink(id)).code, "zerra.link.not_found");
  // Made from n2 this time, so CreateLink looks under n2 for the pair, and a left-over entry there
  // would refuse it.
  auto again = Create(n2, "", n1, "");
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(Pair(n1, n2), (*again)->ID);
}

TEST_F(Links, StoreFailuresChangeNothing) {
  auto l = Create(n1, "", n2, "");
  ASSERT_TRUE(l);
  const std::string id = (*l)->ID;
  auto expectInternal = [](const Err& e) {
    EXPECT_EQ(PartsOf(e).code, "shared.system.internal");
    EXPECT_THAT(PartsOf(e).reason, HasSubstr("failCommand"));
  };

  // "times": 1 makes just one insert fail, so the failure does not leak into the steps that
  // follow. FailCommands returns an error value of its own, hence the ASSERT_FALSE.
  ASSERT_FALSE(core_.FailCommands(R"({"times": 1})", {"insert"}, 8));
  auto failed = Create(n1, "", n4, "");
  ASSERT_FALSE(failed);
  expectInternal(failed.error());
  // The insert failed before memory was written, so neither the index nor the count may have
  // moved.
  EXPECT_FALSE(Pair(n1, n4));
  EXPECT_EQ(srv_->links.Count(), 1u);

  ASSERT_FALSE(core_.FailCommands(R"({"times": 1})", {"update"}, 8));
  expectInternal(srv_->UpdateLink(id, n2, "", n1, "", "other", 1));
  EXPECT_EQ(*srv_->getLinkByID(id), **l);
  EXPECT_EQ(Stored(id), **l);

  ASSERT_FALSE(core_.FailCommands(R"({"times": 1})", {"delete"}, 8));
  expectInternal(srv_->DeleteLink(id));
  EXPECT_EQ(*srv_->getLinkByID(id), **l);
  // Both the index entry and the stored record must survive, or the link would be half deleted.
  EXPECT_EQ(Pair(n2, n1), id);
  EXPECT_TRUE(Stored(id));
}

TEST_F(Links, LinksOfOneNode) {
  auto unknown = srv_->GetLinksOfNode("nope");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(PartsOf(unknown.error()),
            (ErrorParts{"zerra.node.not_found", {{"id", "nope"}}, "node nope not found"}));
  auto none = srv_->GetLinksOfNode(n1);
  ASSERT_TRUE(none);
  EXPECT_THAT(*none, IsEmpty());

  // n1 is the first end of one link and the second end of the other, which takes GetLinksOfNode
  // through both of its branches.
  auto l12 = Create(n1, "eth0", n2, "", 3);
  auto l41 = Create(n4, "", n1, "", 4);
  ASSERT_TRUE(l12 && l41);
  auto got = srv_->GetLinksOfNode(n1);
  ASSERT_TRUE(got);
  EXPECT_THAT(*got,
              UnorderedElementsAre(nodeLinkDisplay(**l12, "n1", "n2"), nodeLinkDisplay(**l41, "n4", "n1")));
  EXPECT_EQ(got->front().Description, "desc");
  EXPECT_TRUE(got->front().FromNode && got->front().ToNode);
}

// Display links over R's sub-networks A (with A1 below) and B, and two nodes r1, r2
// directly in R.
TEST_F(Links, DisplayLinksAddUpPerLevel) {
  const std::string A1 = Net("A1", A);
  const std::string a1 = MakeNode("a1", A1), r1 = MakeNode("r1", R), r2 = MakeNode("r2", R);
  ASSERT_TRUE(Create(n1, "", n2, "", 10));   // A - B
  ASSERT_TRUE(Create(a1, "", n2, "", 5));    // A - B, from below A
  // Both ends belong to A, so these 100 must appear in no entry.
  ASSERT_TRUE(Create(n1, "", a1, "", 100));  // inside A
  // This link is created from r1, yet the entry must run from the network to the node. Together
  // with the 3 below it gives A to r1 the 10 expected at the end.
  ASSERT_TRUE(Create(r1, "", a1, "", 7));    // A - r1
  ASSERT_TRUE(Create(r1, "", n4, "", 3));    // A - r1
  auto r12 = Create(r1, "", r2, "", 4);      // r1 - r2
  ASSERT_TRUE(r12);

  const std::map<std::string, NetworkPtr> networks{{A, srv_->getNetworkByID(A)},
                                                   {B, srv_->getNetworkByID(B)}};
  const std::map<std::string, NodePtr> nodes{{r1, srv_->getNodeByID(r1)}, {r2, srv_->getNodeByID(r2)}};
  auto got = srv_->getLinksInTopo(networks, nodes);
  // getLinksInTopo puts the lower id first, and the test does not depend on which of A and B that
  // is.
  for (LinkDisplay& d : got)
    if (!d.FromNode && !d.ToNode && d.FromID == B) std::swap(d.FromID, d.ToID);  // either direction
  EXPECT_THAT(got, UnorderedElementsAre(LinkDisplay{.FromID = A, .ToID = B, .Bandwidth = 15},
                                        LinkDisplay{.FromID = A, .ToID = r1, .ToNode = true, .Bandwidth = 10},
                                        nodeLinkDisplay(**r12, "r1", "r2")));
}

// The display links the plain way: every pair of display networks and every pair of
// shown nodes looked at.
std::vector<LinkDisplay> PairwiseDisplayLinks(const ZERRAServer& srv,
                                              const std::vector<std::string>& networks,
                                              const std::vector<std::string>& nodes) {
  // Null when there is no pair entry or when the entry's link has no record, the same two gaps
  // that getLinksInTopo skips.
  auto linkBetween = [&](const std::string& a, const std::string& b) -> std::shared_ptr<const Link> {
    auto inner = srv.linkPairs.Get(a);
    if (!inner) return nullptr;
    auto id = (*inner)->Get(b);
    return id ? srv.getLinkByID(*id) : nullptr;
  };
  std::vector<std::set<std::string>> sets;
  for (const std::string& n : networks) {
    sets.emplace_back();
    for (const NodePtr& node : srv.getAllNodesInNetwork(n)) sets.back().insert(node->ID);
  }
  std::vector<LinkDisplay> out;
  for (size_t i = 0; i < networks.size(); ++i) {
    for (size_t j = i + 1; j < networks.size(); ++j) {
      // An optional keeps "no link" apart from "links that add up to zero": 5 and -5 give an entry
      // of 0, no link gives none. Bandwidths in the generated data are small, so plain 64-bit sums
      // do not overflow here.
      std::optional<int64_t> sum;
      for (const std::string& x : sets[i])
        for (const std::string& y : sets[j])
          if (auto l = linkBetween(x, y)) sum = sum.value_or(0) + l->Bandwidth;
      if (sum) out.push_back({.FromID = networks[i], .ToID = networks[j], .Bandwidth = *sum});
    }
    for (const std::string& n : nodes) {
      // A shown node inside the network itself gets no network-to-node entry, however many links
      // it has there.
      if (sets[i].contains(n)) continue;
      std::optional<int64_t> sum;
      for (const std::string& x : sets[i])
        if (auto l = linkBetween(x, n)) sum = sum.value_or(0) + l->Bandwidth;
      if (sum) out.push_back({.FromID = networks[i], .ToID = n, .ToNode = true, .Bandwidth = *sum});
    }
  }
  // linkBetween answers alike for both orders, so each pair is looked at once; the names follow
  // the record's ends, not i and j.
  for (size_t i = 0; i < nodes.size(); ++i)
    for (size_t j = i + 1; j < nodes.size(); ++j)
      if (auto l = linkBetween(nodes[i], nodes[j]))
        out.push_back(nodeLinkDisplay(*l, srv.getNodeByID(l->NodePair[0].NodeID)->Name,
                                      srv.getNodeByID(l->NodePair[1].NodeID)->Name));
  return out;
}

// Aggregates between two networks in one direction, so results compare as sets.
std::vector<LinkDisplay> Canonical(std::vector<LinkDisplay> v) {
  // Only entries between two networks have a free direction. A network-to-node entry runs from the
  // network, and a node link keeps the direction of its record.
  for (LinkDisplay& d : v)
    if (!d.FromNode && !d.ToNode && d.FromID > d.ToID) std::swap(d.FromID, d.ToID);
  return v;
}

// Bandwidths are stored unchanged, however large: a sum past the 64-bit range
// shows the range's end instead of wrapping round to a negative figure.
TEST_F(Links, DisplaySumsStayInRange) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  const std::string a1 = MakeNode("a1", A), r1 = MakeNode("r1", R);
  // The first two links join A and B, the other two A and r1, so each sum is twice kMax, which
  // wrapped to 64 bits would be -2.
  for (const auto& [from, to] : {std::pair{n1, n2}, {a1, n2}, {r1, n1}, {r1, a1}})
    ASSERT_TRUE(Create(from, "", to, "", kMax));
  const std::map<std::string, NetworkPtr> networks{{A, srv_->getNetworkByID(A)},
                                                   {B, srv_->getNetworkByID(B)}};
  auto got = Canonical(srv_->getLinksInTopo(networks, {{r1, srv_->getNodeByID(r1)}}));
  const auto [a, b] = std::minmax(A, B);
  EXPECT_THAT(got,
              UnorderedElementsAre(LinkDisplay{.FromID = a, .ToID = b, .Bandwidth = kMax},
                                   LinkDisplay{.FromID = A, .ToID = r1, .ToNode = true, .Bandwidth = kMax}));
}

TEST(DisplayLinks, MatchPairwiseComputationOnGeneratedForests) {
  testing::CoreFixture core;
  // 40 networks with two roots can form a chain of at most 39 levels, so this limit leaves room
  // for whatever tree comes out.
  core.conf.Network.MaxTreeDepth = 100;
  auto started = core.Start();
  ASSERT_TRUE(started) << started.error().Message();
  ZERRAServer& srv = **started;
  for (unsigned seed : {1u, 2u, 3u, 4u, 5u}) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    // Gives 0 to n - 1. n must not be zero, as n - 1 would wrap to the largest size_t.
    auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
    // The server is shared by all seeds, so the tag keeps their ids apart.
    const std::string tag = "s" + std::to_string(seed) + "-";
    // Two roots of random trees, built in memory: the computation reads memory only.
    std::vector<Network> nets;
    for (int i = 0; i < 40; ++i) {
      Network n{.ID = tag + "net" + std::to_string(i), .Name = "net" + std::to_string(i)};
      if (i < 2) {
        n.RootID = n.ID;
      } else {
        // The parent is among the networks already made, so no cycle can arise. The reference is
        // used up before the push_back below, which may move the elements.
        Network& parent = nets[pick(nets.size())];
        n.ParentID = parent.ID;
        n.RootID = parent.RootID;
        parent.SubNetworks.push_back(n.ID);
      }
      nets.push_back(std::move(n));
    }
    std::vector<std::string> nodeIDs;
    for (int i = 0; i < 150; ++i) {
      Network& home = nets[pick(nets.size())];
      Node n{.ID = tag + "node" + std::to_string(i),
             .Name = "node" + std::to_string(i),
             .NetworkID = home.ID,
             .RootID = home.RootID};
      home.SubNodes.push_back(n.ID);
      nodeIDs.push_back(n.ID);
      srv.nodes.Set(n.ID, std::make_shared<const Node>(n));
    }
    // Networks are published after the loops above, once their SubNetworks and SubNodes are
    // complete, since the server gets copies.
    for (const Network& n : nets) srv.networks.Set(n.ID, std::make_shared<const Network>(n));
    // Written straight into the maps, without CreateLink's checks, so a link may even join the two
    // roots. The self and duplicate tests keep the one-link-per-pair rule, and fewer than 400
    // links may come out.
    for (int i = 0; i < 400; ++i) {
      const std::string a = nodeIDs[pick(nodeIDs.size())], b = nodeIDs[pick(nodeIDs.size())];
      auto peers = srv.linkPairs.Get(a);
      if (a == b || (peers && (*peers)->Has(b))) continue;
      const std::string id = tag + "link" + std::to_string(i);
      // A pair entry whose link has no record now and then: both sides skip it.
      if (pick(10) != 0)
        srv.links.Set(id, std::make_shared<const Link>(Link{.ID = id,
                                                            .Bandwidth = static_cast<int64_t>(pick(100)) - 20,
                                                            .NodePair = {{{a, "x"}, {b, ""}}}}));
      utils::SetNestedCMap(srv.linkPairs, a, b, id);
      utils::SetNestedCMap(srv.linkPairs, b, a, id);
    }

    for (int round = 0; round < 10; ++round) {
      // The display networks of one network: some of its direct sub-networks, so
      // their subtrees are disjoint; shown nodes anywhere.
      const Network& top = nets[pick(nets.size())];
      std::map<std::string, NetworkPtr> displayed;
      std::vector<std::string> displayedIDs;
      // Each sub-network is kept with a chance of 3 in 4; a top without any leaves an empty map,
      // and then only node links are compared.
      for (const std::string& sub : top.SubNetworks)
        if (pick(4) != 0) {
          displayed.emplace(sub, srv.getNetworkByID(sub));
          displayedIDs.push_back(sub);
        }
      std::map<std::string, NodePtr> shown;
      std::vector<std::string> shownIDs;
      // About a third of all nodes, inside the displayed networks or not, so one link can count
      // both as a node link and in a sum.
      for (const std::string& id : nodeIDs)
        if (pick(3) == 0) {
          shown.emplace(id, srv.getNodeByID(id));
          shownIDs.push_back(id);
        }
      // Both sides need Canonical: the plain way follows creation order, giving net2 to net10,
      // while the server compares strings and puts net10 first.
      EXPECT_THAT(Canonical(srv.getLinksInTopo(displayed, shown)),
                  UnorderedElementsAreArray(Canonical(PairwiseDisplayLinks(srv, displayedIDs, shownIDs))));
    }
  }
}

}  // namespace
}  // namespace zerra::server
