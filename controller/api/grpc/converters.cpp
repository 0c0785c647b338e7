// Records to management messages. The times of the schema are 32-bit: a time is
// cut to its low 32 bits (two's complement), and a link's signed bandwidth is sent
// as the same 64 bits unsigned.
#include <algorithm>
#include <cstdint>
#include <unordered_map>

#include "common/error_handler.h"
#include "controller/api/restful/gateway/json_printer.h"
#include "controller/api/grpc/management.h"
#include "modules/errors/errors.h"
#include "service-api/common/types.h"

namespace zerra::grpcapi {
namespace {

using Displays = std::map<std::string, pb::Node::Display>;

// Appends one element per text to a repeated string field. It never clears the field, so callers
// pass one that is still empty; a second call on the same field would add to the first list.
template <class Field, class List>
void CopyTexts(const List& from, Field* to) {
  to->Reserve(static_cast<int>(from.size()));
  for (const auto& text : from) to->Add()->assign(text);
}

// The records of `items` (absent ones left out) sorted by the text `field`.
// std::string compares as unsigned bytes, the order the answers promise.
template <class Items, class Get, class Record>
std::vector<const Record*> Sorted(const Items& items, Get get, const std::string Record::*field) {
  // The result holds borrowed pointers into the records behind `items`, so `items` must outlive it
  // and must not change while it is in use.
  std::vector<const Record*> out;
  out.reserve(items.size());
  // The item is bound by reference because a getter may return the address of the item itself, as
  // linksToProtoLinks does. Taking a copy here would leave that pointer dangling after each turn.
  for (const auto& item : items)
    if (const Record* r = get(item)) out.push_back(r);
  // The sort is not stable: records with equal text may come out in either order. Absent records
  // are gone by now, so the comparison can dereference both sides.
  std::sort(out.begin(), out.end(),
            [field](const Record* a, const Record* b) { return a->*field < b->*field; });
  return out;
}

// Getters for Sorted: this one serves maps whose values are smart pointers, the next one plain
// lists of smart pointers. Both yield null for an absent record, which Sorted then drops.
constexpr auto kMapped = [](const auto& entry) { return entry.second.get(); };
constexpr auto kPointed = [](const auto& ptr) { return ptr.get(); };

// Sub-network lists are stored data: a network met again below itself is skipped,
// so a loop answers the tree up to it instead of recursing without end.
class Path {
 public:
  // Compares the text and not the address, as the same ID is stored in several places: as a map
  // key, in the network itself and in its parents' lists. The scan is linear in the current depth.
  bool Has(const std::string& id) const {
    return std::any_of(ids_.begin(), ids_.end(), [&id](const std::string* on) { return *on == id; });
  }
  // Keeps only the address, so the string must live until the matching Pop. Each Push needs
  // exactly one Pop on the way out, or siblings visited later would be taken for ancestors.
  void Push(const std::string& id) { ids_.push_back(&id); }
  void Pop() { ids_.pop_back(); }

