/*
 * Turns an error into the JSON envelope a client receives. GeneralOf decodes the error into
 * fields, MarshalGeneral writes them out as text, and ErrorAnswer runs both and pairs the text
 * with the content type of the same form.
 */
#include "controller/api/restful/response/general.h"

#include "base/json.h"
#include "common/grpc_error.h"
#include "modules/errors/errors.h"

namespace zerra::response {

General GeneralOf(const Err& err) {
  General g;
  Err decoded = common::DecodeGRPCError(err);
  // Without a record g keeps its empty fields, and the kRouter text is {"errCode":"","resp":null}.
  if (auto record = decoded.As<errors::Error>()) {
    g.ErrCode = record->Code;
    g.ErrMeta = record->Meta;
    g.ErrReason = record->Reason;
    g.TraceID = record->TraceID;
  }
  return g;
}

std::string MarshalGeneral(const General& g, ErrorForm form) {
  std::string out = "{\"errCode\":";
  json::AppendString(out, g.ErrCode);
  if (!g.ErrMeta.empty()) {
    out += ",\"errMeta\":{";
    bool first = true;
    // ErrMeta is a std::map, so the keys come out sorted and equal metadata gives equal text.
    for (const auto& [key, value] : g.ErrMeta) {
      if (!first) out += ',';
      first = false;
      json::AppendString(out, key);
      out += ':';
      json::AppendString(out, value);
    }
    out += '}';
  }
  if (!g.ErrReason.empty()) {
    out += ",\"errReason\":";
    json::AppendString(out, g.ErrReason);
  }
  if (!g.TraceID.empty()) {
    out += ",\"traceId\":";
    json::AppendString(out, g.TraceID);
  }
  out += ",\"resp\":null}";
  if (form == ErrorForm::kMux) out += '\n';
  return out;
}

Answer ErrorAnswer(const Err& err, ErrorForm form) {
  return {form == ErrorForm::kMux ? kContentTypeJSON : kContentTypeJSONUTF8,
          MarshalGeneral(GeneralOf(err), form)};
}

}  // namespace zerra::response
