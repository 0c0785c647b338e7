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
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

const auto* const kLogEnv = ::testing::AddGlobalTestEnvironment(new testing::LogEnv);

config::AptRepo Repo(std::string uri, std::string arch = "amd64") {
  return {.GPGKeyURL = "https://repo.example/key.gpg",
          .URI = std::move(uri),
          .Suite = "stable",
          .Components = "main",
          .Architectures = std::move(arch)};
}

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs a shell command line; its exit status and combined output.
std::pair<int, std::string> Shell(const std::string& cmd) {
  std::string out;
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return {-1, ""};
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int status = pclose(p);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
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

TEST(BootstrapScriptText, CertificateAuthorityEndsWithOneLineFeed) {
  const std::string script = renderInstallScript(GoldenParams(false));
  EXPECT_THAT(script, HasSubstr("Q0E=\n-----END CERTIFICATE-----\nEOF\n"));
  EXPECT_THAT(script, HasSubstr("(\n  umask 077\n  cat > /etc/zerra/servicenode/cert/node.key <<'EOF'\n"));
}

}  // namespace
}  // namespace zerra::server
