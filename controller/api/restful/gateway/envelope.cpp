#include "controller/api/restful/gateway/envelope.h"

#include <google/protobuf/message.h>

#include "controller/api/restful/gateway/json_printer.h"

namespace zerra::gateway {

namespace {
constexpr std::string_view kHead = "{\"errCode\":\"\",\"resp\":";
}

Result<std::string> envelopeMarshaler::Marshal(const google::protobuf::Message& resp) const {
  std::string out;
  // The binary size is a fair first guess at the JSON's: names and quotes
  // outweigh the tags, so one growth at most for most answers.
  out.reserve(kHead.size() + resp.ByteSizeLong() * 2 + 64);
  out += kHead;
  if (Err err = AppendMessageJSON(out, resp)) return Fail(std::move(err));
  out += '}';
  return out;
}

std::string envelopeMarshaler::MarshalPrinted(std::string_view json) const {
  std::string out;
  out.reserve(kHead.size() + json.size() + 1);
  out += kHead;
  out += json;
  out += '}';
  return out;
}

envelopeMarshaler newEnvelopeMarshaler() {
  return {};
}

response::Answer SuccessAnswer(const envelopeMarshaler& marshaler, const google::protobuf::Message& resp) {
  auto body = marshaler.Marshal(resp);
  if (!body) return envelopeErrorAnswer(body.error());
  return {envelopeMarshaler::kContentType, std::move(*body)};
}

}  // namespace zerra::gateway
