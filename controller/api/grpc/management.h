// The controller's management service: one value serves the management gRPC
// server and the REST binding, which calls it in process. A handler sees its call
// only through CallContext and the core only through ManagementBackend, and keeps
// nothing between calls.
//
// Every handler first resolves its caller by its class (the helpers below), then
// checks its request, calls the core and converts the answer:
//
//   auto caller = AdminCaller(ctx);
//   if (!caller) return Fail(caller.error());
//   if (req.name().empty()) return Fail(RequiredFieldMissing("name"));
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/err.h"
#include "base/published.h"
#include "controller/api/grpc/backend.h"
#include "controller/config/config.h"
#include "controller/proto/management/server.h"

namespace zerra::grpcapi {

namespace pb = ::zerra_management;
namespace config = controller::config;

// A process-wide text read and replaced whole, so a reader never sees half a write.
class SharedText {
 public:
  std::string Load() const { return *value_.load(); }
  void Store(std::string text) { value_.store(std::make_shared<const std::string>(std::move(text))); }

 private:
  Published<std::string> value_;
};

// The node-facing listen address as the running listener was started with it.
SharedText& grpcUrlController();
// ":<port>" after an UpdatePort of this process, else empty.
SharedText& grpcUrlPendingController();

// The errors a handler makes itself.
Err RequiredFieldMissing(std::string field);
Err ParamInvalid(std::string field);
Err PermissionDenied(std::string reason);
Err Internal(std::string reason);

// Operation lists of the item-right class.
inline const std::vector<std::string> kViewOrManage = {"view", "manage"};
inline const std::vector<std::string> kManage = {"manage"};

class managementServer : public management::UnimplementedManagementServer {
 public:
  // `conf` must outlive the server.
  explicit managementServer(std::shared_ptr<ManagementBackend> server,
                            config::ConfState& conf = config::Process());

  Result<pb::ControllerInfo> GetInfo(CallContext& ctx, const pb::Empty& req) override;
  Result<pb::Empty> UpdatePort(CallContext& ctx, const pb::UpdatePortReq& req) override;

  // Caller classes. Errors of resolution and of the checks pass unchanged.
  // Token class: `ID`, `Username` and the token's device.
  Result<CallerDevice> TokenCaller(CallContext& ctx);
  // Profile class: the caller with profile, groups and access rules.
  Result<structs::User> ProfileCaller(CallContext& ctx);
  // Administrator class: a token caller that administers the controller.
  Result<CallerDevice> AdminCaller(CallContext& ctx);
  // Own-or-administrator class: the caller's own account id (lower-case text) for
  // an empty target or the same text, else `target` unchanged for an administrator.
  Result<std::string> resolveTargetAccount(CallContext& ctx, const std::string& target);
  // Item-right class: a profile caller allowed one of `operations` on the item.
  Result<structs::User> ItemRightCaller(CallContext& ctx, int itemType, const std::string& itemID,
                                        const std::vector<std::string>& operations);
  // List-filter class: the ids of `itemIDs` the caller may view or manage, in
  // the order given; none is a refusal.
  Result<std::vector<std::string>> ListFilter(CallContext& ctx, int itemType,
                                              const std::vector<std::string>& itemIDs);

 protected:
  ManagementBackend& server() { return *server_; }
  config::ConfState& conf() { return conf_; }

 private:
  std::shared_ptr<ManagementBackend> server_;
  config::ConfState& conf_;
};

}  // namespace zerra::grpcapi