 private:
  std::vector<const std::string*> ids_;
};

// Builds the ID and name tree below `network` by recursion. Only ancestors count as met: if A
// lists B and C and both list D, D appears under both. If A lists B and B lists A, the answer is A
// with B below it.
pb::Network::List::Topo AvailableTopo(const structs::Network& network,
                                      const managementServer::NetworkMap& all, Path& path) {
  pb::Network::List::Topo topo;
  topo.set_network_id(network.ID);
  topo.set_name(network.Name);
  path.Push(network.ID);
  // Children keep the stored order of the list; only the top level is sorted, by
  // networksToProtoAvailableNetworks.
  for (const std::string& id : network.SubNetworks) {
    auto it = all.find(id);
    // The check runs before the call because AvailableTopo itself accepts whatever it is given. It
    // compares the looked-up key with the IDs pushed from the networks, so `all` has to be keyed
    // by each network's own ID for loops to be noticed.
    if (it != all.end() && it->second && !path.Has(id))
      *topo.add_subnets() = AvailableTopo(*it->second, all, path);
  }
  path.Pop();
  return topo;
}

// The full counterpart of AvailableTopo, with details and nodes at each level. It tests for
// absence and for loops on entry instead of before the call, so the root and the children go
// through the same check.
std::optional<pb::Network> ProtoNetwork(const std::string& networkID,
                                        const managementServer::NetworkMap& networks,
                                        const managementServer::NodeMap& nodes, Path& path) {
  auto it = networks.find(networkID);
  // An empty result means three things alike: unknown ID, null record, or a network already on the
  // path. A parent just leaves such a child out.
  if (it == networks.end() || !it->second || path.Has(networkID)) return std::nullopt;
  const structs::Network& n = *it->second;
  pb::Network m;
  m.set_network_id(networkID);
  m.set_name(n.Name);
  m.set_description(n.Description);
  m.set_parent_network_id(n.ParentID);
  CopyTexts(n.Tiers, m.mutable_network_tiers());
  if (n.Location) *m.mutable_location() = managementServer::locationToProtoLocation(*n.Location);
  // The network is on the path only while its children are built, so it can still turn up in
  // another branch.
  path.Push(networkID);
  for (const std::string& sub : n.SubNetworks)
    if (auto child = ProtoNetwork(sub, networks, nodes, path)) *m.add_subnets() = std::move(*child);
  path.Pop();
  // Nodes are added in the stored order of the list, not sorted by name, and IDs with no record in
  // `nodes` are dropped.
  for (const std::string& id : n.SubNodes) {
    auto node = nodes.find(id);
    if (node != nodes.end() && node->second)
      *m.add_nodes() = managementServer::nodeToProtoNodeInfo(*node->second);
  }
  return m;
}

// The displays of `ids` found in `displays`, sorted by node name. A display is
// moved at its first placement and copied from there for a node listed again.
void PlaceDisplays(const std::vector<std::string>& ids, const managementServer::NodeMap& nodes,
                   Displays& displays, std::unordered_map<std::string_view, const pb::Node::Display*>& placed,
                   google::protobuf::RepeatedPtrField<pb::Node::Display>* out) {
  // Pairs the sort key with the ID needed afterwards to find the display. Both point into `nodes`
  // and `ids`, which stay unchanged during the call.
  struct Shown {
    const std::string* name;
    const std::string* id;
  };
  std::vector<Shown> shown;
  shown.reserve(ids.size());
  for (const std::string& id : ids) {
    auto node = nodes.find(id);
    // A display that was already moved out still has its entry in the map, so `contains` stays
    // true and a node listed again is not lost.
    if (node != nodes.end() && node->second && displays.contains(id))
      shown.push_back({&node->second->Name, &id});
  }
  std::sort(shown.begin(), shown.end(), [](const Shown& a, const Shown& b) { return *a.name < *b.name; });
  out->Reserve(static_cast<int>(shown.size()));
  for (const Shown& s : shown) {
    pb::Node::Display* to = out->Add();
    // `placed` is shared by all calls for one answer. Its keys are views of the ID strings and its
    // values point at messages already in the answer, so both must stay in place until the last
    // call. A repeated field of messages keeps its elements' addresses when it grows, so adding
    // more is harmless. Example: n1 listed under two networks is moved into the first and copied
    // from there into the second.
    auto [at, first] = placed.emplace(*s.id, to);
    if (first)
      *to = std::move(displays.find(*s.id)->second);
    else
      *to = *at->second;
  }
}

// The part of a service that the display and the full node share; serviceNodeToProtoServiceNode
// adds the configuration on top.
pb::Node::ServiceNode::Service ServiceState(const std::string& name, const structs::NodeService& service) {
  pb::Node::ServiceNode::Service s;
  s.set_name(name);
  // The state is passed on by number, so the record's and the schema's enums must keep the same
  // numbering. The same goes for the other state casts here.
  s.set_state(static_cast<pb::Node::ServiceState>(service.State));
  s.set_message(service.Message);
  s.set_meta(service.Meta);
  return s;
}

// Without a live part, the state and message stay at the schema's defaults.
void LiveState(const std::optional<structs::ServiceNode>& live, pb::Node::ServiceNode& out) {
  if (!live) return;
  out.set_state(static_cast<pb::Node::NodeState>(live->State));
  out.set_message(live->Message);
}

}  // namespace

pb::User::List managementServer::usersToProtoUserList(const std::vector<structs::User>& users) {
  pb::User::List list;
  list.mutable_users()->Reserve(static_cast<int>(users.size()));
  for (const structs::User& u : users) *list.add_users() = userToProtoUser(u);
  return list;
}

pb::User managementServer::userToProtoUser(const structs::User& user) {
  pb::User m;
  m.set_id(uuid::ToString(user.ID));
  m.set_username(user.Username);
  m.set_email(user.Email);
  // Reaching for the phone creates it, so it is present in each answer even when number and
  // country code are empty. The linked accounts below are present only if the record has them.
  m.mutable_phone()->set_country_code(user.Phone.CountryCode);
  m.mutable_phone()->set_number(user.Phone.Number);
  m.set_has_password(user.HasPassword);
  m.set_totp(user.Totp);
  m.set_mfa_enabled(user.MfaEnabled);
  // Example of the cut: 4294967297 (2^32 + 1) is sent as 1, and 2147483648 as -2147483648.
  m.set_created_at(static_cast<int32_t>(user.CreatedAt));
  m.set_updated_at(static_cast<int32_t>(user.UpdatedAt));
  if (user.WeChat) {
    auto* w = m.mutable_wechat();
    w->set_bound(user.WeChat->Bound);
    w->set_nickname(user.WeChat->Nickname);
    w->set_img_url(user.WeChat->ImgURL);
  }
  if (user.Apple) {
    auto* a = m.mutable_apple();
    a->set_bound(user.Apple->Bound);
    a->set_email(user.Apple->Email);
    a->set_email_verified(user.Apple->EmailVerified);
    a->set_private_email(user.Apple->PrivateEmail);
  }
  if (user.Google) {
    auto* g = m.mutable_google();
    g->set_bound(user.Google->Bound);
    g->set_email(user.Google->Email);
    g->set_email_verified(user.Google->EmailVerified);
    g->set_nickname(user.Google->Nickname);
    g->set_img_url(user.Google->ImgURL);
  }
  for (const structs::Passkey& p : user.Passkeys) {
    auto* k = m.add_passkeys();
    k->set_passkey_id(p.ID);
    k->set_device_id(p.DeviceID);
    k->set_credential_id(p.CredentialID);
  }
  // Touching the nested message would mark it present, so a user without groups is tested for
  // first and the field stays unset.
  if (!user.Groups.empty()) {
    auto& groups = *m.mutable_groups()->mutable_groups();
    // The schema's map is keyed by text, so the numeric group type is written in decimal: type 2
    // has its names under "2".
    for (const auto& [type, names] : user.Groups)
      CopyTexts(names, groups[std::to_string(type)].mutable_names());
  }
  for (const structs::Access& a : user.Accesses) *m.add_accesses() = accessToProtoAccess(a);
  return m;
}

pb::UserGroup::List managementServer::groupsToProtoUserGroupList(
    const std::vector<structs::UserGroup>& groups) {
  pb::UserGroup::List list;
  list.mutable_groups()->Reserve(static_cast<int>(groups.size()));
  for (const structs::UserGroup& g : groups) *list.add_groups() = groupToProtoUserGroup(g);
  return list;
}

pb::UserGroup managementServer::groupToProtoUserGroup(const structs::UserGroup& group) {
  pb::UserGroup m;
  m.set_name(group.Name);
  // The total is the number of account IDs listed below, so the two agree.
  m.set_user_total(static_cast<int64_t>(group.Users.size()));
  m.mutable_account_ids()->Reserve(static_cast<int>(group.Users.size()));
  for (const uuid::UUID& id : group.Users) m.add_account_ids(uuid::ToString(id));
  // A group without metadata gets the unknown type, and so is not marked as default and has no
  // remark.
  const int type = group.Meta ? group.Meta->Type : structs::UserGroupTypeUnknown;
  // The trailing underscore comes from the protobuf generator, as `default` is a C++ keyword. The
  // flag is derived from the type alone.
  m.set_default_(type == structs::UserGroupTypeService);
  m.set_type(static_cast<pb::UserGroup::Type>(type));
  if (group.Meta) m.set_remark(group.Meta->Remark);
  for (const structs::Access& a : group.Accesses) *m.add_accesses() = accessToProtoAccess(a);
  return m;
}

pb::UserGroup::Access managementServer::accessToProtoAccess(const structs::Access& access) {
  pb::UserGroup::Access m;
  m.set_service(access.Service);
  CopyTexts(access.Networks, m.mutable_networks());
  CopyTexts(access.Operations, m.mutable_operations());
  return m;
}

// Null groups are dropped before the list is sized, so the answer can be shorter than the input.
pb::NodeGroup::List managementServer::groupsToProtoNodeGroups(const std::vector<NodeGroupPtr>& groups) {
  const auto sorted = Sorted(groups, kPointed, &structs::NodeGroup::Name);
  pb::NodeGroup::List list;
  list.mutable_groups()->Reserve(static_cast<int>(sorted.size()));
  for (const structs::NodeGroup* g : sorted) *list.add_groups() = groupToProtoNodeGroup(*g);
  return list;
}

pb::NodeGroup managementServer::groupToProtoNodeGroup(const structs::NodeGroup& group) {
  pb::NodeGroup m;
  m.set_node_group_id(group.ID);
  m.set_name(group.Name);
  m.set_network_id(group.NetworkID);
  m.set_service_name(group.Service);
  m.set_remark(group.Remark);
  m.set_config(group.Config);
  // Only the number of nodes is sent, not which ones.
  m.set_num_node(static_cast<int64_t>(group.Nodes.size()));
  for (const structs::ConfigOp& op : group.ConfigOps) {
    auto* o = m.add_configops();
    o->set_id(op.ID);
    o->set_param(op.ConfigParam);
  }
  return m;
}

// `tops` gives the roots and `all` is where their descendants are looked up, so a sub-network
// missing from `all` is left out together with everything below it.
pb::Network::List managementServer::networksToProtoAvailableNetworks(const NetworkMap& tops,
                                                                     const NetworkMap& all) {
  const auto sorted = Sorted(tops, kMapped, &structs::Network::Name);
  pb::Network::List list;
  list.mutable_networks()->Reserve(static_cast<int>(sorted.size()));
  // Each root starts with an empty path, so one tree has no influence on what the next one shows.
  for (const structs::Network* n : sorted) {
    Path path;
    *list.add_networks() = AvailableTopo(*n, all, path);
  }
  return list;
}

pb::Network::List::Topo managementServer::networkToProtoAvailableNetwork(const structs::Network& network,
                                                                         const NetworkMap& all) {
  Path path;
  return AvailableTopo(network, all, path);
}

// A flat answer: networks are listed side by side and linked by the parent ID, each with its own
// displays. `nodeLists` maps a network ID to the IDs of its nodes, and `nodes` supplies the
// records.
pb::Network::Display managementServer::networkToDisplayNetwork(
    const NetworkMap& networks, const std::map<std::string, std::vector<std::string>>& nodeLists,
    const NodeMap& nodes, const std::vector<structs::LinkDisplay>& links,
    const std::vector<std::string>& tiers) {
  // All displays are built once up front and then moved into place by PlaceDisplays. Those that no
  // list names are discarded with this map.
  Displays displays = nodesToProtoNodeDisplays(nodes);
  std::unordered_map<std::string_view, const pb::Node::Display*> placed;
  // Takes the output as `auto*` and shares `displays` and `placed` between calls, which is what
  // lets a later list copy a display that an earlier one has taken.
  const auto place = [&](const std::string& networkID, auto* out) {
    if (auto list = nodeLists.find(networkID); list != nodeLists.end())
      PlaceDisplays(list->second, nodes, displays, placed, out);
  };

  pb::Network::Display m;
  m.mutable_networks()->Reserve(static_cast<int>(networks.size()));
  // Networks follow the order of the map, not their names; only the nodes within each are sorted
  // by name.
  for (const auto& [id, network] : networks) {
    if (!network) continue;
    auto* info = m.add_networks();
    info->set_network_id(network->ID);
    info->set_name(network->Name);
    info->set_description(network->Description);
    info->set_parent_network_id(network->ParentID);
    CopyTexts(network->Tiers, info->mutable_network_tiers());
    if (network->Location) *info->mutable_location() = locationToProtoLocation(*network->Location);
    place(id, info->mutable_nodes());
  }
  // These nodes go to the display itself and not to one of its networks. It runs after the loop,
  // so a node also listed under a network is copied here from that network.
  place("", m.mutable_nodes());
  *m.mutable_links() = std::move(*linksToProtoLinks(links).mutable_links());
  CopyTexts(tiers, m.mutable_location_tiers());
  return m;
}

// The result is empty only when the root itself is unknown or null; gaps further down just make
// the tree smaller.
std::optional<pb::Network> managementServer::generateProtoNetwork(const std::string& networkID,
                                                                  const NetworkMap& networks,
                                                                  const NodeMap& nodes) {
  Path path;
  return ProtoNetwork(networkID, networks, nodes, path);
}

// Full nodes sorted by name, plus the links and one configuration entry for each node that has
// groups.
pb::Node::List managementServer::nodesToProtoNodes(const NodeMap& nodes,
                                                   const std::vector<structs::LinkDisplay>& links) {
  // Groups and configurations of all nodes are fetched in one call, then looked up by node ID
  // below.
  const server::NodeGroupsOfNodes batch = server().GetNodeGroupIDsAndConfigsUnderNodeBatch(nodes);
  // Gives nodes without groups something to refer to. It is const like the looked-up value, so the
  // choice between the two yields a reference and copies no map.
  static const GroupsOfNode kNone;
  pb::Node::List list;
  const auto sorted = Sorted(nodes, kMapped, &structs::Node::Name);
  list.mutable_nodes()->Reserve(static_cast<int>(sorted.size()));
  for (const structs::Node* n : sorted) {
    auto groups = batch.groups.find(n->ID);
    *list.add_nodes() = nodeToProtoNode(*n, groups == batch.groups.end() ? kNone : groups->second);
  }
  *list.mutable_links() = std::move(*linksToProtoLinks(links).mutable_links());
  // Keyed by the node: the field's name says group, clients read a node ID there.
  for (const auto& [nodeID, groups] : batch.groups) {
    // A node with an empty group map gets no entry. One that has groups but no configuration still
    // gets an entry, with the configuration unset.
    if (groups.empty()) continue;
    auto* entry = list.add_group_configs();
    entry->set_node_group_id(nodeID);
    if (auto config = batch.configs.find(nodeID); config != batch.configs.end())
      entry->set_config(config->second);
  }
  return list;
}

// Keyed by the key of `nodes`, which is what networkToDisplayNetwork later looks up from its node
// lists. Null nodes get no entry.
std::map<std::string, pb::Node::Display> managementServer::nodesToProtoNodeDisplays(const NodeMap& nodes) {
  Displays out;
  for (const auto& [id, node] : nodes) {
    if (!node) continue;
    pb::Node::Display& d = out[id];
    d.set_node_id(node->ID);
    d.set_type(nodeTypeToProtoNodeType(node->Type));
    d.set_name(node->Name);
    if (node->Location) *d.mutable_location() = locationToProtoLocation(*node->Location);
    // Created even when the node has no live part, because the services are listed either way.
    auto* live = d.mutable_service_node();
    LiveState(node->ServiceNode, *live);
    live->mutable_services()->Reserve(static_cast<int>(node->Services.size()));
    for (const auto& [name, service] : node->Services) *live->add_services() = ServiceState(name, service);
  }
  return out;
}

// `groups` maps a service name to the node group that the service belongs to on this node; it is
// used only for the service part.
pb::Node managementServer::nodeToProtoNode(const structs::Node& node, const GroupsOfNode& groups) {
  pb::Node m;
  m.set_node_id(node.ID);
  m.set_type(nodeTypeToProtoNodeType(node.Type));
  m.set_name(node.Name);
  m.set_description(node.Description);
  m.set_network_id(node.NetworkID);
  m.set_managed(node.Managed);
  if (node.Location) *m.mutable_location() = locationToProtoLocation(*node.Location);
  if (node.TopoInfo) *m.mutable_topo_info() = infoToProtoNodeInfo(*node.TopoInfo);
  *m.mutable_service_node() = serviceNodeToProtoServiceNode(node.ServiceNode, node.Services, groups);
  // The enrollment state is not read from the record but asked of the server, so this conversion
  // needs a server and is not a pure copy of fields.
  m.set_enrollment_state(static_cast<pb::Node::EnrollmentState>(server().NodeEnrollmentState(node)));
  return m;
}

pb::Node::Infos managementServer::nodesToProtoNodeInfos(const std::vector<NodePtr>& nodes) {
  const auto sorted = Sorted(nodes, kPointed, &structs::Node::Name);
  pb::Node::Infos infos;
  infos.mutable_nodes()->Reserve(static_cast<int>(sorted.size()));
  for (const structs::Node* n : sorted) *infos.add_nodes() = nodeToProtoNodeInfo(*n);
  return infos;
}

// Yields the JSON text of the list that nodesToProtoNodeInfos would build, but joins it from one
// printed text per node instead of building the list message. Both sort by name, so the order rule
// must change in both together.
std::string managementServer::printedNodeInfos(const std::vector<NodePtr>& nodes) {
  const auto sorted = Sorted(nodes, kPointed, &structs::Node::Name);
  std::vector<const std::string*> parts;
  parts.reserve(sorted.size());
  size_t size = 0;
  for (const structs::Node* n : sorted) {
    // Only the address of the string is kept, so what Get returns must stay in place until the
    // loop below has copied it. The callback produces the text of this one node.
    parts.push_back(&n->PrintedInfo.Get([n] {
      std::string json;
      // Node.Info holds no well-known type, the one thing the printer can fail on.
      (void)gateway::AppendMessageJSON(json, nodeToProtoNodeInfo(*n));
      return json;
    }));
    // The extra byte is for the comma after each part, one more than is written.
    size += parts.back()->size() + 1;
  }
  // Node.Infos has one field, the list.
  std::string out;
  // The 16 covers the 12 fixed characters around the parts. Example: parts of 20 and 30 bytes give
  // a size of 52 and a reserve of 68, while 63 bytes are written. An empty list gives
  // {"nodes":[]}.
  out.reserve(size + 16);
  out += "{\"nodes\":[";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += ',';
    out += *parts[i];
  }
  out += "]}";
  return out;
}

