// Node reads, node changes and interface changes of the management service.
#include <set>

#include "common/item_types.h"
#include "controller/api/grpc/management.h"

namespace zerra::grpcapi {
namespace {

structs::Location LocationOf(const pb::Location& m) {
  structs::Location location;
  location.Description = m.description();
  location.Tier = m.location_tier();
  location.Address = m.address();
  // Present whenever the message is, also at 0, 0, 0.
  location.Coordinates =
      structs::Coordinates{.Latitude = m.latitude(), .Longitude = m.longitude(), .Altitude = m.altitude()};
  return location;
}

structs::Interface InterfaceOf(const pb::Node::NodeInfo::Interface& m) {
  return structs::Interface{.Ip = m.ip(), .Tags = {m.tags().begin(), m.tags().end()}};
}

// The values shared by creation and update; absent messages give absent records.
template <class Req>
NodeFields FieldsOf(const Req& req) {
  // Type is left unset, because its conversion can fail; both callers fill it in afterwards. A
  // request without `info` reads as an empty default message, so the three checks below are false
  // and their records stay absent.
  NodeFields f;
  f.Name = req.name();
  f.Description = req.description();
  f.Managed = req.managed();
  if (req.has_location()) f.Location = LocationOf(req.location());
  const auto& info = req.info();
  if (info.has_ipmi())
    f.Ipmi =
        structs::Ipmi{.Ip = info.ipmi().ip(), .Username = info.ipmi().username(), .Key = info.ipmi().key()};
  if (info.has_management())
    f.Management =
        structs::Management{.Hostname = info.management().hostname(), .Ip = info.management().ip()};
  if (info.has_info())
    f.DeviceInfo = structs::DeviceInfo{.SerialNumber = info.info().serial_number(),
                                       .Vendor = info.info().vendor(),
                                       .Model = info.info().model()};
  return f;
}

// An empty key stays empty, so a client can tell "no key" from "key hidden". The presence check
// comes first because mutable_ipmi would otherwise add an empty record to the answer. UpdateNode
// recognises the mask when it is sent back.
void MaskKey(pb::Node::NodeInfo& info) {
  if (info.has_ipmi() && !info.ipmi().key().empty())
    info.mutable_ipmi()->set_key(std::string(managementServer::kIpmiKeyMask));
}

// The list's answer; printed for a call that takes it so (records print their parts once).
pb::Node::Infos InfosOf(CallContext& ctx, const Result<std::vector<NodePtr>>& nodes) {
  // `nodes` must hold a value; the handlers return its error before they call this. When the
  // printed form is set on the context, the message returned is empty and only fills the return
  // type.
  if (!ctx.TakesPrintedAnswer()) return managementServer::nodesToProtoNodeInfos(*nodes);
  ctx.SetPrintedAnswer(managementServer::printedNodeInfos(*nodes));
  return pb::Node::Infos();
}

}  // namespace

Result<pb::Node::List> managementServer::GetNodesByIds(CallContext& ctx, const pb::Node::GetReq& req) {
  auto caller = ProfileCaller(ctx);
  if (!caller) return Fail(caller.error());
  if (req.node_ids().empty()) return Fail(RequiredFieldMissing("node_ids"));
  const std::vector<std::string> ids(req.node_ids().begin(), req.node_ids().end());
  // Nodes the caller may not view are dropped silently; the call is refused only when none is
  // left.
  auto permitted = server().GetUserAuthedItems(*caller, common::ItemTypeNode, ids, kViewOrManage);
  if (permitted.empty()) return Fail(PermissionDenied("no permission to view any item"));
  auto found = server().GetNodesByIds(permitted, req.include_links());

  // Far-end nodes of the links come past the list filter: keep only those the caller may view.
  const std::set<std::string> listed(permitted.begin(), permitted.end());
  // Gathers the nodes that were not asked for and asks for the rights on them in one call. With n1
  // permitted and a link to n2, `added` is {n2}, and n2 is erased again unless the caller may view
  // it. Erasing happens in a later loop, as doing it while walking the map would invalidate the
  // iterator.
  std::vector<std::string> added;
  for (const auto& [id, node] : found.nodes)
    if (!listed.contains(id)) added.push_back(id);
  if (!added.empty()) {
    const auto visible = server().GetUserAuthedItems(*caller, common::ItemTypeNode, added, kViewOrManage);
    const std::set<std::string> keep(visible.begin(), visible.end());
    for (const auto& id : added)
      if (!keep.contains(id)) found.nodes.erase(id);
  }

  pb::Node::List list = nodesToProtoNodes(found.nodes, found.links);
  // Masks the finished message, so the node records themselves keep their real keys. A key can sit
  // in two places, the topology info and the registration info of the service node; both need
  // masking.
  for (pb::Node& node : *list.mutable_nodes()) {
    // The presence checks matter: a mutable accessor creates the part it is asked for, and the
    // answer would then show empty records the node does not have.
    if (node.has_topo_info()) MaskKey(*node.mutable_topo_info());
    if (node.service_node().has_register_info())
      MaskKey(*node.mutable_service_node()->mutable_register_info());
  }
  return list;
}

Result<pb::Node::Infos> managementServer::GetNodesOfNetwork(CallContext& ctx, const pb::Node::ListReq& req) {
  // The right on the network covers the whole answer; the nodes are not filtered one by one as in
  // GetNodesByIds.
  auto caller = ItemRightCaller(ctx, common::ItemTypeNetwork, req.network_id(), kViewOrManage);
  if (!caller) return Fail(caller.error());
  auto nodes = server().GetNodesOfNetwork(req.network_id(), req.include_subnetwork());
  if (!nodes) return Fail(nodes.error());
  return InfosOf(ctx, nodes);
}

Result<pb::Node::Infos> managementServer::GetNodesOfNodeGroup(CallContext& ctx,
                                                              const pb::NodeGroup::Id& req) {
  auto caller = ItemRightCaller(ctx, common::ItemTypeNodeGroup, req.node_group_id(), kViewOrManage);
  if (!caller) return Fail(caller.error());
  auto nodes = server().GetNodesInNodeGroup(req.node_group_id());
  // Must come before InfosOf, which reads the value without checking it.
  if (!nodes) return Fail(nodes.error());
  return InfosOf(ctx, nodes);
}

Result<pb::Node::Infos> managementServer::GetNodesWithoutNodeGroup(CallContext& ctx,
                                                                   const pb::Node::ListReq& req) {
  auto caller = ItemRightCaller(ctx, common::ItemTypeNetwork, req.network_id(), kViewOrManage);
  if (!caller) return Fail(caller.error());
  auto nodes = server().GetNodesWithoutNodeGroup(req.network_id(), req.service());
  if (!nodes) return Fail(nodes.error());
  return InfosOf(ctx, nodes);
}

Result<pb::Enrollment::NodeIdentity> managementServer::CreateNode(CallContext& ctx,
                                                                  const pb::Node::Create& req) {
  auto caller = ItemRightCaller(ctx, common::ItemTypeNetwork, req.parent_network_id(), kManage);
  if (!caller) return Fail(caller.error());
  NodeFields fields = FieldsOf(req);
  std::map<std::string, structs::Interface> interfaces;
  // When two interfaces share a name, the last one wins: a second "eth0" replaces the first.
  for (const auto& nic : req.info().interfaces()) interfaces[nic.name()] = InterfaceOf(nic);
  // Converted before anything is created, so a type that cannot be mapped changes nothing.
  auto type = protoNodeTypeToNodeType(req.type());
  if (!type) return Fail(type.error());
  fields.Type = std::move(*type);
  std::map<std::string, std::string> services;
  // Each name starts with an empty value, and repeated names fall together into one entry.
  for (const auto& name : req.service_names()) services.emplace(name, "");

  auto node = server().CreateNode(fields, req.parent_network_id(), interfaces, services, true);
  // Stands before the error return so that failed creations are recorded too, with an empty ID and
  // the error. Requests turned down earlier, for a missing right or a bad type, do not get this
  // far.
  server().AuditEnrollment("CreateNode", caller->Username, node ? (*node)->ID : "", "name=" + req.name(),
                           node ? Err() : node.error());
  if (!node) return Fail(node.error());
  pb::Enrollment::NodeIdentity identity;
  identity.set_node_id((*node)->ID);
  *identity.mutable_service_names() = req.service_names();
  // The cast converts by number alone, so the stored states and the protobuf enum must keep the
  // same values. The service names above are those of the request, not read back from the node.
  identity.set_enrollment_state(static_cast<pb::Node::EnrollmentState>((*node)->EnrollmentState));
  return identity;
}

Result<pb::Empty> managementServer::UpdateNode(CallContext& ctx, const pb::Node::Update& req) {
  auto caller = ItemRightCaller(ctx, common::ItemTypeNode, req.node_id(), kManage);
  if (!caller) return Fail(caller.error());
  NodeFields fields = FieldsOf(req);
  auto type = protoNodeTypeToNodeType(req.type());
  if (!type) return Fail(type.error());
  fields.Type = std::move(*type);
  // A client writing back what it read sends the mask: the stored key stays.
  if (fields.Ipmi && fields.Ipmi->Key == kIpmiKeyMask) {
    // Cleared first so that the mask itself cannot be saved as a key. If the node, its topology
    // info or its stored IPMI record is missing, the key goes on empty.
    fields.Ipmi->Key.clear();
    // Links are not needed here, only the node's own record.
    auto stored = server().GetNodesByIds({req.node_id()}, false).nodes;
    if (auto it = stored.find(req.node_id());
        it != stored.end() && it->second->TopoInfo && it->second->TopoInfo->Ipmi)
      fields.Ipmi->Key = it->second->TopoInfo->Ipmi->Key;
  }
  const std::vector<std::string> services(req.service_names().begin(), req.service_names().end());
  if (Err e = server().UpdateNode(req.node_id(), fields, services, req.update_services())) return Fail(e);
  return pb::Empty();
}

Result<pb::Empty> managementServer::DeleteNode(CallContext& ctx, const pb::Node::Id& req) {
  auto caller = ItemRightCaller(ctx, common::ItemTypeNode, req.node_id(), kManage);
  if (!caller) return Fail(caller.error());
  if (Err e = server().DeleteNode(req.node_id())) return Fail(e);
  return pb::Empty();
}

Result<pb::Empty> managementServer::SetNodeServiceConfig(CallContext& ctx, const pb::Node::SetConfig& req) {
  auto caller = ItemRightCaller(ctx, common::ItemTypeNode, req.node_id(), kManage);
  if (!caller) return Fail(caller.error());
  if (Err e = server().SetNodeServiceConfig(req.node_id(), req.service_name(), req.config())) return Fail(e);
  return pb::Empty();
}

Result<pb::Empty> managementServer::AddNodeInterface(CallContext& ctx,
                                                     const pb::Node::NodeInfo::OperateInterface& req) {
  auto caller = ItemRightCaller(ctx, common::ItemTypeNode, req.node_id(), kManage);
  if (!caller) return Fail(caller.error());
  // An absent interface would read as a default message, and the call would go on with an empty
  // name and address.
  if (!req.has_interface()) return Fail(RequiredFieldMissing("interface"));
  if (Err e = server().AddNodeInterface(req.node_id(), req.interface().name(), InterfaceOf(req.interface())))
    return Fail(e);
  return pb::Empty();
}

Result<pb::Empty> managementServer::UpdateNodeInterface(CallContext& ctx,
                                                        const pb::Node::NodeInfo::OperateInterface& req) {
  auto caller = ItemRightCaller(ctx, common::ItemTypeNode, req.node_id(), kManage);
  if (!caller) return Fail(caller.error());
  if (!req.has_interface()) return Fail(RequiredFieldMissing("interface"));
  // Two names go along: `req.name()` picks the interface to change, the one inside the message is
  // what it is called afterwards. A rename sends "eth0" and "eth1"; otherwise both are the same.
  if (Err e = server().UpdateNodeInterface(req.node_id(), req.name(), req.interface().name(),
                                           InterfaceOf(req.interface())))
    return Fail(e);
  return pb::Empty();
}

Result<pb::Empty> managementServer::RemoveNodeInterface(CallContext& ctx,
                                                        const pb::Node::NodeInfo::OperateInterface& req) {
  auto caller = ItemRightCaller(ctx, common::ItemTypeNode, req.node_id(), kManage);
  if (!caller) return Fail(caller.error());
  // The name alone identifies the interface, so the request may leave the interface message out.
  if (Err e = server().RemoveNodeInterface(req.node_id(), req.name())) return Fail(e);
  return pb::Empty();
}

}  // namespace zerra::grpcapi
