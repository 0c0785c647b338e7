/*
 * Loads the controller's YAML configuration, fills in defaults, checks it and publishes it as an
 * immutable shared snapshot. ConfState::Init reads the file, then Resolve runs the section helpers
 * over a local copy; they turn raw counts into durations and byte sizes, load certificates, and
 * stop at the first error. The copy reaches readers after every section has passed.
 * SaveControllerPort needs an earlier successful Init and takes the same mutex, since both replace
 * the snapshot and use the same loader. GetServiceConfig stands apart and reads one service's file
 * straight from disk.
 */
#include "controller/config/config.h"

#include <set>

#include "base/file.h"
#include "base/path.h"
#include "base/printf.h"
#include "base/text.h"
#include "base/version.h"
#include "common/grpc_settings.h"
#include "service-api/common/node_type.h"

namespace zerra::controller::config {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

// 64 bits wide, so a size in MB is multiplied in 64 bits before it is narrowed.
constexpr int64_t kMB = 1 << 20;

// Values that depend on the run mode. Each is used only where the configuration leaves the
// matching field empty.
struct ModeDefaults {
  const char* grpc_c;
  const char* grpc_m;
  const char* restful;
  const char* level;
};
constexpr ModeDefaults kDev{":12762", "localhost:12766", ":12760", "debug"};
constexpr ModeDefaults kPro{":52762", "localhost:52766", ":52760", "info"};

// An explicitly empty setting counts as a missing one, so the file cannot ask for an empty value
// here.
void DefaultTo(std::string& field, const char* value) {
  if (field.empty()) field = value;
}

// A missing mode means production. The match is exact, so "Dev" or "PRO" is an error rather than a
// silent fallback.
Err RunMode(const std::string& mode, bool& dev) {
  if (mode.empty() || mode == "pro") {
    dev = false;
  } else if (mode == "dev") {
    dev = true;
  } else {
    return Err::New("invalid dev mode");
  }
  return Err();
}

// A template because the server and client structs share these four field names but not a type.
// Both sizes are resolved before either is written, so an error leaves `s` as it was.
template <class S>
Err GrpcSizes(std::string_view prefix, S& s) {
  std::string p(prefix);
  auto recv = common::GrpcSizeBytes(p + ".max_recv_msg_size", s.MaxRecvMsgSizeRaw, false);
  if (!recv) return recv.error();
  auto send = common::GrpcSizeBytes(p + ".max_send_msg_size", s.MaxSendMsgSizeRaw, false);
  if (!send) return send.error();
  s.MaxRecvMsgSize = *recv;
  s.MaxSendMsgSize = *send;
  return Err();
}

Err ServerKeepalive(std::string_view prefix, GrpcKeepalive& k) {
  auto times = common::GrpcKeepaliveDurations(prefix, k.TimeRaw, k.TimeoutRaw);
  if (!times) return times.error();
  if (k.MinTimeRaw < 0) return Errorf("%s.keepalive.min_time must not be negative", prefix);
  // A time of 0 skips this comparison. With time 10 and min_time 30 the section is refused; with
  // time 30 and min_time 30 it passes.
  if (k.TimeRaw > 0 && k.TimeRaw < k.MinTimeRaw)
    return Errorf(
        "%s.keepalive.min_time (%ds) must not exceed keepalive.time (%ds): the server would disconnect a "
        "peer "
        "pinging at its own rate",
        prefix, k.MinTimeRaw, k.TimeRaw);
  if (k.MaxConnectionAgeRaw < 0 || k.MaxConnectionAgeGraceRaw < 0)
    return Errorf("%s.keepalive max_connection_age and grace must not be negative", prefix);
  // The grace period only means something once a connection has a maximum age, so age 0 with grace
  // 5 is reported instead of being ignored. Both at 0 is accepted.
  if (k.MaxConnectionAgeRaw == 0 && k.MaxConnectionAgeGraceRaw > 0)
    return Errorf("%s.keepalive.max_connection_age_grace has no effect without max_connection_age", prefix);
  k.Time = times->Time;
  k.Timeout = times->Timeout;
  k.MinTime = seconds(k.MinTimeRaw);
  k.MaxConnectionAge = seconds(k.MaxConnectionAgeRaw);
  k.MaxConnectionAgeGrace = seconds(k.MaxConnectionAgeGraceRaw);
  return Err();
}

// The part common to both gRPC listeners. Keepalive is checked separately by ServerKeepalive,
// which GrpcSection calls after this for each of them. A max_connections of 0 is accepted here,
// unlike in the restful section.
Err GrpcServerSection(std::string_view prefix, GrpcServer& s) {
  if (auto e = GrpcSizes(prefix, s)) return e;
  auto windows = common::GrpcWindowSizes(prefix, s.InitialWindowSizeRaw, s.InitialConnWindowSizeRaw);
  if (!windows) return windows.error();
  s.InitialWindowSize = windows->Stream;
  s.InitialConnWindowSize = windows->Conn;
  if (s.MaxConnections < 0) return Errorf("%s.max_connections must not be negative", prefix);
  return Err();
}

Err GrpcSection(Grpc& g) {
  if (auto e = GrpcServerSection("grpc.grpc_c", g.ServiceNode)) return e;
  const std::string& compressor = g.ServiceNode.Compressor;
  if (!compressor.empty() && compressor != "gzip")
    return Errorf("grpc.grpc_c.compressor %q is not supported, use \"\" or \"gzip\"", compressor);
  if (auto e = ServerKeepalive("grpc.grpc_c", g.ServiceNode.Keepalive)) return e;
  if (auto e = GrpcServerSection("grpc.grpc_m", g.Manager)) return e;
  if (auto e = ServerKeepalive("grpc.grpc_m", g.Manager.Keepalive)) return e;
  if (g.DescriptorReserve < 0) return Err::New("grpc.descriptor_reserve must not be negative");
  // ResolveCliGrpc works on its own copy, so g.Cli is replaced only once the client settings have
  // passed.
  auto cli = ResolveCliGrpc(g.Cli);
  if (!cli) return cli.error();
  g.Cli = *cli;
  return Err();
}

Err RestfulSection(Restful& r) {
  const std::pair<const char*, int> times[] = {
      {"restful.read_timeout", r.ReadTimeoutRaw},
      {"restful.read_header_timeout", r.ReadHeaderTimeoutRaw},
      {"restful.write_timeout", r.WriteTimeoutRaw},
      {"restful.idle_timeout", r.IdleTimeoutRaw},
  };
  for (const auto& [key, value] : times)
    if (value < 0) return Errorf("%s must not be negative", key);
  // A read timeout of 0 switches this comparison off, so any non-negative header timeout then
  // passes. With read_timeout 10, a header timeout of 15 is refused and 10 is accepted.
  if (r.ReadTimeoutRaw > 0 && r.ReadHeaderTimeoutRaw > r.ReadTimeoutRaw)
    return Errorf("restful.read_header_timeout (%ds) must not exceed restful.read_timeout (%ds)",
                  r.ReadHeaderTimeoutRaw, r.ReadTimeoutRaw);
  // The setting is in MB and is bounded before the multiplication below; 8 becomes 8388608 bytes.
  if (r.MaxHeaderBytesRaw < 0 || r.MaxHeaderBytesRaw > common::MaxGrpcSizeMB)
    return Errorf("restful.max_header_bytes must be between 0 and %d MB", common::MaxGrpcSizeMB);
  if (r.MaxConnections < 1) return Errorf("restful.max_connections must be at least 1");
  r.ReadTimeout = seconds(r.ReadTimeoutRaw);
  r.ReadHeaderTimeout = seconds(r.ReadHeaderTimeoutRaw);
  r.WriteTimeout = seconds(r.WriteTimeoutRaw);
  r.IdleTimeout = seconds(r.IdleTimeoutRaw);
  r.MaxHeaderBytes = static_cast<int>(r.MaxHeaderBytesRaw * kMB);
  return Err();
}

// Compares whole path parts, so "/a/.." matches but "/a/..b" does not. For "/a/.." the parts are
// "", "a" and "..".
bool HasDotDotPart(std::string_view path) {
  size_t i = 0;
  // `<=` lets the scan reach the empty part after a trailing slash. The loop still ends, because
  // after the last part `i` is size + 1.
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    if (path.substr(i, j - i) == "..") return true;
    i = j + 1;
  }
  return false;
}