pb::Node::Info managementServer::nodeToProtoNodeInfo(const structs::Node& node) {
  pb::Node::Info m;
  m.set_node_id(node.ID);
  m.set_name(node.Name);
  m.set_type(nodeTypeToProtoNodeType(node.Type));
  // A node without a live part is answered with ID, name and type only; its services' metadata is
  // left out too.
  if (!node.ServiceNode) return m;
  m.set_state(static_cast<pb::Node::NodeState>(node.ServiceNode->State));
  m.set_message(node.ServiceNode->Message);
  // An unregistered node's services have not reported: their metadata is not shown.
  if (node.ServiceNode->State == commonapi::NodeStateUnregistered) return m;
  auto& meta = *m.mutable_meta();
  // Metadata is keyed by service name, so a client can pick out one service.
  for (const auto& [name, service] : node.Services) meta[name] = service.Meta;
  return m;
}

// The inverse of nodeTypeToProtoNodeType. Types are numbered from 1 in the order of
// commonapi::NodeTypes: 1 is its first entry, and its size is the last valid number.
Result<std::string> managementServer::protoNodeTypeToNodeType(pb::Node::Type type) {
  const int n = static_cast<int>(type);
  // The lower bound keeps 0 from becoming index -1. The upper bound is needed because a protobuf
  // enum can carry numbers that the schema does not name.
  if (n < 1 || n > static_cast<int>(commonapi::NodeTypes.size()))
    return Fail(
        common::NewError("zerra.node.type_not_supported", errors::WithReason("node type not supported")));
  return std::string(commonapi::NodeTypes[n - 1]);
}

