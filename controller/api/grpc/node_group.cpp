// Node-group handlers: reads filtered by the caller's rights, the groups of a
// service in a subtree, and group changes. A group's configuration, operations and
// service commands reach its members, so putting a node into a group needs
// "manage" on that node as well as on the group's network or the group.
#include <unordered_set>

#include "common/item_types.h"
#include "controller/api/grpc/management.h"

namespace zerra::grpcapi {

namespace {

// Keeps the request's order and its duplicates; CanManageNodes answers the first refusal, so the
// order decides which error the client sees.
std::vector<std::string> Repeated(const google::protobuf::RepeatedPtrField<std::string>& field) {
  return {field.begin(), field.end()};
}

}  // namespace

// Answers the first error in list order and looks no further. Nodes in `except` are passed over
// without a check, and an empty list passes.
Err managementServer::CanManageNodes(const structs::User& caller, const std::vector<std::string>& nodeIDs,
                                     const std::vector<std::string>& except) {
  // One set serves both as the exemption list and against duplicates: with nodes {a1, b1, a1} and
  // except {b1}, only a1 is checked, and once. The views borrow the strings of the two parameters,
  // which outlive the set.
  std::unordered_set<std::string_view> checked(except.begin(), except.end());
  for (const std::string& id : nodeIDs) {
    if (!checked.insert(id).second) continue;
    if (Err e = server_->CanUserOperateItem(caller, common::ItemTypeNode, id, kManage)) return e;
  }
  return {};
}

Result<pb::NodeGroup::List> managementServer::GetNodeGroupsByIds(CallContext& ctx,
                                                                 const pb::NodeGroup::Ids& req) {
  auto caller = ProfileCaller(ctx);
  if (!caller) return Fail(caller.error());
  if (req.node_group_ids().empty()) return Fail(RequiredFieldMissing("node_group_ids"));
  // IDs the caller may not view are dropped, not refused one by one; the call fails only when
  // nothing is left.
  auto permitted = server_->GetUserAuthedItems(*caller, common::ItemTypeNodeGroup,
                                               Repeated(req.node_group_ids()), kViewOrManage);
  if (permitted.empty()) return Fail(PermissionDenied("no permission to view any item"));
  return groupsToProtoNodeGroups(server_->GetNodeGroupsByIDs(permitted));
}

Result<pb::NodeGroup::Ids> managementServer::ListNodeGroups(CallContext& ctx,
                                                            const pb::NodeGroup::ListReq& req) {
  auto caller = ItemRightCaller(ctx, common::ItemTypeNetwork, req.network_id(), kViewOrManage);
  if (!caller) return Fail(caller.error());
  pb::NodeGroup::Ids ids;
  // The returned list lives as long as the loop, so its strings can be moved out.
  for (std::string& id : server_->ListNodeGroupsOfServices(req.network_id(), req.service()))
    ids.add_node_group_ids(std::move(id));
  return ids;
}

Result<pb::Empty> managementServer::CreateNodeGroup(CallContext& ctx, const pb::NodeGroup::Create& req) {
  auto caller = ItemRightCaller(ctx, common::ItemTypeNetwork, req.network_id(), kManage);
  if (!caller) return Fail(caller.error());
  const std::vector<std::string> nodes = Repeated(req.nodes());
  // Has to come before the core call, so that one refused node means no group is made at all.
  if (Err e = CanManageNodes(*caller, nodes)) return Fail(e);
  if (Err e = server_->CreateNodeGroup(req.name(), req.network_id(), req.remark(), req.service(),
                                       req.config(), "", nodes))
    return Fail(e);
  return pb::Empty();
}

Result<pb::Empty> managementServer::UpdateNodeGroup(CallContext& ctx, const pb::NodeGroup::Update& req) {
  auto caller = ItemRightCaller(ctx, common::ItemTypeNodeGroup, req.node_group_id(), kManage);
  if (!caller) return Fail(caller.error());
  const std::vector<std::string> nodes = Repeated(req.nodes());
  // Members the group already holds were checked when they joined.
  const auto group = server_->GetNodeGroupByID(req.node_group_id());
  // Only newcomers are checked: for a group holding {a1, b1}, a request with {a1, b1, a2} checks
  // a2 alone. A null group exempts nobody. Nodes left out of the list need no right of their own.
  if (Err e = CanManageNodes(*caller, nodes, group ? group->Nodes : std::vector<std::string>{}))
    return Fail(e);
  if (Err e = server_->UpdateNodeGroup(req.node_group_id(), req.name(), req.remark(), req.config(), nodes))
    return Fail(e);
  return pb::Empty();
}

Result<pb::Empty> managementServer::DeleteNodeGroup(CallContext& ctx, const pb::NodeGroup::Id& req) {
  // The right on the group is enough here; its members are not checked.
  auto caller = ItemRightCaller(ctx, common::ItemTypeNodeGroup, req.node_group_id(), kManage);
  if (!caller) return Fail(caller.error());
  if (Err e = server_->DeleteNodeGroup(req.node_group_id())) return Fail(e);
  return pb::Empty();
}

}  // namespace zerra::grpcapi
