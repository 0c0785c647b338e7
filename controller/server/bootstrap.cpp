// Rendering a node's bootstrap script for its enrollment token: the reuse form for a
// node that holds a valid certificate, otherwise the issue form, which issues the
// node certificate and consumes the token.
#include "controller/server/bootstrap.h"

#include "common/error_handler.h"
#include "controller/server/plugin_call.h"
#include "controller/server/server.h"
#include "modules/errors/errors.h"
#include "modules/log/log.h"

namespace zerra::server {

namespace {

// For faults in the controller's own settings or state; a bad token goes through invalidToken()
// instead.
Err internal(std::string reason) {
  return common::NewError("shared.system.internal", errors::WithReason(std::move(reason)));
}

Err serviceFailure(const std::string& service, std::string reason) {
  return common::NewError("shared.system.internal", errors::WithMeta("service", service),
                          errors::WithReason(std::move(reason)));
}

// One answer serves both a token that matches no node and one that stops matching before the
// node's lock is taken, so the caller cannot tell the two apart.
Err invalidToken() {
  return common::NewError("shared.auth.unauthenticated",
                          errors::WithReason("invalid or expired enrollment token"));
}

// An empty service means the key belongs to the servicenode settings; the error then carries no
// service entry rather than a blank one.
Err badValue(const std::string& key, const std::string& service, const char* reason) {
  if (service.empty())
    return common::NewError("shared.system.internal", errors::WithMeta("key", key), errors::WithReason(reason));
  return common::NewError("shared.system.internal", errors::WithMeta("key", key),
                          errors::WithMeta("service", service), errors::WithReason(reason));
}

// A configured value that would be written into the script: a control character
// (a line feed ends a comment or a here-document) is refused.
Err checkValue(const std::string& key, const std::string& value, const std::string& service = "") {
  if (!hasControlCharacter(value)) return {};
  return badValue(key, service, "configuration value contains a control character");
}

// A value that becomes an argument of a command run as root (apt's package, curl's
// URL): a leading dash would make it an option of that command instead.
Err checkArgument(const std::string& key, const std::string& value, const std::string& service = "") {
  // The control character test comes first, so a value with both faults is reported for that one.
  // An empty value passes here; whether it may be empty is decided in buildBootstrapParams.
  if (Err e = checkValue(key, value, service)) return e;
  if (!value.starts_with('-')) return {};
  return badValue(key, service, "configuration value starts with a dash and would be read as an option");
}

// Only the key URL is handed to a command, so only it gets the dash test; the other four fields
// need the control character test alone. The error names the first bad field by its full key, such
// as "servicenode.install.apt_repo.suite".
Err checkRepo(const std::string& prefix, const config::AptRepo& r, const std::string& service = "") {
  if (Err e = checkArgument(prefix + ".gpg_key_url", r.GPGKeyURL, service)) return e;
  const std::pair<const char*, const std::string*> fields[] = {{"uri", &r.URI},
                                                               {"suite", &r.Suite},
                                                               {"components", &r.Components},
                                                               {"architectures", &r.Architectures}};
  for (const auto& [name, value] : fields)
    if (Err e = checkValue(prefix + "." + name, *value, service)) return e;
  return {};
}

}  // namespace

// The first entry wins if a name occurs twice. The pointer leads into Conf->Services, so it must
// not be kept beyond a change to that list.
const config::Service* ZERRAServer::findServiceConfig(const std::string& name) const {
  for (const auto& s : Conf->Services)
    if (s.Name == name) return &s;
  return nullptr;
}

Result<std::string> ZERRAServer::serviceVersion(const std::string& name) const {
  auto service = ServiceMap.Get(name);
  if (!service || !(*service)->Controller)
    return Fail(serviceFailure(name, "service is not loaded; cannot determine version"));
  const auto& controller = (*service)->Controller;
  std::string text;
  // The lambda writes text by reference, and text is used only when the call succeeds. A missing
  // static resource becomes an error here instead of a null dereference.
  if (Err e = callPlugin([&]() -> Err {
        auto resource = controller->StaticResource();
        if (!resource) return Err::New("service has no static resource");
        text = resource->Version().ToString();
        return {};
      }))
    return Fail(std::move(e));
  // Package versions are written without the prefix: "v1.4.0" becomes "1.4.0".
  // buildBootstrapParams treats the controller's version the same way.
  if (text.starts_with("v")) text.erase(0, 1);
  return text;
}

// A failed lookup does not stop the loop: the error is stored under the service's name, and
// buildBootstrapParams returns it when it reaches that service. The keys also record which
// services were asked about, which renderBootstrapLocked compares with the node's current ones.
ZERRAServer::ServiceVersions ZERRAServer::serviceVersionsOf(const structs::Node& node) const {
  ServiceVersions out;
  for (const auto& [name, _] : node.Services) out.emplace(name, serviceVersion(name));
  return out;
}

// On the issue path this runs twice, before the certificate is issued and again inside
// buildBootstrapParams; it only reads, so the repeat changes nothing.
Err ZERRAServer::checkBootstrapValues(const structs::Node& node) const {
  const auto& sn = Conf->ServiceNode;
  if (Err e = checkValue("servicenode.advertise_address", sn.AdvertiseAddress)) return e;
  if (Err e = checkRepo("servicenode.install.apt_repo", sn.Install.AptRepo)) return e;
  if (Err e = checkArgument("servicenode.install.package", sn.Install.PackageName)) return e;
  // Only this node's services are looked at, so a bad entry for some other service does not block
  // the node.
  for (const auto& [name, _] : node.Services) {
    const config::Service* entry = findServiceConfig(name);
    if (!entry) continue;  // refused by the parameters with its own message
    if (Err e = checkArgument("service.install.package", entry->Install.PackageName, name)) return e;
    if (Err e = checkRepo("service.install.apt_repo", entry->Install.AptRepo, name)) return e;
  }
  return {};
}

// Callers fill either the certificate and key or expectedSerial, never both:
// bootstrapParams::reuse() tells the two forms apart only by whether the serial is empty.
Result<bootstrapParams> ZERRAServer::buildBootstrapParams(const structs::Node& node,
                                                          const ServiceVersions& versions,
                                                          std::string certPEM, std::string keyPEM,
                                                          std::string expectedSerial) const {
  const auto& sn = Conf->ServiceNode;
  if (sn.AdvertiseAddress.empty()) return Fail(internal("servicenode.advertise_address is not configured"));
  if (sn.Install.AptRepo.URI.empty()) return Fail(internal("servicenode.install.apt_repo is not configured"));
  if (Err e = checkBootstrapValues(node)) return Fail(std::move(e));

  bootstrapParams p;
  std::string controllerVersion = Version.ToString();
  if (controllerVersion.starts_with("v")) controllerVersion.erase(0, 1);
  // The agent must be the first package. It is pinned to the controller's own version, so a
  // controller at "v1.2" installs the agent at "1.2".
  p.Packages.push_back({.Repo = sn.Install.AptRepo,
                        .Package = sn.Install.PackageName.empty() ? "zerrasn" : sn.Install.PackageName,
                        .Version = controllerVersion});
  for (const auto& [name, _] : node.Services) {
    const config::Service* entry = findServiceConfig(name);
    if (!entry || entry->Install.PackageName.empty())
      return Fail(serviceFailure(name, "service has no install spec configured in zerra.conf"));
    auto version = versions.find(name);
    if (version == versions.end()) return Fail(serviceFailure(name, "service version is not known"));
    if (!version->second) return Fail(version->second.error());
    // The repository is inherited as a whole, not field by field: a service entry that sets a
    // suite but no URI gets the agent's repository, and its own suite is ignored.
    p.Packages.push_back(
        {.Repo = entry->Install.AptRepo.URI.empty() ? sn.Install.AptRepo : entry->Install.AptRepo,
         .Package = entry->Install.PackageName,
         .Version = *version->second});
  }
  p.NodeID = node.ID;
  p.NodeName = node.Name;
  p.ControllerAddr = sn.AdvertiseAddress;
  p.ServerCAPEM = sn.MTls.ServerCABytes;
  p.CertPEM = std::move(certPEM);
  p.KeyPEM = std::move(keyPEM);
  p.ExpectedSerial = std::move(expectedSerial);
  return p;
}

Result<BootstrapScript> ZERRAServer::RenderBootstrapScript(const std::string& token) {
  // The plug-ins are asked for their versions without the node's lock; should the
  // node's services change before the lock is taken, they are asked again.
  constexpr int kAttempts = 3;
  // Only an empty optional leads to another round; errors end the loop at once. The token is
  // looked up anew each time, so one consumed in the meantime ends as an invalid token.
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    auto candidate = findNodeByEnrollmentToken(token);
    if (!candidate) return Fail(invalidToken());
    const ServiceVersions versions = serviceVersionsOf(*candidate);
    auto script = renderBootstrapLocked(candidate->ID, token, versions);
    if (!script) return Fail(script.error());
    if (*script) return std::move(**script);
  }
  return Fail(internal("the node's services kept changing while the script was rendered"));
}

