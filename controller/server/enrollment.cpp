// A node's enrollment state, derived when it is read, and the audit line of every
// enrollment action.
#include "base/text.h"
#include "common/error_handler.h"
#include "controller/server/server.h"
#include "controller/utils/json_builder.h"
#include "modules/errors/errors.h"
#include "modules/log/log.h"

namespace zerra::server {

capi::EnrollmentState deriveEnrollmentState(const structs::Node& node, Time now) {
  if (!node.CurrentCertSerial.empty() && node.CertNotAfter > now) {
    const bool registered = node.ServiceNode && node.ServiceNode->State != commonapi::NodeStateUnregistered;
    return registered ? commonapi::EnrollmentStateBound : commonapi::EnrollmentStateCertIssued;
  }
  if (node.EnrollmentToken && node.EnrollmentToken->ExpiresAt > now)
    return commonapi::EnrollmentStateTokenIssued;
  return commonapi::EnrollmentStateUnbound;
}

capi::EnrollmentState ZERRAServer::NodeEnrollmentState(const structs::Node& node) const {
  return deriveEnrollmentState(node, clock().Now());
}

void ZERRAServer::refreshEnrollmentState(structs::Node& node) const {
  node.EnrollmentState = NodeEnrollmentState(node);
}

Err ZERRAServer::persistEnrollment(const structs::Node& node) const {
  auto coll = getNodeColl();
  if (!coll) return coll.error();
  auto query = utils::JBuilder();
  query.Set("id", node.ID);
  // The token in the record's own stored form, so a restart reads it back.
  auto update = utils::JBuilder();
  update.Set("enrollmenttoken", node.EnrollmentToken);
  update.Set("enrollmentstate", node.EnrollmentState);
  update.Set("currentcertserial", node.CurrentCertSerial);
  update.Set("certnotafter", node.CertNotAfter);
  if (Err e = (*coll)->UpdateRecord(query.Build(), update.Build()).err)
    return common::NewError("shared.system.internal", errors::WithReason(e.Message()));
  return {};
}

void ZERRAServer::AuditEnrollment(const std::string& action, const std::string& actor,
                                  const std::string& nodeID, const std::string& detail,
                                  const Err& err) const {
  // %q keeps every entry on one line whatever the texts hold; the node ID is a
  // caller's text too, escaped alike where the line has no quotes for it.
  const std::string node = QuoteInner(nodeID);
  if (!err) {
    log::R().Infof("[AUDIT] enrollment action=%s actor=%q node=%s detail=%q outcome=ok", action, actor, node,
                   detail);
    return;
  }
  log::R().Warnf("[AUDIT] enrollment action=%s actor=%q node=%s detail=%q outcome=error reason=%q", action,
                 actor, node, detail, err.Message());
}

}  // namespace zerra::server
