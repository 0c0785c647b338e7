// The server side of the management service: the interface an implementation
// provides, one operation per entry of the operation list, and a base that
// answers every operation with "not implemented" until it is overridden.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/err.h"
#include "controller/proto/management/operations.h"

namespace zerra::management {

// What an operation sees of its call, whichever transport brought it: the gRPC
// server or the REST binding, which calls the implementation in process.
class CallContext {
 public:
  virtual ~CallContext() = default;
  // "/zerra_management.Management/GetInfo".
  virtual std::string_view FullMethod() const = 0;
  // The first value of an incoming metadata key, given in lower case ("authorization").
  virtual std::optional<std::string> Metadata(std::string_view key) const = 0;
  // The caller's address as the transport names it ("ipv4:127.0.0.1:40112").
  virtual std::string Peer() const = 0;
  // True once the caller has gone away or the deadline has passed.
  virtual bool IsCancelled() const = 0;
};

// Every management operation. An operation answers its response message or an
// error; implementations accept concurrent calls.
class ManagementServer {
 public:
  virtual ~ManagementServer() = default;

#define ZERRA_MANAGEMENT_DECLARE(name, req, resp, verb, path) \
  virtual Result<::zerra_management::resp> name(CallContext& ctx, const ::zerra_management::req& request) = 0;
  ZERRA_MANAGEMENT_OPERATIONS(ZERRA_MANAGEMENT_DECLARE)
#undef ZERRA_MANAGEMENT_DECLARE
};

// Answers every operation with status 12 (UNIMPLEMENTED) and the message
// "method <Name> not implemented". Derive from it and override what you serve.
class UnimplementedManagementServer : public ManagementServer {
 public:
#define ZERRA_MANAGEMENT_DECLARE(name, req, resp, verb, path) \
  Result<::zerra_management::resp> name(CallContext& ctx, const ::zerra_management::req& request) override;
  ZERRA_MANAGEMENT_OPERATIONS(ZERRA_MANAGEMENT_DECLARE)
#undef ZERRA_MANAGEMENT_DECLARE
};

}  // namespace zerra::management
