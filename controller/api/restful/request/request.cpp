/*
 * Builds the context that a management operation reads when an HTTP request calls it in process. A
 * router route gets a filled context from InitInProcessGRPCReq, while a route handler's context
 * starts with the peer alone and is completed by Annotate, which also sets the deadline that
 * IsCancelled tests.
 */
#include "controller/api/restful/request/request.h"

#include "controller/proto/management/rest_decode.h"

namespace zerra::request {

std::optional<std::string> RestCallContext::Metadata(std::string_view key) const {
  for (const auto& [k, v] : metadata_)
    if (k == key) return v;
  return std::nullopt;
}

std::vector<std::string> RestCallContext::Values(std::string_view key) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : metadata_)
    if (k == key) out.push_back(v);
  return out;
}

void RestCallContext::Annotate(gateway::Annotation annotation) {
  fullMethod_ = std::move(annotation.fullMethod);
  // template_ is only a view, so the pattern's text must outlive this context.
  template_ = annotation.pattern;
  metadata_ = std::move(annotation.metadata);
  if (annotation.timeout && clock_ != nullptr) {
    deadline_ = clock_->Now().Add(*annotation.timeout);
    monotonicDeadline_ = clock_->DeadlineAfter(*annotation.timeout);
  }
}

bool RestCallContext::IsCancelled() const {
  // Annotate sets deadline_ only when clock_ is non-null, so the check of deadline_ also guards
  // the dereference; without a deadline the call never counts as cancelled.
  return deadline_ && clock_->Monotonic() >= monotonicDeadline_;
}

std::string PeerOf(const restful::Request& req) {
  const std::string port = std::to_string(req.remotePort);
  if (req.remoteAddr.find(':') != std::string_view::npos)
    return "[" + std::string(req.remoteAddr) + "]:" + port;
  return std::string(req.remoteAddr) + ":" + port;
}

std::string Query(const restful::Request& req, std::string_view name) {
  auto params = management::ParseQuery(req.RawQuery());
  if (!params) return "";
  for (const auto& [key, values] : *params)
    if (key == name && !values.empty()) return values.front();
  return "";
}

RestCallContext InitInProcessGRPCReq(const restful::Request& req, std::string fullMethod) {
  gateway::Metadata md;
  md.emplace_back("authorization", std::string(req.Header("X-Auth-Token").value_or("")));
  md.emplace_back("client-ip", gateway::clientIP(req));
  return RestCallContext(std::move(fullMethod), std::move(md), PeerOf(req));
}

}  // namespace zerra::request
