// The controller's inventory records as a plug-in sees them: each conversion is
// written once and used wherever a record of its kind goes to a plug-in. Node
// records are published copy-on-write, so a node record held is a consistent
// snapshot of the node and its services and no node lock is needed to read it.
#pragma once

#include <optional>
#include <set>
#include <string>

#include "controller/structs/records.h"
#include "service-api/controller/records.h"

namespace zerra::server {

class ZERRAServer;

// Coordinates only when not all three are 0 (NaN counts as not 0).
std::optional<commonapi::Location> convertLocationToAPILocation(
    const std::optional<structs::Location>& location);
std::optional<commonapi::NodeInfo> convertInfoToAPIInfo(const std::optional<structs::Info>& info);
// The node as `service` sees it, with that service's group holding the node (or none).
capi::Node convertNodeToAPINode(const ZERRAServer& srv, const structs::Node& node, const std::string& service,
                                const structs::NodeGroup* group);
// ID and parameters in stored order; Source left 0.
std::vector<capi::ConfigOp> convertConfigOpsToAPI(const std::vector<structs::ConfigOp>& ops);
capi::NodeGroup convertNodeGroupToAPINodeGroup(const structs::NodeGroup& group);
// The network with its sub-networks at any depth; none for an unknown id. `path`
// holds the networks above it on the walk: one met again is a cycle in stored data
// and is left out.
std::optional<capi::Network> convertNetworkToAPINetwork(const ZERRAServer& srv, const std::string& networkID,
                                                        std::set<std::string>& path);

}  // namespace zerra::server
