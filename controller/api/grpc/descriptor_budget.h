// How the process's open-file limit is shared between the listeners: the HTTP
// server's connections, the node-facing server's, the management server's, and a
// reserve that no listener may take (stores, log files, plug-ins, outgoing calls,
// gRPC's own polling). Computed once at start, after the soft limit was raised.
//
//   DescriptorBudget b = ComputeDescriptorBudget(RaiseOpenFileLimit(), *conf);
//   log::R().Infof("%s", DescribeDescriptorBudget(b));
//   ApplyDescriptorBudget(b, tuned);   // the caps the servers then honour
#pragma once

#include <cstdint>
#include <string>

#include "controller/config/config.h"

namespace zerra::grpcapi {

struct DescriptorBudget {
  uint64_t Limit = 0;  // the open-file limit shared out
  int Http = 0;        // REST connections at once
  int Nodes = 0;       // node-facing gRPC connections at once
  int Manager = 0;     // management gRPC connections at once
  int Reserve = 0;     // descriptors no listener takes
  bool Overcommitted = false;  // the configured caps did not fit and were cut
  friend bool operator==(const DescriptorBudget&, const DescriptorBudget&) = default;
};

// One share is 0.5 % of the limit (at least 8). The HTTP cap is
// restful.max_connections, at most a share. Unless the configuration sets them
// (then they are taken as given): the reserve is a share but at least 64, the
// management cap a share but at most 64, and the node-facing cap what remains; a
// configured node-facing cap is cut to what remains.
DescriptorBudget ComputeDescriptorBudget(uint64_t limit, const controller::config::Conf& conf);

// "descriptor budget: open-file limit 20000 = restful 100 + grpc_c 19736 + grpc_m 64 + reserve 100"
std::string DescribeDescriptorBudget(const DescriptorBudget& budget);

// Writes the caps into the configuration the servers are started with.
void ApplyDescriptorBudget(const DescriptorBudget& budget, controller::config::Conf& conf);

}  // namespace zerra::grpcapi
