// The stored inventory read at start, the topology file, and the collections'
// openers.
#include <utility>

#include "base/file.h"
#include "base/printf.h"
#include "controller/server/server.h"
#include "controller/structs/collections.h"
#include "controller/structs/topo.h"
#include "controller/utils/json_builder.h"
#include "modules/log/log.h"

namespace zerra::server {

namespace {

// The name and the options both come from T, so the four getters further down differ only in their
// record type. A store that lacks the collection gets it created here, with the options listed for
// its name.
template <class T>
Result<std::shared_ptr<docdb::Collection<T>>> openColl(const docdb::Database& db) {
  constexpr std::string_view name = structs::CollName<T>();
  const docdb::CollOptions options = structs::GetDocDBCollOptions(name);
  return docdb::FindOrCreateCollection<T>(db, name, &options);
}

// Takes the opener's Result as it comes, so a collection that fails to open and one that fails to
// list reach readInventory as the same kind of error.
template <class T>
Result<Inventory::Records<T>> readAll(Result<std::shared_ptr<docdb::Collection<T>>> coll) {
  if (!coll) return Fail(coll.error());
  return (*coll)->ListAllShared();
}

// States read from the store are not trusted: a node is offline or unregistered
// and its services unavailable until it registers again.
void resetLoadedNode(structs::Node& n) {
  // A missing ServiceNode becomes a default one, whose state is unregistered. Of the stored states
  // only online is rewritten, so a node in maintenance is still in maintenance after a restart.
  if (!n.ServiceNode)
    n.ServiceNode.emplace();
  else if (n.ServiceNode->State == commonapi::NodeStateOnline)
    n.ServiceNode->State = commonapi::NodeStateOffline;
  // Details that are present stay as stored, even when some of their parts are unset. Filled-in
  // details get three empty parts and leave DeviceParam unset.
  if (!n.TopoInfo)
    n.TopoInfo = structs::Info{
        .Ipmi = structs::Ipmi{}, .Management = structs::Management{}, .DeviceInfo = structs::DeviceInfo{}};
  for (auto& [name, service] : n.Services) service.State = commonapi::ServiceStateUnavailable;
}

// Publishes the records themselves, and lets go of the list as it goes.
template <class Map, class T>
void publishAll(Map& map, Inventory::Records<T>& records) {
  for (std::shared_ptr<T>& r : records) {
    // The id is copied out first because the move on the next line empties r. The pointer also
    // turns const there, so changes to a record have to be made before it is published.
    std::string id = r->ID;
    map.Set(id, std::shared_ptr<const T>(std::move(r)));
  }
  // The moved-from pointers are null; emptying the list leaves no null records behind in the
  // inventory.
  records = {};
}

}  // namespace

// The getters keep no handle between calls, and a caller has to check the Result before using the
// collection.
Result<std::shared_ptr<docdb::Collection<structs::Network>>> ZERRAServer::getNetworkColl() const {
  return openColl<structs::Network>(docdbHandler);
}
Result<std::shared_ptr<docdb::Collection<structs::Node>>> ZERRAServer::getNodeColl() const {
  return openColl<structs::Node>(docdbHandler);
}
Result<std::shared_ptr<docdb::Collection<structs::Link>>> ZERRAServer::getLinkColl() const {
  return openColl<structs::Link>(docdbHandler);
}
Result<std::shared_ptr<docdb::Collection<structs::NodeGroup>>> ZERRAServer::getNodeGroupColl() const {
  return openColl<structs::NodeGroup>(docdbHandler);
}

// Returns at the first kind that fails, so the caller gets all four lists or an error, never a
// part of the inventory.
Result<Inventory> ZERRAServer::readInventory() const {
  Inventory inv;
  auto networkRecords = readAll(getNetworkColl());
  if (!networkRecords) return Fail(networkRecords.error());
  inv.networks = std::move(*networkRecords);
  auto nodeRecords = readAll(getNodeColl());
  if (!nodeRecords) return Fail(nodeRecords.error());
  inv.nodes = std::move(*nodeRecords);
  auto groupRecords = readAll(getNodeGroupColl());
  if (!groupRecords) return Fail(groupRecords.error());
  inv.groups = std::move(*groupRecords);
  auto linkRecords = readAll(getLinkColl());
  if (!linkRecords) return Fail(linkRecords.error());
  inv.links = std::move(*linkRecords);
  return inv;
}

// A failure is only logged: the orphans stay out of memory and the next start
// finds them again.
void ZERRAServer::deleteOrphans(const Orphans& orphans) const {
  auto deleteAll = [](const auto& coll, const std::vector<std::string>& ids, const char* kind) {
    if (ids.empty()) return;
    auto query = utils::JBuilder();
    // The whole list goes into one query, so one call deletes all orphans of that kind.
    query.Set("id", ids);
    Err e = coll ? (*coll)->DeleteRecords(query.Build()) : coll.error();
    if (e) log::R().Errorf("failed to delete orphaned %s: %v", kind, e);
  };
  deleteAll(getNetworkColl(), orphans.networks, "networks");
  deleteAll(getNodeColl(), orphans.nodes, "nodes");
  deleteAll(getLinkColl(), orphans.links, "links");
  deleteAll(getNodeGroupColl(), orphans.groups, "node groups");
  if (orphans.trimmedGroups.empty()) return;
  auto groups = getNodeGroupColl();
  // One update per group, since each has its own list of remaining members. A group that fails is
  // logged and the loop goes on.
  for (const TrimmedGroup& g : orphans.trimmedGroups) {
    auto query = utils::JBuilder();
    query.Set("id", g.id);
    auto update = utils::JBuilder();
    update.Set("nodes", g.nodes);
    Err e = groups ? (*groups)->UpdateRecords(query.Build(), update.Build()) : groups.error();
    if (e) log::R().Errorf("failed to remove missing nodes from node group %s: %v", g.id, e);
  }
}

// Roots, resets and link pairs are worked out first, because publishAll moves the records out of
// the lists. The nodes can be changed in place only while no reader shares them.
void ZERRAServer::publishInventory(Inventory inv) {
  auto rootIDs = std::make_shared<std::vector<std::string>>();
  // Keeps the order of the store: net-root-2, net-child, net-root-1 gives net-root-2, net-root-1.
  for (const auto& n : inv.networks)
    if (n->ParentID.empty()) rootIDs->push_back(n->ID);
  for (const auto& n : inv.nodes) {
    // Has to come before the reset, which fills TopoInfo in; afterwards nothing would tell that
    // the store holds no details for this node.
    if (!n->TopoInfo) unstoredDetails.Set(n->ID, true);
    resetLoadedNode(*n);
  }
  for (const auto& l : inv.links) {
    // Entered from both ends, so either node finds its peer: l-1 between n-online and n-bare is
    // found under n-online, then n-bare, and the other way round.
    const std::string& a = l->NodePair[0].NodeID;
    const std::string& b = l->NodePair[1].NodeID;
    utils::SetNestedCMap(linkPairs, a, b, l->ID);
    utils::SetNestedCMap(linkPairs, b, a, l->ID);
  }

  publishAll(networks, inv.networks);
  // Stored after the networks are published, so an id taken from the root list already has its
  // record.
  roots.store(std::move(rootIDs));
  publishAll(nodes, inv.nodes);
  publishAll(nodeGroups, inv.groups);
  publishAll(links, inv.links);
}

Err ZERRAServer::loadData() {
  // Everything is read, and the orphans are swept, before anything is published.
  auto inv = readInventory();
  if (!inv) return inv.error();
  if (Orphans orphans = dropOrphans(*inv); !orphans.empty()) deleteOrphans(orphans);
  publishInventory(std::move(*inv));
  return {};
}

// Without a configured file the default root is ensured instead; a configured file that is empty
// is an error, not an empty tree.
Err ZERRAServer::loadNetworkTopology() {
  const std::string& file = Conf->Network.TopoFile;
  if (file.empty()) return ensureDefaultRootNetwork();
  auto text = ReadFile(file);
  if (!text) return text.error();
  if (text->empty()) return Errorf("network topology file [%s] is empty", file);
  log::R().Infof("Import the network topology from the file %s", file);
  // Read as deep as the import on request reads, so an exported tree starts again.
  auto topo = structs::ParseTopo(*text, structs::TopoLimits(Conf->Network.MaxTreeDepth));
  if (!topo) {
    log::R().Errorf("fail to parse network topology file: [%s] due to: %v\n", file, topo.error());
    return topo.error();
  }
  // Parsing can succeed and still yield no topology. That case has to end here, since the lines
  // below dereference it.
  if (!*topo) return structs::ValidTopo(*topo);
  if (Err e = checkTopoSize(**topo)) return e;
  if (Err e = validTopo(**topo)) return e;
  return loadTopo(**topo);
}

}  // namespace zerra::server
