// The interface table of a node: adding, changing or renaming and removing an
// interface, with the links that name it at this node following a rename and going
// with a removal. Every change holds "topology" and then the node's lock, so link
// creation and change, which check interface names under "topology" alone, never
// see a table half changed. A table is never edited: a new one is stored whole and
// published with a new node record once the store took it.
#include <utility>

#include "base/text.h"
#include "common/error_handler.h"
#include "controller/server/server.h"
#include "controller/server/store_ops.h"
#include "controller/utils/json_builder.h"
#include "modules/errors/errors.h"
#include "modules/log/log.h"

namespace zerra::server {

namespace {

using structs::Interface;
using NodePtr = std::shared_ptr<const structs::Node>;
using LinkPtr = std::shared_ptr<const structs::Link>;
using Table = std::map<std::string, Interface>;

constexpr std::string_view kTopology = "topology";

Err interfaceInvalid(const std::string& name) {
  return common::NewError("shared.request.param_invalid", errors::WithMeta("interface", name),
                          errors::WithReason("interface not valid"));
}
Err interfaceExists(const std::string& name) {
  return common::NewError("shared.resource.already_exists", errors::WithMeta("interface", name));
}
Err interfaceMissing(const std::string& name) {
  return common::NewError("shared.resource.not_found", errors::WithMeta("interface", name));
}
Err nodeNotFound(const std::string& id) {
  return common::NewError("zerra.node.not_found", errors::WithMeta("id", id));
}

bool hasInterface(const structs::Node& node, const std::string& name) {
  return node.TopoInfo && node.TopoInfo->Interfaces.contains(name);
}

// Both locks, "topology" first; released in the opposite order.
struct NodeLocks {
  LockGuard topology, node;
};

Result<NodeLocks> lockTopologyAndNode(ZERRAServer& srv, const std::string& nodeID) {
  auto topology = srv.ScopedLock(kTopology);
  if (!topology) return Fail(topology.error());
  auto node = srv.ScopedLock(nodeID);
  if (!node) return Fail(node.error());
  return NodeLocks{std::move(*topology), std::move(*node)};
}

// The node's links (found through its pair-index entry) with an end at `nodeID`
// naming `name`.
std::vector<LinkPtr> linksNaming(const ZERRAServer& srv, const std::string& nodeID, const std::string& name) {
  std::vector<LinkPtr> out;
  auto peers = srv.linkPairs.Get(nodeID);
  if (!peers) return out;
  for (const auto& [peer, linkID] : (*peers)->Items()) {
    auto link = srv.getLinkByID(linkID);
    if (!link) continue;
    for (const structs::LinkNode& end : link->NodePair)
      if (end.NodeID == nodeID && end.Interface == name) {
        out.push_back(std::move(link));
        break;
      }
  }
  return out;
}

// The collections "Node" and "Link", opened in this order.
struct Colls {
  std::shared_ptr<docdb::Collection<structs::Node>> nodes;
  std::shared_ptr<docdb::Collection<structs::Link>> links;
};

Result<Colls> openNodeAndLinkColls(const ZERRAServer& srv) {
  auto nodes = srv.getNodeColl();
  if (!nodes) return Fail(nodes.error());
  auto links = srv.getLinkColl();
  if (!links) return Fail(links.error());
  return Colls{std::move(*nodes), std::move(*links)};
}

// Stores the node's new table whole and then publishes the node with it; a record
// the store does not find counts as a failure too.
Err storeInterfaces(ZERRAServer& srv, const docdb::Collection<structs::Node>& coll, const NodePtr& node,
                    Table table) {
  auto next = std::make_shared<structs::Node>(*node);
  const bool hadDetails = srv.detailsStored(*next);
  structs::Info& details = next->TopoInfo ? *next->TopoInfo : next->TopoInfo.emplace();
  details.Interfaces = std::move(table);
  // A stored record without details cannot take a key below them.
  const std::string update =
      hadDetails ? oneField("topoinfo.interfaces", details.Interfaces) : oneField("topoinfo", details);
  if (auto r = coll.UpdateRecord(idQuery(node->ID), update); r.err || !r.exist)
    return common::NewError("shared.system.internal", errors::WithReason("update node interface failed"));
  if (!hadDetails) srv.unstoredDetails.Remove(node->ID);
  srv.nodes.SetIfPresent(node->ID, std::move(next));
  return {};
}

}  // namespace

Err ZERRAServer::AddNodeInterface(const std::string& nodeID, const std::string& name,
                                  const Interface& newInterface) {
  auto locks = lockTopologyAndNode(*this, nodeID);
  if (!locks) return locks.error();
  if (!newInterface.Valid()) return interfaceInvalid(name);
  NodePtr node = getNodeByID(nodeID);
  if (!node) return nodeNotFound(nodeID);
  if (hasInterface(*node, name)) return interfaceExists(name);
  auto nodeColl = getNodeColl();
  if (!nodeColl) return nodeColl.error();

  Table table = node->TopoInfo ? node->TopoInfo->Interfaces : Table{};
  table.emplace(name, newInterface);
  return storeInterfaces(*this, **nodeColl, node, std::move(table));
}

Err ZERRAServer::UpdateNodeInterface(const std::string& nodeID, const std::string& oldName,
                                     const std::string& newName, const Interface& newInterface) {
  auto locks = lockTopologyAndNode(*this, nodeID);
  if (!locks) return locks.error();
  if (!newInterface.Valid()) return interfaceInvalid(newName);
  NodePtr node = getNodeByID(nodeID);
  if (!node) return nodeNotFound(nodeID);
  if (!hasInterface(*node, oldName)) return interfaceMissing(oldName);
  if (newName != oldName && hasInterface(*node, newName)) return interfaceExists(newName);
  auto colls = openNodeAndLinkColls(*this);
  if (!colls) return colls.error();

  Table table = node->TopoInfo->Interfaces;
  table.erase(oldName);
  table.emplace(newName, newInterface);
  if (Err e = storeInterfaces(*this, *colls->nodes, node, std::move(table))) return e;
  if (newName == oldName) return {};

  // The table is stored: the links follow in memory whatever the store answers.
  for (const LinkPtr& link : linksNaming(*this, nodeID, oldName)) {
    auto next = std::make_shared<structs::Link>(*link);
    for (structs::LinkNode& end : next->NodePair)
      if (end.NodeID == nodeID && end.Interface == oldName) end.Interface = newName;
    auto r = colls->links->UpdateRecord(idQuery(link->ID), oneField("nodepair", next->NodePair));
    // Names come from outside: escaped, a line break in one cannot start a log line.
    if (!r.exist)
      log::R().Errorf("failed to find link %s in db when updating node %s interface from %s to %s", link->ID,
                      nodeID, EscapeControl(oldName), EscapeControl(newName));
    else if (r.err)
      log::R().Errorf("failed to update link %s when updating node %s interface from %s to %s", link->ID,
                      nodeID, EscapeControl(oldName), EscapeControl(newName));
    links.SetIfPresent(link->ID, std::move(next));
  }
  return {};
}

Err ZERRAServer::RemoveNodeInterface(const std::string& nodeID, const std::string& name) {
  auto locks = lockTopologyAndNode(*this, nodeID);
  if (!locks) return locks.error();
  NodePtr node = getNodeByID(nodeID);
  if (!node) return nodeNotFound(nodeID);
  if (!hasInterface(*node, name)) return interfaceMissing(name);
  auto colls = openNodeAndLinkColls(*this);
  if (!colls) return colls.error();

  Table table = node->TopoInfo->Interfaces;
  table.erase(name);
  if (Err e = storeInterfaces(*this, *colls->nodes, node, std::move(table))) return e;

  std::vector<std::string> doomed;
  for (const LinkPtr& link : linksNaming(*this, nodeID, name)) doomed.push_back(link->ID);
  if (doomed.empty()) return {};
  // The links go from memory whatever the store answers.
  if (colls->links->DeleteRecords(idQuery(doomed)))
    log::R().Errorf("failed to delete links when deleting node %s interface %s", nodeID, EscapeControl(name));
  forgetLinks(doomed);
  return {};
}

}  // namespace zerra::server