// Gives the base path a uniform shape: blank input becomes "/", and any other accepted path gets a
// slash after its cleaned form, so a cleaned "/ui" is returned as "/ui/".
Result<std::string> NormalizeWebBasePath(std::string_view raw) {
  std::string v(TrimSpace(raw));
  if (v.empty()) return std::string("/");
  // The "//" test has to come before the leading slash test, which "//host/ui" would pass although
  // a browser reads it as another host.
  if (v.find("://") != std::string::npos || v.starts_with("//"))
    return Fail(Errorf("%q must be a path, not an absolute URL", v));
  if (!v.starts_with('/')) return Fail(Errorf("%q must start with /", v));
  if (v.find_first_of("?#") != std::string::npos)
    return Fail(Errorf("%q must not include a query or fragment", v));
  // Runs on the text as given, before CleanPath can rewrite it. Any ".." part is refused, even in
  // "/a/../b", which would stay below the root.
  if (HasDotDotPart(v)) return Fail(Errorf("%q must not traverse above /", v));
  std::string clean = CleanPath(v);
  return clean == "/" ? clean : clean + "/";
}

Err WebSection(Web& w) {
  auto base = NormalizeWebBasePath(w.PublicBaseRaw);
  if (!base) return Errorf("web.public_base: %w", base.error());
  w.PublicBase = *base;
  return Err();
}

