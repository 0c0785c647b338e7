// REST request queries of the management operations (the first byte picks the operation).
#include "fuzz/rest_common.h"

ZERRA_FUZZ_TARGET(rest_query) {
  const auto& method = zerra::fuzz::PickMethod(data);
  std::unique_ptr<google::protobuf::Message> request(method.request->New());
  if (zerra::Err e =
          zerra::management::DecodeRequest(zerra::management::RequestForm::kQuery, data, "", *request)) {
    ZERRA_FUZZ_CHECK(request->ByteSizeLong() == 0);
    return;
  }
  zerra::fuzz::CheckDecoded(*request);
}
