// The bootstrap script: its text in both forms against reviewed golden files, the
// checks bash and shellcheck make of it, and rendering for a token over the core.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "base/file.h"
#include "controller/server/bootstrap.h"
#include "controller/server/bootstrap_test_util.h"
#include "controller/server/cert_test_util.h"
#include "controller/server/dispatch_test_util.h"
#include "controller/server/server.h"
#include "controller/utils/json_builder.h"
#include "testing/fixture/core.h"
#include "testing/fixture/idle_plugin.h"
#include "testing/fixture/log_env.h"
#include "testing/fixture/tempdir.h"

namespace zerra::server {
namespace {

using test::ErrorParts;
using test::PartsOf;
using test::Repo;
using test::Shell;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

const auto* const kLogEnv = ::testing::AddGlobalTestEnvironment(new testing::LogEnv);

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(BootstrapPieces, SerialHex) {
  struct Case {
    std::string decimal, want;  // want empty: refused
  };
  const std::vector<Case> cases = {
      {"255", "FF"},
      {"0", "0"},
      {"256", "100"},
      {"4096", "1000"},
      {"340282366920938463463374607431768211455", "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"},
      {"12a", ""},
      {"-1", ""},
      {"", ""},
      {" 1", ""}};
  for (const auto& c : cases) {
    auto got = serialHex(c.decimal);
    if (c.want.empty()) {
      ASSERT_FALSE(got) << c.decimal;
      EXPECT_EQ(
          PartsOf(got.error()),
          (ErrorParts{"shared.system.internal", {}, "stored certificate serial is not a decimal integer"}));
    } else {
      ASSERT_TRUE(got) << c.decimal;
      EXPECT_EQ(*got, c.want) << c.decimal;
    }
  }
}

TEST(BootstrapPieces, RepositoryIDAndValueForms) {
  const auto a = Repo("https://repo.example/apt");
  EXPECT_TRUE(std::regex_match(repoID(a), std::regex("[0-9a-f]{12}")));
  // sha256("https://repo.example/key.gpg|https://repo.example/apt|stable|main|amd64"), first 12 digits.
  const auto [rc, sum] = Shell(
      "printf '%s' 'https://repo.example/key.gpg|https://repo.example/apt|stable|main|amd64' | sha256sum");
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(repoID(a), sum.substr(0, 12));
  EXPECT_NE(repoID(a), repoID(Repo("https://repo.example/apt", "arm64")));

  EXPECT_EQ(shellWord("plain-1.2_x:y/z@a%b+c=d,e"), "'plain-1.2_x:y/z@a%b+c=d,e'");
  EXPECT_EQ(shellWord("it's"), "'it'\\''s'");
  EXPECT_EQ(yamlQuoted("a \"b\" \\c"), "\"a \\\"b\\\" \\\\c\"");
  for (const std::string& bad : {std::string("a\nb"), std::string("a\rb"), std::string("\t"),
                                 std::string("a\0b", 3), std::string("\x7f")})
    EXPECT_TRUE(hasControlCharacter(bad)) << bad;
  EXPECT_FALSE(hasControlCharacter("$(touch m) `x` \"q\" 'q' \\ ; ü"));
}

// Fixed parameters for both forms; the agent's repository, one service on it and one
// on its own repository.
bootstrapParams GoldenParams(bool reuse) {
  bootstrapParams p;
  p.NodeID = "3f2a9c1e-0000-4000-8000-00000000000a";
  p.NodeName = "edge-01";
  p.ControllerAddr = "[::1]:52762";
  p.ServerCAPEM = "-----BEGIN CERTIFICATE-----\nQ0E=\n-----END CERTIFICATE-----\n\n\n";
  if (reuse) {
    p.ExpectedSerial = "FF";
  } else {
    p.CertPEM = "-----BEGIN CERTIFICATE-----\nTk9ERQ==\n-----END CERTIFICATE-----\n";
    p.KeyPEM = "-----BEGIN PRIVATE KEY-----\nS0VZ\n-----END PRIVATE KEY-----\n";
  }
  p.Packages = {{Repo("https://repo.example/apt"), "zerrasn", "1.2"},
                {Repo("https://repo.example/apt"), "alpha-agent", "2.1.3"},
                {Repo("https://beta.example/apt"), "beta-agent", "2.1.3-4"}};
  return p;
}

TEST(BootstrapScriptText, BothFormsMatchTheReviewedFiles) {
  for (const auto& [reuse, file] :
       {std::pair{false, "bootstrap_issue.sh"}, std::pair{true, "bootstrap_reuse.sh"}}) {
    SCOPED_TRACE(file);
    const std::string path = std::string(BOOTSTRAP_TESTDATA) + "/" + file;
    const std::string script = renderInstallScript(GoldenParams(reuse));
    if (getenv("ZERRA_UPDATE_GOLDEN")) {
      std::ofstream(path) << script;
      continue;
    }
    EXPECT_EQ(script, ReadText(path));
  }
}

TEST(BootstrapScriptText, BashAndShellcheckAcceptBothForms) {
  testing::TempDir dir("zerra-bootstrap");
  for (bool reuse : {false, true}) {
    const std::string path = dir.File(reuse ? "reuse.sh" : "issue.sh");
    std::ofstream(path) << renderInstallScript(GoldenParams(reuse));
    auto [bashRC, bashOut] = Shell("bash -n " + path);
    EXPECT_EQ(bashRC, 0) << bashOut;
    if (Shell("command -v shellcheck").first != 0) GTEST_SKIP() << "shellcheck is not installed";
    auto [scRC, scOut] = Shell("shellcheck -s bash " + path);
    EXPECT_EQ(scRC, 0) << scOut;
  }
}

// Values a careless or hostile configuration may hold, one per field; each keeps
// the script well formed for bash and shellcheck.
TEST(BootstrapScriptText, HostileValuesKeepTheScriptWellFormed) {
  const std::vector<std::string> values = {
      "$(touch x)", "`touch x`", "it's \"q\" \\", "EOF", "-o/tmp/x", "~root *?[a]",
      "ü\u2028\u202e\u200b", "\xff\xfe", "${HOME} $1 !! %s\\n", "a;b|c&d>e<f"};
  testing::TempDir dir("zerra-bootstrap");
  std::string all;
  int n = 0;
  for (const std::string& v : values) {
    for (bool reuse : {false, true}) {
      SCOPED_TRACE(v);
      bootstrapParams p = GoldenParams(reuse);
      p.NodeID = p.NodeName = p.ControllerAddr = v;
      if (reuse) p.ExpectedSerial = v;
      p.ServerCAPEM = v + "\n" + v + "\n";
      if (!reuse) p.CertPEM = p.KeyPEM = v;
      controller::config::AptRepo r{
          .GPGKeyURL = v, .URI = v, .Suite = v, .Components = v, .Architectures = v};
      p.Packages = {{r, v, v}, {Repo("https://repo.example/apt"), v, ""}};
      const std::string path = dir.File("s" + std::to_string(n++) + ".sh");
      std::ofstream(path) << renderInstallScript(p);
      all += " " + path;
      auto [bashRC, bashOut] = Shell("bash -n " + path);
      EXPECT_EQ(bashRC, 0) << bashOut;
    }
  }
  if (Shell("command -v shellcheck").first != 0) GTEST_SKIP() << "shellcheck is not installed";
  // Its notes that "$" stays literal in single quotes are what is wanted here.
  auto [scRC, scOut] = Shell("shellcheck -s bash -S warning" + all);
  EXPECT_EQ(scRC, 0) << scOut;
}

TEST(BootstrapScriptText, OneBlockPerDistinctRepository) {
  bootstrapParams p = GoldenParams(false);
  // The agent's repository again, then one differing only in architectures.
  p.Packages = {{Repo("https://repo.example/apt"), "zerrasn", "1.2"},
                {Repo("https://repo.example/apt"), "alpha-agent", ""},
                {Repo("https://repo.example/apt", "arm64"), "beta-agent", ""}};
  const std::string script = renderInstallScript(p);
  size_t blocks = 0;
  for (size_t at = script.find("zerra_reuse=\n"); at != std::string::npos;
       at = script.find("zerra_reuse=\n", at + 1))
    ++blocks;
  EXPECT_EQ(blocks, 2u);
  const auto first = script.find("zerra-" + repoID(p.Packages[0].Repo) + ".sources");
  const auto second = script.find("zerra-" + repoID(p.Packages[2].Repo) + ".sources");
  EXPECT_LT(first, second);
  EXPECT_THAT(script, HasSubstr(" 'zerrasn=1.2' 'alpha-agent' 'beta-agent' </dev/null\n"));
}

TEST(BootstrapScriptText, CertificateAuthorityEndsWithOneLineFeed) {
  const std::string script = renderInstallScript(GoldenParams(false));
  EXPECT_THAT(script, HasSubstr("Q0E=\n-----END CERTIFICATE-----\nEOF\n"));
  EXPECT_THAT(script, HasSubstr("(\n  umask 077\n  cat > /etc/zerra/servicenode/cert/node.key <<'EOF'\n"));
}

// ---- rendering for a token over the core ----

// Node N carries "alpha" (on the agent's repository) and "beta" (its own); node C
// holds a valid certificate with serial 255. The controller is v1.2.
struct BootstrapEnv {
  void Start(const std::function<void(config::Conf&)>& tweak = {}, std::string cSerial = "255") {
    auto& c = core.conf;
    c.ServiceNode.Enrollment.DefaultTokenTTL = 24h;
    test::SetInstallSettings(c, pki);
    config::Service alpha{.Name = "alpha"}, beta{.Name = "beta"};
    alpha.Install.PackageName = "alpha-agent";
    alpha.Install.AptRepo.GPGKeyURL = "https://ignored.example/key.gpg";  // no uri: the agent's repository
    beta.Install.PackageName = "beta-agent";
    beta.Install.AptRepo = Repo("https://beta.example/apt");
    c.Services = {alpha, beta};
    if (tweak) tweak(c);
    core.AddService("alpha", std::make_shared<testing::VersionedPlugin>(alphaVersion));
    core.AddService("beta", std::make_shared<testing::VersionedPlugin>("v2.1.3-4"));
    structs::Node n = test::MakeNode("N", {{"alpha", {}}, {"beta", {}}});
    structs::Node cn = test::MakeNode("C", {{"alpha", {}}});
    cn.CurrentCertSerial = cSerial;
    cn.CertNotAfter = core.clock.Now().Add(240h);
    ASSERT_FALSE(core.Seed(std::vector<structs::Node>{n, cn}));
    auto started = core.Start();
    ASSERT_TRUE(started) << started.error().Message();
    srv = *started;
    srv->Version = commonapi::InitVersion("v1.2").value();
  }
  std::string Mint(const std::string& id) {
    auto t = srv->MintEnrollmentToken(id, 0s, "");
    EXPECT_TRUE(t) << t.error().Message();
    return t ? t->Token : "";
  }
  std::shared_ptr<const structs::Node> Node(const std::string& id) {
    return srv->nodes.Get(id).value_or(nullptr);
  }
  structs::Node Stored(const std::string& id) {
    auto coll = core.Collection<structs::Node>();
    auto query = utils::JBuilder();
    query.Set("id", id);
    auto found = (*coll)->FindRecord(query.Build());
    return found.record ? *found.record : structs::Node{};
  }
  std::string Log() const { return core.logs.Read("rlog"); }
  static size_t Count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  }

