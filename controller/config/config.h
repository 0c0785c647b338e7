// The controller's configuration: the record Conf with one field per section of
// zerra.conf, its checks and derived values, and the few operations on the file.
//
//   auto conf = config::Init();            // once, at start; the daemon aborts on error
//   if (!conf) return conf.error();
//   (*conf)->API.GrpcManagerUrl;           // checked and resolved
//   config::Current();                     // the latest snapshot (after SaveControllerPort)
//
// Fields named ...Raw hold the file's values (seconds, minutes, hours or MB as the
// key says); the fields without the suffix are resolved by Init from them.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/err.h"
#include "controller/config/tls.h"
#include "modules/config/config.h"
#include "service-api/common/version.h"

namespace zerra::controller::config {

namespace loader = ::zerra::config;

// Listening addresses.
struct API {
  std::string GrpcControllerUrl;  // node-facing gRPC server (mutual TLS)
  std::string GrpcManagerUrl;     // management gRPC server; the command lines' endpoint
  std::string RestfulUrl;         // HTTP server
  bool operator==(const API&) const = default;
  static const loader::Fields<API>& ConfigFields();
};

// Keep-alive of a gRPC server's connections, in seconds.
struct GrpcKeepalive {
  int TimeRaw = 0;  // 0 = the transport's default
  int TimeoutRaw = 0;
  int MaxConnectionAgeRaw = 0;  // 0 = no limit
  int MaxConnectionAgeGraceRaw = 0;
  int MinTimeRaw = 0;
  bool PermitWithoutStream = false;
  Duration Time{}, Timeout{}, MaxConnectionAge{}, MaxConnectionAgeGrace{}, MinTime{};
  bool operator==(const GrpcKeepalive&) const = default;
};
struct GrpcServiceNodeKeepalive : GrpcKeepalive {
  static const loader::Fields<GrpcServiceNodeKeepalive>& ConfigFields();
};
struct GrpcManagerKeepalive : GrpcKeepalive {
  static const loader::Fields<GrpcManagerKeepalive>& ConfigFields();
};

// Message sizes and flow-control windows of a gRPC server, in MB.
struct GrpcServer {
  int MaxRecvMsgSizeRaw = 0;
  int MaxSendMsgSizeRaw = 0;
  int InitialWindowSizeRaw = 0;  // 0 = the transport's default
  int InitialConnWindowSizeRaw = 0;
  int MaxConnections = 0;  // 0 = the share the descriptor budget gives
  int MaxRecvMsgSize = 0, MaxSendMsgSize = 0;                // bytes
  int32_t InitialWindowSize = 0, InitialConnWindowSize = 0;  // bytes; 0 = not set
  bool operator==(const GrpcServer&) const = default;
};
struct GrpcServiceNodeServer : GrpcServer {
  std::string Compressor;  // empty or "gzip"
  GrpcServiceNodeKeepalive Keepalive;
  bool operator==(const GrpcServiceNodeServer&) const = default;
  static const loader::Fields<GrpcServiceNodeServer>& ConfigFields();
};
struct GrpcManagerServer : GrpcServer {
  GrpcManagerKeepalive Keepalive;
  bool operator==(const GrpcManagerServer&) const = default;
  static const loader::Fields<GrpcManagerServer>& ConfigFields();
};

// The administration command line's client.
struct GrpcCliClient {
  int MaxRecvMsgSizeRaw = 0;  // MB
  int MaxSendMsgSizeRaw = 0;  // MB
  int RpcTimeoutRaw = 0;      // seconds
  int MaxRecvMsgSize = 0, MaxSendMsgSize = 0;
  Duration RpcTimeout{};
  bool operator==(const GrpcCliClient&) const = default;
  static const loader::Fields<GrpcCliClient>& ConfigFields();
};

struct Grpc {
  GrpcServiceNodeServer ServiceNode;
  GrpcManagerServer Manager;
  GrpcCliClient Cli;
  // Descriptors no listener may take (stores, logs, plug-ins, outgoing calls);
  // 0 = the share the descriptor budget gives.
  int DescriptorReserve = 0;
  bool operator==(const Grpc&) const = default;
  static const loader::Fields<Grpc>& ConfigFields();
};

// Limits of the HTTP server, in seconds and MB.
struct Restful {
  int ReadTimeoutRaw = 0;  // 0 = no limit
  int ReadHeaderTimeoutRaw = 0;
  int WriteTimeoutRaw = 0;
  int IdleTimeoutRaw = 0;
  int MaxHeaderBytesRaw = 0;  // 0 = the server's default
  int MaxConnections = 0;
  Duration ReadTimeout{}, ReadHeaderTimeout{}, WriteTimeout{}, IdleTimeout{};
  int MaxHeaderBytes = 0;
  bool operator==(const Restful&) const = default;
  static const loader::Fields<Restful>& ConfigFields();
};

struct Web {
  std::string PublicBaseRaw;
  std::string PublicBase;  // normalised: "/" or "/path/"
  bool operator==(const Web&) const = default;
  static const loader::Fields<Web>& ConfigFields();
};

// The controller's own document database, and the defaults of the plug-ins'.
struct DocDB {
  std::string Provider, Url, Username, Password, ZerraDB;
  bool operator==(const DocDB&) const = default;
  static const loader::Fields<DocDB>& ConfigFields();
};

struct TSDB {
  std::string Provider, Url, Username, Password, Organization, Token, ZerraDB;
  bool operator==(const TSDB&) const = default;
  static const loader::Fields<TSDB>& ConfigFields();
};

struct DBs {
  config::DocDB DocDB;
  config::TSDB TSDB;
  bool operator==(const DBs&) const = default;
  static const loader::Fields<DBs>& ConfigFields();
};

// Redis settings; times in seconds.
struct RedisSettings {
  std::string Url;
  std::string Password;
  int DB = 0;
  int MaxRetry = 0;
  int RetryIntervalRaw = 0;
  int DialTimeoutRaw = 0;
  int HealthCheckIntervalRaw = 0;  // 0 = none
  Duration RetryInterval{}, DialTimeout{}, HealthCheckInterval{};
  bool operator==(const RedisSettings&) const = default;
};
// The defaults of every plug-in's Redis settings.
struct Redis : RedisSettings {
  static const loader::Fields<Redis>& ConfigFields();
};
struct ServiceRedis : RedisSettings {
  static const loader::Fields<ServiceRedis>& ConfigFields();
};

struct IAMMTls {
  bool Enabled = false;
  std::string ServerCertPath, CertPemPath, KeyPemPath;
  std::string ServerCA, ClientPEM, ClientKey;  // the files' contents when enabled
  bool operator==(const IAMMTls&) const = default;
  static const loader::Fields<IAMMTls>& ConfigFields();
};

// The outside IAM server.
struct IAM {
  std::string Host;
  uint16_t Port = 0;
  bool MFA = false;
  IAMMTls MTLS;
  int MaxUserGroupNames = 100;  // group names one GetUserGroups call may ask for
  bool operator==(const IAM&) const = default;
  static const loader::Fields<IAM>& ConfigFields();
};

// Token lifetimes of logins, in minutes.
struct Expiration {
  int AccessRaw = 0;
  int RefreshRaw = 0;
  Duration Access{}, Refresh{};
  bool operator==(const Expiration&) const = default;
  static const loader::Fields<Expiration>& ConfigFields();
};

struct Login {
  config::Expiration Expiration;
  bool operator==(const Login&) const = default;
  static const loader::Fields<Login>& ConfigFields();
};

struct LogRotate {
  int FileNum = 0;
  int64_t FileSize = 0;  // MB
  bool operator==(const LogRotate&) const = default;
  static const loader::Fields<LogRotate>& ConfigFields();
};

struct LogConfig {
  std::string FileName;
  std::string Level;
  bool operator==(const LogConfig&) const = default;
  static const loader::Fields<LogConfig>& ConfigFields();
};

// The daemon's four logs; each file is "/var/log/zerra/controller/<prefix>_<file name>".
struct Log {
  std::string Prefix;
  LogRotate Rotate;
  LogConfig ALog, RLog, ELog, PLog;
  bool operator==(const Log&) const = default;
  static const loader::Fields<Log>& ConfigFields();
};

// Named locks, in seconds.
struct Lock {
  int WaitingTimeRaw = 0;
  int HoldingTimeRaw = 0;
  Duration WaitingTime{}, HoldingTime{};
  bool operator==(const Lock&) const = default;
  static const loader::Fields<Lock>& ConfigFields();
};

struct TopoVerification {
  bool Network = false, Parent = false, Node = false;
  std::map<std::string, bool> NodeTypes;
  bool operator==(const TopoVerification&) const = default;
  static const loader::Fields<TopoVerification>& ConfigFields();
};

struct SpecVerification {
  bool Node = false;
  std::map<std::string, bool> NodeTypes;
  bool operator==(const SpecVerification&) const = default;
  static const loader::Fields<SpecVerification>& ConfigFields();
};

struct Network {
  std::string TopoFile;
  int MaxTreeDepth = 0;
  // Networks + nodes + links of one topology import; also the default of
  // configurations made in code.
  int64_t MaxImportRecords = 100000;
  config::TopoVerification TopoVerification;
  config::SpecVerification SpecVerification;
  std::string DefaultRootNetwork;
  bool operator==(const Network&) const = default;
  static const loader::Fields<Network>& ConfigFields();
};

// The default administrator made at start.
struct Admin {
  bool CreateWhenStart = false;
  std::string Name;
  std::string Password;
  std::vector<std::string> Services;
  bool operator==(const Admin&) const = default;
  static const loader::Fields<Admin>& ConfigFields();
};

// Certificates of the node-facing server and the node certificate authority.
struct ServiceNodeMTls {
  std::string ServerCARaw, ServerCertRaw, ServerKeyRaw, NodeCARaw, NodeCAKeyRaw;
  int NodeCertTTLRaw = 0;    // hours
  int CertClockSkewRaw = 0;  // seconds
  CertPool ServerCA;
  std::string ServerCABytes;
  KeyPair ServerCert;
  CertPool NodeCA;
  Certificate NodeCACert;
  PrivateKey NodeCAKey;
  Duration NodeCertTTL{}, CertClockSkew{};
  bool operator==(const ServiceNodeMTls&) const = default;
  static const loader::Fields<ServiceNodeMTls>& ConfigFields();
};

struct Enrollment {
  int DefaultTokenTTLRaw = 0;  // hours
  int SweepIntervalRaw = 0;    // seconds
  Duration DefaultTokenTTL{}, SweepInterval{};
  bool operator==(const Enrollment&) const = default;
  static const loader::Fields<Enrollment>& ConfigFields();
};

struct AptRepo {
  std::string GPGKeyURL, URI, Suite, Components, Architectures;
  bool operator==(const AptRepo&) const = default;
  static const loader::Fields<AptRepo>& ConfigFields();
};

// A package for bootstrap scripts.
struct InstallSpec {
  config::AptRepo AptRepo;
  std::string PackageName;
  bool operator==(const InstallSpec&) const = default;
  static const loader::Fields<InstallSpec>& ConfigFields();
};

struct ServiceNode {
  std::string MinimumVersionRaw;
  int KeepAliveRaw = 0;           // seconds
  int HeartbeatIntervalRaw = 0;   // seconds
  int MalfunctionTimeoutRaw = 0;  // seconds
  ServiceNodeMTls MTls;
  config::Enrollment Enrollment;
  int StateChangeBuffer = 0;
  // Bytes of configuration operations one node or node group may hold.
  int64_t MaxConfigOpsBytes = int64_t{1} << 20;
  InstallSpec Install;
  std::string AdvertiseAddress;
  commonapi::Version MinimumVersion;
  Duration KeepAlive{}, HeartbeatInterval{}, MalfunctionTimeout{};
  bool operator==(const ServiceNode&) const = default;
  static const loader::Fields<ServiceNode>& ConfigFields();
};

struct ServiceDocDB {
  std::string Provider, Url, Username, Password, DBName;
  bool operator==(const ServiceDocDB&) const = default;
  static const loader::Fields<ServiceDocDB>& ConfigFields();
};

struct ServiceTSDB {
  std::string Provider, Url, Username, Password, Organization, Token, DBName;
  bool operator==(const ServiceTSDB&) const = default;
  static const loader::Fields<ServiceTSDB>& ConfigFields();
};

struct ServiceDBs {
  ServiceDocDB DocDB;
  ServiceTSDB TSDB;
  ServiceRedis Redis;
  bool operator==(const ServiceDBs&) const = default;
  static const loader::Fields<ServiceDBs>& ConfigFields();
};

// One service plug-in to load.
struct Service {
  std::string Name;
  std::string Plugin;
  bool AutoStart = false;
  bool AutoStop = false;
  int Timeout = 0;  // seconds
  ServiceDBs DB;
  InstallSpec Install;
  bool operator==(const Service&) const = default;
  static const loader::Fields<Service>& ConfigFields();
};

struct Conf {
  std::string Mode;  // "dev" or "pro" ("" counts as "pro")
  config::API API;
  config::Grpc Grpc;
  config::Restful Restful;
  config::Web Web;
  DBs DefaultDBs;
  config::Redis Redis;
  config::IAM IAM;
  config::Login Login;
  config::Log Log;
  config::Lock Lock;
  config::Network Network;
  config::Admin Admin;
  config::ServiceNode ServiceNode;
  std::vector<Service> Services;
  bool operator==(const Conf&) const = default;
  static const loader::Fields<Conf>& ConfigFields();
};

// "./config", then "/etc/zerra/controller/config".
std::vector<std::string> DefaultConfigPaths();

// The configuration of one process: loaded once by Init, changed afterwards only
// by SaveControllerPort. Readers get immutable snapshots, so they need no lock.
class ConfState {
 public:
  // Loads "zerra.conf" from the first of `paths` that holds it and runs every check
  // in order; the first failure is returned and leaves no state behind. After a
  // success, later calls return the same configuration without reading the file.
  Result<std::shared_ptr<const Conf>> Init(const std::vector<std::string>& paths = DefaultConfigPaths());

