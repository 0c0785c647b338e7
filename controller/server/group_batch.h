// What the node groups give a batch of nodes, apart from the server so the
// management seam can name it without the whole core.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "controller/structs/records.h"

namespace zerra::server {

// The answer of GetNodeGroupIDsAndConfigsUnderNodeBatch.
struct NodeGroupsOfNodes {
  // Every given node -> service -> the group of that service that holds the node.
  std::map<std::string, std::map<std::string, std::shared_ptr<const structs::NodeGroup>>> groups;
  std::map<std::string, std::string> configs;  // node in some group -> group configuration
};

}  // namespace zerra::server
