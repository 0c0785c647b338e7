// Service commands on a scope: start, stop and reset sent to the scope's nodes,
// service operations answered once per node, and the conversion of node answers
// that the configuration-operation handlers share.
#include "base/text.h"
#include "common/item_types.h"
#include "controller/api/grpc/management.h"
#include "modules/log/log.h"

namespace zerra::grpcapi {

// Runs service commands on a network, a node group or a node, after checking that the caller may
// manage it. The public handlers at the end differ only in the scope and the helper they choose.
// Start, stop and reset go through configService, which checks the request and runs the command
// given to it; applyServiceOps makes the same checks and gathers the reply queue into one message.
// ScopeManager is the shared gate: it maps the scope to an item type, asks for the manage right on
// the id and returns the caller, or an error that ends the request.
Result<structs::User> managementServer::ScopeManager(CallContext& ctx, commonapi::ServiceScope scope,
                                                     const std::string& id) {
  auto caller = ProfileCaller(ctx);
  if (!caller) return caller;
  int itemType = 0;
  switch (scope) {
    // Both network scopes share one item type, and the right is asked for on the network named in
    // the request.
    case commonapi::ServiceScopeNetwork:
    case commonapi::ServiceScopeNetworkWithSubnetworks:
      itemType = common::ItemTypeNetwork;
      break;
    case commonapi::ServiceScopeNodeGroup:
      itemType = common::ItemTypeNodeGroup;
      break;
    case commonapi::ServiceScopeNode:
      itemType = common::ItemTypeNode;
      break;
    // Without this case an unknown scope would reach the rights check with itemType still 0, a
    // value no case chose.
    default:
      return Fail(ParamInvalid("service_scope"));
  }
  if (Err e = server().CanUserOperateItem(*caller, itemType, id, kManage)) return Fail(e);
  return caller;
}

Result<pb::Empty> managementServer::configService(CallContext& ctx, const pb::Ops::GeneralReq& req,
                                                  commonapi::ServiceScope scope,
                                                  const ScopeCommand& command) {
  // Rights come before the field checks, so a caller without them gets the refusal first, and an
  // empty id reaches the rights check before it is reported as missing.
  if (auto caller = ScopeManager(ctx, scope, req.id()); !caller) return Fail(caller.error());
  if (req.service_name().empty()) return Fail(RequiredFieldMissing("service_name"));
  if (req.id().empty()) return Fail(RequiredFieldMissing("id"));
  // The server takes a list and a request names one id, hence the single element. The command runs
  // inside this call, so the lambdas passed in can capture this and take references.
  if (Err e = command(req.service_name(), scope, {req.id()})) return Fail(e);
  return pb::Empty();
}

Result<pb::Empty> managementServer::startService(CallContext& ctx, const pb::Ops::GeneralReq& req,
                                                 commonapi::ServiceScope scope) {
  // Written before the caller is known, so the id is escaped.
  log::R().Infof("received start request from cli，type = %d, id = %s", static_cast<int>(scope),
                 QuoteInner(req.id()));
  return configService(ctx, req, scope, [this](const auto& service, auto s, const auto& ids) {
    return server().StartService(service, s, ids);
  });
}

Result<pb::Empty> managementServer::stopService(CallContext& ctx, const pb::Ops::GeneralReq& req,
                                                commonapi::ServiceScope scope) {
  log::R().Info("received stop request from cli");
  return configService(ctx, req, scope, [this](const auto& service, auto s, const auto& ids) {
    return server().StopService(service, s, ids);
  });
}

Result<pb::Empty> managementServer::resetService(CallContext& ctx, const pb::Ops::GeneralReq& req,
                                                 commonapi::ServiceScope scope) {
  return configService(ctx, req, scope, [this](const auto& service, auto s, const auto& ids) {
    return server().ResetService(service, s, ids);
  });
}

Result<pb::Ops::Responses> managementServer::applyServiceOps(CallContext& ctx, const pb::Ops::Request& req,
                                                             commonapi::ServiceScope scope) {
  if (auto caller = ScopeManager(ctx, scope, req.id()); !caller) return Fail(caller.error());
  if (req.service_name().empty()) return Fail(RequiredFieldMissing("service_name"));
  if (req.id().empty()) return Fail(RequiredFieldMissing("id"));
  if (req.command().empty()) return Fail(RequiredFieldMissing("command"));
  // Failure has two levels: an error here ends the request without answers, while a node's own
  // failure travels inside its Response and leaves the request successful.
  auto replies = server().ApplyServiceOps(req.service_name(), scope, {req.id()}, req.command(), req.params());
  if (!replies) return Fail(replies.error());
  return opsResponsesToProto(*replies);
}

// Framework and service errors go into separate fields, so a client can tell which side a node's
// failure came from.
pb::Ops::Response managementServer::opsResponseToProto(const capi::OpsResponse& answer) {
  pb::Ops::Response out;
  // Local time depends on the controller's zone, but RFC 3339 text carries the offset, so it still
  // names one instant.
  out.set_timestamp(answer.Timestamp.Local().RFC3339Nano());
  out.set_node_id(answer.NodeID);
  out.set_framework_err(answer.FrameworkError.Message());
  out.set_service_response(answer.ServiceResponse);
  out.set_service_err(answer.ServiceError.Message());
  return out;
}

pb::Ops::Responses managementServer::opsResponsesToProto(const capi::ReplyQueue& replies) {
  // The queue closes after its last node or at the service's timeout; the wait
  // has no deadline of its own.
  pb::Ops::Responses out;
  // A node that did not answer gets no entry: if three nodes are asked and the queue closes after
  // two answers, the result has two responses.
  for (const capi::OpsResponse& answer : replies) *out.add_responses() = opsResponseToProto(answer);
  return out;
}

// The network handlers use the scope with subnetworks; ScopeManager also accepts plain
// ServiceScopeNetwork, but no handler here passes it.
Result<pb::Empty> managementServer::StartServiceOnNetwork(CallContext& ctx, const pb::Ops::GeneralReq& req) {
  return startService(ctx, req, commonapi::ServiceScopeNetworkWithSubnetworks);
}
Result<pb::Empty> managementServer::StartServiceOnNodeGroup(CallContext& ctx,
                                                            const pb::Ops::GeneralReq& req) {
  return startService(ctx, req, commonapi::ServiceScopeNodeGroup);
}
Result<pb::Empty> managementServer::StartServiceOnNode(CallContext& ctx, const pb::Ops::GeneralReq& req) {
  return startService(ctx, req, commonapi::ServiceScopeNode);
}
Result<pb::Empty> managementServer::StopServiceOnNetwork(CallContext& ctx, const pb::Ops::GeneralReq& req) {
  return stopService(ctx, req, commonapi::ServiceScopeNetworkWithSubnetworks);
}
Result<pb::Empty> managementServer::StopServiceOnNodeGroup(CallContext& ctx, const pb::Ops::GeneralReq& req) {
  return stopService(ctx, req, commonapi::ServiceScopeNodeGroup);
}
Result<pb::Empty> managementServer::StopServiceOnNode(CallContext& ctx, const pb::Ops::GeneralReq& req) {
  return stopService(ctx, req, commonapi::ServiceScopeNode);
}
Result<pb::Empty> managementServer::ResetServiceOnNetwork(CallContext& ctx, const pb::Ops::GeneralReq& req) {
  return resetService(ctx, req, commonapi::ServiceScopeNetworkWithSubnetworks);
}
Result<pb::Empty> managementServer::ResetServiceOnNodeGroup(CallContext& ctx,
                                                            const pb::Ops::GeneralReq& req) {
  return resetService(ctx, req, commonapi::ServiceScopeNodeGroup);
}
Result<pb::Empty> managementServer::ResetServiceOnNode(CallContext& ctx, const pb::Ops::GeneralReq& req) {
  return resetService(ctx, req, commonapi::ServiceScopeNode);
}
Result<pb::Ops::Responses> managementServer::ApplyServiceOpsOnNetwork(CallContext& ctx,
                                                                      const pb::Ops::Request& req) {
  return applyServiceOps(ctx, req, commonapi::ServiceScopeNetworkWithSubnetworks);
}
Result<pb::Ops::Responses> managementServer::ApplyServiceOpsOnNodeGroup(CallContext& ctx,
                                                                        const pb::Ops::Request& req) {
  return applyServiceOps(ctx, req, commonapi::ServiceScopeNodeGroup);
}
Result<pb::Ops::Responses> managementServer::ApplyServiceOpsOnNode(CallContext& ctx,
                                                                   const pb::Ops::Request& req) {
  return applyServiceOps(ctx, req, commonapi::ServiceScopeNode);
}

}  // namespace zerra::grpcapi
