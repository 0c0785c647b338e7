// The topology file: whole root networks in one YAML document, the nodes they place
// by name, the links between node interfaces and the network tiers the trees may use.
// Entries that a document leaves null are kept as absent, so validation can name them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/err.h"
#include "base/yaml.h"
#include "controller/structs/records.h"

namespace zerra::structs {

struct TopoNode {
  NodeType Type{};
  std::string Description{};
  std::optional<structs::Location> Location{};
  bool Managed = false;
  std::vector<std::string> Services{};
  std::map<std::string, Interface> Interfaces{};
  std::optional<structs::Ipmi> Ipmi{};
  std::optional<structs::Management> Management{};
  std::optional<DeviceInfo> Info{};

  // "node is empty" is the caller's check; here the type and the location.
  Err Valid(std::string_view parent_tier) const;
  friend bool operator==(const TopoNode&, const TopoNode&) = default;
};

struct TopoNetwork {
  std::string Name{};
  std::string Description{};
  std::vector<std::string> Tiers{};
  std::optional<structs::Location> Location{};
  std::vector<std::string> Nodes{};  // node names
  std::vector<std::optional<TopoNetwork>> Networks{};

  struct Check;
  // Checks this network, `level` levels down from the top (the top is level 1), and
  // its subtree.
  Err Valid(Check& check, int level, std::string_view parent_tier) const;
  friend bool operator==(const TopoNetwork&, const TopoNetwork&) = default;
};

struct TopoLinkNode {
  std::string Node{};       // a node name of the document
  std::string Interface{};  // an interface name of that node, or empty
  friend bool operator==(const TopoLinkNode&, const TopoLinkNode&) = default;
};

struct TopoLink {
  std::optional<TopoLinkNode> From{};
  std::optional<TopoLinkNode> To{};
  int64_t Bandwidth = 0;
  std::string Description{};
  friend bool operator==(const TopoLink&, const TopoLink&) = default;
};

struct Topo {
  std::vector<std::optional<TopoNetwork>> Networks{};
  std::map<std::string, std::optional<TopoNode>> Nodes{};  // by node name
  std::vector<std::optional<TopoLink>> Links{};
  std::vector<std::string> NetworkTiers{};

  // Stops at the first failure; its text is the answer. Network trees deeper than
  // `max_tree_depth` levels are refused (0: no bound).
  Err Valid(int max_tree_depth = 0) const;
  // Networks (whole trees), nodes and links: what an import would store.
  size_t RecordCount() const;
  friend bool operator==(const Topo&, const Topo&) = default;
};

// Valid of a document that may be absent ("topology is empty").
Err ValidTopo(const std::optional<Topo>& topo, int max_tree_depth = 0);

// Reads a topology document; an empty or null document is absent. The YAML is read
// within `limits`, and repeated mapping keys are refused.
Result<std::optional<Topo>> ParseTopo(std::string_view yaml_text, const yaml::Limits& limits = {});
// The reading limits for a document whose network trees may be `max_tree_depth`
// levels deep (network.max_tree_depth): never below the default limits.
yaml::Limits TopoLimits(int max_tree_depth);

// Writes the document; entries that are empty (or false, or absent) are left out
// where the format allows it, the four top-level keys are always written.
std::string MarshalTopo(const Topo& topo);

}  // namespace zerra::structs
