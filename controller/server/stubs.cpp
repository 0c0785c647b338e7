// Start-up steps whose work is not built yet. Each answers success (or says plainly
// that the asked-for work is missing), so the rest of the start-up runs.
#include "base/printf.h"
#include "controller/server/server.h"

namespace zerra::server {

void ZERRAServer::startEnrollmentExpiryChecker() {}

}  // namespace zerra::server
