// The stored inventory as start-up reads it, and the sweep of the records that
// deletions leave behind when their follow-up writes fail (nodes of deleted
// networks, links to deleted nodes, groups of deleted networks, members that no
// longer exist), and of links that older imports stored twice or to their own node.
#pragma once

#include <string>
#include <vector>

#include "controller/structs/records.h"

namespace zerra::server {

// The four collections, each in store order.
struct Inventory {
  std::vector<structs::Network> networks;
  std::vector<structs::Node> nodes;
  std::vector<structs::NodeGroup> groups;
  std::vector<structs::Link> links;
};

// A group that keeps only some of its members.
struct TrimmedGroup {
  std::string id;
  std::vector<std::string> nodes;  // the members that stay
};

// What the sweep took out of an inventory, for the store to follow.
struct Orphans {
  std::vector<std::string> networks;
  std::vector<std::string> nodes;
  std::vector<std::string> links;
  std::vector<std::string> groups;
  std::vector<TrimmedGroup> trimmedGroups;

  bool empty() const {
    return networks.empty() && nodes.empty() && links.empty() && groups.empty() && trimmedGroups.empty();
  }
};

// Takes the orphans out of `inv` and logs a warning for each. Orphans, each step
// counting what the earlier ones dropped: networks below a missing parent (roots
// never are), nodes and groups of networks that do not stay, links with an end on
// a node that does not stay, links from a node to itself and every link of a pair
// of nodes but the first, and group members that do not stay. Dangling ids in
// SubNetworks and SubNodes are left alone. An inventory without any network but
// with other records is left whole: it is a lost collection, not a trace of
// failed deletions.
Orphans dropOrphans(Inventory& inv);

}  // namespace zerra::server