// Neither time may be 0: a lock setting left at zero stops the start instead of being given a
// default.
Err LockSection(Lock& l) {
  if (l.WaitingTimeRaw <= 0) return Err::New("lock.waiting_time must be greater than 0");
  if (l.HoldingTimeRaw <= 0) return Err::New("lock.holding_time must be greater than 0");
  l.WaitingTime = seconds(l.WaitingTimeRaw);
  l.HoldingTime = seconds(l.HoldingTimeRaw);
  return Err();
}

// `prefix` is "redis" or "service <name>: db.redis".
Err RedisChecks(std::string_view prefix, RedisSettings& r) {
  // Zero is allowed for the two intervals but not for the retry count or the dial timeout. The
  // durations are written only after all four checks, and they are derived here for the top-level
  // settings and again for each service.
  if (r.MaxRetry <= 0) return Errorf("%s.max_retry must be greater than 0", prefix);
  if (r.RetryIntervalRaw < 0) return Errorf("%s.retry_interval must not be negative", prefix);
  if (r.DialTimeoutRaw <= 0) return Errorf("%s.dial_timeout must be greater than 0", prefix);
  if (r.HealthCheckIntervalRaw < 0) return Errorf("%s.health_check_interval must not be negative", prefix);
  r.RetryInterval = seconds(r.RetryIntervalRaw);
  r.DialTimeout = seconds(r.DialTimeoutRaw);
  r.HealthCheckInterval = seconds(r.HealthCheckIntervalRaw);
  return Err();
}

Err IamSection(IAM& iam) {
  if (iam.MaxUserGroupNames < 1)
    return Errorf("iam.max_user_group_names must be at least 1, got %d", iam.MaxUserGroupNames);
  // With mTLS off the three paths are not looked at, so they may be empty or point nowhere.
  if (!iam.MTLS.Enabled) return Err();
  // Pairs each path with the field that receives the file's contents. The pointers let the loop
  // write straight into `iam`, so files read before a failing one have already been stored.
  const std::pair<const std::string*, std::string*> files[] = {
      {&iam.MTLS.ServerCertPath, &iam.MTLS.ServerCA},
      {&iam.MTLS.CertPemPath, &iam.MTLS.ClientPEM},
      {&iam.MTLS.KeyPemPath, &iam.MTLS.ClientKey},
  };
  for (const auto& [path, into] : files) {
    auto bytes = ReadFile(*path);
    if (!bytes) return bytes.error();
    *into = std::move(*bytes);
  }
  return Err();
}