  std::string alphaVersion = "v2.1.3";  // "throw": its StaticResource throws
  test::TestPKI pki;
  testing::CoreFixture core;
  std::shared_ptr<ZERRAServer> srv;
};

class Bootstrap : public ::testing::Test, public BootstrapEnv {};

const ErrorParts kInvalidToken{"shared.auth.unauthenticated", {}, "invalid or expired enrollment token"};

TEST_F(Bootstrap, IssueFormConsumesTheToken) {
  Start();
  const std::string token = Mint("N");
  auto r = srv->RenderBootstrapScript(token);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->NodeID, "N");
  const auto node = Node("N");
  EXPECT_FALSE(node->EnrollmentToken);
  EXPECT_FALSE(node->CurrentCertSerial.empty());
  EXPECT_EQ(r->CertNotAfter, core.clock.Now().Add(8760h));
  EXPECT_EQ(node->CertNotAfter, r->CertNotAfter);
  EXPECT_EQ(Stored("N").CurrentCertSerial, node->CurrentCertSerial);
  EXPECT_EQ(Stored("N").EnrollmentState, commonapi::EnrollmentStateCertIssued);
  const std::string& script = r->Content;
  EXPECT_THAT(script, HasSubstr("# versions, installs the enrollment credential, and restarts zerrasn.\n"));
  EXPECT_THAT(script, HasSubstr("(\n  umask 077\n  cat > /etc/zerra/servicenode/cert/node.key <<'EOF'\n"
                                "-----BEGIN PRIVATE KEY-----\n"));
  EXPECT_THAT(script,
              HasSubstr("cat > /etc/zerra/servicenode/cert/node.pem <<'EOF'\n-----BEGIN CERTIFICATE-----\n"));
  EXPECT_THAT(script, HasSubstr("Q0E=\n-----END CERTIFICATE-----\nEOF\n"));
  // Pins: the agent at the controller's version, the services at their plug-ins'.
  EXPECT_THAT(script,
              HasSubstr("--force-confold 'zerrasn=1.2' 'alpha-agent=2.1.3' 'beta-agent=2.1.3-4' </dev/null"));
  // alpha shares the agent's repository; beta has its own, after it.
  EXPECT_EQ(Count(script, "zerra_reuse=\n"), 2u);
  EXPECT_LT(script.find("https://repo.example/apt"), script.find("https://beta.example/apt"));
  EXPECT_THAT(script, HasSubstr("  node_name: \"name-N\"\ncontroller:\n  address: \"[::1]:52762\"\n"));
  EXPECT_THAT(Log(), HasSubstr("[AUDIT] enrollment action=FetchBootstrapScript actor=\"token\" node=N "
                               "detail=\"credential=issued\" outcome=ok"));
  EXPECT_THAT(Log(), Not(HasSubstr(token)));

