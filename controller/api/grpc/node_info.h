// A node's registration `info` in the form the node record keeps.
#pragma once

#include "controller/structs/records.h"
#include "proto/controller.pb.h"

namespace zerra::grpcapi {

// All five parts present, empty where the request has none; of two interfaces with
// one name the later wins; tags are taken as they come.
structs::Info convertNodeInfo(const zerra::SnRegistrationRequest& req);

}  // namespace zerra::grpcapi
