/*
 * Builds the management service's shared parts: the errors its handlers return, the caller checks
 * they run first, and the two handlers for the controller's own version and port. The checks ask
 * the backend who is calling and what that caller may do, and hand back either the caller or an
 * error to pass on. GetInfo and UpdatePort meet in the process-wide address texts: UpdatePort
 * saves a new port and publishes it as pending, and GetInfo parses both texts and reports the
 * running port beside the pending one.
 */
#include "controller/api/grpc/management.h"

#include <charconv>
#include <cstdint>

#include "base/printf.h"
#include "base/version.h"
#include "common/error_handler.h"

namespace zerra::grpcapi {

// The function-local static is built on first use, so code running during static initialization
// can call this too, and concurrent first calls construct it once.
SharedText& grpcUrlController() {
  static SharedText text;
  return text;
}

SharedText& grpcUrlPendingController() {
  static SharedText text;
  return text;
}

// Request errors carry the field name as metadata under "field"; PermissionDenied and Internal
// carry free text as the reason instead.
Err RequiredFieldMissing(std::string field) {
  return common::NewError("shared.request.required_field_missing",
                          errors::WithMeta("field", std::move(field)));
}

Err ParamInvalid(std::string field) {
  return common::NewError("shared.request.param_invalid", errors::WithMeta("field", std::move(field)));
}

Err PermissionDenied(std::string reason) {
  return common::NewError("shared.auth.permission_denied", errors::WithReason(std::move(reason)));
}

Err Internal(std::string reason) {
  return common::NewError("shared.system.internal", errors::WithReason(std::move(reason)));
}

managementServer::managementServer(std::shared_ptr<ManagementBackend> server, config::ConfState& conf)
    : server_(std::move(server)), conf_(conf) {}

Result<CallerDevice> managementServer::TokenCaller(CallContext& ctx) {
  return server_->GetCallerWithDeviceID(ctx);
}

Result<structs::User> managementServer::ProfileCaller(CallContext& ctx) {
  return server_->GetCallerByToken(ctx);
}

Result<std::string> managementServer::CallerKey(CallContext& ctx) {
  auto caller = ProfileCaller(ctx);
  if (!caller) return Fail(caller.error());
  return uuid::ToString(caller->ID);
}

Result<CallerDevice> managementServer::AdminCaller(CallContext& ctx) {
  auto caller = TokenCaller(ctx);
  if (!caller) return caller;
  // Runs only after the token has resolved, so a failed login keeps its own error and is not
  // reported as a missing right.
  if (!server_->IsUserAdmin(caller->User.ID))
    return Fail(PermissionDenied(Sprintf("caller [%s] is not supervisor", caller->User.Username)));
  return caller;
}

Result<std::string> managementServer::resolveTargetAccount(CallContext& ctx, const std::string& target) {
  auto caller = TokenCaller(ctx);
  if (!caller) return Fail(caller.error());
  std::string own = uuid::ToString(caller->User.ID);
  // The match is exact text. A caller's own id written in upper case does not match: an
  // administrator gets it back as typed, anyone else is refused.
  if (target.empty() || target == own) return own;
  if (server_->IsUserAdmin(caller->User.ID)) return target;
  return Fail(PermissionDenied(Sprintf("caller [%s] cannot manage another account", caller->User.Username)));
}

Result<structs::User> managementServer::ItemRightCaller(CallContext& ctx, int itemType,
                                                        const std::string& itemID,
                                                        const std::vector<std::string>& operations) {
  auto caller = ProfileCaller(ctx);
  if (!caller) return caller;
  if (Err e = server_->CanUserOperateItem(*caller, itemType, itemID, operations)) return Fail(e);
  return caller;
}

Result<std::vector<std::string>> managementServer::ListFilter(CallContext& ctx, int itemType,
                                                              const std::vector<std::string>& itemIDs) {
  auto caller = ProfileCaller(ctx);
  if (!caller) return Fail(caller.error());
  auto permitted = server_->GetUserAuthedItems(*caller, itemType, itemIDs, kViewOrManage);
  // Because an empty result becomes an error, a successful list holds at least one id.
  if (permitted.empty()) return Fail(PermissionDenied("no permission to view any item"));
  return permitted;
}

namespace {

// The port of a listen address: "host:port", ":port" or "[v6 host]:port".
Result<uint32_t> PortOf(const std::string& address) {
  std::string_view port;
  const size_t close = address.starts_with('[') ? address.find("]:") : std::string::npos;
  // "[::1]:9000" has "]:" at 4, so the search for another colon starts at 6 and the port is
  // "9000".
  if (close != std::string::npos && address.find(':', close + 2) == std::string::npos) {
    port = std::string_view(address).substr(close + 2);
  } else {
    const size_t colon = address.find(':');
    // Exactly one colon is accepted here, so an unbracketed "::1" or a bare "[::1]" is refused
    // rather than split at a guess.
    if (colon == std::string::npos || address.find(':', colon + 1) != std::string::npos)
      return Fail(Internal(Sprintf("invalid grpc url: %s", address)));
    port = std::string_view(address).substr(colon + 1);
  }
  // A decimal 64-bit integer with an optional sign, taken as 32 bits unsigned.
  const bool negative = port.starts_with('-');
  // Only one sign is removed; in "+-5" the rest still starts with a minus, which from_chars
  // rejects for an unsigned type.
  if (negative || port.starts_with('+')) port.remove_prefix(1);
  uint64_t value = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // The end check refuses trailing text such as "80x". The negative limit is one higher, as in a
  // signed 64-bit integer. "-1" passes and wraps to 4294967295.
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() ||
      value > uint64_t(INT64_MAX) + (negative ? 1 : 0))
    return Fail(Internal(Sprintf("invalid grpc port: %s", address)));
  return static_cast<uint32_t>(negative ? 0 - value : value);
}

}  // namespace

