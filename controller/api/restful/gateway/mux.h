// The REST binding of the management service: the mux that matches a path below
// "/api/v1" to its operation, decodes the request, calls the implementation in
// process and answers the JSON envelope; and Register, which mounts the mux in
// the router group "/api/v1".
//
//   auto api = router.NewGroup("/api/v1");
//   if (Err e = gateway::Register(api, "/api/v1", srv)) ...;
//
// Every answer of the mux has status 200: failures (no route, a route of another
// method only, a request that does not decode, a handler's error) answer the
// error envelope.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/err.h"
#include "controller/api/restful/router.h"
#include "controller/proto/management/server.h"

namespace zerra::gateway {

using restful::Request;
using restful::ResponseWriter;

// Incoming metadata of a call: lower-case keys, in request order.
using Metadata = std::vector<std::pair<std::string, std::string>>;

// The metadata key a header becomes, or nothing when it is dropped: "X-Auth-Token"
// is "authorization"; "Grpc-Metadata-<key>" is <key>; a few standard request
// headers pass as "grpcgateway-<name>".
std::optional<std::string> incomingHeaderMatcher(std::string_view header);
// The client's address: the first entry of "X-Forwarded-For", else the peer's host.
std::string clientIP(const Request& req);
// "client-ip" and the client's address.
Metadata metadataAnnotator(const Request& req);

// The mux's error handler: `err` in the error envelope, status 200.
void envelopeErrorHandler(ResponseWriter& w, const Err& err);

// "GET", "POST", "PUT", "DELETE"; "" for an operation without a route.
std::string_view MethodText(management::HttpVerb verb);

// A mux handler: the request with its path below the mount point.
using MuxHandler = std::function<void(const Request& req, ResponseWriter& w)>;

class ServeMux {
 public:
  // Paths are literal: "/user/group" matches "/user/group" alone, letter case included.
  void Handle(std::string_view method, std::string path, MuxHandler handler);
  // Serves `req` (its path already below the mount point) by its route, or
  // answers "Not Found" or "Method Not Allowed" in the error envelope.
  void Serve(const Request& req, ResponseWriter& w) const;

 private:
  // Per path, a handler per method.
  restful::TextMap<std::vector<std::pair<std::string, MuxHandler>>> routes_;
};

std::shared_ptr<ServeMux> newServeMux();

// Puts the handler of every REST route on `mux`, in schema order, each calling
// `srv` in process; `clock` times the deadlines of "Grpc-Timeout".
Err RegisterManagementHandlerServer(ServeMux& mux, std::shared_ptr<management::ManagementServer> srv,
                                   const Clock& clock = Clock::Real());

// The paths handed to the mux whole, and the routes handed on one by one.
inline constexpr std::array<std::string_view, 6> migratedGroups = {"/auth", "/info",    "/link",
                                                                   "/node", "/service", "/user"};
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 15> migratedRoutes = {{
    {"GET", "/network/available"},
    {"GET", "/network/display"},
    {"GET", "/network/topo"},
    {"GET", "/network/tier"},
    {"POST", "/network"},
    {"PUT", "/network"},
    {"DELETE", "/network"},
    {"GET", "/network/stats"},
    {"GET", "/network/stats/node"},
    {"GET", "/network/stats/service"},
    {"POST", "/enrollment/token"},
    {"POST", "/enrollment/unbind"},
    {"GET", "/enrollment/status"},
    {"GET", "/enrollment/tokens"},
    {"DELETE", "/enrollment/token"},
}};

// Mounts the management routes of `srv` in `apiRouter`, the group of `apiPrefix`.
Err Register(restful::Router::Group& apiRouter, std::string_view apiPrefix,
             std::shared_ptr<management::ManagementServer> srv, const Clock& clock = Clock::Real());

}  // namespace zerra::gateway
