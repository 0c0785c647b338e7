/*
 * Loads configurations from files written on the spot and checks the resolved fields, or the exact
 * error text, that come back. The fixture merges dotted-key overrides into a base map holding the
 * certificate paths, writes that as YAML and runs Init on a fresh ConfState, so a case states just
 * what differs from the defaults. Tests of the port change keep both the folder and the state,
 * because SaveControllerPort rewrites the file Init found and then publishes a new snapshot. The
 * remaining tests run the repository's scripts, its shipped sample and the free functions for
 * plug-in files and client limits. An Err converts to true when it holds an error, so a successful
 * save reads ASSERT_FALSE.
 */
#include "controller/config/config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/fixture/testcerts.h"
#include "testing/fixture/tempdir.h"
#include "testing/fixture/unprivileged.h"

namespace zerra::controller::config {
namespace {

using namespace std::chrono_literals;
namespace testcerts = zerra::testing::testcerts;
using loader::List;
using loader::Map;
using loader::Value;
using testing::ReadFile;
using testing::TempDir;

using Overrides = std::vector<std::pair<std::string, Value>>;

// Certificates and keys shared by every test, made once.
struct Material {
  // The paths below point into this folder, so it has to stay as long as tests load configurations
  // that name them.
  TempDir dir;
  // Paths of the written files, not their contents; tests that need the text read it back with
  // ReadFile.
  std::string ca, serverCert, serverKey, nodeCA, nodeCAKey;

  // Builds two separate authorities: one issues the server's certificate, the other is the
  // self-signed node CA with its own key. The CA key and certificate must exist before the
  // server's certificate can be issued from them.
  Material() {
    auto caKey = testcerts::NewKey("EC");
    auto caCert = testcerts::SelfSigned(caKey, "server CA");
    auto serverKeyPair = testcerts::NewKey("EC");
    auto nodeKey = testcerts::NewKey("EC");
    ca = dir.Write("server.crt", testcerts::CertPEM(caCert));
    // The file holds the issued certificate alone, without its CA, which is why the resolved chain
    // is expected to have one entry.
    serverCert =
        dir.Write("server.pem", testcerts::CertPEM(testcerts::Issue(serverKeyPair, "zerrac", caKey, caCert)));
    serverKey = dir.Write("server.key", testcerts::KeyPKCS8PEM(serverKeyPair));
    nodeCA = dir.Write("node.crt", testcerts::CertPEM(testcerts::SelfSigned(nodeKey, "node CA")));
    // This key must be the one node.crt was made for; a pair that does not match is refused at
    // load, as NodeCAPairsThatCannotSignAreRefused shows.
    nodeCAKey = dir.Write("node-ca.key", testcerts::KeyPKCS8PEM(nodeKey));
  }
};

// Owns the shared certificates and turns a list of overrides into a file and a loaded
// configuration.
class ConfTest : public ::testing::Test {
 protected:
  // GoogleTest runs this before the first test of the suite, so the pointer is set whenever Base
  // dereferences it. The matching teardown deletes the object after the last test.
  static void SetUpTestSuite() { material_ = new Material(); }
  static void TearDownTestSuite() {
    delete material_;
    material_ = nullptr;
  }

  // Returns the settings a load needs besides the defaults: five paths under servicenode.mtls.
  // Dotted keys become nested maps, so "servicenode.mtls.server_ca" ends up as server_ca inside
  // mtls inside servicenode.
  static Map Base() {
    Map raw;
    const Overrides paths{
        {"servicenode.mtls.server_ca", material_->ca},
        {"servicenode.mtls.server_cert", material_->serverCert},
        {"servicenode.mtls.server_key", material_->serverKey},
        {"servicenode.mtls.node_ca", material_->nodeCA},
        {"servicenode.mtls.node_ca_key", material_->nodeCAKey},
    };
    // EXPECT is used because ASSERT macros return without a value and so do not compile in a
    // function that returns a Map.
    for (const auto& [k, v] : paths) EXPECT_FALSE(loader::detail::SetDeepValue(raw, k, v));
    return raw;
  }

  // Writes zerra.conf into `dir` from the base settings and `set`.
  static void WriteConf(const TempDir& dir, const Overrides& set) {
    Map raw = Base();
    // Overrides go in after the base and in list order, so one for servicenode.mtls.server_ca
    // replaces the shared path. A failed ASSERT leaves just this function; the caller carries on
    // and Init then finds no file.
    for (const auto& [k, v] : set) ASSERT_FALSE(loader::detail::SetDeepValue(raw, k, v)) << k;
    auto text = loader::detail::Marshal(raw, loader::FileTypeYAML);
    ASSERT_TRUE(text);
    dir.Write("zerra.conf", *text);
  }

  // Uses a new ConfState for each call, since a state that has loaded once returns its first
  // configuration without reading again. Folder and state end with the call, but the snapshot
  // stays valid because the returned shared_ptr keeps it alive, and the certificates were already
  // read into it.
  static Result<std::shared_ptr<const Conf>> InitWith(const Overrides& set) {
    TempDir dir;
    WriteConf(dir, set);
    ConfState state;
    return state.Init({dir.path()});
  }

