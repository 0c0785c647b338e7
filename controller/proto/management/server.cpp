/*
 * Generates one body per entry of the operation list for the base server, each ignoring its
 * context and request and failing with an error that names the operation, so a new entry needs no
 * code here.
 */
#include "controller/proto/management/server.h"

#include "base/printf.h"
#include "controller/proto/management/status.h"

namespace zerra::management {

namespace {

Err NotImplemented(std::string_view operation) {
  return StatusErr(grpc::StatusCode::UNIMPLEMENTED, Sprintf("method %s not implemented", operation));
}

}  // namespace

// `#name` turns the operation's name into text: the entry GetInfo fails with "method GetInfo not
// implemented".
#define ZERRA_MANAGEMENT_DEFINE(name, req, resp, verb, path)                                             \
  Result<::zerra_management::resp> UnimplementedManagementServer::name(CallContext&,                     \
                                                                       const ::zerra_management::req&) { \
    return Fail(NotImplemented(#name));                                                                  \
  }
ZERRA_MANAGEMENT_OPERATIONS(ZERRA_MANAGEMENT_DEFINE)
#undef ZERRA_MANAGEMENT_DEFINE

}  // namespace zerra::management