// Sets `out` to `raw` units, refusing a count whose span a Duration cannot hold
// (it would wrap round to a negative lifetime).
template <class Unit>
Err FitDuration(std::string_view key, int raw, Duration& out) {
  // The largest whole number of units that fits, rounded down. With a 64-bit nanosecond Duration
  // that is 2562047 hours or 153722867 minutes, both within reach of a 32-bit int, which is why
  // these units need the check.
  constexpr auto kMost = std::chrono::duration_cast<Unit>(Duration::max()).count();
  if (raw > kMost) return Errorf("%s must be at most %d", key, kMost);
  out = Unit(raw);
  return Err();
}

// Both lifetimes are configured in minutes, so 90 means an hour and a half.
Err LoginSection(Login& l) {
  if (auto e = FitDuration<minutes>("login.Expiration.access", l.Expiration.AccessRaw, l.Expiration.Access))
    return e;
  return FitDuration<minutes>("login.Expiration.refresh", l.Expiration.RefreshRaw, l.Expiration.Refresh);
}

// Cannot fail, as it only fills gaps. Each log may set its own level; the mode decides the level
// of those that do not.
void LogSection(Log& l, bool dev) {
  const char* level = dev ? kDev.level : kPro.level;
  const std::pair<LogConfig*, const char*> logs[] = {
      {&l.ALog, "api.log"},
      {&l.ELog, "entity.log"},
      {&l.PLog, "perf.log"},
      {&l.RLog, "runtime.log"},
  };
  for (const auto& [log, file] : logs) {
    DefaultTo(log->Level, level);
    DefaultTo(log->FileName, file);
  }
}

Err NetworkSection(Network& n) {
  if (n.MaxTreeDepth < 8) return Errorf("network.max_tree_depth must be at least 8, got %d", n.MaxTreeDepth);
  if (n.MaxImportRecords < 1)
    return Errorf("network.max_import_records must be at least 1, got %d", n.MaxImportRecords);
  // The flag beside each type is not consulted: an unsupported type is refused even when it is
  // switched off.
  for (const auto* types : {&n.TopoVerification.NodeTypes, &n.SpecVerification.NodeTypes})
    for (const auto& [type, on] : *types)
      if (!commonapi::NodeTypeSupported(type)) return Err::New("node type " + type + " is not supported");
  return Err();
}

Err ServiceNodeTimes(ServiceNode& s) {
  // state_change_buffer is a count, not a time; it sits in this table because it has to pass the
  // same test.
  const std::pair<const char*, int> positive[] = {
      {"servicenode.keep_alive", s.KeepAliveRaw},
      {"servicenode.heartbeat_interval", s.HeartbeatIntervalRaw},
      {"servicenode.malfunction_timeout", s.MalfunctionTimeoutRaw},
      {"servicenode.state_change_buffer", s.StateChangeBuffer},
      {"servicenode.enrollment.default_token_ttl", s.Enrollment.DefaultTokenTTLRaw},
      {"servicenode.enrollment.sweep_interval", s.Enrollment.SweepIntervalRaw},
  };
  for (const auto& [key, value] : positive)
    if (value <= 0) return Errorf("%s must be greater than 0", key);
  if (s.MTls.CertClockSkewRaw < 0) return Err::New("servicenode.mtls.cert_clock_skew must not be negative");
  if (s.MaxConfigOpsBytes < 1)
    return Errorf("servicenode.max_config_ops_bytes must be at least 1, got %d", s.MaxConfigOpsBytes);
  s.KeepAlive = seconds(s.KeepAliveRaw);
  s.HeartbeatInterval = seconds(s.HeartbeatIntervalRaw);
  s.MalfunctionTimeout = seconds(s.MalfunctionTimeoutRaw);
  s.Enrollment.SweepInterval = seconds(s.Enrollment.SweepIntervalRaw);
  s.MTls.CertClockSkew = seconds(s.MTls.CertClockSkewRaw);
  // This lifetime is in hours, while the sweep interval above is in seconds. The table has already
  // ruled out zero and negative values, so only the upper limit is left to check.
  if (auto e = FitDuration<hours>("servicenode.enrollment.default_token_ttl", s.Enrollment.DefaultTokenTTLRaw,
                                  s.Enrollment.DefaultTokenTTL))
    return e;
  return FitDuration<hours>("servicenode.mtls.node_cert_ttl", s.MTls.NodeCertTTLRaw, s.MTls.NodeCertTTL);
}

