// Test helpers of the REST mount: a management implementation that records
// what every call saw, and the router with the mount served on a loopback port.
//
//   auto recorder = std::make_shared<Recorder>();
//   Mount mount(recorder, fakeClock);
//   ... requests to 127.0.0.1:mount.port() ...
//   recorder->Calls()[0].Values("authorization");
#pragma once

#include <google/protobuf/util/json_util.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "controller/api/restful/gateway/mux.h"
#include "controller/api/restful/request/request.h"
#include "controller/proto/management/server.h"
#include "testing/fixture/http_loopback.h"

namespace zerra::gateway {

// One call as the operation saw it.
struct Seen {
  std::string op;
  std::string request;  // JSON, schema names
  std::string fullMethod;
  std::string peer;
  std::optional<Time> deadline;
  bool cancelled = false;
  std::optional<std::string> authorization;  // the first value
  std::string pattern;                       // REST calls only
  Metadata metadata;                         // REST calls only

  std::vector<std::string> Values(std::string_view key) const {
    std::vector<std::string> out;
    for (const auto& [k, v] : metadata)
      if (k == key) out.push_back(v);
    return out;
  }
};

// Records every call and answers an empty response, or what `during` makes of
// it: it may hold the call, throw, answer an error or add stream pairs.
class Recorder : public management::UnimplementedManagementServer {
 public:
  using During = std::function<Err(std::string_view op, management::CallContext& ctx)>;

#define ZERRA_RECORD(name, req, resp, verb, path)                                          \
  Result<::zerra_management::resp> name(management::CallContext& ctx,                      \
                                        const ::zerra_management::req& request) override { \
    if (Err e = Record(#name, ctx, request)) return Fail(e);                               \
    return ::zerra_management::resp();                                                     \
  }
  ZERRA_MANAGEMENT_OPERATIONS(ZERRA_RECORD)
#undef ZERRA_RECORD

  void SetDuring(During during) {
    std::lock_guard g(mu_);
    during_ = std::move(during);
  }
  // Answers `err` for the operation `op`.
  void FailOn(std::string op, Err err) {
    SetDuring([op = std::move(op), err = std::move(err)](std::string_view name, management::CallContext&) {
      return name == op ? err : Err();
    });
  }
  std::vector<Seen> Calls() {
    std::lock_guard g(mu_);
    return calls_;
  }
  void Clear() {
    std::lock_guard g(mu_);
    calls_.clear();
  }

 private:
  Err Record(std::string_view op, management::CallContext& ctx, const google::protobuf::Message& request) {
    Seen seen{std::string(op),
              "",
              std::string(ctx.FullMethod()),
              ctx.Peer(),
              ctx.Deadline(),
              ctx.IsCancelled(),
              ctx.Metadata("authorization"),
              {},
              {}};
    google::protobuf::util::JsonPrintOptions options;
    options.preserve_proto_field_names = true;
    (void)google::protobuf::util::MessageToJsonString(request, &seen.request, options);
    if (auto* rest = dynamic_cast<request::RestCallContext*>(&ctx)) {
      seen.pattern = std::string(rest->Template());
      seen.metadata = rest->AllMetadata();
    }
    During during;
    {
      std::lock_guard g(mu_);
      calls_.push_back(std::move(seen));
      during = during_;
    }
    return during ? during(op, ctx) : Err();
  }

  std::mutex mu_;
  std::vector<Seen> calls_;
  During during_;
};

// The router with the REST mount, a no-route handler answering 404 "no route",
// served on a loopback port.
class Mount {
 public:
  explicit Mount(std::shared_ptr<management::ManagementServer> srv, const Clock& clock = Clock::Real()) {
    auto api = router_.NewGroup("/api/v1");
    if (Register(api, "/api/v1", std::move(srv), clock)) return;
    router_.NoRoute([](const Request&, ResponseWriter& w) { w.Write(404, "text/plain", "no route"); });
    http_ = std::make_unique<zerra::testing::LoopbackHttp>(router_);
  }
  // 0 when it does not serve.
  int port() const { return http_ ? http_->port() : 0; }

 private:
  restful::Router router_;
  std::unique_ptr<zerra::testing::LoopbackHttp> http_;
};

}  // namespace zerra::gateway
