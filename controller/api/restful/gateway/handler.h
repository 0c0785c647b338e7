// The route handler that every REST route of the management service runs, and
// the table of routes it runs for. A request that the mux matched to a route
// becomes one in-process call of the operation:
//
//    1 the call's context        6 decode the request, call the operation
//    2 its metadata stream       7 join the server metadata
//    3 the marshaler             8 ... into the context
//    4 annotate the context      9 an error: the error envelope
//    5 a failure: the error      10 else forward the answer
//      envelope
//
// Every answer has status 200, errors included: the envelope's "errCode" tells.
#pragma once

#include <memory>
#include <span>
#include <string_view>

#include "base/clock.h"
#include "controller/api/restful/gateway/envelope.h"
#include "controller/api/restful/gateway/mux.h"
#include "controller/api/restful/request/request.h"
#include "controller/proto/management/methods.h"
#include "controller/proto/management/rest_decode.h"

namespace zerra::gateway {

// One REST route: the constants its handler runs with.
struct Route {
  std::string_view method;         // "GET"
  std::string_view pattern;        // the template below "/api/v1": "/auth/password/flow/sendCode"
  std::string_view fullMethod;     // "/zerra_management.Management/AuthPasswordFlowSendCode"
  management::RequestForm form;    // what its decoder reads
  const management::Method* call;  // the operation, called in process
};

// The routed operations in schema order (109; the five gRPC-only ones have none).
std::span<const Route> Routes();

// The handler of one route. Copies share the implementation, which is fixed
// before the server listens; nothing is kept between requests.
class RouteHandler {
 public:
  RouteHandler(const Route& route, std::shared_ptr<management::ManagementServer> srv, const Clock& clock)
      : route_(&route), srv_(std::move(srv)), clock_(&clock) {}

  void operator()(const Request& req, ResponseWriter& w) const;

 private:
  const Route* route_;
  std::shared_ptr<management::ManagementServer> srv_;
  const Clock* clock_;
};

// Step 10: the joined header metadata as "Grpc-Metadata-<key>" headers, one per
// value, then `resp` in the success envelope. An answer that cannot be
// marshalled gets the error envelope instead, without those headers. Trailers
// are never sent: the answer is written whole with its length, so "TE: trailers"
// changes nothing.
void ForwardResponseMessage(const request::RestCallContext& ctx, const envelopeMarshaler& marshaler,
                            ResponseWriter& w, const google::protobuf::Message& resp);

}  // namespace zerra::gateway