// Runs whatever the other settings say, so a missing or unreadable file here makes Init fail.
// Everything is loaded into locals first and moved into `m` at the end, so a failure never leaves
// a mix of old and new key material.
Err ServiceNodeCerts(ServiceNodeMTls& m) {
  auto serverCA = ReadFile(m.ServerCARaw);
  if (!serverCA) return serverCA.error();
  CertPool serverPool;
  if (!serverPool.AppendCertsFromPEM(*serverCA)) return Err::New("failed to parse server CA");

  auto serverCert = LoadX509KeyPair(m.ServerCertRaw, m.ServerKeyRaw);
  if (!serverCert) return serverCert.error();

  auto nodeCA = ReadFile(m.NodeCARaw);
  if (!nodeCA) return nodeCA.error();
  CertPool nodePool;
  if (!nodePool.AppendCertsFromPEM(*nodeCA)) return Err::New("failed to parse client CA");
  // Only the first PEM block becomes the signing certificate, while the whole file goes into the
  // pool. In a file with several certificates, the one that belongs to the node CA key must come
  // first.
  auto block = DecodeFirstPEM(*nodeCA);
  if (!block) return Err::New("failed to decode node CA certificate PEM");
  auto nodeCACert = Certificate::FromDER(block->Bytes);
  if (!nodeCACert) return Errorf("failed to parse node CA certificate: %w", nodeCACert.error());

  auto keyPEM = ReadFile(m.NodeCAKeyRaw);
  if (!keyPEM) return keyPEM.error();
  auto key = ParsePrivateKey(*keyPEM);
  if (!key) return Errorf("failed to parse node CA key: %w", key.error());
  // A pair that cannot sign verifiable node certificates would show only at enrolment.
  if (auto e = CheckSigningCA(*nodeCACert, *key)) return e;

  m.ServerCA = std::move(serverPool);
  m.ServerCABytes = std::move(*serverCA);
  m.ServerCert = std::move(*serverCert);
  m.NodeCA = std::move(nodePool);
  m.NodeCACert = std::move(*nodeCACert);
  m.NodeCAKey = std::move(*key);
  return Err();
}

Err ServiceNodeSection(ServiceNode& s) {
  // Without a configured minimum, the program's own version becomes the minimum. It is written to
  // the raw field so that the default and a configured value go through the same parsing.
  if (s.MinimumVersionRaw.empty()) s.MinimumVersionRaw = std::string(ProgramVersion);
  auto version = commonapi::InitVersion(s.MinimumVersionRaw);
  if (!version) return version.error();
  s.MinimumVersion = *version;
  if (auto e = ServiceNodeTimes(s)) return e;
  return ServiceNodeCerts(s.MTls);
}

// Works field by field, so a service can set its own URL and still inherit the username and
// password of the defaults.
void FillFrom(std::string& field, const std::string& fallback) {
  if (field.empty()) field = fallback;
}