// Has three outcomes: an error, a script, or an empty optional, which means that versions lacks a
// service the node now has and must be gathered again.
Result<std::optional<BootstrapScript>> ZERRAServer::renderBootstrapLocked(const std::string& id,
                                                                          const std::string& token,
                                                                          const ServiceVersions& versions) {
  // Held until the function returns. Of two fetches with the same token that both take the issue
  // path, the second finds the token gone from the stored node and is refused, so no second
  // certificate is issued.
  auto guard = ScopedLock(id);
  if (!guard) return Fail(guard.error());
  const Time now = clock().Now();
  auto current = nodes.Get(id);
  // The candidate was found without the lock, so the token is matched again against the current
  // record.
  if (!current || !tokenMatches((*current)->EnrollmentToken, token, now)) return Fail(invalidToken());
  const structs::Node& node = **current;
  // Only added services force a retry. With versions for {a, b}, a node now on {a, c} is retried,
  // while one now on {a} goes ahead and the spare version of b is not used.
  for (const auto& [name, _] : node.Services)
    if (!versions.contains(name)) return std::optional<BootstrapScript>();

  // An expired certificate falls through to the issue form, even though its serial is still on
  // record.
  if (!node.CurrentCertSerial.empty() && node.CertNotAfter.After(now)) {
    auto expected = serialHex(node.CurrentCertSerial);
    if (!expected) return Fail(expected.error());
    // The reuse form leaves the stored node as it is, so the token is not consumed by it.
    auto params = buildBootstrapParams(node, versions, "", "", std::move(*expected));
    if (!params) return Fail(params.error());
    AuditEnrollment("FetchBootstrapScript", "token", id, "credential=reused", {});
    return BootstrapScript{
        .Content = renderInstallScript(*params), .NodeID = id, .CertNotAfter = node.CertNotAfter};
  }

  // Every configured value is checked before a certificate exists.
  if (Err e = checkBootstrapValues(node)) return Fail(std::move(e));
  auto cert = IssueNodeCert(id);
  if (!cert) return Fail(cert.error());
  // The script is finished before the node is changed: a failure up to here returns with the
  // stored record and its token untouched.
  auto params = buildBootstrapParams(node, versions, cert->CertPEM, cert->KeyPEM, "");
  if (!params) return Fail(params.error());
  std::string script = renderInstallScript(*params);

  const capi::EnrollmentState old = NodeEnrollmentState(node);
  // The changes go into a copy, because the current record is shared through nodes; it is replaced
  // as a whole once the write has succeeded. The old state is read beforehand for the transition
  // event.
  auto changed = std::make_shared<structs::Node>(node);
  changed->CurrentCertSerial = cert->Serial;
  changed->CertNotAfter = cert->NotAfter;
  changed->EnrollmentToken.reset();
  refreshEnrollmentState(*changed);
  // A failed write drops the new certificate; the node and its token stay as they were.
  if (Err e = persistEnrollment(*changed)) return Fail(std::move(e));
  // Memory, event and audit entry follow the write, so none of them reports a credential that was
  // not stored.
  nodes.SetIfPresent(id, changed);
  emitEnrollmentTransition(*changed, old);
  AuditEnrollment("FetchBootstrapScript", "token", id, "credential=issued", {});
  return BootstrapScript{.Content = std::move(script), .NodeID = id, .CertNotAfter = cert->NotAfter};
}

}  // namespace zerra::server
