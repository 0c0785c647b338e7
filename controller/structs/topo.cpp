/*
 * Checks a parsed topology and counts its records. Topo::Valid makes one Check for the whole
 * document and sends each root network through TopoNetwork::Valid, which recurses depth first and
 * hands the location tier in force down to nodes and child networks. The sets in Check are shared
 * by all trees, so a network name or node repeated in a different tree is still caught. Links
 * follow in two passes, and the order matters: ValidLinkPairs dereferences both ends without
 * looking, which holds only after the first pass. The first failure ends the run.
 */
#include "controller/structs/topo.h"

#include <utility>

#include "base/printf.h"
#include "service-api/common/node_type.h"

namespace zerra::structs {

Err TopoNode::Valid(std::string_view parent_tier) const {
  if (!commonapi::NodeTypeSupported(Type)) return Errorf("invalid node type %s", Type);
  if (Location) return Location->Valid(parent_tier);
  return {};
}

// What the checks of one document collect across all its trees.
struct TopoNetwork::Check {
  std::set<std::string> networks_seen, nodes_used;
  // Refers to the map inside the Topo being checked, so a Check must not outlive that Topo.
  const std::map<std::string, std::optional<TopoNode>>& nodes;
  const std::set<std::string> tiers;
  int max_levels;  // 0: no bound
};

Err TopoNetwork::Valid(Check& check, int level, std::string_view parent_tier) const {
  if (Name.empty()) return Err::New("network name is empty");
  if (!check.networks_seen.insert(Name).second) return Errorf("network name %s duplicate", Name);
  // Deeper trees could not grow below their last levels and break every walk upwards.
  if (check.max_levels > 0 && level > check.max_levels)
    return Errorf("network tree deeper than %d levels at network %s", check.max_levels, Name);
  // A network with a location hands its own tier down, even an empty one.
  std::string_view tier = parent_tier;
  if (Location) {
    if (Err err = Location->Valid(parent_tier)) return err;
    // The view points into this network's own Location, which stays in place for the whole
    // recursion below.
    tier = Location->Tier;
  }
  for (const auto& t : Tiers)
    if (!check.tiers.contains(t)) return Errorf("network tier %s not exists", t);
  for (const auto& name : Nodes) {
    auto it = check.nodes.find(name);
    if (it == check.nodes.end()) return Errorf("network node %s not exists", name);
    // Existence is tested before the insert, so a misspelled name listed twice is reported as
    // missing, not as a duplicate.
    if (!check.nodes_used.insert(name).second) return Errorf("duplicate node %s used", name);
    if (!it->second) return Err::New("node is empty");
    if (Err err = it->second->Valid(tier)) return err;
  }
  for (const auto& child : Networks) {
    if (!child) return Err::New("network is empty");
    if (Err err = child->Valid(check, level + 1, tier)) return err;
  }
  return {};
}

namespace {

Err ValidLinkEnd(const TopoLinkNode& end, const std::map<std::string, std::optional<TopoNode>>& nodes) {
  auto it = nodes.find(end.Node);
  if (it == nodes.end()) return Errorf("link node %s not exists", end.Node);
  if (!it->second) return Errorf("link node %s is empty", end.Node);
  // An empty interface passes: that end then names only the node.
  if (!end.Interface.empty() && !it->second->Interfaces.contains(end.Interface))
    return Errorf("link node interface %s not found in node %s", end.Interface, end.Node);
  return {};
}

// At most one link joins two nodes, whichever end comes first, and never a node to itself.
Err ValidLinkPairs(const std::vector<std::optional<TopoLink>>& links) {
  // The views point into the strings of links, so no names are copied.
  std::set<std::pair<std::string_view, std::string_view>> pairs;
  for (const auto& link : links) {
    const std::string& a = link->From->Node;
    const std::string& b = link->To->Node;
    if (a == b) return Errorf("link node %s links to itself", a);
    // Sorting the two names gives both directions one key: r1 to r2 and r2 to r1 both become (r1,
    // r2). The error text keeps the order of the document.
    const auto pair = a < b ? std::pair<std::string_view, std::string_view>(a, b)
                            : std::pair<std::string_view, std::string_view>(b, a);
    if (!pairs.insert(pair).second) return Errorf("link between node %s and node %s duplicate", a, b);
  }
  return {};
}

}  // namespace

Err Topo::Valid(int max_tree_depth) const {
  TopoNetwork::Check check{.nodes = Nodes,
                           .tiers = std::set<std::string>(NetworkTiers.begin(), NetworkTiers.end()),
                           .max_levels = max_tree_depth};
  for (const auto& network : Networks) {
    if (!network) return Err::New("network is empty");
    // Roots are level 1, so a bound of 7 refuses the eighth network of a chain.
    if (Err err = network->Valid(check, 1, "")) return err;
  }
  // Links are checked against the node map only: their nodes need not be placed.
  for (const auto& link : Links) {
    if (!link) return Err::New("link is empty");
    if (!link->From) return Err::New("link from node is empty");
    if (!link->To) return Err::New("link to node is empty");
    if (Err err = ValidLinkEnd(*link->From, Nodes)) return err;
    if (Err err = ValidLinkEnd(*link->To, Nodes)) return err;
  }
  return ValidLinkPairs(Links);
}

size_t Topo::RecordCount() const {
  size_t count = Nodes.size() + Links.size();
  // Walks with its own stack, not recursion, so the depth of a tree costs no call stack.
  std::vector<const TopoNetwork*> pending;
  for (const auto& n : Networks)
    if (n) pending.push_back(&*n);
  while (!pending.empty()) {
    const TopoNetwork* n = pending.back();
    pending.pop_back();
    ++count;
    for (const auto& child : n->Networks)
      if (child) pending.push_back(&*child);
  }
  return count;
}

Err ValidTopo(const std::optional<Topo>& topo, int max_tree_depth) {
  if (!topo) return Err::New("topology is empty");
  return topo->Valid(max_tree_depth);
}

}  // namespace zerra::structs