// Completes each service entry in place. A service named "metrics" with nothing else set gets the
// plug-in file "metrics.so", the default servers and credentials, and "metrics" as its name in
// both databases.
Err ServicesSection(std::vector<Service>& services, const DBs& defaults, const Redis& redis) {
  std::set<std::string> seen;
  for (auto& s : services) {
    if (s.Name.empty()) return Err::New("service name cannot be empty");
    // insert() reports false when the name is already there. Names must be unique because the
    // plug-in file and database names are derived from them.
    if (!seen.insert(s.Name).second) return Errorf("duplicate service name: %s", s.Name);
    FillFrom(s.Plugin, s.Name + ".so");

    auto& doc = s.DB.DocDB;
    const auto& ddoc = defaults.DocDB;
    FillFrom(doc.Provider, ddoc.Provider);
    FillFrom(doc.Url, ddoc.Url);
    FillFrom(doc.Username, ddoc.Username);
    FillFrom(doc.Password, ddoc.Password);
    // The database name falls back to the service name and not to the defaults, so services that
    // share a server do not share a database by accident.
    FillFrom(doc.DBName, s.Name);

    auto& ts = s.DB.TSDB;
    const auto& dts = defaults.TSDB;
    FillFrom(ts.Provider, dts.Provider);
    FillFrom(ts.Url, dts.Url);
    FillFrom(ts.Username, dts.Username);
    FillFrom(ts.Password, dts.Password);
    FillFrom(ts.Organization, dts.Organization);
    FillFrom(ts.Token, dts.Token);
    FillFrom(ts.DBName, s.Name);

    // Without its own server the plug-in takes the top-level Redis settings whole.
    if (s.DB.Redis.Url.empty()) static_cast<RedisSettings&>(s.DB.Redis) = redis;
    // Needed for inherited settings too, so that every service goes through the same path; the
    // prefix tells the operator which service is at fault.
    if (auto e = RedisChecks(Sprintf("service %s: db.redis", s.Name), s.DB.Redis)) return e;
  }
  return Err();
}

// Every check of Init, in order; fills the resolved fields of `c`.
Err Resolve(Conf& c, bool& dev) {
  // Has to come first: the mode selects the default addresses below and the default log level
  // later on.
  if (auto e = RunMode(c.Mode, dev)) return e;
  const ModeDefaults& d = dev ? kDev : kPro;
  DefaultTo(c.API.GrpcControllerUrl, d.grpc_c);
  DefaultTo(c.API.GrpcManagerUrl, d.grpc_m);
  DefaultTo(c.API.RestfulUrl, d.restful);
  if (auto e = GrpcSection(c.Grpc)) return e;
  if (auto e = RestfulSection(c.Restful)) return e;
  if (auto e = WebSection(c.Web)) return e;
  if (auto e = LockSection(c.Lock)) return e;
  if (auto e = RedisChecks("redis", c.Redis)) return e;
  if (auto e = IamSection(c.IAM)) return e;
  if (auto e = LoginSection(c.Login)) return e;
  LogSection(c.Log, dev);
  if (auto e = NetworkSection(c.Network)) return e;
  if (auto e = ServiceNodeSection(c.ServiceNode)) return e;
  // Comes after the redis section because services without their own server copy c.Redis, which by
  // now is checked and has its durations filled in.
  return ServicesSection(c.Services, c.DefaultDBs, c.Redis);
}

}  // namespace

// The first entry is relative to the working directory of the process.
std::vector<std::string> DefaultConfigPaths() {
  return {"./config", "/etc/zerra/controller/config"};
}

