// The envelope of every JSON answer of the REST API, and the error answer that
// the router's own routes give.
//
//   {"errCode":"zerra.node.not_found","errMeta":{"id":"n1"},"traceId":"T","resp":null}
//
// The answers here are texts; putting them on HTTP (always status 200) is the
// caller's business.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/err.h"

namespace zerra::response {

// An error answer: "errCode" always, "errMeta", "errReason" and "traceId" only
// when not empty, "resp" null. The record's chain is never part of it.
struct General {
  std::string ErrCode;
  std::map<std::string, std::string> ErrMeta;
  std::string ErrReason;
  std::string TraceID;
};

// A JSON answer ready to send.
struct Answer {
  std::string_view content_type;
  std::string body;
};

inline constexpr std::string_view kContentTypeJSON = "application/json";
inline constexpr std::string_view kContentTypeJSONUTF8 = "application/json; charset=utf-8";

// The two ways an error answer is written: the gateway mux's ("application/json",
// ending in a line break) and the router's ("application/json; charset=utf-8",
// no line break). Texts escape <, > and & either way.
enum class ErrorForm { kMux, kRouter };

// The envelope of `err` as an error record (common::DecodeGRPCError: a handler's
// record keeps code, meta, reason and trace; a status text becomes
// "shared.system.internal" with the text as reason).
General GeneralOf(const Err& err);

std::string MarshalGeneral(const General& general, ErrorForm form);

// GeneralOf and MarshalGeneral with the form's content type.
Answer ErrorAnswer(const Err& err, ErrorForm form);

// The answer of AppendErrorToRestful: the router form.
inline Answer AppendErrorToRestful(const Err& err) {
  return ErrorAnswer(err, ErrorForm::kRouter);
}

}  // namespace zerra::response