  static Material* material_;
};

Material* ConfTest::material_ = nullptr;

// The mode supplies addresses and log levels just where the file gives none.
TEST_F(ConfTest, RunModeGivesAddressAndLevelDefaults) {
  auto pro = InitWith({});
  // GoogleTest evaluates the streamed text only when the assertion fails, so error() is not
  // touched on a result that holds a value.
  ASSERT_TRUE(pro) << pro.error().Message();
  // Refers into the snapshot owned by pro, so it is valid only while pro keeps its value.
  const Conf& p = **pro;
  EXPECT_EQ(p.API.GrpcControllerUrl, ":52762");
  EXPECT_EQ(p.API.GrpcManagerUrl, "localhost:52766");
  EXPECT_EQ(p.API.RestfulUrl, ":52760");
  for (const auto* l : {&p.Log.ALog, &p.Log.RLog, &p.Log.ELog, &p.Log.PLog}) EXPECT_EQ(l->Level, "info");
  EXPECT_EQ(p.Log.ALog.FileName, "api.log");
  EXPECT_EQ(p.Log.RLog.FileName, "runtime.log");
  EXPECT_EQ(p.Log.ELog.FileName, "entity.log");
  EXPECT_EQ(p.Log.PLog.FileName, "perf.log");

  // One level is set in the file and must win over the mode's: PLog stays at "warn" while RLog,
  // left unset, becomes "debug".
  auto dev = InitWith({{"mode", "dev"}, {"log.perf_log.level", "warn"}});
  ASSERT_TRUE(dev);
  EXPECT_EQ((*dev)->API.GrpcControllerUrl, ":12762");
  EXPECT_EQ((*dev)->API.GrpcManagerUrl, "localhost:12766");
  EXPECT_EQ((*dev)->API.RestfulUrl, ":12760");
  EXPECT_EQ((*dev)->Log.RLog.Level, "debug");
  EXPECT_EQ((*dev)->Log.PLog.Level, "warn");

  // An empty mode passes the check and takes the addresses of "pro".
  auto empty = InitWith({{"mode", ""}});
  ASSERT_TRUE(empty);
  EXPECT_EQ((*empty)->API.GrpcControllerUrl, ":52762");

  // Addresses from the file must survive in both modes, so the mode's defaults may not be applied
  // over them.
  for (const char* mode : {"dev", "pro"}) {
    auto given = InitWith({{"mode", mode}, {"api.grpc_c", "10.0.0.1:1"}, {"api.restful", ":8080"}});
    ASSERT_TRUE(given);
    EXPECT_EQ((*given)->API.GrpcControllerUrl, "10.0.0.1:1");
    EXPECT_EQ((*given)->API.RestfulUrl, ":8080");
  }
}

// Follows defaults through to the resolved fields: MB become bytes, and bare numbers become
// durations in the unit of their key.
TEST_F(ConfTest, DefaultsAndResolvedValues) {
  auto c = InitWith({{"login.expiration.access", 5}});  // lower case: not the Expiration section
  ASSERT_TRUE(c) << c.error().Message();
  const Conf& conf = **c;
  // 1024 MB shifted left by 20 is 1073741824 bytes, which still fits a 32-bit int.
  EXPECT_EQ(conf.Grpc.ServiceNode.MaxRecvMsgSize, 1024 << 20);
  EXPECT_EQ(conf.Grpc.ServiceNode.InitialWindowSize, 4 << 20);
  EXPECT_EQ(conf.Grpc.ServiceNode.InitialConnWindowSize, 16 << 20);
  EXPECT_EQ(conf.Grpc.ServiceNode.Keepalive.Time, 5s);
  EXPECT_EQ(conf.Grpc.Manager.Keepalive.Time, 60s);
  EXPECT_EQ(conf.Grpc.Manager.Keepalive.Timeout, 10s);
  EXPECT_TRUE(conf.Grpc.Manager.Keepalive.PermitWithoutStream);
  EXPECT_EQ(conf.Grpc.Cli.RpcTimeout, 30s);
  EXPECT_EQ(conf.Restful.ReadHeaderTimeout, 10s);
  EXPECT_EQ(conf.Restful.MaxConnections, 512);
  EXPECT_EQ(conf.Web.PublicBase, "/");
  EXPECT_EQ(conf.DefaultDBs.DocDB.Url, "localhost:27017");
  EXPECT_EQ(conf.DefaultDBs.DocDB.Password, "");
  EXPECT_EQ(conf.DefaultDBs.TSDB.Provider, "influxdbv2");
  EXPECT_EQ(conf.DefaultDBs.TSDB.Token, "");
  EXPECT_EQ(conf.Redis.Url, "localhost:6379");
  EXPECT_EQ(conf.Redis.DialTimeout, 5s);
  EXPECT_EQ(conf.IAM.Port, 50426);
  // The 5 written above must not show here: its key is spelled "expiration" while the section is
  // "Expiration", so the default of 60 stays.
  EXPECT_EQ(conf.Login.Expiration.Access, 60min);
  EXPECT_EQ(conf.Login.Expiration.Refresh, 720min);
  EXPECT_EQ(conf.Lock.HoldingTime, 10s);
  EXPECT_EQ(conf.Log.Prefix, "zerra");
  EXPECT_EQ(conf.Log.Rotate.FileSize, 100);
  EXPECT_EQ(conf.Network.MaxTreeDepth, 100);
  EXPECT_EQ(conf.Network.MaxImportRecords, 100000);
  EXPECT_EQ(conf.ServiceNode.MaxConfigOpsBytes, 1 << 20);
  EXPECT_EQ(conf.IAM.MaxUserGroupNames, 100);
  EXPECT_EQ(conf.Network.DefaultRootNetwork, "default");
  EXPECT_EQ(conf.Admin.Name, "zerra-supervisor");
  EXPECT_EQ(conf.Admin.Password, "");
  EXPECT_EQ(conf.ServiceNode.MinimumVersionRaw, "v26.10.5");
  // Raw text and parsed version are both kept; printing the parsed one must give the same text
  // back.
  EXPECT_EQ(conf.ServiceNode.MinimumVersion.ToString(), "v26.10.5");
  EXPECT_EQ(conf.ServiceNode.StateChangeBuffer, 100000);
  EXPECT_EQ(conf.ServiceNode.MTls.NodeCertTTL, 8760h);
  EXPECT_EQ(conf.ServiceNode.MTls.CertClockSkew, 60s);
  EXPECT_EQ(conf.ServiceNode.Enrollment.DefaultTokenTTL, 24h);
  EXPECT_EQ(conf.ServiceNode.Install.AptRepo.Suite, "stable");
  EXPECT_EQ(conf.ServiceNode.MTls.ServerCA.Size(), 1u);
  // The CA file is kept twice, as a parsed pool and as the unchanged bytes of the file.
  EXPECT_EQ(conf.ServiceNode.MTls.ServerCABytes, ReadFile(material_->ca));
  EXPECT_EQ(conf.ServiceNode.MTls.ServerCert.Chain.size(), 1u);
  EXPECT_TRUE(conf.ServiceNode.MTls.NodeCACert);
  EXPECT_TRUE(conf.ServiceNode.MTls.NodeCAKey);
  // The separately held CA certificate must be the first one of the pool, so both fields describe
  // the same authority.
  EXPECT_EQ(conf.ServiceNode.MTls.NodeCA.Certificates()[0], conf.ServiceNode.MTls.NodeCACert);
}

// One configuration that must load, with the values to look at afterwards.
struct Accepted {
  const char* name;
  Overrides set;
  // May be null when it is enough that the load succeeds. The loop tests for that, as calling an
  // empty std::function throws std::bad_function_call.
  std::function<void(const Conf&)> check;
};

// Values right at a limit, or that switch a limit off, have to load. Their refused neighbours are
// in ChecksInOrderWithTheirMessages: 2047 against 2048 MB, tree depth 8 against 7, and 153722867
// against 153722868 minutes.
TEST_F(ConfTest, AcceptedEdgeValues) {
  // 2047 MB is 2047 * 1048576 = 2146435072 bytes, the last whole megabyte count below the int
  // limit of 2147483647. Zero lifts the comparison between related settings: min_time 10 is
  // refused against a keepalive time of 5 but passes with time 0, and a header timeout of 30 is
  // refused against a read timeout of 20 but passes with 0. The public base is trimmed, cleaned
  // and closed with a slash, so "/ui//x/./" becomes "/ui/x/".
  const Accepted cases[] = {
      {"size 2047",
       {{"grpc.grpc_c.max_recv_msg_size", 2047}},
       [](const Conf& c) { EXPECT_EQ(c.Grpc.ServiceNode.MaxRecvMsgSize, 2146435072); }},
      {"windows unset",
       {{"grpc.grpc_c.initial_window_size", 0}, {"grpc.grpc_c.initial_conn_window_size", 0}},
       [](const Conf& c) {
         EXPECT_EQ(c.Grpc.ServiceNode.InitialWindowSize, 0);
         EXPECT_EQ(c.Grpc.ServiceNode.InitialConnWindowSize, 0);
       }},
      {"stream window unset",
       {{"grpc.grpc_m.initial_window_size", 0}, {"grpc.grpc_m.initial_conn_window_size", 16}},
       [](const Conf& c) { EXPECT_EQ(c.Grpc.Manager.InitialConnWindowSize, 16 << 20); }},
      {"gzip", {{"grpc.grpc_c.compressor", "gzip"}}, nullptr},
      {"no keepalive time",
       {{"grpc.grpc_c.keepalive.time", 0}, {"grpc.grpc_c.keepalive.min_time", 10}},
       [](const Conf& c) { EXPECT_EQ(c.Grpc.ServiceNode.Keepalive.MinTime, 10s); }},
      {"no connection age", {{"grpc.grpc_m.keepalive.max_connection_age_grace", 0}}, nullptr},
      {"no read timeout",
       {{"restful.read_timeout", 0}, {"restful.read_header_timeout", 30}},
       [](const Conf& c) { EXPECT_EQ(c.Restful.ReadHeaderTimeout, 30s); }},
      {"header bytes",
       {{"restful.max_header_bytes", 2}},
       [](const Conf& c) { EXPECT_EQ(c.Restful.MaxHeaderBytes, 2 << 20); }},
      {"public base empty",
       {{"web.public_base", ""}},
       [](const Conf& c) { EXPECT_EQ(c.Web.PublicBase, "/"); }},
      {"public base blank",
       {{"web.public_base", "   "}},
       [](const Conf& c) { EXPECT_EQ(c.Web.PublicBase, "/"); }},
      {"public base /ui",
       {{"web.public_base", "/ui"}},
       [](const Conf& c) { EXPECT_EQ(c.Web.PublicBase, "/ui/"); }},
      {"public base cleaned",
       {{"web.public_base", "/ui//x/./"}},
       [](const Conf& c) { EXPECT_EQ(c.Web.PublicBase, "/ui/x/"); }},
      {"tree depth 8", {{"network.max_tree_depth", 8}}, nullptr},
      {"node types",
       {{"network.topo_verification.node_types", Map{{"router", true}, {"ap", false}}}},
       [](const Conf& c) { EXPECT_EQ(c.Network.TopoVerification.NodeTypes.size(), 2u); }},
      {"minimum version",
       {{"servicenode.minimum_version", "v1.2.3-4"}},
       [](const Conf& c) { EXPECT_EQ(c.ServiceNode.MinimumVersion.ToString(), "v1.2.3-4"); }},
      {"lower-case expiration",
       {{"login.expiration", Map{{"access", 1}, {"refresh", 2}}}},
       [](const Conf& c) {
         // The file says 1 and 2, but under the lower-case key, so both lifetimes keep their
         // defaults.
         EXPECT_EQ(c.Login.Expiration.Access, 60min);
         EXPECT_EQ(c.Login.Expiration.Refresh, 720min);
       }},
      {"Expiration",
       {{"login.Expiration.access", 15}},
       [](const Conf& c) { EXPECT_EQ(c.Login.Expiration.Access, 15min); }},
      {"longest lifetimes",
       {{"login.Expiration.refresh", 153722867}, {"servicenode.mtls.node_cert_ttl", 2562047}},
       [](const Conf& c) {
         // The largest whole numbers that fit a signed 64-bit count of nanoseconds:
         // 9223372036854775807 / 60000000000 is 153722867.28 minutes, and the same count over
         // 3600000000000 is 2562047.79 hours. One more of either would overflow, so both limits
         // are tested at the last value that fits.
         EXPECT_EQ(c.Login.Expiration.Refresh, 153722867min);
         EXPECT_EQ(c.ServiceNode.MTls.NodeCertTTL, 2562047h);
       }},
  };
  for (const auto& c : cases) {
    auto r = InitWith(c.set);
    // A failure here ends the whole test, so the cases after it do not run.
    ASSERT_TRUE(r) << c.name << ": " << r.error().Message();
    if (c.check) {
      // A failing check reports a line inside its lambda; the trace adds the name of the case it
      // ran for.
      SCOPED_TRACE(c.name);
      c.check(**r);
    }
  }
}

// One configuration that must be refused, with the complete message it must give.
struct Refused {
  Overrides set;
  // Compared for equality, so rewording a message in the checks means changing it here too.
  std::string want;
};

// Each case spoils a setting, or a pair that must agree, on top of a base that otherwise loads, so
// the message shows which check stopped it. Init returns the first failure, hence a spoiled value
// must not trip an earlier check than the one it is meant for.
TEST_F(ConfTest, ChecksInOrderWithTheirMessages) {
  TempDir d;
  // An empty file opens without trouble and so gets past the "No such file" error to the parse
  // failures of the server and client CA.
  const std::string empty = d.Write("empty.crt", "");
  // Modes and node types are compared with their case, so "Dev" and "Router" fail where "dev" and
  // "router" load. Setting "lock" to null drops the defaults of that section, which leaves
  // waiting_time at 0. The text quoted for " /ui?x=1 " is already trimmed, and "//cdn/ui" counts
  // as an absolute URL despite its leading slash. The service cases for max_retry and dial_timeout
  // give a Redis url on purpose: without one the top-level Redis settings replace the service's,
  // and the bad 0 would vanish before its check.
  const Refused cases[] = {
      {{{"mode", "Dev"}}, "invalid dev mode"},
      {{{"mode", "prod"}}, "invalid dev mode"},
      {{{"grpc.grpc_c.max_recv_msg_size", 2048}},
       "grpc.grpc_c.max_recv_msg_size must be between 1 and 2047 MB, got 2048"},
      {{{"grpc.grpc_c.max_recv_msg_size", 0}},
       "grpc.grpc_c.max_recv_msg_size must be between 1 and 2047 MB, got 0"},
      {{{"grpc.grpc_m.max_send_msg_size", 0}},
       "grpc.grpc_m.max_send_msg_size must be between 1 and 2047 MB, got 0"},
      {{{"grpc.grpc_c.initial_window_size", 32}, {"grpc.grpc_c.initial_conn_window_size", 16}},
       "grpc.grpc_c.initial_window_size (32 MB) must not exceed grpc.grpc_c.initial_conn_window_size (16 "
       "MB)"},
      {{{"grpc.grpc_c.compressor", "br"}},
       "grpc.grpc_c.compressor \"br\" is not supported, use \"\" or \"gzip\""},
      {{{"grpc.grpc_c.keepalive.time", -1}}, "grpc.grpc_c.keepalive time and timeout must not be negative"},
      {{{"grpc.grpc_c.keepalive.timeout", 0}},
       "grpc.grpc_c.keepalive.timeout must be greater than 0 when time is set"},
      {{{"grpc.grpc_m.keepalive.min_time", -1}}, "grpc.grpc_m.keepalive.min_time must not be negative"},
      {{{"grpc.grpc_c.keepalive.min_time", 10}},
       "grpc.grpc_c.keepalive.min_time (10s) must not exceed keepalive.time (5s): the server would "
       "disconnect a peer "
       "pinging at its own rate"},
      {{{"grpc.grpc_m.keepalive.max_connection_age", -1}},
       "grpc.grpc_m.keepalive max_connection_age and grace must not be negative"},
      {{{"grpc.grpc_m.keepalive.max_connection_age_grace", 5}},
       "grpc.grpc_m.keepalive.max_connection_age_grace has no effect without max_connection_age"},
      {{{"grpc.cli.max_send_msg_size", 0}},
       "grpc.cli.max_send_msg_size must be between 1 and 2047 MB, got 0"},
      {{{"grpc.cli.rpc_timeout", 0}}, "grpc.cli.rpc_timeout must be greater than 0"},
      {{{"grpc.grpc_c.max_connections", -1}}, "grpc.grpc_c.max_connections must not be negative"},
      {{{"grpc.descriptor_reserve", -5}}, "grpc.descriptor_reserve must not be negative"},
      {{{"restful.idle_timeout", -1}}, "restful.idle_timeout must not be negative"},
      {{{"restful.read_timeout", 20}, {"restful.read_header_timeout", 30}},
       "restful.read_header_timeout (30s) must not exceed restful.read_timeout (20s)"},
      {{{"restful.max_header_bytes", -1}}, "restful.max_header_bytes must be between 0 and 2047 MB"},
      {{{"restful.max_header_bytes", 2048}}, "restful.max_header_bytes must be between 0 and 2047 MB"},
      {{{"restful.max_connections", 0}}, "restful.max_connections must be at least 1"},
      {{{"web.public_base", "ui"}}, "web.public_base: \"ui\" must start with /"},
      {{{"web.public_base", "/a/../b"}}, "web.public_base: \"/a/../b\" must not traverse above /"},
      {{{"web.public_base", "https://cdn.example/ui"}},
       "web.public_base: \"https://cdn.example/ui\" must be a path, not an absolute URL"},
      {{{"web.public_base", "//cdn/ui"}},
       "web.public_base: \"//cdn/ui\" must be a path, not an absolute URL"},
      {{{"web.public_base", " /ui?x=1 "}},
       "web.public_base: \"/ui?x=1\" must not include a query or fragment"},
      {{{"lock", nullptr}}, "lock.waiting_time must be greater than 0"},
      {{{"lock.holding_time", 0}}, "lock.holding_time must be greater than 0"},
      {{{"login.Expiration.access", 153722868}}, "login.Expiration.access must be at most 153722867"},
      {{{"login.Expiration.refresh", 2147483647}}, "login.Expiration.refresh must be at most 153722867"},
      {{{"redis.max_retry", 0}}, "redis.max_retry must be greater than 0"},
      {{{"redis.retry_interval", -1}}, "redis.retry_interval must not be negative"},
      {{{"redis.dial_timeout", 0}}, "redis.dial_timeout must be greater than 0"},
      {{{"redis.health_check_interval", -1}}, "redis.health_check_interval must not be negative"},
      {{{"iam.mtls.enabled", true}, {"iam.mtls.server_cert", "/nonexistent/iam.crt"}},
       "open /nonexistent/iam.crt: No such file or directory"},
      {{{"network.max_tree_depth", 7}}, "network.max_tree_depth must be at least 8, got 7"},
      {{{"network.max_import_records", 0}}, "network.max_import_records must be at least 1, got 0"},
      {{{"iam.max_user_group_names", 0}}, "iam.max_user_group_names must be at least 1, got 0"},
      {{{"servicenode.max_config_ops_bytes", 0}}, "servicenode.max_config_ops_bytes must be at least 1, got 0"},
      {{{"network.topo_verification.node_types.gateway", true}}, "node type gateway is not supported"},
      {{{"network.spec_verification.node_types.Router", true}}, "node type Router is not supported"},
      {{{"servicenode.minimum_version", "26.1"}},
       "invalid version format, must be 'v.MAJOR.MINOR' or 'v.MAJOR.MINOR.BUILD', for example: v1.0, v1.0.1 "
       "or "
       "v1.0.1-196912"},
      {{{"servicenode.keep_alive", 0}}, "servicenode.keep_alive must be greater than 0"},
      {{{"servicenode.heartbeat_interval", 0}}, "servicenode.heartbeat_interval must be greater than 0"},
      {{{"servicenode.malfunction_timeout", 0}}, "servicenode.malfunction_timeout must be greater than 0"},
      {{{"servicenode.state_change_buffer", 0}}, "servicenode.state_change_buffer must be greater than 0"},
      {{{"servicenode.enrollment.default_token_ttl", 0}},
       "servicenode.enrollment.default_token_ttl must be greater than 0"},
      {{{"servicenode.enrollment.default_token_ttl", 3000000}},
       "servicenode.enrollment.default_token_ttl must be at most 2562047"},
      {{{"servicenode.enrollment.sweep_interval", 0}},
       "servicenode.enrollment.sweep_interval must be greater than 0"},
      {{{"servicenode.mtls.cert_clock_skew", -1}}, "servicenode.mtls.cert_clock_skew must not be negative"},
      {{{"servicenode.mtls.node_cert_ttl", 2562048}},
       "servicenode.mtls.node_cert_ttl must be at most 2562047"},
      {{{"servicenode.mtls.server_ca", "/nonexistent/ca.crt"}},
       "open /nonexistent/ca.crt: No such file or directory"},
      {{{"servicenode.mtls.server_ca", empty}}, "failed to parse server CA"},
      {{{"servicenode.mtls.node_ca", empty}}, "failed to parse client CA"},
      {{{"service", List{Map{{"name", ""}}}}}, "service name cannot be empty"},
      {{{"service", List{Map{{"name", "x"}}, Map{{"name", "x"}}}}}, "duplicate service name: x"},
      {{{"service", List{Map{{"name", "x"}, {"db", Map{{"redis", Map{{"url", "r:1"}, {"max_retry", 0}}}}}}}}},
       "service x: db.redis.max_retry must be greater than 0"},
      {{{"service",
         List{Map{{"name", "y"}, {"db", Map{{"redis", Map{{"url", "r:1"}, {"dial_timeout", 0}}}}}}}}},
       "service y: db.redis.dial_timeout must be greater than 0"},
  };
  for (const auto& c : cases) {
    auto r = InitWith(c.set);
    // Must be an ASSERT, because the next line reads the error and a successful result has none.
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().Message(), c.want);
  }
}

// The switch decides whether the three IAM files are opened at all.
TEST_F(ConfTest, IamFilesReadOnlyWhenMutualTlsIsOn) {
  TempDir d;
  // The contents are plain words rather than PEM, which shows that these files are taken over as
  // text and not parsed by the load.
  auto on = InitWith({{"iam.mtls.enabled", true},
                      {"iam.mtls.server_cert", d.Write("iam.crt", "ca")},
                      {"iam.mtls.cert_pem", d.Write("iam.pem", "cert")},
                      {"iam.mtls.key_pem", d.Write("iam.key", "key")}});
  ASSERT_TRUE(on) << on.error().Message();
  EXPECT_EQ((*on)->IAM.MTLS.ServerCA, "ca");
  EXPECT_EQ((*on)->IAM.MTLS.ClientPEM, "cert");
  EXPECT_EQ((*on)->IAM.MTLS.ClientKey, "key");
  // Mutual TLS is off by default, so a path that does not exist causes no error and leaves the
  // content empty.
  auto off = InitWith({{"iam.mtls.server_cert", "/nonexistent"}});
  ASSERT_TRUE(off);
  EXPECT_EQ((*off)->IAM.MTLS.ServerCA, "");
}

// Two services show the two ways a plug-in gets its database settings: x gives no addresses and
// falls back to the top level, y brings its own.
TEST_F(ConfTest, ServicesTakeDatabaseAndRedisDefaults) {
  // Redis is decided as a block by whether url is set. x sets db 3 and max_retry 9 without a url,
  // y sets db 3 with one.
  auto r = InitWith({
      {"default_dbs.doc.password", "docpw"},
      {"default_dbs.ts.token", "tstoken"},
      {"redis.db", 5},
      {"redis.password", "redispw"},
      {"service", List{Map{{"name", "x"}, {"db", Map{{"redis", Map{{"db", 3}, {"max_retry", 9}}}}}},
                       Map{{"name", "y"},
                           {"plugin", "why.so"},
                           {"db", Map{{"doc", Map{{"dbname", "ydb"}, {"url", "mongo:1"}}},
                                      {"redis", Map{{"url", "r:1"}, {"db", 3}}}}}}}},
  });
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ((*r)->Services.size(), 2u);
  const Service& x = (*r)->Services[0];
  // Without a plugin key the file name is the service name plus ".so".
  EXPECT_EQ(x.Plugin, "x.so");
  // Without a dbname the service name is used, for the document database as well as the time
  // series one.
  EXPECT_EQ(x.DB.DocDB.DBName, "x");
  EXPECT_EQ(x.DB.DocDB.Url, "localhost:27017");
  EXPECT_EQ(x.DB.DocDB.Password, "docpw");
  EXPECT_EQ(x.DB.TSDB.DBName, "x");
  EXPECT_EQ(x.DB.TSDB.Token, "tstoken");
  EXPECT_EQ(x.DB.Redis.Url, "localhost:6379");
  EXPECT_EQ(x.DB.Redis.DB, 5) << "no url: the top-level settings replace the service's";
  // The 9 given for x is gone as well: the top-level block replaces the service's as a whole, and
  // its default is 3.
  EXPECT_EQ(x.DB.Redis.MaxRetry, 3);
  EXPECT_EQ(x.DB.Redis.Password, "redispw");
  EXPECT_TRUE(x.AutoStop);
  EXPECT_EQ(x.Timeout, 10);
  const Service& y = (*r)->Services[1];
  EXPECT_EQ(y.Plugin, "why.so");
  EXPECT_EQ(y.DB.DocDB.DBName, "ydb");
  EXPECT_EQ(y.DB.DocDB.Url, "mongo:1");
  EXPECT_EQ(y.DB.Redis.DB, 3);
  // With a url of its own, y does not inherit "redispw". Fields it leaves out come from the
  // section's defaults, here an empty password, so a password meant for one Redis server is not
  // passed on to another.
  EXPECT_EQ(y.DB.Redis.Password, "");
  EXPECT_EQ(y.DB.Redis.HealthCheckInterval, 30s);
}

// The key's encoding is found from the bytes, not from the PEM label: a PKCS#1 key labelled as
// PKCS#8 and a SEC1 key under a made-up label both load.
TEST_F(ConfTest, NodeCAKeysInEveryEncodingWhateverTheLabel) {
  TempDir d;
  auto rsa = testcerts::NewKey("RSA");
  auto ec = testcerts::NewKey("EC");
  auto ed = testcerts::NewKey("ED25519");
  // X25519 does key agreement and cannot sign, so it parses as a key but is no use to a
  // certificate authority.
  auto x25519 = testcerts::NewKey("X25519");
  struct Case {
    const char* name;
    // The cases without a key of their own fail while the key file is parsed, before key and
    // certificate are compared, so the shared certificate does no harm there.
    testcerts::Key ca;  // the node CA certificate is made for this key; none: the shared one
    std::string pem;
    std::string want;  // "" = accepted
  } cases[] = {
      {"pkcs1", rsa, testcerts::PEMBlock("RSA PRIVATE KEY", testcerts::KeyTraditionalDER(rsa)), ""},
      {"sec1", ec, testcerts::PEMBlock("EC PRIVATE KEY", testcerts::KeyTraditionalDER(ec)), ""},
      {"pkcs8 rsa", rsa, testcerts::KeyPKCS8PEM(rsa), ""},
      {"pkcs8 ed25519", ed, testcerts::KeyPKCS8PEM(ed), ""},
      {"pkcs1 labelled pkcs8", rsa, testcerts::PEMBlock("PRIVATE KEY", testcerts::KeyTraditionalDER(rsa)),
       ""},
      {"sec1 with odd label", ec, testcerts::PEMBlock("WHATEVER", testcerts::KeyTraditionalDER(ec)), ""},
      {"x25519", nullptr, testcerts::KeyPKCS8PEM(x25519),
       "failed to parse node CA key: PKCS#8 key is not a crypto.Signer"},
      {"no pem", nullptr, "just text\n", "failed to parse node CA key: no PEM block found in private key"},
      {"garbage", nullptr, testcerts::PEMBlock("PRIVATE KEY", "garbage"),
       "failed to parse node CA key: unsupported private key format"},
  };
  for (const auto& c : cases) {
    Overrides set{{"servicenode.mtls.node_ca_key", d.Write(std::string(c.name) + ".key", c.pem)}};
    // An accepted key needs a certificate made for it; against the shared one the load would stop
    // at "node CA key does not belong to the node CA certificate".
    if (c.ca)
      set.emplace_back(
          "servicenode.mtls.node_ca",
          d.Write(std::string(c.name) + ".crt", testcerts::CertPEM(testcerts::SelfSigned(c.ca, "ca"))));
    auto r = InitWith(set);
    if (c.want.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().Message();
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().Message(), c.want) << c.name;
    }
  }
}