// The position in the list plus one is the number sent, so inserting or reordering entries of
// commonapi::NodeTypes changes what clients read unless the schema's enum changes with it.
pb::Node::Type managementServer::nodeTypeToProtoNodeType(std::string_view type) {
  for (size_t i = 0; i < commonapi::NodeTypes.size(); ++i)
    if (commonapi::NodeTypes[i] == type) return static_cast<pb::Node::Type>(i + 1);
  // An unlisted type is no error in this direction, while protoNodeTypeToNodeType refuses a number
  // it cannot map.
  return pb::Node::TYPE_UNKNOWN;
}

// Combines a node's live state with its configured services, and fills each service from the node
// group it belongs to. Services are listed even when `live` is empty.
pb::Node::ServiceNode managementServer::serviceNodeToProtoServiceNode(
    const std::optional<structs::ServiceNode>& live,
    const std::map<std::string, structs::NodeService>& services, const GroupsOfNode& groups) {
  pb::Node::ServiceNode m;
  LiveState(live, m);
  // Registration details are shown until the node's first heartbeat moves it on.
  if (live && live->State == commonapi::NodeStateMaintenance && live->RegisterInfo)
    *m.mutable_register_info() = infoToProtoNodeInfo(*live->RegisterInfo);
  m.mutable_services()->Reserve(static_cast<int>(services.size()));
  for (const auto& [name, service] : services) {
    auto s = ServiceState(name, service);
    // A missing entry and an entry holding a null pointer are treated alike, as no group.
    auto found = groups.find(name);
    const structs::NodeGroup* group = found == groups.end() ? nullptr : found->second.get();
    // The group's configuration counts only when the service has none and the group has one. Own
    // "a" and group "b" give "a", marked customized; own empty and group "b" give "b", not
    // customized. If both are empty, the result is empty and still marked customized.
    const bool fromGroup = group && service.Config.empty() && !group->Config.empty();
    s.set_customize_config(!fromGroup);
    s.set_config(fromGroup ? group->Config : service.Config);
    const size_t groupOps = group ? group->ConfigOps.size() : 0;
    s.mutable_config_ops()->Reserve(static_cast<int>(service.ConfigOps.size() + groupOps));
    // Operations are not chosen between as the configuration is: both lists are sent, the
    // service's own first, with a flag telling them apart. Two own and three group operations give
    // five entries, and an ID in both lists appears twice.
    const auto addOps = [&s](const std::vector<structs::ConfigOp>& ops, bool own) {
      for (const structs::ConfigOp& op : ops) {
        auto* o = s.add_config_ops();
        o->set_id(op.ID);
        o->set_param(op.ConfigParam);
        o->set_customize_config(own);
      }
    };
    addOps(service.ConfigOps, true);
    // The group's ID is sent whenever there is a group, even if the service overrides its
    // configuration.
    if (group) {
      addOps(group->ConfigOps, false);
      s.set_node_group_id(group->ID);
    }
    *m.add_services() = std::move(s);
  }
  return m;
}

