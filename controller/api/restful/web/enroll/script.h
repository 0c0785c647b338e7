// GET "/script?token=T" (on the group "/api/v1/enrollment"): a new node's
// bootstrap script, answered as the script itself, or 400 with a plain text
// when the operation refuses.
#pragma once

#include <memory>

#include "controller/api/restful/router.h"
#include "controller/proto/management/server.h"

namespace zerra::enroll {

void Load(restful::Router::Group& router, std::shared_ptr<management::ManagementServer> managementSrv);

}  // namespace zerra::enroll