// Node certificates signed with any of these would fail to verify at enrolment.
TEST_F(ConfTest, NodeCAPairsThatCannotSignAreRefused) {
  TempDir d;
  auto own = testcerts::NewKey("EC");
  // Serves as the mismatched certificate of the "foreign" case and as issuer of the "leaf" case.
  auto ca = testcerts::SelfSigned(own, "ca");
  auto rsa512 = testcerts::NewKey("RSA-512");
  auto k1 = testcerts::NewKey("EC-secp256k1");
  // Writes a key and a certificate and returns the overrides that name them. The name becomes part
  // of both file names, so each pair needs its own or it would overwrite an earlier one.
  const auto pair = [&](const char* name, const testcerts::Key& key, const testcerts::Cert& cert) {
    return Overrides{
        {"servicenode.mtls.node_ca_key", d.Write(std::string(name) + ".key", testcerts::KeyPKCS8PEM(key))},
        {"servicenode.mtls.node_ca", d.Write(std::string(name) + ".crt", testcerts::CertPEM(cert))}};
  };
  // Each pair has one fault and is sound otherwise: "leaf" has the right key but no CA flag, while
  // "rsa512" and "k1" are proper self-signed CAs whose keys are too short or on an unsupported
  // curve.
  const Refused cases[] = {
      {pair("foreign", testcerts::NewKey("EC"), ca),
       "node CA key does not belong to the node CA certificate"},
      {pair("leaf", own, testcerts::Issue(own, "leaf", own, ca)),
       "node CA certificate is not a CA certificate (no basic constraint CA:TRUE)"},
      {pair("rsa512", rsa512, testcerts::SelfSigned(rsa512, "ca")),
       "node CA key: RSA key of 512 bits, at least 2048 are needed"},
      {pair("k1", k1, testcerts::SelfSigned(k1, "ca")),
       "node CA key: curve secp256k1 is not supported, use P-256, P-384 or P-521"},
  };
  for (const auto& c : cases) {
    auto r = InitWith(c.set);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().Message(), c.want);
  }
  // The accepted counterparts, so the rules above do not refuse stronger keys or the larger named
  // curves.
  for (const char* kind : {"EC-P-384", "EC-P-521", "RSA-3072"}) {
    auto key = testcerts::NewKey(kind);
    auto r = InitWith(pair(kind, key, testcerts::SelfSigned(key, "ca")));
    EXPECT_TRUE(r) << kind << ": " << r.error().Message();
  }
}

