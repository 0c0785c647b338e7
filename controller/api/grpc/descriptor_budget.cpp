/*
 * Divides the open-file limit among the REST, node-facing and management listeners plus a reserve.
 * The budget is computed first, can then be described for a log, and takes effect when it is
 * written back into the configuration that the servers start with. The node-facing cap is worked
 * out last and absorbs whatever the other three parts leave.
 */
#include "controller/api/grpc/descriptor_budget.h"

#include <algorithm>
#include <climits>

#include "base/printf.h"

namespace zerra::grpcapi {

namespace {

constexpr int64_t kMinShare = 8;
constexpr int64_t kMinReserve = 64;
constexpr int64_t kDefaultManagerCap = 64;

int clampInt(int64_t v) {
  return static_cast<int>(std::clamp<int64_t>(v, 0, INT_MAX));
}

}  // namespace

DescriptorBudget ComputeDescriptorBudget(uint64_t limit, const controller::config::Conf& conf) {
  const int64_t total = static_cast<int64_t>(std::min<uint64_t>(limit, INT_MAX));
  const int64_t share = std::max<int64_t>(total / 200, kMinShare);
  DescriptorBudget b;
  b.Limit = limit;
  b.Reserve = clampInt(conf.Grpc.DescriptorReserve > 0 ? conf.Grpc.DescriptorReserve
                                                       : std::max(share, kMinReserve));
  const int64_t http = conf.Restful.MaxConnections > 0 ? conf.Restful.MaxConnections : share;
  b.Http = clampInt(std::min(http, share));
  b.Manager = clampInt(conf.Grpc.Manager.MaxConnections > 0 ? conf.Grpc.Manager.MaxConnections
                                                            : std::min(share, kDefaultManagerCap));
  // With a limit of 1000 and nothing configured, the share is 8 (1000 / 200 is only 5) and the
  // reserve 64, so 1000 - 64 - 8 - 8 leaves 920.
  const int64_t left = total - b.Reserve - b.Http - b.Manager;
  const int64_t wanted = conf.Grpc.ServiceNode.MaxConnections;
  int64_t nodes = wanted > 0 ? std::min(wanted, left) : left;
  b.Overcommitted = left < 1 || (wanted > 0 && wanted > left);
  // Even when nothing is left, the node-facing cap stays at 1; Overcommitted records that case.
  b.Nodes = clampInt(std::max<int64_t>(nodes, 1));
  return b;
}

std::string DescribeDescriptorBudget(const DescriptorBudget& b) {
  std::string text = Sprintf("descriptor budget: open-file limit %d = restful %d + grpc_c %d + grpc_m %d + reserve %d",
                             b.Limit, b.Http, b.Nodes, b.Manager, b.Reserve);
  if (b.Overcommitted) text += " (the configured caps do not fit the limit: grpc_c was cut)";
  return text;
}

void ApplyDescriptorBudget(const DescriptorBudget& b, controller::config::Conf& conf) {
  conf.Restful.MaxConnections = b.Http;
  conf.Grpc.ServiceNode.MaxConnections = b.Nodes;
  conf.Grpc.Manager.MaxConnections = b.Manager;
  conf.Grpc.DescriptorReserve = b.Reserve;
}

}  // namespace zerra::grpcapi
