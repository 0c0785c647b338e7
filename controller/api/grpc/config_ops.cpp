// Configuration operations of a node or of a node group's members: the change is
// stored, sent to the nodes, and answered with what each node made of it.
#include <string>
#include <vector>

#include "common/error_handler.h"
#include "common/item_types.h"
#include "controller/api/grpc/management.h"
#include "modules/errors/errors.h"

namespace zerra::grpcapi {
namespace {

// Copies the parameters in request order. The adding and removing handlers hand on the whole list,
// while the updating ones read only its first entry.
std::vector<std::string> Texts(const google::protobuf::RepeatedPtrField<std::string>& field) {
  return {field.begin(), field.end()};
}

// The nodes' answers once the queue closed, at the latest at the service's timeout.
Result<pb::Ops::Responses> Answered(const Result<capi::ReplyQueue>& replies) {
  // Without a queue there is nobody to wait for, so the core's error goes back unchanged.
  if (!replies) return Fail(replies.error());
  return managementServer::opsResponsesToProto(*replies);
}

}  // namespace

// An empty Err lets the handler go on. The right check runs first, so a caller without the manage
// right gets the refusal even when its parameters are missing too. The service name and operation
// ID are not looked at here; they go to the core as they came.
Err managementServer::NodeOpsChecks(CallContext& ctx, const pb::Node::SetConfigOp& req) {
  if (auto caller = ItemRightCaller(ctx, common::ItemTypeNode, req.node_id(), kManage); !caller)
    return caller.error();
  // The updating handler reads op_params(0) with no check of its own and relies on this one.
  if (req.op_params().empty()) return RequiredFieldMissing("op_params");
  return {};
}

Result<managementServer::NodeGroupPtr> managementServer::GroupOpsTarget(
    CallContext& ctx, const pb::NodeGroup::SetConfigOp& req) {
  // The same order as for a node: the right, then the parameters, then the look-up.
  if (auto caller = ItemRightCaller(ctx, common::ItemTypeNodeGroup, req.node_group_id(), kManage); !caller)
    return Fail(caller.error());
  if (req.op_params().empty()) return Fail(RequiredFieldMissing("op_params"));
  // A caller with the controller-wide access passed the check without a look-up.
  auto group = server().GetNodeGroupByID(req.node_group_id());
  // An ID the controller does not hold ends here, before an operation is started for it.
  if (!group)
    return Fail(common::NewError("shared.group.not_found", errors::WithMeta("id", req.node_group_id())));
  return group;
}

Result<pb::Ops::Responses> managementServer::AddNodeConfigOps(CallContext& ctx,
                                                              const pb::Node::SetConfigOp& req) {
  if (Err e = NodeOpsChecks(ctx, req)) return Fail(e);
  return Answered(server().AddConfigOpsToNode(req.service_name(), req.node_id(), Texts(req.op_params())));
}

Result<pb::Ops::Responses> managementServer::UpdateNodeConfigOp(CallContext& ctx,
                                                                const pb::Node::SetConfigOp& req) {
  if (Err e = NodeOpsChecks(ctx, req)) return Fail(e);
  // Parameters after the first are dropped: op_params ["q1", "ignored"] sets the operation to
  // "q1".
  return Answered(
      server().UpdateNodeConfigOp(req.service_name(), req.node_id(), req.op_id(), req.op_params(0)));
}

Result<pb::Ops::Responses> managementServer::RemoveNodeConfigOps(CallContext& ctx,
                                                                 const pb::Node::SetConfigOp& req) {
  if (Err e = NodeOpsChecks(ctx, req)) return Fail(e);
  // For a removal op_params holds the IDs of the operations, not their parameters.
  return Answered(
      server().DeleteConfigOpsFromNode(req.service_name(), req.node_id(), Texts(req.op_params())));
}

Result<pb::Ops::Responses> managementServer::AddNodeGroupConfigOps(CallContext& ctx,
                                                                   const pb::NodeGroup::SetConfigOp& req) {
  auto group = GroupOpsTarget(ctx, req);
  if (!group) return Fail(group.error());
  // Unlike the node calls, this one passes no service name, only the ID of the group that was
  // looked up.
  return Answered(server().AddConfigOpsToNodeGroup((*group)->ID, Texts(req.op_params())));
}

Result<pb::Ops::Responses> managementServer::UpdateNodeGroupConfigOp(CallContext& ctx,
                                                                     const pb::NodeGroup::SetConfigOp& req) {
  auto group = GroupOpsTarget(ctx, req);
  if (!group) return Fail(group.error());
  return Answered(server().UpdateNodeGroupConfigOp((*group)->ID, req.op_id(), req.op_params(0)));
}

Result<pb::Ops::Responses> managementServer::RemoveNodeGroupConfigOps(CallContext& ctx,
                                                                      const pb::NodeGroup::SetConfigOp& req) {
  auto group = GroupOpsTarget(ctx, req);
  if (!group) return Fail(group.error());
  // As for a node, the entries of op_params are operation IDs here.
  return Answered(server().DeleteConfigOpsFromNodeGroup((*group)->ID, Texts(req.op_params())));
}

}  // namespace zerra::grpcapi
