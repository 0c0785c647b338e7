// Topology files: whole new root trees imported with every record built before
// anything is stored, a failed import taken back out of the store, and one root
// tree exported with its nodes and the links that leave from them.
#include <algorithm>
#include <tuple>
#include <utility>

#include "base/printf.h"
#include "common/error_handler.h"
#include "controller/server/server.h"
#include "controller/utils/json_builder.h"
#include "modules/errors/errors.h"
#include "modules/log/log.h"
#include "modules/uuid/uuid.h"

namespace zerra::server {

namespace {

using structs::Link;
using structs::Network;
using structs::Node;

// One name for every import, so imports wait for each other and each reads the root names only
// after the one before has stored and published its own.
constexpr std::string_view kTopology = "topology";

std::string newID() {
  return uuid::ToString(uuid::New());
}

// A node as the file describes it, not placed in a network yet.
Node nodeFromTopo(const std::string& name, const structs::TopoNode& entry) {
  // The id is fresh on every import and the file's name is only a label. RootID and NetworkID stay
  // empty here, and initNetworkFromTopo reads an empty RootID as "no network has taken this node
  // yet".
  Node n{.ID = newID(),
         .Name = name,
         .Type = entry.Type,
         .Description = entry.Description,
         .Managed = entry.Managed,
         .Location = entry.Location};
  n.TopoInfo = structs::Info{.Interfaces = entry.Interfaces,
                             .Ipmi = entry.Ipmi,
                             .Management = entry.Management,
                             .DeviceInfo = entry.Info};
  n.ServiceNode.emplace();
  // Version 0.0 with build 0 and suffix 0, unavailable until the node reports.
  const structs::NodeService placed{.Version = {.Build = commonapi::Build{}}};
  // A service listed twice is placed once, since try_emplace keeps the first entry, and empty
  // names are dropped: `[svc, ""]` gives the single key svc.
  for (const std::string& service : entry.Services)
    if (!service.empty()) n.Services.try_emplace(service, placed);
  return n;
}

// The records one import places; nothing of them is stored or published yet.
struct Placed {
  std::vector<std::string> roots;  // document order
  // Roots and sub-networks alike, in the order of their ids, because they are moved out of a map
  // keyed by id.
  std::vector<Network> networks;
  std::vector<Node> nodes;
  std::vector<Link> links;
};

// Builds a link record for each entry with both ends in a tree this import creates. `placed` holds
// the names those trees took; `byName` holds every node of the file, so a name can be known and
// still not placed.
Result<std::vector<Link>> linksFromTopo(const std::vector<std::optional<structs::TopoLink>>& entries,
                                        const std::map<std::string, Node>& byName,
                                        const std::set<std::string>& placed) {
  auto recordOf = [&](const std::string& name) -> Result<const Node*> {
    auto it = byName.find(name);
    if (it == byName.end()) return Fail(Errorf("link node ID %q not found", name));
    return &it->second;
  };
  std::vector<Link> out;
  for (const auto& entry : entries) {
    if (!entry || !entry->From || !entry->To) continue;
    const structs::TopoLinkNode& from = *entry->From;
    const structs::TopoLinkNode& to = *entry->To;
    const bool fromPlaced = placed.contains(from.Node), toPlaced = placed.contains(to.Node);
    // Comes before the lookups, so a link inside a skipped root is passed over without an error,
    // even when its names are unknown.
    if (!fromPlaced && !toPlaced) continue;
    auto a = recordOf(from.Node);
    if (!a) return Fail(a.error());
    auto b = recordOf(to.Node);
    if (!b) return Fail(b.error());
    // Roots are compared, not networks: t1 in T and c2 in T's sub-network C1 may be linked, as
    // both carry T's id. A link with one end under a skipped root is refused, which ends the whole
    // import.
    if (fromPlaced != toPlaced || (*a)->RootID != (*b)->RootID)
      return Fail(Errorf("link node %s and node %s not in the same network", from.Node, to.Node));
    // The file's direction is kept, and it matters later: export picks links by their first end.
    out.push_back(Link{.ID = newID(),
                       .Description = entry->Description,
                       .Bandwidth = entry->Bandwidth,
                       .NodePair = {structs::LinkNode{(*a)->ID, from.Interface},
                                    structs::LinkNode{(*b)->ID, to.Interface}}});
  }
  return out;
}

// One query for the whole batch, {"id": [...]}, so a deletion takes one request however many
// records there are.
template <class T>
std::string idsQuery(const std::vector<T>& records) {
  std::vector<std::string> ids;
  ids.reserve(records.size());
  for (const T& r : records) ids.push_back(r.ID);
  auto q = utils::JBuilder();
  q.Set("id", ids);
  return q.Build();
}

// Deletes what one request of a failed import may have placed; an id that is not
// stored is no failure. A failure is only logged.
template <class T>
void rollback(const docdb::Collection<T>& coll, const std::vector<T>& records, std::string_view line) {
  if (records.empty()) return;
  if (Err e = coll.DeleteRecords(idsQuery(records))) log::R().Errorf("%s", line);
}

struct TopoColls {
  std::shared_ptr<docdb::Collection<Network>> networks;
  std::shared_ptr<docdb::Collection<Link>> links;
  std::shared_ptr<docdb::Collection<Node>> nodes;
};

// One request per kind, nodes, links, networks. When one fails, every kind sent so
// far (the failing one included, which may be partly stored) is deleted again.
Err storePlaced(const TopoColls& c, const Placed& p) {
  // `kinds` counts the requests sent so far, the failing one included: 2 deletes nodes and links.
  // Each deletion is tried even if the one before failed.
  auto undo = [&](int kinds) {
    rollback(*c.nodes, p.nodes, "failed to rollback deleting nodes");
    if (kinds > 1) rollback(*c.links, p.links, "failed to rollback deleting links");
    if (kinds > 2) rollback(*c.networks, p.networks, "failed to rollback deleting networks");
  };
  // An empty batch sends no request, so a file whose roots all exist already leaves the store
  // untouched.
  if (!p.nodes.empty())
    if (Err e = c.nodes->AddRecords(p.nodes)) {
      undo(1);
      return Errorf("create nodes failed, err = %w", e);
    }
  if (!p.links.empty())
    if (Err e = c.links->AddRecords(p.links)) {
      undo(2);
      return Errorf("create links failed, err = %w", e);
    }
  // Networks go last, so no stored network lists nodes that have not been stored yet.
  if (!p.networks.empty())
    if (Err e = c.networks->AddRecords(p.networks)) {
      undo(3);
      return Errorf("create networks failed, err = %w", e);
    }
  return {};
}

Result<TopoColls> openTopoColls(const ZERRAServer& srv) {
  auto networks = srv.getNetworkColl();
  if (!networks) return Fail(networks.error());
  auto links = srv.getLinkColl();
  if (!links) return Fail(links.error());
  auto nodes = srv.getNodeColl();
  if (!nodes) return Fail(nodes.error());
  return TopoColls{*networks, *links, *nodes};
}

// Networks with the new roots, nodes, links with their node pairs; answers the new nodes.
std::vector<std::shared_ptr<const Node>> publishPlaced(ZERRAServer& srv, Placed& placed) {
  // Networks are set before the root list grows, so whoever finds a new id in the list can also
  // find its record.
  for (Network& n : placed.networks) {
    // Copied first, because the move in the next statement empties the id inside the record.
    std::string id = n.ID;
    srv.networks.Set(id, std::make_shared<const Network>(std::move(n)));
  }
  if (!placed.roots.empty()) {
    // The list is copied, extended and swapped in whole; a reader that holds the old list keeps it
    // unchanged.
    auto next = std::make_shared<std::vector<std::string>>(*srv.Roots());
    next->insert(next->end(), placed.roots.begin(), placed.roots.end());
    srv.roots.store(std::move(next));
  }
  std::vector<std::shared_ptr<const Node>> created;
  for (Node& n : placed.nodes) {
    std::string id = n.ID;
    created.push_back(std::make_shared<const Node>(std::move(n)));
    srv.nodes.Set(id, created.back());
  }
  for (Link& l : placed.links) {
    const std::string a = l.NodePair[0].NodeID, b = l.NodePair[1].NodeID, id = l.ID;
    srv.links.Set(id, std::make_shared<const Link>(std::move(l)));
    // Stored under both ends, so a lookup works from either node. linksByPairs relies on this when
    // it halves the links it met inside the subtree.
    utils::SetNestedCMap(srv.linkPairs, a, b, id);
    utils::SetNestedCMap(srv.linkPairs, b, a, id);
  }
  return created;
}

structs::TopoLink topoLink(const Link& l, const std::map<std::string, std::string>& nodeNames) {
  auto nameOf = [&](const std::string& id) {
    auto it = nodeNames.find(id);
    // An id outside the exported tree gets an empty name. Only the second end can be such an id,
    // since ExportTopoNetwork selects links by the first.
    return it == nodeNames.end() ? std::string() : it->second;
  };
  return structs::TopoLink{
      .From = structs::TopoLinkNode{nameOf(l.NodePair[0].NodeID), l.NodePair[0].Interface},
      .To = structs::TopoLinkNode{nameOf(l.NodePair[1].NodeID), l.NodePair[1].Interface},
      .Bandwidth = l.Bandwidth,
      .Description = l.Description};
}

// Returns references into `l`, so the key must not outlive it. The entry and both its ends must be
// set, as topoLink makes them.
auto linkOrder(const std::optional<structs::TopoLink>& l) {
  return std::tie(l->From->Node, l->From->Interface, l->To->Node, l->To->Interface, l->Bandwidth,
                  l->Description);
}

}  // namespace

Err ZERRAServer::checkTopoSize(const structs::Topo& topo) const {
  const size_t records = topo.RecordCount();
  // The cap itself is allowed: with 120, 120 records pass and 121 are refused. cmp_greater
  // compares the signed and unsigned values by their numbers, so a negative cap refuses every file
  // instead of turning into a huge limit.
  const int64_t most = Conf->Network.MaxImportRecords;
  if (std::cmp_greater(records, most))
    return Errorf(
        "topology holds %d records (networks, nodes and links), more than network.max_import_records %d",
        records, most);
  return {};
}

Err ZERRAServer::validTopo(const structs::Topo& topo) const {
  return topo.Valid(Conf->Network.MaxTreeDepth);
}

// Faults of the file come back as param_invalid, and failures while building or storing as
// internal. A lock that cannot be taken returns its own error unchanged.
Err ZERRAServer::LoadTopoNetworks(const structs::Topo& topo) {
  // A refused file must not hold node registrations behind it.
  if (Err e = checkTopoSize(topo))
    return common::NewError("shared.request.param_invalid", errors::WithReason(e.Message()));
  auto guard = ScopedLock(kTopology);
  if (!guard) return guard.error();
  if (Err e = validTopo(topo))
    return common::NewError("shared.request.param_invalid", errors::WithReason(e.Message()));
  if (Err e = loadTopo(topo))
    return common::NewError("shared.system.internal", errors::WithReason(e.Message()));
  return {};
}

// Expects a topology that has passed validTopo, since initNetworkFromTopo recurses without a depth
// limit of its own. Memory changes only after the last store request has succeeded.
Err ZERRAServer::loadTopo(const structs::Topo& topo) {
  auto colls = openTopoColls(*this);
  if (!colls) return colls.error();

  std::map<std::string, Node> byName;
  for (const auto& [name, entry] : topo.Nodes)
    if (entry) byName.emplace(name, nodeFromTopo(name, *entry));

  std::set<std::string> existing;
  for (const auto& root : getRootNetworks()) existing.insert(root->Name);
  Placed placed;
  std::map<std::string, Network> made;
  std::set<std::string> placedNames;
  for (const auto& entry : topo.Networks) {
    // An existing root is skipped whole and never merged, so nodes or sub-networks the file adds
    // under it are ignored.
    if (!entry || existing.contains(entry->Name)) continue;
    auto root = initNetworkFromTopo(*entry, byName, "", "", made, placedNames, topo.NetworkTiers);
    if (!root) return root.error();
    placed.roots.push_back(root->ID);
  }
  for (auto& [id, network] : made) placed.networks.push_back(std::move(network));

  // Runs after all roots are built, since it reads the RootID set on the nodes, and before the
  // loop below moves those nodes out of `byName`.
  auto linkRecords = linksFromTopo(topo.Links, byName, placedNames);
  if (!linkRecords) return linkRecords.error();
  placed.links = std::move(*linkRecords);
  for (auto& [name, node] : byName)
    if (placedNames.contains(name)) placed.nodes.push_back(std::move(node));

  if (Err e = storePlaced(*colls, placed)) return e;

  // Announced last, when the node, its network and its links can all be found in memory.
  for (const auto& n : publishPlaced(*this, placed)) emitNodeCreated(*n);
  return {};
}

// Builds one network and, by recursion, everything below it. An empty `parentID` marks a root.
// Nodes are claimed in `byName` on the way down; a record enters `made` once its children are
// done.
Result<Network> ZERRAServer::initNetworkFromTopo(const structs::TopoNetwork& entry,
                                                 std::map<std::string, Node>& byName,
                                                 const std::string& parentID, const std::string& rootID,
                                                 std::map<std::string, Network>& made,
                                                 std::set<std::string>& placedNames,
                                                 const std::vector<std::string>& networkTiers) const {
  Network n{.ID = newID(),
            .Name = entry.Name,
            .Description = entry.Description,
            .Tiers = entry.Tiers,
            .ParentID = parentID,
            .Location = entry.Location};
  n.RootID = rootID.empty() ? n.ID : rootID;
  for (const std::string& name : entry.Nodes) {
    auto it = byName.find(name);
    // A RootID already set means another list took this node, which gets the same error as an
    // unknown name.
    if (it == byName.end() || !it->second.RootID.empty()) return Fail(Errorf("node ID %q not found", name));
    it->second.RootID = n.RootID;
    it->second.NetworkID = n.ID;
    n.SubNodes.push_back(it->second.ID);
    placedNames.insert(name);
  }
  for (const auto& child : entry.Networks) {
    if (!child) continue;
    auto sub = initNetworkFromTopo(*child, byName, n.ID, n.RootID, made, placedNames, networkTiers);
    if (!sub) return Fail(sub.error());
    n.SubNetworks.push_back(sub->ID);
  }
  if (parentID.empty()) n.NetworkTiers = networkTiers;
  // Stored only now, when SubNetworks is complete: `made` takes a copy, and later changes to `n`
  // would not reach it.
  made[n.ID] = n;
  return n;
}

Result<structs::Topo> ZERRAServer::ExportTopoNetwork(const std::string& networkID) const {
  auto root = getNetworkByID(networkID);
  if (!root) return Fail(common::NewError("zerra.network.not_found", errors::WithMeta("id", networkID)));
  if (!isRootNetwork(networkID))
    return Fail(common::NewError("shared.request.param_invalid", errors::WithMeta("id", networkID),
                                 errors::WithReason("can only export root network")));
  structs::Topo topo{.NetworkTiers = root->NetworkTiers};
  std::map<std::string, std::string> nodeNames;  // node id -> name
  // Fills `topo` and `nodeNames` along the way, so it must run before the links are filtered by
  // those names.
  topo.Networks.push_back(convertNetworkToTopo(root, topo, nodeNames));
  links.ForEach([&](const std::string&, const std::shared_ptr<const Link>& l) {
    if (nodeNames.contains(l->NodePair[0].NodeID)) topo.Links.emplace_back(topoLink(*l, nodeNames));
  });
  // The map's order is not fixed; a sorted list makes the same tree the same document.
  std::sort(topo.Links.begin(), topo.Links.end(),
            [](const auto& x, const auto& y) { return linkOrder(x) < linkOrder(y); });
  return topo;
}

}  // namespace zerra::server