pb::Location managementServer::locationToProtoLocation(const structs::Location& location) {
  pb::Location m;
  m.set_address(location.Address);
  m.set_description(location.Description);
  m.set_location_tier(location.Tier);
  // Without coordinates the three fields are left alone, so nothing here writes a position of 0,
  // 0.
  if (location.Coordinates) {
    m.set_latitude(location.Coordinates->Latitude);
    m.set_longitude(location.Coordinates->Longitude);
    m.set_altitude(location.Coordinates->Altitude);
  }
  return m;
}

// Serves both the topology details of nodeToProtoNode and the registration details of
// serviceNodeToProtoServiceNode. Each optional block is created only if the record has it, so
// clients can tell a missing block from an empty one.
pb::Node::NodeInfo managementServer::infoToProtoNodeInfo(const structs::Info& info) {
  pb::Node::NodeInfo m;
  m.mutable_interfaces()->Reserve(static_cast<int>(info.Interfaces.size()));
  for (const auto& [name, nic] : info.Interfaces) {
    auto* i = m.add_interfaces();
    i->set_name(name);
    i->set_ip(nic.Ip);
    CopyTexts(nic.Tags, i->mutable_tags());
  }
  if (info.Ipmi) {
    auto* i = m.mutable_ipmi();
    i->set_ip(info.Ipmi->Ip);
    i->set_username(info.Ipmi->Username);
    i->set_key(info.Ipmi->Key);
  }
  if (info.Management) {
    m.mutable_management()->set_hostname(info.Management->Hostname);
    m.mutable_management()->set_ip(info.Management->Ip);
  }
  if (info.DeviceInfo) {
    auto* d = m.mutable_info();
    d->set_vendor(info.DeviceInfo->Vendor);
    d->set_model(info.DeviceInfo->Model);
    d->set_serial_number(info.DeviceInfo->SerialNumber);
  }
  if (info.DeviceParam) {
    auto* p = m.mutable_param();
    p->set_cpu(info.DeviceParam->CpuCore);
    p->set_memory(info.DeviceParam->Memory);
    p->set_disk(info.DeviceParam->Disk);
  }
  return m;
}

