// Enrollment of service nodes: minting tokens, fetching the bootstrap script with
// one, unbinding, the status and token list, and revoking. Every attempted change
// is audited after the operation, whatever its outcome; a refusal before it is not.
#include <set>

#include "common/error_handler.h"
#include "common/item_types.h"
#include "controller/api/grpc/management.h"
#include "modules/errors/errors.h"

namespace zerra::grpcapi {
namespace {

constexpr char kScriptType[] = "text/x-shellscript";

}  // namespace

// The right on the node is checked before the time to live, so a caller who may not manage the
// node gets the permission error even when both are wrong. Both checks return before the operation
// and leave no audit line.
Result<pb::Enrollment::Token> managementServer::MintEnrollmentToken(CallContext& ctx,
                                                                    const pb::Enrollment::MintTokenReq& req) {
  auto caller = ItemRightCaller(ctx, common::ItemTypeNode, req.node_id(), kManage);
  if (!caller) return Fail(caller.error());
  // A bad time to live is a check of the request: no audit line.
  auto ttl = server::TokenTTLFromSeconds(req.ttl_seconds());
  if (!ttl) return Fail(ttl.error());
  auto minted = server().MintEnrollmentToken(req.node_id(), *ttl, req.label());
  // The audit call stands before the error return so that failed mints are recorded too. A failed
  // mint has no ID, so its detail ends at "token_id=". Only the ID goes into the log, not the
  // token itself.
  server().AuditEnrollment("MintEnrollmentToken", caller->Username, req.node_id(),
                           "token_id=" + (minted ? minted->TokenID : std::string()),
                           minted ? Err() : minted.error());
  if (!minted) return Fail(minted.error());
  pb::Enrollment::Token out;
  // The caller receives the token itself here; the list below gives out only token IDs.
  out.set_token(minted->Token);
  out.set_token_id(minted->TokenID);
  out.set_node_id(req.node_id());
  out.set_expires_at(minted->ExpiresAt.Unix());
  return out;
}

// The call context is unnamed because no user is looked up: whoever presents a valid token gets
// the script. The node is therefore taken from the operation's result, not from the request.
Result<pb::Enrollment::Script> managementServer::FetchBootstrapScript(CallContext&,
                                                                      const pb::Enrollment::ScriptReq& req) {
  // The token is the credential; the operation audits its own success.
  auto script = server().RenderBootstrapScript(req.token());
  if (!script) return Fail(script.error());
  pb::Enrollment::Script out;
  out.set_content(script->Content);
  out.set_content_type(kScriptType);
  out.set_node_id(script->NodeID);
  out.set_cert_not_after(script->CertNotAfter.Unix());
  return out;
}

Result<pb::Enrollment::NodeIdentity> managementServer::UnbindNode(CallContext& ctx,
                                                                  const pb::Enrollment::UnbindReq& req) {
  auto caller = ItemRightCaller(ctx, common::ItemTypeNode, req.node_id(), kManage);
  if (!caller) return Fail(caller.error());
  auto node = server().UnbindNode(req.node_id(), req.reason());
  // The caller's reason is passed on as received, both to the operation and to the audit detail.
  server().AuditEnrollment("UnbindNode", caller->Username, req.node_id(), "reason=" + req.reason(),
                           node ? Err() : node.error());
  if (!node) return Fail(node.error());
  pb::Enrollment::NodeIdentity out;
  out.set_node_id((*node)->ID);
  // Services is keyed by service name; only the keys are reported.
  for (const auto& [name, _] : (*node)->Services) out.add_service_names(name);
  // The cast carries the number over unchanged, so the server's enrollment states and the protobuf
  // enum must keep the same values.
  out.set_enrollment_state(static_cast<pb::Node::EnrollmentState>(server().NodeEnrollmentState(**node)));
  return out;
}

// The request may name a node, a token ID or both. The rights check needs a node, so a lone token
// ID is first resolved to its holder.
Result<pb::Enrollment::Status> managementServer::GetEnrollmentStatus(CallContext& ctx,
                                                                     const pb::Enrollment::StatusReq& req) {
  auto caller = ProfileCaller(ctx);
  if (!caller) return Fail(caller.error());
  std::string checked = req.node_id();
  // A given node ID takes precedence: the token ID is then not looked up here, and the rights are
  // checked on the named node.
  if (checked.empty() && !req.token_id().empty())
    if (auto holder = server().FindNodeByTokenID(req.token_id())) checked = holder->ID;
  // With neither a node nor a known token there is nothing to check rights on. The request goes
  // on, and the operation answers that the node was not found.
  if (!checked.empty())
    if (Err e = server().CanUserOperateItem(*caller, common::ItemTypeNode, checked, kViewOrManage))
      return Fail(std::move(e));
  auto status = server().GetEnrollmentStatus(req.node_id(), req.token_id());
  if (!status) return Fail(status.error());
  pb::Enrollment::Status out;
  out.set_node_id(status->NodeID);
  out.set_token_id(status->TokenID);
  out.set_enrollment_state(static_cast<pb::Node::EnrollmentState>(status->EnrollmentState));
  out.set_last_event_at(status->LastEventAt);
  out.set_node_state(static_cast<pb::Node::NodeState>(status->NodeState));
  return out;
}

// Rights are applied in two ways: a network the caller may not view refuses the whole request,
// while single nodes the caller may not view are left out silently.
Result<pb::Enrollment::TokenList> managementServer::ListEnrollmentTokens(CallContext& ctx,
                                                                         const pb::Enrollment::ListReq& req) {
  auto caller = ProfileCaller(ctx);
  if (!caller) return Fail(caller.error());
  if (!req.network_id().empty())
    if (Err e =
            server().CanUserOperateItem(*caller, common::ItemTypeNetwork, req.network_id(), kViewOrManage))
      return Fail(std::move(e));
  const auto rows = server().ListEnrollmentTokens(req.network_id(), req.node_id());
  std::vector<std::string> ids;
  ids.reserve(rows.size());
  for (const auto& row : rows) ids.push_back(row.NodeID);
  // All node IDs are checked in one call, and the set then makes the test for each row a cheap
  // lookup.
  const auto permitted = server().GetUserAuthedItems(*caller, common::ItemTypeNode, ids, kViewOrManage);
  const std::set<std::string> allowed(permitted.begin(), permitted.end());
  pb::Enrollment::TokenList out;
  for (const auto& row : rows) {
    if (!allowed.contains(row.NodeID)) continue;
    pb::Enrollment::Token* t = out.add_tokens();
    t->set_token_id(row.TokenID);
    t->set_node_id(row.NodeID);
    t->set_expires_at(row.ExpiresAt);
  }
  return out;
}

// The request carries only a token ID, so the holder has to be found before any right can be
// checked. An unknown ID ends here with not_found and no audit line.
Result<pb::Empty> managementServer::RevokeEnrollmentToken(CallContext& ctx,
                                                          const pb::Enrollment::TokenId& req) {
  auto caller = ProfileCaller(ctx);
  if (!caller) return Fail(caller.error());
  auto holder = server().FindNodeByTokenID(req.token_id());
  if (!holder)
    return Fail(common::NewError("zerra.node.not_found", errors::WithMeta("token_id", req.token_id())));
  if (Err e = server().CanUserOperateItem(*caller, common::ItemTypeNode, holder->ID, kManage))
    return Fail(std::move(e));
  Err e = server().RevokeEnrollmentToken(req.token_id());
  // The audit needs the error, so it must come before the line that moves it into the result.
  server().AuditEnrollment("RevokeEnrollmentToken", caller->Username, holder->ID,
                           "token_id=" + req.token_id(), e);
  if (e) return Fail(std::move(e));
  return pb::Empty{};
}

}  // namespace zerra::grpcapi
