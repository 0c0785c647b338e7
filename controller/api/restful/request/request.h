// The call context of a management operation called in process from an HTTP
// request: by the REST mux, or by one of the router's own routes.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "controller/api/restful/gateway/annotate.h"
#include "controller/api/restful/gateway/metadata_stream.h"
#include "controller/api/restful/gateway/mux.h"
#include "controller/proto/management/call_context.h"

namespace zerra::request {

// The context of a management operation called in process over HTTP. A route
// handler's context starts with the peer alone and gets the rest from the
// request's annotation; it ends when the handler returns, so no operation holds
// it longer. A deadline passing cancels it; a client going away is not watched
// while the handler runs, and the call goes on without it.
class RestCallContext final : public management::CallContext {
 public:
  // For the router's own routes: fixed method and metadata, no deadline.
  RestCallContext(std::string fullMethod, gateway::Metadata metadata, std::string peer)
      : fullMethod_(std::move(fullMethod)), metadata_(std::move(metadata)), peer_(std::move(peer)) {}
  // For a route handler; `clock` tells when a deadline has passed.
  RestCallContext(std::string peer, const Clock& clock) : peer_(std::move(peer)), clock_(&clock) {}

  // Takes on the request's annotation; a timeout starts counting now.
  void Annotate(gateway::Annotation annotation);
  // The joined server metadata, for the forwarder.
  void SetServerMetadata(gateway::ServerMetadata md) { serverMetadata_ = std::move(md); }
  const gateway::ServerMetadata& JoinedMetadata() const { return serverMetadata_; }
  // Where code under the call sets response header and trailer metadata.
  gateway::MetadataStream& Stream() { return stream_; }

  std::string_view FullMethod() const override { return fullMethod_; }
  std::optional<std::string> Metadata(std::string_view key) const override;
  std::string Peer() const override { return peer_; }
  bool IsCancelled() const override;
  std::optional<Time> Deadline() const override { return deadline_; }
  bool TakesPrintedAnswer() const override { return takesPrinted_; }
  void SetPrintedAnswer(std::string json) override { printed_ = std::move(json); }

  // A route handler's call takes a printed answer; the router's own calls read messages.
  void AcceptPrintedAnswer() { takesPrinted_ = true; }
  // The answer an operation printed, if it did.
  const std::optional<std::string>& PrintedAnswer() const { return printed_; }

  // What no operation reads: the route's template and every metadata value.
  std::string_view Template() const { return template_; }
  const gateway::Metadata& AllMetadata() const { return metadata_; }
  std::vector<std::string> Values(std::string_view key) const;

 private:
  std::string fullMethod_;
  bool takesPrinted_ = false;
  std::optional<std::string> printed_;
  std::string_view template_;
  gateway::Metadata metadata_;
  std::string peer_;
  const Clock* clock_ = nullptr;
  std::optional<Time> deadline_;
  Duration monotonicDeadline_{0};  // on clock_, with deadline_
  gateway::MetadataStream stream_;
  gateway::ServerMetadata serverMetadata_;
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
