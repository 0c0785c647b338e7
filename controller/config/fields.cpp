// The keys and defaults of zerra.conf, one table per record.
#include "controller/config/config.h"

namespace zerra::controller::config {

using loader::Fields;
using loader::Resolved;

// Builds, for each configuration record, the table that ties the keys of zerra.conf to the
// record's members. An entry holds a key, a pointer to the member and, where there is one, a
// default written as text, even for numbers and booleans. Entries made with Resolved carry a
// member but no key or default, and stand beside the keyed members that hold the raw text. Records
// nest: an entry can point at a member that is itself a record with its own table, and the tree
// starts at Conf. Each table is a function-local static, built on the first call and returned by
// reference, so it must stay static or callers would hold a dangling reference.
const Fields<API>& API::ConfigFields() {
  // The defaults depend on the run mode: Init fills them.
  static const Fields<API> f{
      {"grpc_c", &API::GrpcControllerUrl},
      {"grpc_m", &API::GrpcManagerUrl},
      {"restful", &API::RestfulUrl},
  };
  return f;
}

namespace {

// Shared by the two keepalive records, which have the same member names but are unrelated types to
// the compiler, hence the template. K must declare every member named below or the instantiation
// fails to compile. Only time and timeout differ between the callers; a change to another default
// here reaches both records.
template <class K>
Fields<K> KeepaliveFields(const char* time, const char* timeout) {
  // Five of the six keyed entries fill a Raw member and have a Resolved partner at the end.
  // permit_without_stream is bound directly to its final member, so it has none. A new key that
  // needs conversion must be added in both halves.
  return Fields<K>{
      {"time", &K::TimeRaw, time},
      {"timeout", &K::TimeoutRaw, timeout},
      {"max_connection_age", &K::MaxConnectionAgeRaw, "0"},
      {"max_connection_age_grace", &K::MaxConnectionAgeGraceRaw, "0"},
      {"min_time", &K::MinTimeRaw, "1"},
      {"permit_without_stream", &K::PermitWithoutStream, "true"},
      Resolved(&K::Time),
      Resolved(&K::Timeout),
      Resolved(&K::MaxConnectionAge),
      Resolved(&K::MaxConnectionAgeGrace),
      Resolved(&K::MinTime),
  };
}

// The fields every gRPC server section shares, followed by its own.
template <class S>
Fields<S> ServerFields(std::initializer_list<loader::Field<S>> own) {
  // Collected in a vector because the number of entries depends on the caller: five shared keys,
  // the section's own, then four Resolved members. The service node server passes two of its own
  // and ends with 11 entries, the manager server passes one and ends with 10. max_connections
  // needs no Resolved partner, as it is bound directly.
  std::vector<loader::Field<S>> all{
      {"max_recv_msg_size", &S::MaxRecvMsgSizeRaw, "1024"},
      {"max_send_msg_size", &S::MaxSendMsgSizeRaw, "1024"},
      {"initial_window_size", &S::InitialWindowSizeRaw, "4"},
      {"initial_conn_window_size", &S::InitialConnWindowSizeRaw, "16"},
      {"max_connections", &S::MaxConnections, "0"},
  };
  // The array behind own lives only until the calling expression ends, so its entries are copied
  // into the vector here rather than kept by reference.
  all.insert(all.end(), own);
  // Appended last so that the keyed entries, shared and own alike, stay ahead of the Resolved
  // ones, the same order the handwritten tables use.
  all.insert(all.end(), {Resolved(&S::MaxRecvMsgSize), Resolved(&S::MaxSendMsgSize),
                         Resolved(&S::InitialWindowSize), Resolved(&S::InitialConnWindowSize)});
  return Fields<S>(all);
}

// Used for both Redis records, which differ only in the default for url. The other defaults, such
// as "3" for max_retry, are common to both, so changing one here changes it for the controller's
// record and for the services' record.
template <class R>
Fields<R> RedisFields(const char* url) {
  return Fields<R>{
      {"url", &R::Url, url},
      {"password", &R::Password},
      {"db", &R::DB, "0"},
      {"max_retry", &R::MaxRetry, "3"},
      {"retry_interval", &R::RetryIntervalRaw, "2"},
      {"dial_timeout", &R::DialTimeoutRaw, "5"},
      {"health_check_interval", &R::HealthCheckIntervalRaw, "30"},
      Resolved(&R::RetryInterval),
      Resolved(&R::DialTimeout),
      Resolved(&R::HealthCheckInterval),
  };
}

}  // namespace

const Fields<GrpcServiceNodeKeepalive>& GrpcServiceNodeKeepalive::ConfigFields() {
  // Both time and timeout start at "5" here, while the manager's record starts at "60" and "10".
  // The static sits in this function, not in the helper, so each record owns a separate table.
  static const auto f = KeepaliveFields<GrpcServiceNodeKeepalive>("5", "5");
  return f;
}

const Fields<GrpcManagerKeepalive>& GrpcManagerKeepalive::ConfigFields() {
  static const auto f = KeepaliveFields<GrpcManagerKeepalive>("60", "10");
  return f;
}

const Fields<GrpcServiceNodeServer>& GrpcServiceNodeServer::ConfigFields() {
  // keepalive points at a nested record and so gets no default at this level; its defaults come
  // from that record's own table. compressor has no default either.
  static const auto f = ServerFields<GrpcServiceNodeServer>({
      {"compressor", &GrpcServiceNodeServer::Compressor},
      {"keepalive", &GrpcServiceNodeServer::Keepalive},
  });
  return f;
}

const Fields<GrpcManagerServer>& GrpcManagerServer::ConfigFields() {
  // The outer braces form the list of entries and the inner ones the single entry. With one pair,
  // the key and the member pointer would be taken as two separate entries.
  static const auto f = ServerFields<GrpcManagerServer>({{"keepalive", &GrpcManagerServer::Keepalive}});
  return f;
}

const Fields<GrpcCliClient>& GrpcCliClient::ConfigFields() {
  // Written out instead of using ServerFields, because a client has no window sizes or connection
  // limit here but does have rpc_timeout. The two "1024" defaults are therefore independent of the
  // servers' ones and must be changed separately.
  static const Fields<GrpcCliClient> f{
      {"max_recv_msg_size", &GrpcCliClient::MaxRecvMsgSizeRaw, "1024"},
      {"max_send_msg_size", &GrpcCliClient::MaxSendMsgSizeRaw, "1024"},
      {"rpc_timeout", &GrpcCliClient::RpcTimeoutRaw, "30"},
      Resolved(&GrpcCliClient::MaxRecvMsgSize),
      Resolved(&GrpcCliClient::MaxSendMsgSize),
      Resolved(&GrpcCliClient::RpcTimeout),
  };
  return f;
}

const Fields<Grpc>& Grpc::ConfigFields() {
  // The keys grpc_c and grpc_m also occur in the API table, where they name URL members. Here they
  // name whole server sections; the two uses don't clash because each table belongs to its own
  // record.
  static const Fields<Grpc> f{
      {"grpc_c", &Grpc::ServiceNode},
      {"grpc_m", &Grpc::Manager},
      {"cli", &Grpc::Cli},
      {"descriptor_reserve", &Grpc::DescriptorReserve, "0"},
  };
  return f;
}

const Fields<Restful>& Restful::ConfigFields() {
  // Of the four timeouts only read_header_timeout starts above zero, at "10". max_connections
  // starts at "512", unlike the gRPC servers' "0", and is bound directly without a Raw step.
  static const Fields<Restful> f{
      {"read_timeout", &Restful::ReadTimeoutRaw, "0"},
      {"read_header_timeout", &Restful::ReadHeaderTimeoutRaw, "10"},
      {"write_timeout", &Restful::WriteTimeoutRaw, "0"},
      {"idle_timeout", &Restful::IdleTimeoutRaw, "0"},
      {"max_header_bytes", &Restful::MaxHeaderBytesRaw, "0"},
      {"max_connections", &Restful::MaxConnections, "512"},
      Resolved(&Restful::ReadTimeout),
      Resolved(&Restful::ReadHeaderTimeout),
      Resolved(&Restful::WriteTimeout),
      Resolved(&Restful::IdleTimeout),
      Resolved(&Restful::MaxHeaderBytes),
  };
  return f;
}

const Fields<Web>& Web::ConfigFields() {
  static const Fields<Web> f{
      {"public_base", &Web::PublicBaseRaw, "/"},
      Resolved(&Web::PublicBase),
  };
  return f;
}

// Passwords and tokens have no built-in values: a deployment supplies them.
const Fields<DocDB>& DocDB::ConfigFields() {
  static const Fields<DocDB> f{
      {"provider", &DocDB::Provider, "mongodb"}, {"url", &DocDB::Url, "localhost:27017"},
      {"username", &DocDB::Username, "velto"},   {"password", &DocDB::Password},
      {"zerra_db", &DocDB::ZerraDB, "zerra"},
  };
  return f;
}

const Fields<TSDB>& TSDB::ConfigFields() {
  static const Fields<TSDB> f{
      {"provider", &TSDB::Provider, "influxdbv2"},    {"url", &TSDB::Url, "localhost:8086"},
      {"username", &TSDB::Username, "velto"},         {"password", &TSDB::Password},
      {"organization", &TSDB::Organization, "velto"}, {"token", &TSDB::Token},
      {"zerra_db", &TSDB::ZerraDB, "zerra"},
  };
  return f;
}

const Fields<DBs>& DBs::ConfigFields() {
  // Each entry refers to a data member that shares its name with a record type. Inside this class
  // the plain name finds the member, so the type would have to be qualified by its namespace.
  static const Fields<DBs> f{
      {"doc", &DBs::DocDB},
      {"ts", &DBs::TSDB},
  };
  return f;
}

const Fields<Redis>& Redis::ConfigFields() {
  static const auto f = RedisFields<Redis>("localhost:6379");
  return f;
}

const Fields<ServiceRedis>& ServiceRedis::ConfigFields() {
  static const auto f = RedisFields<ServiceRedis>("");
  return f;
}

const Fields<IAMMTls>& IAMMTls::ConfigFields() {
  // The Resolved members don't follow the usual rule of dropping a suffix from the keyed ones: the
  // keyed members end in Path, while the others are ServerCA, ClientPEM and ClientKey. The paths
  // have defaults even though enabled starts as "false".
  static const Fields<IAMMTls> f{
      {"enabled", &IAMMTls::Enabled, "false"},
      {"server_cert", &IAMMTls::ServerCertPath, "/etc/zerra/controller/cert/iam.crt"},
      {"cert_pem", &IAMMTls::CertPemPath, "/etc/zerra/controller/cert/iam.pem"},
      {"key_pem", &IAMMTls::KeyPemPath, "/etc/zerra/controller/cert/iam.key"},
      Resolved(&IAMMTls::ServerCA),
      Resolved(&IAMMTls::ClientPEM),
      Resolved(&IAMMTls::ClientKey),
  };
  return f;
}

const Fields<IAM>& IAM::ConfigFields() {
  static const Fields<IAM> f{
      {"host", &IAM::Host, "localhost"},
      {"port", &IAM::Port, "50426"},
      {"mfa", &IAM::MFA, "false"},
      {"mtls", &IAM::MTLS},
      {"max_user_group_names", &IAM::MaxUserGroupNames, "100"},
  };
  return f;
}

const Fields<Expiration>& Expiration::ConfigFields() {
  static const Fields<Expiration> f{
      {"access", &Expiration::AccessRaw, "60"},
      {"refresh", &Expiration::RefreshRaw, "720"},
      Resolved(&Expiration::Access),
      Resolved(&Expiration::Refresh),
  };
  return f;
}

// Reaches the access and refresh settings one level down, through a record with its own table.
const Fields<Login>& Login::ConfigFields() {
  // Keyed by the field's own name, capital E included.
  static const Fields<Login> f{{"Expiration", &Login::Expiration}};
  return f;
}

const Fields<LogRotate>& LogRotate::ConfigFields() {
  static const Fields<LogRotate> f{
      {"file_num", &LogRotate::FileNum, "100"},
      {"file_size", &LogRotate::FileSize, "100"},
  };
  return f;
}

const Fields<LogConfig>& LogConfig::ConfigFields() {
  // The defaults depend on the run mode: Init fills them.
  static const Fields<LogConfig> f{
      {"filename", &LogConfig::FileName},
      {"level", &LogConfig::Level},
  };
  return f;
}

const Fields<Log>& Log::ConfigFields() {
  // The keys are spelled out while the members are abbreviated: api_log fills ALog, runtime_log
  // RLog, entity_log ELog and perf_log PLog. A mixed-up pair would still compile if the members
  // share a type, so check both sides when editing.
  static const Fields<Log> f{
      {"prefix", &Log::Prefix, "zerra"}, {"rotate", &Log::Rotate},   {"api_log", &Log::ALog},
      {"runtime_log", &Log::RLog},       {"entity_log", &Log::ELog}, {"perf_log", &Log::PLog},
  };
  return f;
}

const Fields<Lock>& Lock::ConfigFields() {
  static const Fields<Lock> f{
      {"waiting_time", &Lock::WaitingTimeRaw, "10"},
      {"holding_time", &Lock::HoldingTimeRaw, "10"},
      Resolved(&Lock::WaitingTime),
      Resolved(&Lock::HoldingTime),
  };
  return f;
}

const Fields<TopoVerification>& TopoVerification::ConfigFields() {
  // Every check starts switched off, and node_types has no default.
  static const Fields<TopoVerification> f{
      {"network", &TopoVerification::Network, "false"},
      {"parent", &TopoVerification::Parent, "false"},
      {"node", &TopoVerification::Node, "false"},
      {"node_types", &TopoVerification::NodeTypes},
  };
  return f;
}

const Fields<SpecVerification>& SpecVerification::ConfigFields() {
  static const Fields<SpecVerification> f{
      {"node", &SpecVerification::Node, "false"},
      {"node_types", &SpecVerification::NodeTypes},
  };
  return f;
}

const Fields<Network>& Network::ConfigFields() {
  static const Fields<Network> f{
      {"topo_file", &Network::TopoFile},
      {"max_tree_depth", &Network::MaxTreeDepth, "100"},
      {"max_import_records", &Network::MaxImportRecords, "100000"},
      {"topo_verification", &Network::TopoVerification},
      {"spec_verification", &Network::SpecVerification},
      {"default_root_network", &Network::DefaultRootNetwork, "default"},
  };
  return f;
}

const Fields<Admin>& Admin::ConfigFields() {
  static const Fields<Admin> f{
      {"create_when_start", &Admin::CreateWhenStart, "false"},
      {"name", &Admin::Name, "zerra-supervisor"},
      {"password", &Admin::Password},
      {"services", &Admin::Services},
  };
  return f;
}

const Fields<ServiceNodeMTls>& ServiceNodeMTls::ConfigFields() {
  // Keyed and Resolved members don't match one to one: seven keys stand against eight Resolved
  // members. ServerCABytes and NodeCACert have no Raw member of the same name, and ServerKeyRaw
  // has no Resolved partner. Adding or removing a key therefore means checking the whole second
  // half.
  static const Fields<ServiceNodeMTls> f{
      {"server_ca", &ServiceNodeMTls::ServerCARaw, "/etc/zerra/controller/cert/server.crt"},
      {"server_cert", &ServiceNodeMTls::ServerCertRaw, "/etc/zerra/controller/cert/server.pem"},
      {"server_key", &ServiceNodeMTls::ServerKeyRaw, "/etc/zerra/controller/cert/server.key"},
      {"node_ca", &ServiceNodeMTls::NodeCARaw, "/etc/zerra/controller/cert/node.crt"},
      {"node_ca_key", &ServiceNodeMTls::NodeCAKeyRaw, "/etc/zerra/controller/cert/node-ca.key"},
      {"node_cert_ttl", &ServiceNodeMTls::NodeCertTTLRaw, "8760"},
      {"cert_clock_skew", &ServiceNodeMTls::CertClockSkewRaw, "60"},
      Resolved(&ServiceNodeMTls::ServerCA),
      Resolved(&ServiceNodeMTls::ServerCABytes),
      Resolved(&ServiceNodeMTls::ServerCert),
      Resolved(&ServiceNodeMTls::NodeCA),
      Resolved(&ServiceNodeMTls::NodeCACert),
      Resolved(&ServiceNodeMTls::NodeCAKey),
      Resolved(&ServiceNodeMTls::NodeCertTTL),
      Resolved(&ServiceNodeMTls::CertClockSkew),
  };
  return f;
}

const Fields<Enrollment>& Enrollment::ConfigFields() {
  static const Fields<Enrollment> f{
      {"default_token_ttl", &Enrollment::DefaultTokenTTLRaw, "24"},
      {"sweep_interval", &Enrollment::SweepIntervalRaw, "60"},
      Resolved(&Enrollment::DefaultTokenTTL),
      Resolved(&Enrollment::SweepInterval),
  };
  return f;
}

const Fields<AptRepo>& AptRepo::ConfigFields() {
  // suite, components and architectures have defaults, but gpg_key_url and uri have none and stay
  // unset unless supplied.
  static const Fields<AptRepo> f{
      {"gpg_key_url", &AptRepo::GPGKeyURL},
      {"uri", &AptRepo::URI},
      {"suite", &AptRepo::Suite, "stable"},
      {"components", &AptRepo::Components, "main"},
      {"architectures", &AptRepo::Architectures, "amd64"},
  };
  return f;
}

const Fields<InstallSpec>& InstallSpec::ConfigFields() {
  static const Fields<InstallSpec> f{
      {"apt_repo", &InstallSpec::AptRepo},
      {"package", &InstallSpec::PackageName},
  };
  return f;
}

// Four keys go through a Raw member and are paired with the Resolved entries at the end; the rest
// are bound directly or point at nested records. max_config_ops_bytes starts at 1048576, which is
// 1024 * 1024, or 1 MiB.
const Fields<ServiceNode>& ServiceNode::ConfigFields() {
  // An empty minimum_version becomes the controller's own version in Init.
  static const Fields<ServiceNode> f{
      {"minimum_version", &ServiceNode::MinimumVersionRaw},
      {"keep_alive", &ServiceNode::KeepAliveRaw, "5"},
      {"heartbeat_interval", &ServiceNode::HeartbeatIntervalRaw, "5"},
      {"malfunction_timeout", &ServiceNode::MalfunctionTimeoutRaw, "60"},
      {"mtls", &ServiceNode::MTls},
      {"enrollment", &ServiceNode::Enrollment},
      {"state_change_buffer", &ServiceNode::StateChangeBuffer, "100000"},
      {"max_config_ops_bytes", &ServiceNode::MaxConfigOpsBytes, "1048576"},
      {"install", &ServiceNode::Install},
      {"advertise_address", &ServiceNode::AdvertiseAddress},
      Resolved(&ServiceNode::MinimumVersion),
      Resolved(&ServiceNode::KeepAlive),
      Resolved(&ServiceNode::HeartbeatInterval),
      Resolved(&ServiceNode::MalfunctionTimeout),
  };
  return f;
}

// The plug-ins' database settings default to default_dbs, filled by Init.
const Fields<ServiceDocDB>& ServiceDocDB::ConfigFields() {
  static const Fields<ServiceDocDB> f{
      {"provider", &ServiceDocDB::Provider}, {"url", &ServiceDocDB::Url},
      {"username", &ServiceDocDB::Username}, {"password", &ServiceDocDB::Password},
      {"dbname", &ServiceDocDB::DBName},
  };
  return f;
}

const Fields<ServiceTSDB>& ServiceTSDB::ConfigFields() {
  // Uses the key dbname where the controller's own database table uses zerra_db, so a block copied
  // from default_dbs needs that key renamed.
  static const Fields<ServiceTSDB> f{
      {"provider", &ServiceTSDB::Provider},
      {"url", &ServiceTSDB::Url},
      {"username", &ServiceTSDB::Username},
      {"password", &ServiceTSDB::Password},
      {"organization", &ServiceTSDB::Organization},
      {"token", &ServiceTSDB::Token},
      {"dbname", &ServiceTSDB::DBName},
  };
  return f;
}

const Fields<ServiceDBs>& ServiceDBs::ConfigFields() {
  // Unlike doc and ts, whose tables hold no defaults, the services' Redis table does carry its
  // own, for example "0" for db and "5" for dial_timeout.
  static const Fields<ServiceDBs> f{
      {"doc", &ServiceDBs::DocDB},
      {"ts", &ServiceDBs::TSDB},
      {"redis", &ServiceDBs::Redis},
  };
  return f;
}

const Fields<Service>& Service::ConfigFields() {
  // The defaults are asymmetric: a service isn't started automatically but is stopped
  // automatically unless the file says otherwise.
  static const Fields<Service> f{
      {"name", &Service::Name},
      {"plugin", &Service::Plugin},
      {"auto_start", &Service::AutoStart, "false"},
      {"auto_stop", &Service::AutoStop, "true"},
      {"timeout", &Service::Timeout, "10"},
      {"db", &Service::DB},
      {"install", &Service::Install},
  };
  return f;
}

const Fields<Conf>& Conf::ConfigFields() {
  // mode is the only entry with a default at this level, and the API and log defaults depend on
  // it. The key service fills the member Services and is distinct from servicenode. These strings
  // are what deployed files contain, so renaming a key breaks them, while renaming a member
  // doesn't.
  static const Fields<Conf> f{
      {"mode", &Conf::Mode, "pro"}, {"api", &Conf::API},
      {"grpc", &Conf::Grpc},        {"restful", &Conf::Restful},
      {"web", &Conf::Web},          {"default_dbs", &Conf::DefaultDBs},
      {"redis", &Conf::Redis},      {"iam", &Conf::IAM},
      {"login", &Conf::Login},      {"log", &Conf::Log},
      {"lock", &Conf::Lock},        {"network", &Conf::Network},
      {"admin", &Conf::Admin},      {"servicenode", &Conf::ServiceNode},
      {"service", &Conf::Services},
  };
  return f;
}

}  // namespace zerra::controller::config
