// What both REST targets do with a request that decoded: the message prints
// in the answers' JSON, inside the success envelope, and that JSON reads back
// as a body into the same message.
#pragma once

#include <google/protobuf/util/message_differencer.h>

#include <memory>

#include "controller/api/restful/gateway/envelope.h"
#include "controller/api/restful/gateway/json_printer.h"
#include "controller/proto/management/methods.h"
#include "controller/proto/management/rest_decode.h"
#include "fuzz/target.h"

namespace zerra::fuzz {

// The operation the first byte picks, and the rest of the input.
inline const management::Method& PickMethod(std::string_view& data) {
  auto methods = management::Methods();
  size_t pick = data.empty() ? 0 : static_cast<unsigned char>(data.front()) % methods.size();
  if (!data.empty()) data.remove_prefix(1);
  return methods[pick];
}

inline void CheckDecoded(const google::protobuf::Message& request) {
  std::string json;
  ZERRA_FUZZ_CHECK(!gateway::AppendMessageJSON(json, request));
  ZERRA_FUZZ_CHECK(gateway::newEnvelopeMarshaler().Marshal(request).has_value());
  std::unique_ptr<google::protobuf::Message> again(request.New());
  ZERRA_FUZZ_CHECK(!management::DecodeRequest(management::RequestForm::kBody, "", json, *again));
  ZERRA_FUZZ_CHECK(google::protobuf::util::MessageDifferencer::Equals(*again, request));
}

}  // namespace zerra::fuzz
