#include "controller/structs/topo.h"

#include "base/printf.h"
#include "service-api/common/node_type.h"

namespace zerra::structs {

Err TopoNode::Valid(std::string_view parent_tier) const {
  if (!commonapi::NodeTypeSupported(Type)) return Errorf("invalid node type %s", Type);
  if (Location) return Location->Valid(parent_tier);
  return {};
}

Err TopoNetwork::Valid(std::set<std::string>& networks_seen, std::set<std::string>& nodes_used,
                       const std::map<std::string, std::optional<TopoNode>>& nodes,
                       const std::set<std::string>& tiers, std::string_view parent_tier) const {
  if (!networks_seen.insert(Name).second) return Errorf("network name %s duplicate", Name);
  // A network with a location hands its own tier down, even an empty one.
  std::string_view tier = parent_tier;
  if (Location) {
    if (Err err = Location->Valid(parent_tier)) return err;
    tier = Location->Tier;
  }
  for (const auto& t : Tiers)
    if (!tiers.contains(t)) return Errorf("network tier %s not exists", t);
  for (const auto& name : Nodes) {
    auto it = nodes.find(name);
    if (it == nodes.end()) return Errorf("network node %s not exists", name);
    if (!nodes_used.insert(name).second) return Errorf("duplicate node %s used", name);
    if (!it->second) return Err::New("node is empty");
    if (Err err = it->second->Valid(tier)) return err;
  }
  for (const auto& child : Networks) {
    if (!child) return Err::New("network is empty");
    if (Err err = child->Valid(networks_seen, nodes_used, nodes, tiers, tier)) return err;
  }
  return {};
}

namespace {

Err ValidLinkEnd(const TopoLinkNode& end, const std::map<std::string, std::optional<TopoNode>>& nodes) {
  auto it = nodes.find(end.Node);
  if (it == nodes.end()) return Errorf("link node %s not exists", end.Node);
  if (!it->second) return Errorf("link node %s is empty", end.Node);
  if (!end.Interface.empty() && !it->second->Interfaces.contains(end.Interface))
    return Errorf("link node interface %s not found in node %s", end.Interface, end.Node);
  return {};
}

}  // namespace

Err Topo::Valid() const {
  const std::set<std::string> tiers(NetworkTiers.begin(), NetworkTiers.end());
  std::set<std::string> networks_seen, nodes_used;
  for (const auto& network : Networks) {
    if (!network) return Err::New("network is empty");
    if (Err err = network->Valid(networks_seen, nodes_used, Nodes, tiers, "")) return err;
  }
  // Links are checked against the node map only: their nodes need not be placed.
  for (const auto& link : Links) {
    if (!link) return Err::New("link is empty");
    if (!link->From) return Err::New("link from node is empty");
    if (!link->To) return Err::New("link to node is empty");
    if (Err err = ValidLinkEnd(*link->From, Nodes)) return err;
    if (Err err = ValidLinkEnd(*link->To, Nodes)) return err;
  }
  return {};
}

Err ValidTopo(const std::optional<Topo>& topo) {
  if (!topo) return Err::New("topology is empty");
  return topo->Valid();
}

}  // namespace zerra::structs