  auto again = srv->RenderBootstrapScript(token);
  ASSERT_FALSE(again);
  EXPECT_EQ(PartsOf(again.error()), kInvalidToken);
  for (const std::string bad : {"", "not-a-token"}) {
    auto r2 = srv->RenderBootstrapScript(bad);
    ASSERT_FALSE(r2);
    EXPECT_EQ(PartsOf(r2.error()), kInvalidToken);
  }
}

TEST_F(Bootstrap, TwoFetchesWithOneTokenIssueOneCertificate) {
  Start();
  const std::string token = Mint("N");
  std::atomic<int> ok{0}, refused{0};
  {
    std::vector<std::jthread> fetches;
    for (int i = 0; i < 2; ++i)
      fetches.emplace_back([&] {
        auto r = srv->RenderBootstrapScript(token);
        if (r)
          ++ok;
        else if (PartsOf(r.error()) == kInvalidToken)
          ++refused;
      });
  }
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(refused, 1);
  EXPECT_EQ(Count(Log(), "credential=issued"), 1u);
  EXPECT_EQ(Stored("N").CurrentCertSerial, Node("N")->CurrentCertSerial);
}

// A second before its expiry a token still fetches; at the expiry itself it does not.
TEST_F(Bootstrap, ATokenEndsAtItsExpiryExactly) {
  Start();
  const std::string reuse = srv->MintEnrollmentToken("C", 60s, "")->Token;
  const std::string issue = srv->MintEnrollmentToken("N", 60s, "")->Token;
  core.clock.Advance(59s);
  ASSERT_TRUE(srv->RenderBootstrapScript(reuse));
  core.clock.Advance(1s);
  for (const auto& token : {reuse, issue}) {
    auto r = srv->RenderBootstrapScript(token);
    ASSERT_FALSE(r);
    EXPECT_EQ(PartsOf(r.error()), kInvalidToken);
  }
  EXPECT_EQ(Node("N")->CurrentCertSerial, "");
  EXPECT_EQ(srv->NodeEnrollmentState(*Node("N")), commonapi::EnrollmentStateUnbound);
}

