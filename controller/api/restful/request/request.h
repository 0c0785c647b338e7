// The call context of a management operation called in process from an HTTP
// request: by the REST mux, or by one of the router's own routes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "controller/api/restful/gateway/mux.h"
#include "controller/proto/management/call_context.h"

namespace zerra::request {

// Never cancelled: cpp-httplib does not tell when a client leaves, and the call
// goes on without it.
class RestCallContext final : public management::CallContext {
 public:
  RestCallContext(std::string fullMethod, gateway::Metadata metadata, std::string peer)
      : fullMethod_(std::move(fullMethod)), metadata_(std::move(metadata)), peer_(std::move(peer)) {}

  std::string_view FullMethod() const override { return fullMethod_; }
  std::optional<std::string> Metadata(std::string_view key) const override;
  std::string Peer() const override { return peer_; }
  bool IsCancelled() const override { return false; }

  const gateway::Metadata& AllMetadata() const { return metadata_; }

 private:
  std::string fullMethod_;
  gateway::Metadata metadata_;
  std::string peer_;
};

// The request's peer as "host:port" ("[::1]:40112" for IPv6).
std::string PeerOf(const restful::Request& req);

// The first value of a query parameter; empty when absent or when the query
// cannot be read.
std::string Query(const restful::Request& req, std::string_view name);

// For a handler called from a router route: "authorization" always present (the
// header "X-Auth-Token", else empty) and "client-ip".
RestCallContext InitInProcessGRPCReq(const restful::Request& req, std::string fullMethod = {});

}  // namespace zerra::request
