/*
 * Routes REST requests to management operations and turns their headers into call metadata.
 * Register fills a mux with a handler per route, then gives the router a closure that cuts the
 * prefix off the path and passes the request to ServeMux::Serve, which picks the handler by exact
 * path and then by method. The closure's copies share ownership of the mux, so it lives as long as
 * the router keeps one of them. Routes must be added before serving starts, because Serve reads
 * the table without a lock. Failures inside the mux go through envelopeErrorHandler, while a path
 * outside the prefix gets a plain 404.
 */
#include "controller/api/restful/gateway/mux.h"

#include <algorithm>
#include <cctype>

#include "common/grpc_error.h"
#include "controller/api/restful/gateway/envelope.h"
#include "controller/api/restful/gateway/handler.h"

namespace zerra::gateway {
namespace {

std::string Lower(std::string_view text) {
  std::string out(text);
  // The cast to unsigned char is needed because std::tolower is undefined for negative values,
  // which a plain char may hold for bytes above 127.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  // The size check comes first because std::equal reads as many characters of b as a has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Standard request headers handed on with the prefix "grpcgateway-".
constexpr std::array<std::string_view, 20> kPermanentHeaders = {"accept",
                                                                "accept-charset",
                                                                "accept-encoding",
                                                                "accept-language",
                                                                "authorization",
                                                                "cache-control",
                                                                "content-type",
                                                                "cookie",
                                                                "date",
                                                                "expect",
                                                                "from",
                                                                "host",
                                                                "if-match",
                                                                "if-modified-since",
                                                                "if-none-match",
                                                                "if-range",
                                                                "if-unmodified-since",
                                                                "origin",
                                                                "referer",
                                                                "user-agent"};

// Kept in lower case, since it is compared with a header name that Lower has already converted.
constexpr std::string_view kMetadataPrefix = "grpc-metadata-";

}  // namespace

void envelopeErrorHandler(ResponseWriter& w, const Err& err) {
  const response::Answer answer = envelopeErrorAnswer(err);
  w.Write(200, answer.content_type, answer.body);
}

std::string_view MethodText(management::HttpVerb verb) {
  switch (verb) {
    case management::HttpVerb::kGet:
      return "GET";
    case management::HttpVerb::kPost:
      return "POST";
    case management::HttpVerb::kPut:
      return "PUT";
    case management::HttpVerb::kDelete:
      return "DELETE";
    case management::HttpVerb::kNone:
      break;
  }
  return "";
}

std::optional<std::string> incomingHeaderMatcher(std::string_view header) {
  // Tested before the table below, in which the standard Authorization header gets the prefixed
  // key "grpcgateway-authorization" instead.
  if (EqualFold(header, "X-Auth-Token")) return "authorization";
  std::string key = Lower(header);
  // Cuts the 14 characters of the prefix: "Grpc-Metadata-Trace-Id" becomes "trace-id".
  if (key.starts_with(kMetadataPrefix)) return key.substr(kMetadataPrefix.size());
  if (std::find(kPermanentHeaders.begin(), kPermanentHeaders.end(), key) != kPermanentHeaders.end())
    return "grpcgateway-" + key;
  return std::nullopt;
}

std::string clientIP(const Request& req) {
  if (auto forwarded = req.Header("X-Forwarded-For"); forwarded && !forwarded->empty()) {
    // Without a comma find gives npos, and substr then takes the whole value.
    std::string_view first = forwarded->substr(0, forwarded->find(','));
    constexpr std::string_view kSpace = " \t\r\n\v\f";
    const size_t from = first.find_first_not_of(kSpace);
    // A first entry of nothing but blanks gives "", not the peer's address; that fallback is for a
    // missing or empty header.
    if (from == std::string_view::npos) return "";
    return std::string(first.substr(from, first.find_last_not_of(kSpace) - from + 1));
  }
  return std::string(req.remoteAddr);
}

Metadata metadataAnnotator(const Request& req) {
  return {{"client-ip", clientIP(req)}};
}

void ServeMux::Handle(std::string_view method, std::string path, MuxHandler handler) {
  // Adding the same path and method again does not replace the earlier handler: Serve takes the
  // first match in the list.
  routes_[std::move(path)].emplace_back(std::string(method), std::move(handler));
}

void ServeMux::Serve(const Request& req, ResponseWriter& w) const {
  auto it = routes_.find(req.path);
  if (it == routes_.end()) return envelopeErrorHandler(w, common::StatusErr(grpc::StatusCode::NOT_FOUND, "Not Found"));
  for (const auto& [method, handler] : it->second)
    if (method == req.method) return handler(req, w);
  // The path is known here, but none of its handlers has this method; the comparison above is
  // case-sensitive.
  envelopeErrorHandler(w, common::StatusErr(grpc::StatusCode::UNIMPLEMENTED, "Method Not Allowed"));
}

std::shared_ptr<ServeMux> newServeMux() {
  return std::make_shared<ServeMux>();
}

Err RegisterManagementHandlerServer(ServeMux& mux, std::shared_ptr<management::ManagementServer> srv,
                                   const Clock& clock) {
  // srv is passed on without std::move because the next route needs it too.
  for (const Route& route : Routes())
    mux.Handle(route.method, std::string(route.pattern), RouteHandler(route, srv, clock));
  return {};
}

Err Register(restful::Router::Group& apiRouter, std::string_view apiPrefix,
             std::shared_ptr<management::ManagementServer> srv, const Clock& clock) {
  auto mux = newServeMux();
  if (Err e = RegisterManagementHandlerServer(*mux, std::move(srv), clock)) return e;
  // The mux sees the path below the prefix.
  auto below = [mux, prefix = std::string(apiPrefix)](const Request& req, ResponseWriter& w) {
    // Besides refusing foreign paths, this guards remove_prefix below, which is undefined for more
    // characters than the view holds.
    if (!req.path.starts_with(prefix)) return w.Write(404, "text/plain", "404 page not found");
    // The request is const, so a copy gets the shorter path: "/api/v1/info" becomes "/info", while
    // its target keeps the full text.
    Request inner = req;
    inner.path.remove_prefix(prefix.size());
    mux->Serve(inner, w);
  };
  // Groups are mounted for any method, so the mux itself answers a wrong one with "Method Not
  // Allowed". The single routes below are mounted with their own method, and other methods on
  // those paths stay with the router.
  for (std::string_view group : migratedGroups) apiRouter.HandlePrefix(restful::kAnyMethod, group, below);
  for (const auto& [method, path] : migratedRoutes) apiRouter.Handle(method, path, below);
  return {};
}

}  // namespace zerra::gateway
