// What the management handlers ask of the controller core. Handlers see the core
// only through this seam: the daemon puts the ZERRAServer behind it, tests a
// scripted fake (testing/fixture/fake_backend.h). Each handler adds the core
// operations it calls, with the core's own signatures.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/err.h"
#include "controller/proto/management/call_context.h"
#include "controller/server/group_batch.h"
#include "controller/server/server.h"
#include "controller/structs/records.h"
#include "controller/structs/user.h"
#include "modules/uuid/uuid.h"

namespace zerra::capi {
class ZERRAServiceController;
}
namespace zerra::server {
class ZERRAServer;
}

namespace zerra::grpcapi {

using management::CallContext;

// A caller resolved from its access token: `ID` and `Username` set, and the
// device the token was issued to.
struct CallerDevice {
  structs::User User;
  std::string DeviceID;
};

// The loaded plug-ins by service name, as one snapshot.
using ServiceControllers = std::map<std::string, std::shared_ptr<capi::ZERRAServiceController>>;

class ManagementBackend {
 public:
  virtual ~ManagementBackend() = default;

  // Caller identity: the token under the incoming key "authorization".
  virtual Result<CallerDevice> GetCallerWithDeviceID(CallContext& ctx) = 0;
  // The same caller with profile, groups and access rules.
  virtual Result<structs::User> GetCallerByToken(CallContext& ctx) = 0;

  // Access rights. A failed look-up answers no.
  virtual bool IsUserAdmin(const uuid::UUID& accountID) = 0;
  // No error when the caller may do one of `operations` on the item of `itemType`.
  virtual Err CanUserOperateItem(const structs::User& user, int itemType, const std::string& itemID,
                                 const std::vector<std::string>& operations) = 0;
  // The ids of `itemIDs` the caller may do one of `operations` on.
  virtual std::vector<std::string> GetUserAuthedItems(const structs::User& user, int itemType,
                                                      const std::vector<std::string>& itemIDs,
                                                      const std::vector<std::string>& operations) = 0;

  // Named locks: Lock answers the holder's key, which Unlock takes back.
  virtual Result<std::string> Lock(std::string_view name) = 0;
  virtual void Unlock(std::string_view name, std::string_view key) = 0;

  // The plug-ins whose Init succeeded.
  virtual ServiceControllers Services() = 0;

  // Per node, its group of each service and the configuration its groups give it.
  virtual server::NodeGroupsOfNodes GetNodeGroupIDsAndConfigsUnderNodeBatch(
      const std::map<std::string, std::shared_ptr<const structs::Node>>& nodes) = 0;
  // The node's enrollment state as of now, not the stored one.
  virtual commonapi::EnrollmentState NodeEnrollmentState(const structs::Node& node) = 0;

  // Links, service lists, statistics and metrics.
  virtual Result<std::vector<structs::LinkDisplay>> GetLinksOfNode(const std::string& nodeID) = 0;
  // The stored link, or null.
  virtual std::shared_ptr<const structs::Link> GetLinkByID(const std::string& linkID) = 0;
  virtual Err CreateLink(const std::string& fromNode, const std::string& fromInterface, const std::string& toNode,
                         const std::string& toInterface, const std::string& desc, int64_t bandwidth) = 0;
  virtual Err UpdateLink(const std::string& linkID, const std::string& fromNode, const std::string& fromInterface,
                         const std::string& toNode, const std::string& toInterface, const std::string& desc,
                         int64_t bandwidth) = 0;
  virtual Err DeleteLink(const std::string& linkID) = 0;
  virtual std::vector<std::string> ListServices(bool includeZERRA) = 0;
  virtual Result<std::vector<std::string>> GetServicesInNetwork(const std::string& networkID) = 0;
  virtual Result<std::vector<std::string>> GetServicesInNodeGroup(const std::string& nodeGroupID) = 0;
  virtual Result<std::vector<std::string>> GetServicesInNode(const std::string& nodeID) = 0;
  virtual Result<server::NetworkStats> GetStatsOfNetwork(const std::string& networkID) = 0;
  virtual Result<server::NodeStats> GetNodeStatsUnderNetwork(const std::string& networkID) = 0;
  virtual Result<server::ServiceStats> GetServiceStatsUnderNetwork(const std::string& networkID,
                                                                   const std::set<std::string>& services) = 0;
  virtual Result<std::map<std::string, std::string>> GetServiceMetrics(const std::string& serviceName,
                                                                       const std::string& networkID) = 0;
};

// The seam over the process's ZERRAServer.
std::shared_ptr<ManagementBackend> NewServerBackend(std::shared_ptr<server::ZERRAServer> server);

}  // namespace zerra::grpcapi