bool managementServer::AnswersFromMemory(std::size_t operation) const {
  return operation == management::OperationIndex::GetInfo;
}

Result<pb::ControllerInfo> managementServer::GetInfo(CallContext&, const pb::Empty&) {
  pb::ControllerInfo info;
  auto& versions = *info.mutable_service_versions();
  // One unreadable version fails the whole answer; no partial list is returned.
  for (auto& [name, version] : server_->Services()) {
    if (!version)
      return Fail(Internal(Sprintf("cannot read the version of service %s: %v", name, version.error())));
    versions[name] = std::move(*version);
  }
  auto port = PortOf(grpcUrlController().Load());
  if (!port) return Fail(port.error());
  uint32_t pendingPort = 0;
  // Loaded once, so the emptiness test and the parse see the same text even if UpdatePort stores a
  // new one in between. Empty leaves the pending port at 0.
  if (const std::string pending = grpcUrlPendingController().Load(); !pending.empty()) {
    auto p = PortOf(pending);
    if (!p) return Fail(p.error());
    pendingPort = *p;
  }
  info.set_zerrac_version(std::string(ProgramVersion));
  info.set_port(*port);
  info.set_port_pending(pendingPort);
  return info;
}

Result<pb::Empty> managementServer::UpdatePort(CallContext& ctx, const pb::UpdatePortReq& req) {
  if (auto caller = AdminCaller(ctx); !caller) return Fail(caller.error());
  // This range check also makes the cast to uint16_t below lossless.
  if (req.port() < 1 || req.port() > 65535) return Fail(ParamInvalid("port"));
  auto key = server_->Lock("port");
  if (!key) return Fail(Internal("failed to lock: " + key.error().Message()));
  Err saved = conf_.SaveControllerPort(static_cast<uint16_t>(req.port()));
  // Stored only after a successful save and still under the lock, so concurrent updates cannot
  // leave a pending text that differs from the last saved port. Port 9000 becomes ":9000", a form
  // PortOf accepts.
  if (!saved) grpcUrlPendingController().Store(Sprintf(":%d", req.port()));
  // Released before the save error is returned; a new early return above this line would have to
  // unlock as well.
  server_->Unlock("port", *key);
  if (saved) return Fail(Internal("failed to save config: " + saved.Message()));
  return pb::Empty();
}

}  // namespace zerra::grpcapi