// Loads once. After a success, later calls return the current snapshot and ignore their `paths`.
// After a failure nothing has been stored, so the call can be repeated.
Result<std::shared_ptr<const Conf>> ConfState::Init(const std::vector<std::string>& paths) {
  std::lock_guard g(mu_);
  if (zerraConfig_) return conf_.load();
  auto l = loader::Init<Conf>("zerra.conf", loader::FileTypeYAML, paths);
  if (!l) return Fail(l.error());
  // Defaults and resolved values go into this separate object, and a failed Resolve simply drops
  // it.
  Conf c = (*l)->Get();
  bool dev = false;
  if (auto e = Resolve(c, dev)) return Fail(e);
  conf_.store(std::make_shared<const Conf>(std::move(c)));
  dev_.store(dev);
  // Set last, since a non-empty loader is what marks the configuration as loaded, both for the
  // early return above and for SaveControllerPort.
  zerraConfig_ = std::move(*l);
  return conf_.load();
}

// Writes the new port to the file first and changes the running snapshot only if that worked, so
// on an error the snapshot still holds the old address.
Err ConfState::SaveControllerPort(uint16_t port) {
  std::lock_guard g(mu_);
  if (!zerraConfig_) return Err::New("configuration not loaded");
  auto current = conf_.load();
  const std::string remembered = current->API.GrpcControllerUrl;
  // The host part stays: a listener kept on one interface must not widen to all.
  const size_t colon = remembered.rfind(':');
  // Cutting at the last colon keeps a bracketed IPv6 host whole. With port 6000, "localhost:12766"
  // gives "localhost:6000" and ":52762" gives ":6000"; an address without a colon is treated as
  // having no host.
  const std::string host = colon == std::string::npos ? "" : remembered.substr(0, colon);
  const std::string address = Sprintf("%s:%d", host, port);
  // The file may have been edited since the start: those edits stay, and a file that
  // no longer reads is left as the operator has it. The running settings stay either way.
  if (auto e = zerraConfig_->Update())
    return Errorf("the configuration file cannot be read again, the port is not saved: %w", e);
  // Must follow the Update above, which reads the file again and could otherwise replace the new
  // address with the old one.
  if (auto e = zerraConfig_->Set("api.grpc_c", address)) return e;
  if (auto e = zerraConfig_->Save()) {
    // Puts the running address back in the loader, so that a later save does not write a port
    // whose change was reported as failed. The caller gets the error from Save, not the result of
    // this call.
    zerraConfig_->Set("api.grpc_c", remembered);
    return e;
  }
  // The published Conf is const and may be in use by readers, so the change is made on a copy that
  // is then swapped in. Holders of the old pointer keep seeing the old address until they load
  // again.
  auto next = std::make_shared<Conf>(*current);
  next->API.GrpcControllerUrl = address;
  conf_.store(std::move(next));
  return Err();
}

// The one instance shared by the whole process, built on the first call; C++ makes that
// initialisation safe across threads.
ConfState& Process() {
  static ConfState state;
  return state;
}

// Takes the settings by value and returns the completed copy, so the caller's object is unchanged
// on failure. An RPC timeout of 0 is refused and does not mean "no limit".
Result<GrpcCliClient> ResolveCliGrpc(GrpcCliClient cli) {
  if (auto e = GrpcSizes("grpc.cli", cli)) return Fail(e);
  if (cli.RpcTimeoutRaw <= 0) return Fail(Err::New("grpc.cli.rpc_timeout must be greater than 0"));
  cli.RpcTimeout = seconds(cli.RpcTimeoutRaw);
  return cli;
}

// Has three outcomes: the contents of the first "<serviceName>.conf" found in the order of
// `paths`, an empty optional if no directory has one, or an error.
Result<std::optional<std::string>> GetServiceConfig(std::string_view serviceName,
                                                    const std::vector<std::string>& paths) {
  const std::string file = std::string(serviceName) + ".conf";
  for (const auto& dir : paths) {
    auto bytes = ReadFile(JoinPath({dir, file}));
    if (bytes) return std::optional<std::string>(std::move(*bytes));
    // Only a missing file moves the search on. Any other failure ends it, so an unreadable file is
    // reported and not silently replaced by one from a later directory.
    if (!bytes.error().Is(ErrNotExist)) return Fail(bytes.error());
  }
  return std::optional<std::string>();
}

}  // namespace zerra::controller::config