// Files that exist and hold valid PEM, but of the wrong kind or for the wrong key.
TEST_F(ConfTest, CertificateFileFaults) {
  TempDir d;
  auto other = testcerts::NewKey("EC");
  // The private key block comes before the certificate. The load fails on it rather than skipping
  // ahead to the certificate that follows.
  std::string keyFirst = d.Write("keyfirst.crt", testcerts::KeyPKCS8PEM(other) + ReadFile(material_->nodeCA));
  auto r = InitWith({{"servicenode.mtls.node_ca", keyFirst}});
  ASSERT_FALSE(r);
  // Just the prefix is compared, which leaves the detail after the colon free to change.
  EXPECT_THAT(r.error().Message(), ::testing::StartsWith("failed to parse node CA certificate: "));

  // The server certificate is still the shared one, so the pair does not match although each file
  // parses.
  r = InitWith({{"servicenode.mtls.server_key", d.Write("other.key", testcerts::KeyPKCS8PEM(other))}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "tls: private key does not match public key");
}

// A failed Init must leave the state as new, and a successful one must be final.
TEST_F(ConfTest, InitOnceAndNothingLeftAfterFailure) {
  TempDir d;
  WriteConf(d, {{"mode", "prod"}});
  ConfState state;
  EXPECT_EQ(state.Init({d.path()}).error().Message(), "invalid dev mode");
  // Compares the whole record with a default one, so a single field left over from the refused
  // file would show.
  EXPECT_EQ(*state.Current(), Conf{});
  EXPECT_FALSE(state.Dev());
  EXPECT_TRUE(state.SaveControllerPort(1)) << "no loader after a failure";

  // The same state object is used again: a failure does not block a later attempt.
  WriteConf(d, {{"mode", "dev"}});
  auto first = state.Init({d.path()});
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_TRUE(state.Dev());
  // With the file gone, a second Init that tried to read it would fail, so success proves the
  // stored configuration was returned.
  std::filesystem::remove(d.File("zerra.conf"));
  auto second = state.Init({d.path()});
  ASSERT_TRUE(second) << "the file is not read again";
  // Compares pointers, not values: both calls must hand out the very same snapshot.
  EXPECT_EQ(second->get(), first->get());
}

// Covers the folder search, the file's other keys and the snapshots readers already hold.
TEST_F(ConfTest, SaveControllerPortRewritesTheFileItWasReadFrom) {
  TempDir empty, d;
  WriteConf(d, {{"mode", "dev"}});
  ConfState state;
  // The first folder has no zerra.conf, so the file comes from the second. The save must go there
  // and not to the first path in the list.
  auto before = state.Init({empty.path(), d.path()});
  ASSERT_TRUE(before) << before.error().Message();
  ASSERT_FALSE(state.SaveControllerPort(52763));
  EXPECT_EQ(state.Current()->API.GrpcControllerUrl, ":52763");
  // Readers use a snapshot without a lock, so the save has to publish a new record instead of
  // changing the one they hold.
  EXPECT_EQ((*before)->API.GrpcControllerUrl, ":12762") << "earlier snapshots stay as they were";
  auto raw = loader::detail::Unmarshal(ReadFile(d.File("zerra.conf")), loader::FileTypeYAML);
  ASSERT_TRUE(raw);
  // Reads the file back independently of the state, so the port is checked on disk and not just in
  // memory.
  EXPECT_EQ((*raw)["api"].AsMap().at("grpc_c"), Value(":52763"));
  EXPECT_EQ((*raw)["mode"], Value("dev"));
  EXPECT_FALSE(raw->contains("grpc")) << "no defaults written";
  EXPECT_FALSE(std::filesystem::exists(empty.File("zerra.conf")));
}

// The port is replaced and the host stays, so a controller bound to one address is not opened on
// others by a port change. In "[::1]:12762" the port follows the last colon; a split at the first
// would cut inside the address.
TEST_F(ConfTest, SaveControllerPortKeepsTheListenHost) {
  const std::pair<std::string, std::string> cases[] = {
      {"127.0.0.1:12762", "127.0.0.1:52763"},
      {"[::1]:12762", "[::1]:52763"},
      {"localhost:1", "localhost:52763"},
      {":12762", ":52763"},
  };
  for (const auto& [before, after] : cases) {
    TempDir d;
    WriteConf(d, {{"mode", "dev"}, {"api.grpc_c", before}});
    ConfState state;
    ASSERT_TRUE(state.Init({d.path()}));
    ASSERT_FALSE(state.SaveControllerPort(52763)) << before;
    EXPECT_EQ(state.Current()->API.GrpcControllerUrl, after);
    auto raw = loader::detail::Unmarshal(ReadFile(d.File("zerra.conf")), loader::FileTypeYAML);
    ASSERT_TRUE(raw);
    EXPECT_EQ((*raw)["api"].AsMap().at("grpc_c"), Value(after));
  }
}

// The file is written before the new address is published, or at least a failed write must not
// show: neither the file nor Current() may change.
TEST_F(ConfTest, SaveControllerPortOnReadOnlyFileChangesNothing) {
  TempDir d;
  // Lets users other than the owner enter the folder, so what fails later is writing the file and
  // not reaching it.
  ASSERT_EQ(::chmod(d.path().c_str(), 0755), 0);
  WriteConf(d, {});
  const std::string content = ReadFile(d.File("zerra.conf"));
  ConfState state;
  ASSERT_TRUE(state.Init({d.path()}));
  // Root is not bound by mode bits, so removing the write permission has an effect just for an
  // ordinary user.
  if (::geteuid() != 0) {
    ASSERT_EQ(::chmod(d.File("zerra.conf").c_str(), 0444), 0);
  }
  // As an unprivileged user the root-owned file is read-only.
  int rc = testing::RunUnprivileged([&] {
    // The outcome leaves as a number: 1 for a missing or different error, 2 for a snapshot that
    // changed, 0 when both are right.
    auto e = state.SaveControllerPort(52763);
    if (!e || !e.Message().starts_with("failed to write config file to ")) return 1;
    return state.Current()->API.GrpcControllerUrl == ":52762" ? 0 : 2;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(ReadFile(d.File("zerra.conf")), content);
}

// The file edited while the daemon runs: the operator's edits survive a port change,
// and a file that no longer reads is neither rewritten nor taken into the running settings.
TEST_F(ConfTest, SaveControllerPortKeepsEditsMadeSinceTheStart) {
  TempDir d;
  WriteConf(d, {{"mode", "dev"}});
  ConfState state;
  ASSERT_TRUE(state.Init({d.path()}));
  // The level that dev mode gives. The next line makes sure it is not "warn", as otherwise the
  // comparison after the save could not tell a reload from none.
  const std::string perfLevel = state.Current()->Log.PLog.Level;
  ASSERT_NE(perfLevel, "warn");
  // Stands for an operator's edit: the file changes while the state still holds what it read at
  // the start.
  WriteConf(d, {{"mode", "dev"}, {"log.perf_log.level", "warn"}});
  ASSERT_FALSE(state.SaveControllerPort(52763));
  auto raw = loader::detail::Unmarshal(ReadFile(d.File("zerra.conf")), loader::FileTypeYAML);
  ASSERT_TRUE(raw);
  EXPECT_EQ((*raw)["api"].AsMap().at("grpc_c"), Value(":52763"));
  // Port and edit must both be in the file, so the save has to start from the current file and not
  // from the content remembered since Init.
  EXPECT_EQ((*raw)["log"].AsMap().at("perf_log").AsMap().at("level"), Value("warn"));
  EXPECT_EQ(state.Current()->Log.PLog.Level, perfLevel) << "running settings are not reloaded";

  // Two ways of being unreadable: the first is not valid YAML, the second parses but has a list
  // where grpc_c needs a string. Both must be noticed before anything is written.
  for (const std::string broken : {"api: [\n", "api: {grpc_c: [1, 2]}\n"}) {
    d.Write("zerra.conf", broken);
    // A port different from the 52763 saved before, so a wrongly published address would be
    // visible in the last check of the loop.
    auto e = state.SaveControllerPort(40000);
    EXPECT_TRUE(e.Message().starts_with("the configuration file cannot be read again")) << e.Message();
    EXPECT_EQ(ReadFile(d.File("zerra.conf")), broken);
    EXPECT_EQ(state.Current()->API.GrpcControllerUrl, ":52763") << broken;
  }
}

// The standard output of a shell command, or "exit N" when it fails.
std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return "popen failed";
  char buf[256];
  // Reads until the pipe is at its end. Closing it earlier could stop a command that is still
  // writing and turn its success into a failure.
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  // pclose gives the wait status, not the bare exit code, so on Linux a command ending with 1 is
  // reported as "exit 256". Standard error is not captured unless the command redirects it.
  const int status = ::pclose(p);
  return status == 0 ? out : "exit " + std::to_string(status) + ": " + out;
}

// Checks that the file stays readable for the Python script after the C++ side has rewritten it.
TEST(DevelopmentRunTest, RunScriptReadsTheConfigurationAfterAPortChange) {
  TempDir d;
  const std::string state = d.File("state");
  // The variables in front of the script set its ports for this one run. An empty result means
  // that it succeeded and printed nothing, since a failure would start with "exit".
  const std::string made = Shell(
      "GRPC_C_PORT=20171 GRPC_M_PORT=20172 RESTFUL_PORT=20173 MONGO_PORT=20174 IAM_PORT=20175 "
      ZERRA_SOURCE_DIR "/scripts/dev-state.sh " + state + " 2>&1");
  ASSERT_EQ(made, "");
  ConfState conf;
  auto loaded = conf.Init({state + "/config"});
  ASSERT_TRUE(loaded) << loaded.error().Message();
  EXPECT_FALSE((*loaded)->ServiceNode.AdvertiseAddress.empty()) << "new state folders can enrol nodes";
  const std::string before = ReadFile(state + "/config/zerra.conf");
  ASSERT_FALSE(conf.SaveControllerPort(20176));
  ASSERT_NE(ReadFile(state + "/config/zerra.conf"), before) << "the file was rewritten";
  // The script ends its output with a newline, so the expected texts do too. The port 20176 comes
  // from the save, with the host kept. An unknown key must give an empty line and still succeed,
  // or Shell would return an "exit" text.
  const std::pair<std::string, std::string> keys[] = {{"default_dbs.doc.url", "127.0.0.1:20174\n"},
                                                      {"iam.port", "20175\n"},
                                                      {"api.restful", "127.0.0.1:20173\n"},
                                                      {"api.grpc_c", "127.0.0.1:20176\n"},
                                                      {"no.such.key", "\n"}};
  for (const auto& [key, want] : keys)
    EXPECT_EQ(Shell(ZERRA_SOURCE_DIR "/scripts/conf-value.py " + state + "/config/zerra.conf " + key), want)
        << key;
}

// Folders are tried in order, and three outcomes must stay apart: found, found nowhere, and found
// but unreadable.
TEST(GetServiceConfigTest, FirstDirectoryWinsAndMissingIsNotAnError) {
  TempDir first, second;
  second.Write("x.conf", "second");
  // value() yields the optional, which compares unequal to a text when it is empty, so the check
  // covers presence as well as content.
  EXPECT_EQ(GetServiceConfig("x", {first.path(), second.path()}).value(), "second");
  first.Write("x.conf", "first");
  EXPECT_EQ(GetServiceConfig("x", {first.path(), second.path()}).value(), "first");
  // An empty file counts as found and gives an empty string, not the empty optional that stands
  // for no file.
  first.Write("empty.conf", "");
  EXPECT_EQ(GetServiceConfig("empty", {first.path(), second.path()}).value(), "");
  // A folder that does not exist is treated like one without the file.
  auto none = GetServiceConfig("none", {first.path(), first.File("missing-dir")});
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  // A file in the first directory that cannot be read fails, whatever the second holds.
  std::filesystem::create_directory(first.File("bad.conf"));
  second.Write("bad.conf", "fine");
  auto bad = GetServiceConfig("bad", {first.path(), second.path()});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "read " + first.File("bad.conf") + ": Is a directory");
}

// The sample and the defaults in code must be changed together, or this test fails.
TEST(SampleConfTest, ShippedSampleHoldsTheDefaults) {
  // Calls the loader directly instead of ConfState::Init, so the checks do not run and the
  // certificate paths in the sample need not exist on this machine.
  auto sample = loader::Init<Conf>("zerra.conf", loader::FileTypeYAML, {ZERRA_SOURCE_DIR "/deploy"});
  ASSERT_TRUE(sample) << sample.error().Message();
  Conf defaults;
  // Decoding an empty map fills each field with its default, which gives the record to compare
  // with.
  ASSERT_FALSE(loader::Decode(Map{}, defaults));
  EXPECT_TRUE((*sample)->Get() == defaults);
}

// The other port tests mostly save over text the fixture itself marshalled; here the save must
// cope with the file as it is shipped.
TEST_F(ConfTest, PortChangeOnACopyOfTheShippedSample) {
  TempDir d;
  std::string sample = ReadFile(ZERRA_SOURCE_DIR "/deploy/zerra.conf");
  ASSERT_FALSE(sample.empty());
  // The node-facing certificates of the test instead of the installed ones.
  for (const auto& [file, path] :
       {std::pair{"server.crt", material_->ca}, std::pair{"server.pem", material_->serverCert},
        std::pair{"server.key", material_->serverKey}, std::pair{"node.crt", material_->nodeCA},
        std::pair{"node-ca.key", material_->nodeCAKey}}) {
    const std::string installed = std::string("/etc/zerra/controller/cert/") + file;
    const size_t at = sample.find(installed);
    // Fails with the path's name if the sample no longer mentions it; replace with npos would
    // throw std::out_of_range instead.
    ASSERT_NE(at, std::string::npos) << installed;
    // Replaces the first mention only, so a path used twice in the sample would keep its second
    // one.
    sample.replace(at, installed.size(), path);
  }
  d.Write("zerra.conf", sample);
  ConfState state;
  auto conf = state.Init({d.path()});
  ASSERT_TRUE(conf) << conf.error().Message();
  ASSERT_FALSE(state.SaveControllerPort(52763));
  EXPECT_EQ(state.Current()->API.GrpcControllerUrl, ":52763");
  auto raw = loader::detail::Unmarshal(ReadFile(d.File("zerra.conf")), loader::FileTypeYAML);
  ASSERT_TRUE(raw);
  EXPECT_EQ((*raw)["api"].AsMap().at("grpc_c"), Value(":52763"));
}

// The limits can be resolved without a file or a ConfState, from a record filled by hand.
TEST(ResolveCliGrpcTest, ResolvesOrRefuses) {
  auto ok =
      ResolveCliGrpc(GrpcCliClient{.MaxRecvMsgSizeRaw = 4, .MaxSendMsgSizeRaw = 8, .RpcTimeoutRaw = 30});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->MaxRecvMsgSize, 4 << 20);
  EXPECT_EQ(ok->MaxSendMsgSize, 8 << 20);
  EXPECT_EQ(ok->RpcTimeout, 30s);
  // The timeout is left out and so stays 0, while both sizes are valid, which makes the timeout
  // the one reason for the refusal.
  EXPECT_EQ(ResolveCliGrpc(GrpcCliClient{.MaxRecvMsgSizeRaw = 4, .MaxSendMsgSizeRaw = 8}).error().Message(),
            "grpc.cli.rpc_timeout must be greater than 0");
}

}  // namespace
}  // namespace zerra::controller::config
