// The network tree: networks created, changed and deleted with their subtree, the
// default root, network and location tiers, location rules and inheritance, and the
// conversion of a subtree into topology-file entries.
#include <algorithm>
#include <deque>
#include <set>
#include <unordered_set>
#include <utility>

#include "base/printf.h"
#include "common/error_handler.h"
#include "controller/server/server.h"
#include "controller/server/store_ops.h"
#include "controller/utils/json_builder.h"
#include "modules/errors/errors.h"
#include "modules/log/log.h"
#include "modules/uuid/uuid.h"

namespace zerra::server {

namespace {

using structs::Network;
using NetworkPtr = std::shared_ptr<const Network>;

// Creating, updating and deleting take this one lock, so the checks made against the tree still
// hold when the change is written.
constexpr std::string_view kTopology = "topology";

Err nameMissing() {
  return common::NewError("shared.request.required_field_missing", errors::WithMeta("field", "name"));
}
Err nameExists(const std::string& name) {
  return common::NewError("shared.resource.already_exists", errors::WithMeta("name", name));
}
// The id reported is the parent's; the new network's id is made inside CreateNetwork and means
// nothing to the caller.
Err treeTooDeep(const std::string& parentID, int depth) {
  return common::NewError("shared.request.param_invalid", errors::WithMeta("id", parentID),
                          errors::WithReason(Sprintf("network tree deeper than %d levels", depth)));
}
Err tiersNotSupported() {
  return common::NewError("shared.request.not_supported", errors::WithMeta("field", "tiers"),
                          errors::WithReason("tiers not supported"));
}

// `drop` can be anything with contains(), such as the sets of DeleteNetwork. The order of the rest
// is kept. A new list is returned because published records are shared and must not be edited.
std::vector<std::string> without(const std::vector<std::string>& ids, const auto& drop) {
  std::vector<std::string> out;
  for (const std::string& id : ids)
    if (!drop.contains(id)) out.push_back(id);
  return out;
}

// A part that is not a number compares unequal to 0, so such coordinates count as set.
bool coordinatesZero(const structs::Coordinates& c) {
  return c.Latitude == 0 && c.Longitude == 0 && c.Altitude == 0;
}

// Decides whether a network's location is exported at all. Coordinates of 0, 0, 0 count as none,
// while a tier alone is enough to keep the location.
bool topoLocationEmpty(const structs::Location& l) {
  return l.Address.empty() && l.Description.empty() && l.Tier.empty() &&
         (!l.Coordinates || coordinatesZero(*l.Coordinates));
}

// Coordinates only when one of them is not zero.
structs::Location topoLocation(const structs::Location& l) {
  structs::Location out{.Description = l.Description, .Tier = l.Tier, .Address = l.Address};
  if (l.Coordinates && !coordinatesZero(*l.Coordinates)) out.Coordinates = *l.Coordinates;
  return out;
}

// The name is left out because it becomes the key in topo.Nodes. Services shrink to their names,
// and neither ServiceNode nor DeviceParam is carried over. Unlike a network's, a node's location
// is exported whenever it is set, even if empty.
structs::TopoNode topoNode(const structs::Node& n) {
  structs::TopoNode t{.Type = n.Type, .Description = n.Description, .Managed = n.Managed};
  if (n.Location) t.Location = topoLocation(*n.Location);
  for (const auto& [name, service] : n.Services) t.Services.push_back(name);  // a map: sorted already
  if (n.TopoInfo) {
    t.Interfaces = n.TopoInfo->Interfaces;
    t.Ipmi = n.TopoInfo->Ipmi;
    t.Management = n.TopoInfo->Management;
    t.Info = n.TopoInfo->DeviceInfo;
  }
  return t;
}

// The level of a network in its tree, a root being level 1; counting stops past
// `limit`, so a parent chain that loops in stored data ends too.
int levelOf(const RecordMap<Network>& networks, std::string id, int limit) {
  int level = 0;
  // With limit 3 a chain of five networks stops at 4, which is enough for a caller that only asks
  // whether the limit is reached. An id without a record ends the count, so an unknown network has
  // level 0.
  while (!id.empty() && level <= limit) {
    auto n = networks.Get(id);
    if (!n) break;
    ++level;
    id = (*n)->ParentID;
  }
  return level;
}

// Breadth first from `start` through SubNetworks, each network once.
template <class F>
void walkDown(const RecordMap<Network>& networks, const std::string& start, F&& visit) {
  std::deque<std::string> queue{start};
  std::unordered_set<std::string> visited;
  while (!queue.empty()) {
    std::string id = std::move(queue.front());
    queue.pop_front();
    // Checked when an id leaves the queue, not when it joins: an id may be queued twice but is
    // visited once, and a loop in SubNetworks runs dry.
    if (!visited.insert(id).second) continue;
    auto n = networks.Get(id);
    // An id without a record is passed over, so an unknown start visits nothing.
    if (!n) continue;
    // True from visit ends the whole walk, not just this branch.
    if (visit(*n)) return;
    queue.insert(queue.end(), (*n)->SubNetworks.begin(), (*n)->SubNetworks.end());
  }
}

}  // namespace

// Null means not found. The record is a snapshot: the changes in this file put a new record into
// the map instead of editing this one, so callers may hold on to it without a lock.
NetworkPtr ZERRAServer::getNetworkByID(const std::string& networkID) const {
  auto n = networks.Get(networkID);
  return n ? *n : nullptr;
}

// Follows the order of the root list. A root that was deleted after the list was taken is skipped,
// so no entry is null.
std::vector<NetworkPtr> ZERRAServer::getRootNetworks() const {
  std::vector<NetworkPtr> out;
  for (const std::string& id : *Roots())
    if (auto n = getNetworkByID(id)) out.push_back(std::move(n));
  return out;
}

// The list is held in `ids` so that both iterators belong to the same one even if a new list is
// stored meanwhile.
bool ZERRAServer::isRootNetwork(const std::string& networkID) const {
  auto ids = Roots();
  return std::find(ids->begin(), ids->end(), networkID) != ids->end();
}

// The network itself comes first, then its descendants level by level. DeleteNetwork relies on it
// being included. An unknown id gives an empty list.
std::vector<NetworkPtr> ZERRAServer::getAllNetworksInNetwork(const std::string& networkID) const {
  std::vector<NetworkPtr> out;
  walkDown(networks, networkID, [&](const NetworkPtr& n) {
    out.push_back(n);
    return false;
  });
  return out;
}

bool ZERRAServer::checkNetworkNameExistsInNetwork(const std::string& name,
                                                  const std::string& networkID) const {
  bool found = false;
  // The assignment is also the return value, so the walk stops at the first match. The starting
  // network's own name is compared too.
  walkDown(networks, networkID, [&](const NetworkPtr& n) { return found = n->Name == name; });
  return found;
}

// Asking for no tiers passes, even with an empty list of allowed ones; asking for some against an
// empty list fails. With a and b allowed, b passes, while b and c together do not.
bool ZERRAServer::checkNetworkTiers(const std::vector<std::string>& exists,
                                    const std::vector<std::string>& tiers) {
  if (tiers.empty()) return true;
  if (exists.empty()) return false;
  return std::all_of(tiers.begin(), tiers.end(), [&](const std::string& t) {
    return std::find(exists.begin(), exists.end(), t) != exists.end();
  });
}

// Climbs from the network itself through ParentID until visit returns true, a record is missing or
// the root is passed.
void ZERRAServer::walkUpNetworks(const std::string& networkID,
                                 const std::function<bool(const structs::Network&)>& visit) const {
  const int depth = Conf->Network.MaxTreeDepth;
  std::string id = networkID;
  // The step count is what ends a loop in the parent chain: with MaxTreeDepth 5 at most five
  // networks are visited, the first included. With 0 nothing is visited.
  for (int step = 1; step <= depth && !id.empty(); ++step) {
    if (step == depth) log::R().Errorf("may have dead loop tree in network %s", id);
    auto n = getNetworkByID(id);
    if (!n || visit(*n)) return;
    id = n->ParentID;
  }
}

bool ZERRAServer::checkLocationValid(const std::optional<structs::Location>& location,
                                     const std::string& parentID) const {
  if (!location || parentID.empty()) return true;
  // A true result from Valid() means refusal, here and for the whole location below, hence the
  // negation there.
  if (location->Coordinates && location->Coordinates->Valid()) return false;
  bool valid = true;  // also when no located network is met within the bound
  // The nearest ancestor with a location decides, and the climb ends there whatever its tier is.
  walkUpNetworks(parentID, [&](const Network& n) {
    if (!n.Location) return false;
    valid = !location->Valid(n.Location->Tier);
    return true;
  });
  return valid;
}

// nullopt tells the caller to keep the network's own location; a value is to be used in its place.
// An address, or a latitude or longitude other than zero, makes the own location count. Altitude
// does not: 0, 0, 50 without an address is still replaced.
std::optional<structs::Location> ZERRAServer::inheritedLocation(const std::optional<structs::Location>& own,
                                                                const std::string& networkID) const {
  if (own) {
    // A value that is not a number counts as not zero.
    if (!own->Address.empty() ||
        (own->Coordinates && !(own->Coordinates->Latitude == 0 && own->Coordinates->Longitude == 0)))
      return std::nullopt;
  }
  structs::Location inherited;
  // Description and tier stay the network's own; only address and coordinates are inherited.
  if (own) {
    inherited.Description = own->Description;
    inherited.Tier = own->Tier;
  }
  // Both values come from the same network, the nearest one with a location, even if one of them
  // is empty there. If none is met, address and coordinates stay empty.
  walkUpNetworks(networkID, [&](const Network& n) {
    if (!n.Location) return false;
    inherited.Address = n.Location->Address;
    inherited.Coordinates = n.Location->Coordinates;
    return true;
  });
  return inherited;
}

NetworkPtr ZERRAServer::adjustLocationToNetwork(NetworkPtr network) const {
  if (!network) return network;
  // Starts at the parent, or the climb would meet the network's own location first. For a root
  // there is nothing to climb, and a missing location becomes an empty one.
  auto inherited = inheritedLocation(network->Location, network->ParentID);
  if (!inherited) return network;
  // The record is shared with the map, so the inherited values go into a copy; they show in this
  // result and are not stored.
  auto copy = std::make_shared<Network>(*network);
  copy->Location = std::move(inherited);
  return copy;
}

Result<NetworkAvailableTiers> ZERRAServer::GetNetworkAvailableTiers(const std::string& networkID) const {
  const auto& all = commonapi::LocationTiers;
  NetworkAvailableTiers out;
  // Without a network nothing narrows the choice, so every location tier is offered and
  // networkTiers stays empty.
  if (networkID.empty()) {
    out.locationTiers.assign(all.begin(), all.end());
    return out;
  }
  auto n = getNetworkByID(networkID);
  if (!n) return Fail(networkNotFound(networkID));
  // The list is kept on the root, and it is the same one CreateNetwork and UpdateNetwork check
  // against.
  if (auto root = getNetworkByID(n->RootID)) out.networkTiers = root->NetworkTiers;
  std::string tier;
  // Begins with the network itself and, unlike checkLocationValid, climbs past locations that name
  // no tier.
  walkUpNetworks(networkID, [&](const Network& net) {
    if (net.Location && !net.Location->Tier.empty()) tier = net.Location->Tier;
    return !tier.empty();
  });
  // The result runs from the found tier, itself included, to the end of the list: if the list were
  // A, B, C and the nearest tier B, it would be B, C. A tier that is not in the list gives an
  // empty result.
  auto from = tier.empty() ? all.begin() : std::find(all.begin(), all.end(), tier);
  out.locationTiers.assign(from, all.end());
  return out;
}

// The store is written before memory, so a failure on the way returns with the maps and the root
// list unchanged. Pass needLock as false only while already holding the topology lock, as
// ensureDefaultRootNetwork does.
Result<NetworkPtr> ZERRAServer::CreateNetwork(const std::string& name, const std::string& desc,
                                              const std::vector<std::string>& tiers,
                                              const std::string& parentID,
                                              const std::optional<structs::Location>& location,
                                              bool needLock) {
  if (name.empty()) return Fail(nameMissing());
  if (!checkLocationValid(location, parentID)) return Fail(locationInvalid());
  // Declared outside the block so that the lock, once taken, lasts until the method returns.
  LockGuard guard;
  if (needLock) {
    auto g = ScopedLock(kTopology);
    if (!g) return Fail(g.error());
    guard = std::move(*g);
  }

  const std::string id = uuid::ToString(uuid::New());
  NetworkPtr parent;
  // A root is its own root, so rootID starts as the new id and is replaced by the parent's.
  // Further down, rootID differing from id therefore means that there is a parent.
  std::string rootID = id;
  if (!parentID.empty()) {
    parent = getNetworkByID(parentID);
    if (!parent) return Fail(networkNotFound(parentID));
    rootID = parent->RootID;
    // Searched from the root and not from the parent, because a name may occur once in a tree.
    // Roots are compared only with one another, so two trees may use the same name below their
    // roots.
    if (checkNetworkNameExistsInNetwork(name, rootID)) return Fail(nameExists(name));
  } else {
    for (const NetworkPtr& root : getRootNetworks())
      if (root->Name == name) return Fail(nameExists(name));
  }
  if (rootID != id) {
    auto root = getNetworkByID(rootID);
    if (!root) return Fail(networkNotFound(rootID));
    if (!checkNetworkTiers(root->NetworkTiers, tiers)) return Fail(tiersNotSupported());
    // Export, the views and the plug-ins' tree follow the tree down level by level,
    // and the import reads files only that deep.
    const int depth = Conf->Network.MaxTreeDepth;
    // The new network would be one level below its parent. With depth 3 a parent on level 2 passes
    // and its child gets level 3, while a parent on level 3 is refused. A depth of 0 turns the
    // limit off.
    if (depth > 0 && levelOf(networks, parentID, depth) >= depth) return Fail(treeTooDeep(parentID, depth));
  }

  auto record = std::make_shared<Network>(Network{.ID = id,
                                                  .Name = name,
                                                  .Description = desc,
                                                  .Tiers = tiers,
                                                  .ParentID = parentID,
                                                  .RootID = rootID,
                                                  .Location = location});
  auto coll = getNetworkColl();
  if (!coll) return Fail(coll.error());
  // The same text serves the append and its undo, so the undo names exactly the id that was
  // appended.
  const std::string newSub = oneField("subnetworks", id);
  // The parent comes first: if the append fails, no new record has been written. If the insert
  // fails instead, the id has to be taken out of the parent again.
  if (parent)
    if (Err e = (*coll)->ArrayAppend(idQuery(parentID), newSub, true)) return Fail(internalError(e));
  if (Err e = (*coll)->AddRecord(*record)) {
    if (Err r = undoInsert(**coll, id, **coll, parentID, newSub))
      log::R().Errorf("failed to rollback deleting network %s under parent %s", id, parentID);
    return Fail(internalError(e));
  }

  // The record goes in before the parent or the root list names it, so a walk that meets the new
  // id finds its network.
  networks.Set(id, record);
  if (parent) {
    // Builds on the parent's current record and not on the pointer taken before the store calls;
    // if the parent is gone by now, it is not put back.
    if (auto current = getNetworkByID(parentID)) {
      auto next = std::make_shared<Network>(*current);
      next->SubNetworks.push_back(id);
      networks.SetIfPresent(parentID, std::move(next));
    }
  } else {
    // The list is replaced as a whole, so readers holding the old one from Roots() never see it
    // change.
    auto next = std::make_shared<std::vector<std::string>>(*Roots());
    next->push_back(id);
    roots.store(std::move(next));
  }
  return NetworkPtr(record);
}

Err ZERRAServer::ensureDefaultRootNetwork() {
  const std::string& name = Conf->Network.DefaultRootNetwork;
  if (name.empty()) return {};
  auto guard = ScopedLock(kTopology);
  if (!guard) return guard.error();
  auto coll = getNetworkColl();
  if (!coll) return coll.error();
  // Asks the store and not memory. One stored network of whatever kind is enough to leave the tree
  // as it is.
  auto stored = (*coll)->ListAllRecord();
  if (!stored) return internalError(stored.error());
  if (!stored->empty()) return {};
  // The last argument is false because the guard above already holds the lock.
  auto created = CreateNetwork(name, "default root network created at controller startup", {}, "",
                               structs::Location{}, false);
  if (!created) {
    // A root of that name is already there, which is all this method has to ensure.
    if (errors::Is(created.error(), "shared.resource.already_exists")) return {};
    return created.error();
  }
  log::R().Infof("Created the default root network %s", name);
  return {};
}

Err ZERRAServer::UpdateNetwork(const std::string& networkID, const std::string& name, const std::string& desc,
                               const std::vector<std::string>& tiers,
                               const std::optional<structs::Location>& location) {
  if (name.empty()) return nameMissing();
  auto guard = ScopedLock(kTopology);
  if (!guard) return guard.error();
  auto current = getNetworkByID(networkID);
  if (!current) return networkNotFound(networkID);
  // Edits go into a copy, which is published only after the store has accepted them. `current`
  // keeps the old values for the comparisons below.
  auto next = std::make_shared<Network>(*current);
  next->Name = name;
  next->Description = desc;
  next->Tiers = tiers;
  next->Location = location;
  // Searched only when the name changes: the search covers the whole tree, this network included,
  // and would otherwise find its own name.
  if (name != current->Name && checkNetworkNameExistsInNetwork(name, current->RootID))
    return nameExists(name);
  auto root = getNetworkByID(current->RootID);
  if (!root) return networkNotFound(current->RootID);
  // Tiers sent back unchanged pass: a root made with tiers has none to allow them
  // until a topology import fills its list.
  if (tiers != current->Tiers && !checkNetworkTiers(root->NetworkTiers, tiers)) return tiersNotSupported();
  if (!checkLocationValid(location, current->ParentID)) return locationInvalid();

  auto coll = getNetworkColl();
  if (!coll) return coll.error();
  auto update = utils::JBuilder();
  update.Set("name", name);
  update.Set("description", desc);
  update.Set("tiers", tiers);
  update.Set("location", location);
  if (auto r = (*coll)->UpdateRecord(idQuery(networkID), update.Build()); r.err) return internalError(r.err);
  networks.SetIfPresent(networkID, std::move(next));
  return {};
}

// All ids are gathered before anything is removed, since the walks and the link lookup need the
// maps whole. Up to the deletion of the networks an error ends the method; later ones are logged
// and memory is cleaned up all the same.
Err ZERRAServer::DeleteNetwork(const std::string& networkID) {
  auto guard = ScopedLock(kTopology);
  if (!guard) return guard.error();
  auto network = getNetworkByID(networkID);
  if (!network) return networkNotFound(networkID);

  std::vector<std::string> doomedNetworks, doomedNodes, doomedLinks;
  for (const NetworkPtr& n : getAllNetworksInNetwork(networkID)) doomedNetworks.push_back(n->ID);
  for (const auto& n : getAllNodesInNetwork(networkID)) doomedNodes.push_back(n->ID);
  // A link between two deleted nodes is met from both ends, so its id can be in the list twice.
  for (const std::string& id : doomedNodes)
    if (auto peers = linkPairs.Get(id))
      for (const auto& [peer, link] : (*peers)->Items()) doomedLinks.push_back(link);
  // The vectors go into the queries; the sets answer the membership tests in the group loop.
  const std::set<std::string> networkSet(doomedNetworks.begin(), doomedNetworks.end());
  const std::set<std::string> nodeSet(doomedNodes.begin(), doomedNodes.end());

  // All four collections are opened before the first deletion, so failing to open one leaves the
  // store untouched.
  auto netColl = getNetworkColl();
  if (!netColl) return netColl.error();
  auto nodeColl = getNodeColl();
  if (!nodeColl) return nodeColl.error();
  auto linkColl = getLinkColl();
  if (!linkColl) return linkColl.error();
  auto groupColl = getNodeGroupColl();
  if (!groupColl) return groupColl.error();

  // This list holds at least the network itself. The lists of nodes and links may be empty, and
  // then no query is sent.
  if (Err e = (*netColl)->DeleteRecords(idQuery(doomedNetworks))) return internalError(e);
  if (!doomedNodes.empty())
    if (Err e = (*nodeColl)->DeleteRecords(idQuery(doomedNodes)))
      log::R().Errorf("failed to delete nodes under network %s when deleting network", networkID);
  if (!doomedLinks.empty())
    if (Err e = (*linkColl)->DeleteRecords(idQuery(doomedLinks)))
      log::R().Errorf("failed to delete links under network %s when deleting network", networkID);

  // Every group is examined: groups of deleted networks go, the others lose the
  // deleted members (a group left without members stays).
  std::vector<std::string> deadGroups;
  std::vector<std::shared_ptr<const structs::NodeGroup>> trimmed;
  // The loop only sorts the groups into two lists; the map is changed after it has ended.
  for (const auto& [id, group] : nodeGroups.Items()) {
    if (networkSet.contains(group->NetworkID)) {
      deadGroups.push_back(id);
    } else if (std::any_of(group->Nodes.begin(), group->Nodes.end(),
                           [&](const std::string& n) { return nodeSet.contains(n); })) {
      auto next = std::make_shared<structs::NodeGroup>(*group);
      next->Nodes = without(group->Nodes, nodeSet);
      trimmed.push_back(std::move(next));
    }
  }
  if (!deadGroups.empty()) {
    if (Err e = (*groupColl)->DeleteRecords(idQuery(deadGroups)))
      log::R().Errorf("failed to delete node group under root network %s when deleting network", networkID);
    for (const std::string& id : deadGroups) nodeGroups.Remove(id);
  }
  for (auto& group : trimmed) {
    if (auto r = (*groupColl)->UpdateRecord(idQuery(group->ID), oneField("nodes", group->Nodes)); r.err)
      log::R().Errorf("failed to update node group nodes when deleting network %s", networkID);
    // Copied because the next line moves the group away while its id is still needed as the key.
    const std::string id = group->ID;
    nodeGroups.SetIfPresent(id, std::move(group));
  }

  // The id leaves the root list before its record leaves the map, the reverse of the order in
  // CreateNetwork.
  if (isRootNetwork(networkID)) {
    const std::set<std::string> one{networkID};
    roots.store(std::make_shared<std::vector<std::string>>(without(*Roots(), one)));
  }
  for (const std::string& id : doomedNetworks) networks.Remove(id);
  // Drops only the index entries kept under the deleted nodes; those under surviving peers are not
  // touched by this loop.
  for (const std::string& id : doomedNodes) {
    nodes.Remove(id);
    linkPairs.Remove(id);
  }
  // `network` was read before the removal, so its ParentID can still be used. A parent that is
  // itself deleted cannot occur, as only the subtree below goes. Memory is updated even if the
  // store call fails.
  if (auto parent = network->ParentID.empty() ? nullptr : getNetworkByID(network->ParentID)) {
    if (Err e = (*netColl)->ArrayDelete(idQuery(parent->ID), oneField("subnetworks", networkID)))
      log::R().Errorf("failed to remove network %s from its parent %s when deleting network: %v", networkID,
                      parent->ID, e);
    auto next = std::make_shared<Network>(*parent);
    next->SubNetworks = without(parent->SubNetworks, std::set<std::string>{networkID});
    networks.SetIfPresent(parent->ID, std::move(next));
  }
  forgetLinks(doomedLinks);

  // Sent after the nodes have left memory; the empty callback ignores how the sending went.
  for (const std::string& id : doomedNodes)
    publishNotificationAsync("", id, "", "UNREGISTER", "", "", {}, [](const Err&) {});
  return {};
}

std::shared_ptr<const structs::Node> ZERRAServer::getNodeByID(const std::string& id) const {
  auto n = nodes.Get(id);
  return n ? *n : nullptr;
}

// Unknown ids are left out, so the result can be shorter than `ids` and positions need not match.
std::vector<std::shared_ptr<const structs::Node>> ZERRAServer::getNodesByIDs(
    const std::vector<std::string>& ids) const {
  std::vector<std::shared_ptr<const structs::Node>> out;
  for (const std::string& id : ids)
    if (auto n = getNodeByID(id)) out.push_back(std::move(n));
  return out;
}

// Nodes come network by network in the order of the walk, and within a network in the order of its
// SubNodes.
std::vector<std::shared_ptr<const structs::Node>> ZERRAServer::getAllNodesInNetwork(
    const std::string& networkID) const {
  std::vector<std::shared_ptr<const structs::Node>> out;
  walkDown(networks, networkID, [&](const NetworkPtr& n) {
    auto own = getNodesByIDs(n->SubNodes);
    out.insert(out.end(), own.begin(), own.end());
    return false;
  });
  return out;
}

// The returned tree holds node names only. The nodes themselves go into `topo`, and `nodeNames`
// gets an entry from id to name for each, so the caller can turn ids into the names used in the
// tree.
std::optional<structs::TopoNetwork> ZERRAServer::convertNetworkToTopo(
    const NetworkPtr& network, structs::Topo& topo, std::map<std::string, std::string>& nodeNames) const {
  // Each network once, so sub-network lists that loop in stored data cannot recurse forever.
  std::unordered_set<std::string> visited;
  // A std::function and not a plain lambda, because the body calls itself by name.
  std::function<std::optional<structs::TopoNetwork>(const NetworkPtr&)> convert =
      [&](const NetworkPtr& n) -> std::optional<structs::TopoNetwork> {
    // A null or already converted network gives nullopt, and the loop below then leaves it out of
    // its parent's list.
    if (!n || !visited.insert(n->ID).second) return std::nullopt;
    structs::TopoNetwork out{.Name = n->Name, .Description = n->Description, .Tiers = n->Tiers};
    if (n->Location && !topoLocationEmpty(*n->Location)) out.Location = topoLocation(*n->Location);
    for (const auto& node : getNodesByIDs(n->SubNodes)) {
      topo.Nodes[node->Name] = topoNode(*node);
      out.Nodes.push_back(node->Name);
      nodeNames[node->ID] = node->Name;
    }
    for (const std::string& id : n->SubNetworks)
      if (auto sub = convert(getNetworkByID(id))) out.Networks.push_back(std::move(sub));
    return out;
  };
  return convert(network);
}

}  // namespace zerra::server
