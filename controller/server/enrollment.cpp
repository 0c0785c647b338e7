// A node's enrollment state, derived when it is read, and the audit line of every
// enrollment action.
#include "controller/server/server.h"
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

void ZERRAServer::AuditEnrollment(const std::string& action, const std::string& actor,
                                  const std::string& nodeID, const std::string& detail,
                                  const Err& err) const {
  // %q keeps every entry on one line whatever the texts hold.
  if (!err) {
    log::R().Infof("[AUDIT] enrollment action=%s actor=%q node=%s detail=%q outcome=ok", action, actor,
                   nodeID, detail);
    return;
  }
  log::R().Warnf("[AUDIT] enrollment action=%s actor=%q node=%s detail=%q outcome=error reason=%q", action,
                 actor, nodeID, detail, err.Message());
}

}  // namespace zerra::server
