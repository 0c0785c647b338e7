// The topology-file routes: POST "/topo/file" imports a topology file sent as
// JSON {"networkTopo": "<yaml>"}, GET "/topo/file?networkId=N" answers the
// network's topology as a YAML attachment. Both call the management service in
// process; failures answer the error envelope with status 200.
#pragma once

#include <memory>
#include <string>

#include "base/err.h"
#include "controller/api/restful/router.h"
#include "controller/proto/management/server.h"

namespace zerra::web {

// The body of an import.
struct importTopoReq {
  std::string NetworkTopo;  // "networkTopo"
};

// Reads the first JSON value of `body` into the request; other keys are
// ignored, a missing or null "networkTopo" is an empty text. The error is the
// reader's text.
Result<importTopoReq> bindImportTopoReq(std::string_view body);

// Registers POST and GET "/topo/file" on `router` (the group "/api/v1/network").
void Load(restful::Router::Group& router, std::shared_ptr<management::ManagementServer> managementSrv);

}  // namespace zerra::web
