// The gateway's answers: a response message inside the success envelope, and
// the error envelope of the mux's error handler.
//
//   {"errCode":"","resp":{"zerracVersion":"v26.10.5","serviceVersions":{},"port":52762,"portPending":0}}
#pragma once

#include <string>

#include "base/err.h"
#include "controller/api/restful/response/general.h"

namespace google::protobuf {
class Message;
}

namespace zerra::gateway {

// Writes response messages into the success envelope; it keeps no state, so
// one value serves every request.
class envelopeMarshaler {
 public:
  static constexpr std::string_view kContentType = response::kContentTypeJSON;

  // Exactly {"errCode":"","resp":<the message's JSON>}.
  Result<std::string> Marshal(const google::protobuf::Message& resp) const;
  // The envelope of an answer already printed in the message's JSON form.
  std::string MarshalPrinted(std::string_view json) const;
};

envelopeMarshaler newEnvelopeMarshaler();

// The success answer of `resp`; when it cannot be encoded, the error answer of
// the encoder's error instead.
response::Answer SuccessAnswer(const envelopeMarshaler& marshaler, const google::protobuf::Message& resp);

// What envelopeErrorHandler answers for `err`: the error envelope in the mux
// form ("application/json", a line break at the end).
inline response::Answer envelopeErrorAnswer(const Err& err) {
  return response::ErrorAnswer(err, response::ErrorForm::kMux);
}

}  // namespace zerra::gateway