TEST_F(Bootstrap, ReuseFormKeepsTheCredentialAndTheToken) {
  Start();
  const std::string token = Mint("C");
  auto r = srv->RenderBootstrapScript(token);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->CertNotAfter, Node("C")->CertNotAfter);
  const std::string& script = r->Content;
  EXPECT_THAT(script,
              HasSubstr("\n# versions, keeps the existing node credential and zerra.conf, and restarts "
                        "zerrasn.\n"));
  EXPECT_THAT(script, HasSubstr("zerra_expect_serial='FF'\n"));
  EXPECT_THAT(script, Not(HasSubstr("node.key <<")));
  EXPECT_THAT(script, Not(HasSubstr("node.pem <<")));
  EXPECT_EQ(Node("C")->CurrentCertSerial, "255");
  EXPECT_EQ(srv->findNodeByEnrollmentToken(token), Node("C")) << "the token still works";
  EXPECT_THAT(Log(), HasSubstr("node=C detail=\"credential=reused\" outcome=ok"));
  ASSERT_TRUE(srv->RenderBootstrapScript(token));
}

TEST_F(Bootstrap, ANodeUnboundEarlierIsBoundAtOnce) {
  Start();
  ASSERT_TRUE(srv->UnbindNode("N", "re-key"));
  ASSERT_EQ(Node("N")->ServiceNode->State, commonapi::NodeStateOffline);
  ASSERT_TRUE(srv->RenderBootstrapScript(Mint("N")));
  EXPECT_EQ(Stored("N").EnrollmentState, commonapi::EnrollmentStateBound);
}

