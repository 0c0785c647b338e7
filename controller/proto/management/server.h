// The server side of the management service: the interface an implementation
// provides, one operation per entry of the operation list, and a base that
// answers every operation with "not implemented" until it is overridden.
#pragma once

#include "base/err.h"
#include "controller/proto/management/call_context.h"
#include "controller/proto/management/operations.h"

namespace zerra::management {

// Every management operation. An operation answers its response message or an
// error; implementations accept concurrent calls.
class ManagementServer {
 public:
  virtual ~ManagementServer() = default;

  // Who makes the call, for bounds kept per caller (an account id); its error when
  // the call's credentials are refused. The default names no one: every call shares
  // one bound.
  virtual Result<std::string> CallerKey(CallContext&) { return std::string(); }

  // Whether the operation of method index `operation` only reads memory: it never
  // waits, calls a plug-in or takes a lock that slow work holds. The gRPC service
  // answers such calls on its callback thread, without the hop to the pool. A class
  // that overrides one of them with work that may wait must answer false for it.
  virtual bool AnswersFromMemory(std::size_t /*operation*/) const { return false; }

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
