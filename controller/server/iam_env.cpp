// The IAM side of start-up: the client and the "zerra" service (loadIAM), the
// administrator groups of "zerra" and of each plug-in, and the default administrator
// (initIAMEnv).
#include <algorithm>
#include <string>
#include <vector>

#include "base/printf.h"
#include "common/error_handler.h"
#include "controller/server/iam.h"
#include "controller/server/server.h"
#include "controller/structs/user.h"
#include "iamdriver/tarnel.h"
#include "modules/errors/errors.h"
#include "modules/log/log.h"

namespace zerra::server {

namespace {

// The controller's own service on the IAM server.
constexpr char kZerra[] = "zerra";

// Compares whole entries, case-sensitively and without wildcards: with the pieces "view" and
// "manage", "manage" is found but "man" is not.
bool listHolds(std::string_view list, std::string_view expected) {
  const auto pieces = splitList(list);
  return std::find(pieces.begin(), pieces.end(), expected) != pieces.end();
}

std::optional<std::string> pemOrAbsent(const std::string& text) {
  // An unset configuration text is an empty string; nullopt tells the driver that there is no
  // block, rather than handing it an empty one.
  if (text.empty()) return std::nullopt;
  return text;
}

// The IAM driver's client, its tasks on the server's clock.
Result<std::shared_ptr<iamdriver::Client>> newDriverClient(const std::string& host, uint16_t port,
                                                           const iamdriver::structs::TLSConfig& tls,
                                                           Clock& clock) {
  // The driver gets a pointer to loadIAM's local configuration, which is valid until loadIAM
  // returns.
  auto instance = iamdriver::NewInstance(host, port, &tls, {iamdriver::WithClock(clock)});
  if (!instance) return Fail(instance.error());
  return std::shared_ptr<iamdriver::Client>(std::move(*instance));
}

// Makes "<service>-admin" with its access "<service>-admin-access" (scope: the
// service, operations "view;manage") unless the group exists. An existing group is
// taken as complete.
Err ensureAdminGroup(iamdriver::Client& iam, const std::string& service) {
  // For "alpha" the names are "alpha-admin" and "alpha-admin-access". initIAMEnv builds the group
  // name again by hand when it adds the administrator, so change both together.
  const std::string group = service + "-admin";
  const std::string access = group + "-access";
  // A failed look-up is treated like a missing group: the code goes on to create, and an error
  // from there is what the caller sees.
  if (auto exists = iam.GroupExists(kZerra, group); exists && *exists) {
    log::R().Debugf("%s admin group found", service);
    return {};
  }
  // An earlier run may have made the access and then failed on the group. Reusing it lets this run
  // go on to the group.
  if (auto exists = iam.AccessExists(kZerra, access); exists && *exists) {
    log::R().Debugf("%s admin group access found", service);
  } else if (Err e = iam.AccessCreate(kZerra, access, service, "view;manage", nullptr)) {
    log::R().Errorf("fail to create %s admin group access, err = %s", service, e.Message());
    return common::FromError(e);
  }
  auto meta = structs::MarshalUserGroupMeta({.Type = structs::UserGroupTypeService});
  if (!meta) return meta.error();
  if (auto created = iam.GroupCreate(kZerra, group, "", "", *meta, nullptr); !created) {
    log::R().Errorf("fail to create %s admin group, err = %s", service, created.error().Message());
    return common::FromError(created.error());
  }
  // Both sides must exist by now, which is why the grant comes last.
  if (Err e = iam.AccessGrantToGroup(kZerra, group, {access})) {
    log::R().Errorf("fail to bind admin group with admin access, err = %s", e.Message());
    return common::FromError(e);
  }
  return {};
}

}  // namespace

bool operationMatches(std::string_view operations, std::string_view expected) {
  return listHolds(operations, expected);
}

// Matching whole entries keeps services with a common prefix apart: the scope "alpha-2" does not
// cover "alpha".
bool scopeMatches(std::string_view scopes, std::string_view expected) {
  return listHolds(scopes, expected);
}

// The client is stored before the service checks, so after a failure IamServer can already be set.
// Judge success by the returned Err, not by the pointer.
Err ZERRAServer::loadIAM() {
  const config::IAM& c = Conf->IAM;
  // One switch, MTLS.Enabled, turns on both the check of the server and the client certificate.
  const iamdriver::structs::TLSConfig tls{.VerifyServer = c.MTLS.Enabled,
                                          .ServerName = "",
                                          .CaCertBlock = pemOrAbsent(c.MTLS.ServerCA),
                                          .UseClientCert = c.MTLS.Enabled,
                                          .CertPEMBlock = pemOrAbsent(c.MTLS.ClientPEM),
                                          .KeyPEMBlock = pemOrAbsent(c.MTLS.ClientKey)};
  // A factory given in the options replaces the real driver and receives the same host, port and
  // TLS settings.
  auto client = options_.NewIAMClient ? options_.NewIAMClient(c.Host, c.Port, tls)
                                      : newDriverClient(c.Host, c.Port, tls, clock_);
  if (!client) {
    log::R().Errorf("fail to create iam instance due to: %v", client.error());
    return common::FromError(client.error());
  }
  IamServer = std::move(*client);
  observeTokenEvents();

  auto services = IamServer->ServiceList();
  if (!services) {
    log::R().Errorf("fail to register iam due to: %v", services.error());
    return common::FromError(services.error());
  }
  // "zerra" is not created here. Checking for it before the MFA call gives its absence an error of
  // its own.
  if (!services->contains(kZerra))
    return common::NewError("shared.service.not_found", errors::WithMeta("service", kZerra));
  // Written on each run, so the configured value replaces one set on the IAM server in the
  // meantime.
  if (Err e = IamServer->ServiceMfaSet(kZerra, c.MFA)) {
    log::R().Errorf("fail to register iam due to: %v", e);
    return common::FromError(e);
  }
  return {};
}

// A failed look-up counts as no access. Use manageAccessOf where the two must be told apart.
bool ZERRAServer::accountHasManageAccess(const std::string& accountID, const std::string& scope) {
  return manageAccessOf(accountID, scope).value_or(false);
}

Result<bool> ZERRAServer::manageAccessOf(const std::string& accountID, const std::string& scope) {
  if (!IamServer) return Fail(Err::New("the IAM client is not connected"));
  return manageAccessIn(*IamServer, accountID, scope);
}

// Needs loadIAM to have run and ServiceMap to be filled, since a plug-in missing from the map gets
// no group. A failure on a group or a membership is returned; a failure to find or create the
// default administrator is logged, and the method still succeeds.
Err ZERRAServer::initIAMEnv() {
  if (!IamServer) return Err::New("the IAM client is not connected");
  iamdriver::Client& iam = *IamServer;
  std::vector<std::string> services{kZerra};
  for (const auto& [name, service] : ServiceMap.Items()) services.push_back(name);
  for (const std::string& service : services)
    if (Err e = ensureAdminGroup(iam, service)) return e;

  const config::Admin& admin = Conf->Admin;
  if (!admin.CreateWhenStart) return {};

  // Stays empty both when the account is missing and when the look-up failed; either way creation
  // is tried next.
  std::string id;
  if (auto found = iam.AccountGet(kZerra, "", admin.Name, "", "", "")) {
    id = found->ID;
  } else if (!errors::Is(found.error(), "shared.account.not_found")) {
    log::R().Warnf("fail to look up default admin, err = %s", found.error().Message());
  }
  // The configured password matters just for a new account. An existing account of that name keeps
  // its own, even if the configuration has changed.
  if (id.empty()) {
    // An administrator without a password would be an open door.
    if (admin.Password.empty()) {
      log::R().Warnf("fail to create default admin, err = %s", "admin.password is empty");
      return {};
    }
    auto created = iam.AccountCreateNormal(kZerra, admin.Name, "", nullptr, admin.Password, "", "", true,
                                           nullptr, "", true);
    if (!created) {
      log::R().Warnf("fail to create default admin, err = %s", created.error().Message());
      return {};
    }
    id = created->ID;
  }

  // If this look-up fails it answers false, and the join is attempted anyway.
  if (!accountHasManageAccess(id, kZerra)) {
    if (Err e = iam.AccountJoinGroup(kZerra, std::string(kZerra) + "-admin", {id})) {
      log::R().Errorf("fail to add default admin to admin group, err = %s", e.Message());
      return common::FromError(e);
    }
  }
  // These names come from the configuration, while the loop above made groups for "zerra" and the
  // names in ServiceMap. A name outside those needs its group to exist already, or the join fails.
  for (const std::string& service : admin.Services) {
    if (accountHasManageAccess(id, service)) continue;
    // Two services are involved: for "alpha" the account is added to "alpha" itself, then joins
    // "alpha-admin", which lives in "zerra".
    if (Err e = iam.AccountAddToService(service, id)) {
      log::R().Errorf("fail to add default admin to service %s, err = %s", service, e.Message());
      return common::FromError(e);
    }
    if (Err e = iam.AccountJoinGroup(kZerra, service + "-admin", {id})) {
      log::R().Errorf("fail to add default admin to %s admin group, err = %s", service, e.Message());
      return common::FromError(e);
    }
  }
  return {};
}

}  // namespace zerra::server
