// The records exchanged between the controller and a service plug-in. Every record
// the controller returns is the caller's own; lists inside it are to be read only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/err.h"
#include "base/timeval.h"
#include "service-api/common/docdb.h"
#include "service-api/common/node.h"
#include "service-api/common/types.h"
#include "service-api/common/version.h"

namespace zerra::capi {

using commonapi::Bytes;
using commonapi::EnrollmentState;
using commonapi::NodeState;
using commonapi::NodeType;
using commonapi::ServiceScope;
using commonapi::ServiceSource;
using commonapi::ServiceState;

struct ConfigOp {
  std::string ID{};
  std::string ConfigParams{};
  ServiceSource Source{};  // left 0 by the controller
};

// The calling service on one node.
struct ServiceInfo {
  commonapi::Version Version{};  // as the node reports it
  ServiceState State = commonapi::ServiceStateUnavailable;
  std::string UsedConfig{};
  ServiceSource ConfigSource{};       // where UsedConfig comes from
  std::vector<ConfigOp> ConfigOps{};  // the node's own, then its node group's
};

struct Node {
  std::string ID{};
  std::string Name{};
  NodeType Type{};
  Time RegisteredAt{};
  NodeState State = commonapi::NodeStateUnregistered;
  capi::EnrollmentState EnrollmentState = commonapi::EnrollmentStateUnbound;
  std::string NetworkID{};
  std::string NodeGroupID{};  // the calling service's group holding the node, or empty
  std::string Description{};
  std::string Metadata{};  // the calling service's metadata on this node
  std::optional<commonapi::Location> Location{};
  bool Managed = false;
  std::optional<commonapi::NodeInfo> Info{};
  std::optional<capi::ServiceInfo> ServiceInfo{};  // present when the node carries the calling service
};

struct NodeGroup {
  std::string ID{};
  std::string NetworkID{};
  std::string Name{};
  std::string Description{};
  std::string Metadata{};
  std::vector<std::string> Nodes{};  // member node ids, in membership order
  std::string Config{};
  std::vector<ConfigOp> ConfigOps{};
};

struct Network {
  std::string ID{};
  std::string Name{};
  std::string ParentID{};  // empty for a root network
  std::string Description{};
  std::vector<std::string> Tiers{};
  std::optional<commonapi::Location> Location{};
  std::vector<Network> Networks{};  // sub-networks, each with its own
};

struct LinkNode {
  std::string NodeID{};
  std::string Interface{};
};

struct Link {
  std::string ID{};
  std::string Description{};
  int64_t Bandwidth = 0;
  LinkNode From{};
  LinkNode To{};
};

// One node's answer to one operation.
struct OpsResponse {
  Time Timestamp{};  // arrival
  std::string NodeID{};
  Err FrameworkError{};  // the controller's or the agent's: timeout, unreachable node, agent error
  std::string ServiceResponse{};
  Err ServiceError{};  // the node's side of the service
};

// One change seen by one service.
struct NodeStateChange {
  Time Timestamp{};
  std::string NodeID{};
  commonapi::NodeState NodeState = commonapi::NodeStateUnregistered;
  Err FrameworkError{};  // "shared.service.unreachable", "shared.service.timeout", or none
  commonapi::ServiceState ServiceState = commonapi::ServiceStateUnavailable;
  Err ServiceError{};
  capi::EnrollmentState EnrollmentState = commonapi::EnrollmentStateUnbound;
};

struct NodeIdentity {
  std::string NodeID{};
  std::vector<std::string> ServiceNames{};
  capi::EnrollmentState EnrollmentState = commonapi::EnrollmentStateUnbound;
};

struct CreateNodeRequest {
  std::string ParentNetworkID{};
  std::string NodeName{};
  NodeType Type{};
  std::string Label{};  // becomes the node's description
  bool AllowExisting = false;
  bool UpdateInfo = false;
};

struct DeleteNodeRequest {
  std::string NodeID{};
  std::string Reason{};
  bool DeleteEmptyNode = false;
};

struct MintTokenRequest {
  std::string NodeID{};
  int64_t TTLSeconds = 0;  // 0 or less: the configured default
  std::string Label{};
};

struct EnrollmentToken {
  std::string Token{};  // the token in plain form, handed out only here
  std::string TokenID{};
  std::string NodeID{};
  int64_t ExpiresAt = 0;  // Unix seconds
};

// Names a node by its id or by its token's id.
struct EnrollmentRef {
  std::string NodeID{};
  std::string TokenID{};
};

struct EnrollmentStatus {
  std::string NodeID{};
  std::string TokenID{};
  capi::EnrollmentState EnrollmentState = commonapi::EnrollmentStateUnbound;
  commonapi::NodeState NodeState = commonapi::NodeStateUnregistered;
  int64_t LastEventAt = 0;  // Unix seconds
};

struct RenderScriptRequest {
  std::string Token{};
};

struct BootstrapScript {
  Bytes Content{};
  std::string ContentType{};
  std::string NodeID{};
  int64_t CertNotAfter = 0;  // Unix seconds
};

struct UnbindNodeRequest {
  std::string NodeID{};
  std::string Reason{};
};

// GetNodesOfNetwork's answer.
struct NodesOfNetwork {
  std::vector<Node> Nodes{};
  std::vector<Link> Links{};
};

}  // namespace zerra::capi
