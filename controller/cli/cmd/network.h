// zerracli's network and link commands: the tree of root networks, the topology
// view of one network, every visible network in depth, the nodes of a network,
// network changes, the topology file in and out, and the links of a node.
#pragma once

#include <iosfwd>
#include <string>

#include "controller/proto/management/zerra_management.pb.h"
#include "modules/cmdline/command.h"

namespace zerra::cli::cmd {

// Mounts `network` on the root and registers the root's login flags.
void addNetworkCmd(cmdline::Command& root);
// Mounts `link` on the root.
void addLinkCmd(cmdline::Command& root);

// One network of the tree and its sub-networks, box-drawn below `prefix`; a
// first (root) line has no connector.
void printTreeList(std::ostream& out, const zerra_management::Network_List_Topo& network,
                   const std::string& prefix, bool isFirst, bool isLast);
// A network in depth: its fields, nodes, then sub-networks two blanks deeper.
void printNetwork(std::ostream& out, const zerra_management::Network& network, const std::string& prefix);

}  // namespace zerra::cli::cmd
