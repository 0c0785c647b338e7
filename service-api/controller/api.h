// The plug-in boundary: what a service plug-in implements (ZERRAServiceController,
// StaticResource) and what the controller hands it (ZERRAController). Operations
// keep the order in which the boundary lists them.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/err.h"
#include "modules/redis/client.h"
#include "service-api/common/docdb.h"
#include "service-api/common/http.h"
#include "service-api/common/tsdb.h"
#include "service-api/common/version.h"
#include "service-api/controller/cli.h"
#include "service-api/controller/lock.h"
#include "service-api/controller/queue.h"
#include "service-api/controller/records.h"
#include "service-api/iam/instance.h"
#include "service-api/log/logger.h"

namespace zerra::capi {

// The controller's side, one object per loaded service; every operation acts for
// that service. Plug-ins may call it from any of their tasks at any time after Init
// began.
class ZERRAController {
 public:
  virtual ~ZERRAController() = default;

  virtual Result<ReplyQueue> AddConfigOps(ServiceScope serviceScope, const std::string& scopeID,
                                          const std::vector<std::string>& configParams) = 0;
  virtual Err AddNodesToNodeGroup(const std::string& nodeGroupID,
                                  const std::vector<std::string>& nodeIDs) = 0;
  virtual Err AddServiceToNode(const std::string& nodeID) = 0;
  virtual Result<NodeIdentity> CreateNode(const CreateNodeRequest& req) = 0;
  virtual Err CreateNodeGroup(const std::string& networkID, const std::string& name,
                              const std::string& description, const std::string& metadata) = 0;
  virtual Result<ReplyQueue> DeleteConfigOps(ServiceScope serviceScope, const std::string& scopeID,
                                             const std::vector<std::string>& configOpIDs) = 0;
  virtual Err DeleteNode(const DeleteNodeRequest& req) = 0;
  virtual Err DeleteNodeGroup(const std::string& nodeGroupID) = 0;
  virtual Err DeleteServiceFromNode(const std::string& nodeID) = 0;
  virtual Result<EnrollmentStatus> GetEnrollmentStatus(const EnrollmentRef& ref) = 0;
  virtual Result<std::shared_ptr<iam::Instance>> GetIAM() = 0;
  virtual Result<std::vector<Network>> GetNetworks() = 0;
  virtual Result<Node> GetNodeByID(const std::string& nodeID) = 0;
  virtual Result<NodeGroup> GetNodeGroupByID(const std::string& nodeGroupID) = 0;
  // The network's direct nodes (with filterUnavailable only those carrying the
  // service) and every link with an end on a direct node, also a link whose ends
  // the filter left out of the node list or that leaves the network.
  virtual Result<NodesOfNetwork> GetNodesOfNetwork(const std::string& networkID, bool filterUnavailable) = 0;
  virtual Result<std::shared_ptr<commonapi::DocDBHandler>> InitDocDB(const std::string& name) = 0;
  virtual Result<std::shared_ptr<Lock>> InitLocker() = 0;
  virtual Result<logapi::Logger> InitLogger() = 0;
  virtual Result<std::shared_ptr<redis::Client>> InitRedis() = 0;
  virtual Result<std::shared_ptr<commonapi::TSDBHandler>> InitTSDB(const std::string& name) = 0;
  virtual Result<std::vector<ConfigOp>> ListConfigOps(ServiceScope serviceScope,
                                                      const std::string& scopeID) = 0;
  virtual Result<std::vector<NodeGroup>> ListNodeGroups(const std::string& networkID) = 0;
  virtual Result<EnrollmentToken> MintEnrollmentToken(const MintTokenRequest& req) = 0;
  virtual Err RemoveNodesFromNodeGroup(const std::string& nodeGroupID,
                                       const std::vector<std::string>& nodeIDs) = 0;
  virtual Result<BootstrapScript> RenderBootstrapScript(const RenderScriptRequest& req) = 0;
  virtual Err ResetService(ServiceScope serviceScope, const std::vector<std::string>& serviceScopeList) = 0;
  virtual Result<ReplyQueue> SendServiceOps(ServiceScope serviceScope,
                                            const std::vector<std::string>& serviceScopeList,
                                            const std::string& opCmd, const std::string& opParams) = 0;
  // Waits for the node's one answer: its reply, or the unreachable or timeout
  // answer in FrameworkError; blocks up to the service's timeout.
  virtual Result<OpsResponse> SendServiceOpsToNode(const std::string& nodeID, const std::string& opCmd,
                                                   const std::string& opParams) = 0;
  virtual Err SetConfigOfNode(const std::string& nodeID, const std::string& config) = 0;
  virtual Err SetConfigOfNodeGroup(const std::string& nodeGroupID, const std::string& config) = 0;
  virtual Err StartService(ServiceScope serviceScope, const std::vector<std::string>& serviceScopeList) = 0;
  virtual Err StopService(ServiceScope serviceScope, const std::vector<std::string>& serviceScopeList) = 0;
  // The plug-in must keep reading: while the queue is full the controller waits at
  // most a bound (5 s by default) per record, then drops it with a warning; after
  // that it drops records at once while the queue stays full, until one fits again.
  virtual Result<NodeStateChangeQueue> SubscribeNodeStateChanges() = 0;
  virtual Result<NodeIdentity> UnbindNode(const UnbindNodeRequest& req) = 0;
  virtual Result<ReplyQueue> UpdateConfigOp(ServiceScope serviceScope, const std::string& scopeID,
                                            const std::string& configOpID,
                                            const std::string& configParam) = 0;
  virtual Err UpdateNodeGroupMetadata(const std::string& nodeGroupID, const std::string& meta) = 0;
  virtual Err UpdateNodeMetadata(const std::string& nodeID, const std::string& meta) = 0;
};

// What a plug-in offers without a running controller: the administration command
// line loads the plug-in only for this.
class StaticResource {
 public:
  virtual ~StaticResource() = default;

  // Commands added to the administration command line; `callback` sends a service
  // operation to the controller.
  virtual std::vector<Command> CLICommands(ServiceOpsCallback callback) = 0;
  virtual commonapi::Version Version() = 0;
  // Mounted at "/service/<name>"; `webRoot` is the service's directory of web files.
  virtual Result<commonapi::HttpHandler> WebHandler(const std::string& webRoot) = 0;
};

// The plug-in's side. The controller calls Init, then Start, then at shutdown Stop
// and, after a clean Stop, Finish; node messages and metrics may arrive concurrently.
class ZERRAServiceController {
 public:
  virtual ~ZERRAServiceController() = default;

  virtual void Finish() = 0;
  virtual Result<std::map<std::string, std::string>> GetMetrics(const std::string& networkID) = 0;
  virtual Err HandleMessageFromNode(const std::string& nodeID, const std::string& messageType,
                                    const Bytes& message) = 0;
  virtual Err Init(std::shared_ptr<ZERRAController> api) = 0;
  virtual Err Start(const std::string& config) = 0;
  virtual std::shared_ptr<capi::StaticResource> StaticResource() = 0;
  virtual Err Stop() = 0;
};

}  // namespace zerra::capi
