// A node's enrollment state as derived when read, and the enrollment audit line.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "controller/server/server.h"
#include "modules/locker/locker.h"
#include "testing/fixture/default_logs.h"

namespace zerra::server {
namespace {

using namespace std::chrono_literals;

struct StateCase {
  std::string name;
  std::string serial;
  Duration certLeft;  // CertNotAfter - now
  std::optional<Duration> tokenLeft;
  std::optional<commonapi::NodeState> nodeState;  // none: no service-node record
  commonapi::EnrollmentState want;
};

TEST(EnrollmentState, DerivedFromCertificateTokenAndNodeState) {
  const std::vector<StateCase> cases = {
      {"nothing issued", "", 0s, {}, {}, commonapi::EnrollmentStateUnbound},
      {"live token", "", 0s, 1s, {}, commonapi::EnrollmentStateTokenIssued},
      {"token expiring exactly now", "", 0s, 0s, {}, commonapi::EnrollmentStateUnbound},
      {"valid certificate, node offline",
       "12",
       1h,
       {},
       commonapi::NodeStateOffline,
       commonapi::EnrollmentStateBound},
      {"valid certificate, node online",
       "12",
       1h,
       {},
       commonapi::NodeStateOnline,
       commonapi::EnrollmentStateBound},
      {"valid certificate, unregistered",
       "12",
       1h,
       {},
       commonapi::NodeStateUnregistered,
       commonapi::EnrollmentStateCertIssued},
      {"valid certificate, no service-node record", "12", 1h, {}, {}, commonapi::EnrollmentStateCertIssued},
      {"certificate and live token", "12", 1h, 1h, {}, commonapi::EnrollmentStateCertIssued},
      {"certificate and live token, registered", "12", 1h, 1h, commonapi::NodeStateOnline,
       commonapi::EnrollmentStateBound},
      {"certificate expiring exactly now",
       "12",
       0s,
       {},
       commonapi::NodeStateOnline,
       commonapi::EnrollmentStateUnbound},
      {"expired certificate, live token", "12", -1s, 1s, commonapi::NodeStateOnline,
       commonapi::EnrollmentStateTokenIssued},
      {"expiry without a serial", "", 1h, {}, commonapi::NodeStateOnline, commonapi::EnrollmentStateUnbound},
  };
  FakeClock clock;
  locker::Init("standalone");
  ZERRAServer srv(std::make_shared<const config::Conf>(), Options{.clock = &clock});
  clock.Advance(1h);  // the server's now, not the start
  const Time now = clock.Now();
  for (const StateCase& c : cases) {
    SCOPED_TRACE(c.name);
    structs::Node n;
    n.CurrentCertSerial = c.serial;
    n.CertNotAfter = now.Add(c.certLeft);
    if (c.tokenLeft) n.EnrollmentToken = structs::EnrollmentToken{.ExpiresAt = now.Add(*c.tokenLeft)};
    if (c.nodeState) n.ServiceNode = structs::ServiceNode{.State = *c.nodeState};
    EXPECT_EQ(deriveEnrollmentState(n, now), c.want);
    EXPECT_EQ(srv.NodeEnrollmentState(n), c.want);
  }
}

TEST(AuditEnrollment, OneEscapedLinePerEntry) {
  testing::DefaultLogs logs;
  ZERRAServer srv(std::make_shared<const config::Conf>(), Options{});
  srv.AuditEnrollment("DeleteNode", "svc", "n-1", "r", {});
  srv.AuditEnrollment("UnbindNode", "a \"b\"\\c\nd", "n-2", "reason=x\ny", Err::New("boom \"q\"\nz"));
  // A node ID is a caller's text: it cannot end the line or fake the fields after it.
  srv.AuditEnrollment("MintEnrollmentToken", "admin", "n-3\n[AUDIT] x\" detail=\"y", "token_id=", {});
  EXPECT_EQ(logs.Read("rlog"),
            "[INFO ]: [AUDIT] enrollment action=DeleteNode actor=\"svc\" node=n-1 detail=\"r\" outcome=ok \n"
            "[WARN ]: [AUDIT] enrollment action=UnbindNode actor=\"a \\\"b\\\"\\\\c\\nd\" node=n-2 "
            "detail=\"reason=x\\ny\" outcome=error reason=\"boom \\\"q\\\"\\nz\" \n"
            "[INFO ]: [AUDIT] enrollment action=MintEnrollmentToken actor=\"admin\" "
            "node=n-3\\n[AUDIT] x\\\" detail=\\\"y detail=\"token_id=\" outcome=ok \n");
}

}  // namespace
}  // namespace zerra::server