TEST_F(Bootstrap, AgentPackageNameAndKeyURL) {
  Start([](config::Conf& c) {
    c.ServiceNode.Install.PackageName = "other";
    c.ServiceNode.Install.AptRepo.GPGKeyURL = "http://mirror.example/key.gpg";
  });
  auto r = srv->RenderBootstrapScript(Mint("N"));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_THAT(r->Content, HasSubstr("--force-confold 'other=1.2' 'alpha-agent=2.1.3'"));
  EXPECT_THAT(r->Content, HasSubstr("dpkg-query -W -f='${Status}' zerrasn "));
  EXPECT_THAT(r->Content, HasSubstr("systemctl enable zerrasn\nsystemctl restart zerrasn\n"));
  // An http key URL is kept as configured, without the https-only options.
  EXPECT_THAT(r->Content, HasSubstr("  curl -fsSL 'http://mirror.example/key.gpg' | gpg"));
}

// Each refusal leaves the node as it was: its token usable, no certificate, no audit line.
TEST(BootstrapRefusals, NodeUnchanged) {
  struct Case {
    std::string name;
    std::function<void(config::Conf&)> tweak;
    std::string node;
    ErrorParts want;
    std::string cSerial = "255";
  };
  const std::string internal = "shared.system.internal";
  const std::vector<Case> cases = {
      {"no advertise address", [](config::Conf& c) { c.ServiceNode.AdvertiseAddress.clear(); }, "N",
       ErrorParts{internal, {}, "servicenode.advertise_address is not configured"}},
      {"no agent repository", [](config::Conf& c) { c.ServiceNode.Install.AptRepo.URI.clear(); }, "N",
       ErrorParts{internal, {}, "servicenode.install.apt_repo is not configured"}},
      {"service without entry", [](config::Conf& c) { c.Services.erase(c.Services.begin()); }, "N",
       ErrorParts{internal, {{"service", "alpha"}}, "service has no install spec configured in zerra.conf"}},
      {"service without package", [](config::Conf& c) { c.Services[0].Install.PackageName.clear(); }, "N",
       ErrorParts{internal, {{"service", "alpha"}}, "service has no install spec configured in zerra.conf"}},
      {"service not loaded",
       [](config::Conf& c) {
         config::Service gamma{.Name = "gamma"};
         gamma.Install.PackageName = "gamma-agent";
         c.Services.push_back(gamma);
       },
       "G", ErrorParts{internal, {{"service", "gamma"}}, "service is not loaded; cannot determine version"}},
      {"stored serial not decimal",
       {},
       "C",
       ErrorParts{internal, {}, "stored certificate serial is not a decimal integer"},
       "12a"},
      {"line feed in a configured value",
       [](config::Conf& c) { c.ServiceNode.AdvertiseAddress = "host\n[ERROR] forged"; }, "N",
       ErrorParts{internal,
                  {{"key", "servicenode.advertise_address"}},
                  "configuration value contains a control character"}},
      {"line feed in a service's repository",
       [](config::Conf& c) { c.Services[1].Install.AptRepo.Suite = "a\nb"; }, "N",
       ErrorParts{internal,
                  {{"key", "service.install.apt_repo.suite"}, {"service", "beta"}},
                  "configuration value contains a control character"}},
      {"package name that apt would read as an option",
       [](config::Conf& c) { c.Services[0].Install.PackageName = "-oDpkg::Pre-Invoke::=touch /x"; }, "N",
       ErrorParts{internal,
                  {{"key", "service.install.package"}, {"service", "alpha"}},
                  "configuration value starts with a dash and would be read as an option"}},
      {"key URL that curl would read as an option",
       [](config::Conf& c) { c.ServiceNode.Install.AptRepo.GPGKeyURL = "-o/etc/passwd"; }, "C",
       ErrorParts{internal,
                  {{"key", "servicenode.install.apt_repo.gpg_key_url"}},
                  "configuration value starts with a dash and would be read as an option"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BootstrapEnv env;
    env.Start(c.tweak, c.cSerial);
    if (c.node == "G") {
      // A node carrying a service the configuration names but no plug-in loaded.
      structs::Node g = test::MakeNode("G", {{"gamma", {}}});
      ASSERT_FALSE(env.core.Seed(std::vector<structs::Node>{g}));
      env.srv->nodes.Set("G", std::make_shared<const structs::Node>(g));
    }
    const std::string token = env.Mint(c.node);
    const structs::Node before = env.Stored(c.node);
    auto r = env.srv->RenderBootstrapScript(token);
    ASSERT_FALSE(r);
    EXPECT_EQ(PartsOf(r.error()), c.want);
    EXPECT_EQ(env.Stored(c.node), before);
    EXPECT_EQ(*env.Node(c.node)->EnrollmentToken, *before.EnrollmentToken);
    EXPECT_EQ(env.Node(c.node)->CurrentCertSerial, before.CurrentCertSerial);
    EXPECT_THAT(env.Log(), Not(HasSubstr("FetchBootstrapScript")));
  }
}

TEST_F(Bootstrap, AThrowingPlugInIsAFailureWithItsText) {
  alphaVersion = "throw";
  Start();
  const std::string token = Mint("N");
  auto r = srv->RenderBootstrapScript(token);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "resource exploded");
  EXPECT_EQ(Node("N")->CurrentCertSerial, "");
  EXPECT_TRUE(Node("N")->EnrollmentToken);
}

TEST_F(Bootstrap, AFailedPersistDropsTheCertificate) {
  Start();
  const std::string token = Mint("N");
  ASSERT_FALSE(core.FailCommands(R"({"times": 1})", {"update", "findAndModify"}, 8));
  auto r = srv->RenderBootstrapScript(token);
  ASSERT_FALSE(r);
  EXPECT_EQ(PartsOf(r.error()).code, "shared.system.internal");
  EXPECT_EQ(Node("N")->CurrentCertSerial, "");
  EXPECT_EQ(Stored("N").CurrentCertSerial, "");
  EXPECT_THAT(Log(), Not(HasSubstr("FetchBootstrapScript")));
  // The host can fetch again.
  ASSERT_TRUE(srv->RenderBootstrapScript(token));
}

}  // namespace
}  // namespace zerra::server
