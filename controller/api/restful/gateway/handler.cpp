#include "controller/api/restful/gateway/handler.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <vector>

#include "controller/api/restful/gateway/annotate.h"
#include "controller/api/restful/gateway/metadata_stream.h"

namespace zerra::gateway {
namespace {

constexpr std::string_view kOutgoingHeaderPrefix = "Grpc-Metadata-";

management::RequestForm FormOf(const management::Operation& op) {
  if (op.verb == management::HttpVerb::kPost || op.verb == management::HttpVerb::kPut)
    return management::RequestForm::kBody;
  return op.request()->field_count() == 0 ? management::RequestForm::kNone : management::RequestForm::kQuery;
}

// What a route's decoder gives back.
struct Decoded {
  std::unique_ptr<google::protobuf::Message> resp;
  ServerMetadata md;  // nothing here sets any; kept for the join
  Err err;
};

// The mux has one marshaler, so "Accept" and "Content-Type" choose nothing.
const envelopeMarshaler& MarshalerFor(const Request&) {
  static const envelopeMarshaler marshaler = newEnvelopeMarshaler();
  return marshaler;
}

// The request message by the route's form, then the operation, in process,
// under the annotated context. An exception out of the operation passes: the
// router answers it 500, and the context ends on the way out.
Decoded DecodeAndCall(const Route& route, management::ManagementServer& srv, request::RestCallContext& ctx,
                      const Request& req) {
  const management::Method& method = *route.call;
  std::unique_ptr<google::protobuf::Message> in(method.request->New());
  Decoded out{std::unique_ptr<google::protobuf::Message>(method.response->New()), {}, {}};
  out.err = management::DecodeRequest(route.form, req.RawQuery(), req.body, *in);
  if (!out.err) out.err = method.call(srv, ctx, *in, *out.resp);
  return out;
}

}  // namespace

std::span<const Route> Routes() {
  static const std::vector<Route> routes = [] {
    std::vector<Route> out;
    for (const management::Method& method : management::Methods()) {
      const management::Operation& op = *method.op;
      if (op.verb == management::HttpVerb::kNone) continue;
      out.push_back({MethodText(op.verb), op.path, op.full_method, FormOf(op), &method});
    }
    return out;
  }();
  return routes;
}

void RouteHandler::operator()(const Request& req, ResponseWriter& w) const {
  // 1, 2: the call's context, with its metadata stream; it ends when this returns.
  request::RestCallContext ctx(request::PeerOf(req), *clock_);
  const envelopeMarshaler& marshaler = MarshalerFor(req);                       // 3
  auto annotation = annotateContext(req, route_->fullMethod, route_->pattern);  // 4
  if (!annotation) return envelopeErrorHandler(w, annotation.error());          // 5
  ctx.Annotate(std::move(*annotation));  // only now: a failure above leaves the context bare
  ctx.AcceptPrintedAnswer();
  Decoded decoded = DecodeAndCall(*route_, *srv_, ctx, req);                 // 6
  ctx.SetServerMetadata(JoinMetadata(decoded.md, ctx.Stream().Snapshot()));  // 7, 8
  if (decoded.err) return envelopeErrorHandler(w, decoded.err);              // 9
  ForwardResponseMessage(ctx, marshaler, w, *decoded.resp);                  // 10
}

void ForwardResponseMessage(const request::RestCallContext& ctx, const envelopeMarshaler& marshaler,
                            ResponseWriter& w, const google::protobuf::Message& resp) {
  auto body = ctx.PrintedAnswer() ? Result<std::string>(marshaler.MarshalPrinted(*ctx.PrintedAnswer()))
                                  : marshaler.Marshal(resp);
  if (!body) return envelopeErrorHandler(w, body.error());
  for (const auto& [key, values] : ctx.JoinedMetadata().header)
    for (const std::string& value : values) w.SetHeader(std::string(kOutgoingHeaderPrefix) + key, value);
  w.Write(200, envelopeMarshaler::kContentType, std::move(*body));
}

}  // namespace zerra::gateway