// Sorted by link ID, not by name as the nodes are. networkToDisplayNetwork and nodesToProtoNodes
// move the inner list out of this temporary result.
pb::Link::List managementServer::linksToProtoLinks(const std::vector<structs::LinkDisplay>& links) {
  const auto sorted = Sorted(
      links, [](const structs::LinkDisplay& l) { return &l; }, &structs::LinkDisplay::ID);
  pb::Link::List list;
  list.mutable_links()->Reserve(static_cast<int>(sorted.size()));
  for (const structs::LinkDisplay* l : sorted) *list.add_links() = linkToProtoLink(*l);
  return list;
}

pb::Link managementServer::linkToProtoLink(const structs::LinkDisplay& link) {
  pb::Link m;
  m.set_link_id(link.ID);
  m.set_description(link.Description);
  m.set_from_id(link.FromID);
  m.set_from_name(link.FromName);
  m.set_from_node(link.FromNode);
  m.set_from_interface(link.FromInterface);
  m.set_to_id(link.ToID);
  m.set_to_name(link.ToName);
  m.set_to_node(link.ToNode);
  m.set_to_interface(link.ToInterface);
  // A negative value wraps around: -1 is sent as 18446744073709551615, and a reader gets it back
  // by converting to a signed 64-bit integer.
  m.set_bandwidth(static_cast<uint64_t>(link.Bandwidth));
  return m;
}

}  // namespace zerra::grpcapi
