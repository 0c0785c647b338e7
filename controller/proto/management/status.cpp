/*
 * Tests run from absent error to carried status, leaving UNKNOWN for whatever neither of them
 * caught.
 */
#include "controller/proto/management/status.h"

namespace zerra::management {

grpc::Status ToStatus(const Err& err) {
  if (!err) return grpc::Status::OK;
  if (auto status = err.As<StatusError>()) return grpc::Status(status->code(), status->Text());
  return grpc::Status(grpc::StatusCode::UNKNOWN, err.Message());
}

}  // namespace zerra::management
