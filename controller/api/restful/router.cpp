/*
 * Matches a request's method and path to a handler and runs it. Groups gather a path prefix and
 * middleware; Add wraps these around the handler once and files the route under its exact path or
 * in the prefix list. Serve asks Find for the route and runs its chain, or the no-route handler.
 * Adding routes takes no lock, so the table must be complete before requests are served
 * concurrently.
 */
#include "controller/api/restful/router.h"

#include <strings.h>

#include <algorithm>
#include <array>

namespace zerra::restful {

std::string_view Request::RawQuery() const {
  const size_t q = target.find('?');
  return q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
}

std::optional<std::string_view> Request::Header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (k.size() == name.size() && ::strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
  return std::nullopt;
}

Methods MethodOf(std::string_view method) {
  static constexpr std::array<std::pair<std::string_view, Methods>, 9> kNames = {{{"GET", kGet},
                                                                                  {"POST", kPost},
                                                                                  {"PUT", kPut},
                                                                                  {"PATCH", kPatch},
                                                                                  {"HEAD", kHead},
                                                                                  {"OPTIONS", kOptions},
                                                                                  {"DELETE", kDelete},
                                                                                  {"CONNECT", kConnect},
                                                                                  {"TRACE", kTrace}}};
  for (const auto& [name, bit] : kNames)
    if (name == method) return bit;
  // Zero shares no bit with a route's set, so Find matches nothing and the request goes to
  // noRoute_.
  return 0;
}

namespace {

// The handler behind its middleware, outermost first.
Handler Chain(const std::vector<Middleware>& middleware, Handler handler) {
  // Wrapping starts with the last middleware: for {A, B}, B wraps the handler and A wraps that, so
  // a request passes A, B, handler.
  for (auto it = middleware.rbegin(); it != middleware.rend(); ++it)
    handler = [mw = *it, next = std::move(handler)](const Request& req, ResponseWriter& w) {
      // The callback holds req and w by reference, so a middleware must call it before returning
      // and not keep it for later.
      mw(req, w, [&] { next(req, w); });
    };
  return handler;
}

}  // namespace

Router::Group& Router::Group::Use(Middleware middleware) {
  middleware_.push_back(std::move(middleware));
  return *this;
}

Router::Group& Router::Group::Handle(std::string_view method, std::string_view path, Handler handler) {
  return Handle(MethodOf(method), path, std::move(handler));
}

Router::Group& Router::Group::Handle(Methods methods, std::string_view path, Handler handler) {
  router_->Add(methods, prefix_ + std::string(path), false, middleware_, std::move(handler));
  return *this;
}

Router::Group& Router::Group::HandlePrefix(Methods methods, std::string_view path, Handler handler) {
  router_->Add(methods, prefix_ + std::string(path), true, middleware_, std::move(handler));
  return *this;
}

Router::Group Router::Group::NewGroup(std::string_view prefix) const {
  return Group(router_, prefix_ + std::string(prefix), middleware_);
}

void NotFound(ResponseWriter& w) {
  w.Write(404, "text/plain", "404 page not found");
}

Router::Router() {
  noRoute_ = [](const Request&, ResponseWriter& w) { NotFound(w); };
}

Router::Group Router::NewGroup(std::string_view prefix) {
  return Group(this, std::string(prefix), {});
}

void Router::NoRoute(Handler handler) {
  noRoute_ = std::move(handler);
}

void Router::Add(Methods methods, std::string path, bool prefix, const std::vector<Middleware>& middleware,
                 Handler handler) {
  // path is copied because it is still needed as the key of literal_ below.
  Route route{methods, path, prefix, Chain(middleware, std::move(handler))};
  if (!prefix) {
    literal_[path].push_back(std::move(route));
    return;
  }
  // Kept longest first, so the first one that covers a path is the closest.
  auto at = std::find_if(prefixes_.begin(), prefixes_.end(),
                         [&](const Route& r) { return r.path.size() < route.path.size(); });
  // Prefixes of equal length stay in the order added, so for the same path and method the earlier
  // route wins.
  prefixes_.insert(at, std::move(route));
}

const Router::Route* Router::Find(Methods method, std::string_view path) const {
  // A literal path whose routes all lack the method does not end the search; a prefix route may
  // still take the request.
  if (auto it = literal_.find(path); it != literal_.end())
    for (const Route& r : it->second)
      if (r.methods & method) return &r;
  for (const Route& r : prefixes_) {
    if (!(r.methods & method) || !path.starts_with(r.path)) continue;
    // The prefix must end at a segment border: "/api/v1/auth" covers "/api/v1/auth/x" but not
    // "/api/v1/authx". The size test comes first, so the index stays in range.
    if (path.size() == r.path.size() || path[r.path.size()] == '/') return &r;
  }
  return nullptr;
}

void Router::Serve(const Request& req, ResponseWriter& w) const {
  const Route* route = Find(MethodOf(req.method), req.path);
  try {
    (route ? route->chain : noRoute_)(req, w);
  } catch (...) {
    // The handler's answer so far is dropped.
    w = ResponseWriter();
    w.Write(500, "text/plain", "");
  }
}

}  // namespace zerra::restful