  // The current configuration; all zero before a successful Init.
  std::shared_ptr<const Conf> Current() const { return conf_.load(); }
  // Whether the run mode is "dev".
  bool Dev() const { return dev_.load(); }

  // Rewrites the node-facing address as ":<port>" in the file the configuration
  // was read from, and in Current(). On failure both keep the old address. The
  // running server keeps its port until the daemon starts again.
  Err SaveControllerPort(uint16_t port);

 private:
  std::mutex mu_;  // Init and SaveControllerPort
  std::atomic<std::shared_ptr<const Conf>> conf_{std::make_shared<const Conf>()};
  std::atomic<bool> dev_{false};
  std::unique_ptr<loader::Loader<Conf>> zerraConfig_;
};

// The process's configuration.
ConfState& Process();
inline Result<std::shared_ptr<const Conf>> Init() {
  return Process().Init();
}
inline std::shared_ptr<const Conf> Current() {
  return Process().Current();
}
inline bool Dev() {
  return Process().Dev();
}
inline Err SaveControllerPort(uint16_t port) {
  return Process().SaveControllerPort(port);
}

// Checks the command line client's limits and returns a copy with its resolved fields.
Result<GrpcCliClient> ResolveCliGrpc(GrpcCliClient cli);

// The bytes of the plug-in's own "<serviceName>.conf", from the first of `paths`
// that has one; nothing when none has. A file that exists but cannot be read is an
// error, and later directories are then not tried.
Result<std::optional<std::string>> GetServiceConfig(
    std::string_view serviceName, const std::vector<std::string>& paths = DefaultConfigPaths());

}  // namespace zerra::controller::config
