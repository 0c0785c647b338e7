// The bootstrap script run by real bash and openssl in a private mount namespace:
// temporary folders stand in for /etc/apt and /etc/zerra, and stubs for dpkg-query,
// apt, systemctl, curl and gpg come first on PATH and record their arguments.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "controller/server/bootstrap.h"
#include "controller/server/bootstrap_test_util.h"
#include "controller/server/cert_test_util.h"
#include "testing/fixture/sandbox.h"
#include "testing/fixture/tempdir.h"

namespace zerra::server {
namespace {

using test::Repo;
using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;

// Serves both as the node's ID in the script and as the common name of host certificates that
// should count as this node's own.
constexpr char kNodeID[] = "3f2a9c1e-0000-4000-8000-00000000000a";

using Sandbox = testing::ScriptSandbox;

// Fills only the fields of the chosen form, as buildBootstrapParams does. The expected serial FF
// is 255 in decimal, so a host certificate made with serial "255" matches it.
bootstrapParams Params(bool reuse) {
  bootstrapParams p;
  p.NodeID = kNodeID;
  p.NodeName = "edge-01";
  // The brackets and colons of an IPv6 address mean something in YAML, so this value also
  // exercises the quoting in zerra.conf.
  p.ControllerAddr = "[::1]:52762";
  p.ServerCAPEM = "CA\n";
  if (reuse) {
    p.ExpectedSerial = "FF";
  } else {
    p.CertPEM = "NODE CERT\n";
    p.KeyPEM = "NODE KEY\n";
  }
  p.Packages = {{Repo("https://repo.example/apt"), "zerrasn", "1.2"}};
  return p;
}

class BootstrapSandbox : public ::testing::Test {
 protected:
  // A skip in SetUp keeps the test body from running, so no test gets as far as starting a sandbox
  // on such a machine.
  void SetUp() override {
    if (!Sandbox::Possible())
      GTEST_SKIP() << "this machine forbids private mount namespaces to unprivileged users";
  }
  // A host certificate with this serial (decimal) and common name.
  std::string Cert(const std::string& serial, const std::string& cn) {
    return test::tc::CertPEM(pki.Client(serial, cn));
  }
  // Nothing of the enrollment reached the host's folders.
  void ExpectNothingWritten(Sandbox& box) {
    // The keyrings folder may be missing or empty, since both mean that no key was stored. The
    // sources folder must exist, because fs::is_empty throws for a missing path.
    EXPECT_TRUE(!box.Exists("apt/keyrings") || fs::is_empty(box.Root() + "/apt/keyrings"));
    EXPECT_TRUE(fs::is_empty(box.Root() + "/apt/sources.list.d"));
    EXPECT_FALSE(box.Exists("zerra/servicenode/config"));
    EXPECT_FALSE(box.Exists("zerra/servicenode/cert/controller-ca.crt"));
    // No recorded curl call shows that the script stopped before the key download, not merely
    // before its last steps.
    EXPECT_FALSE(box.Exists("calls/curl"));
  }

  test::TestPKI pki;
};

// Crosses the script's form, whether the agent is installed, and the certificate on the host. A
// refusal has to come before anything is written or any service is restarted; a pass has to go
// through to the restart.
TEST_F(BootstrapSandbox, IdentityGate) {
  struct Case {
    std::string name;
    bool reuse;
    bool installed;
    std::string cert;  // the host's node.pem, empty: none
    int rc;
    std::string message;
  };
  // A std::string, so that the expected messages can be joined with +.
  const std::string ours = kNodeID;
  // Serials are given in decimal but reported in hex: 254 appears as FE and 255 as FF. In the
  // issue form the common name decides, and a foreign certificate is refused only when the agent
  // is installed. The last name holds shell syntax that must come out in the message as plain
  // text.
  const std::vector<Case> cases = {
      {"issue, installed, another node's certificate", false, true, Cert("77", "other-node"), 1,
       "ERROR: this host is already enrolled as node other-node\nThis host cannot be enrolled as node " +
           ours + " in its current state.\n"},
      {"reuse, no certificate", true, false, "", 1,
       "ERROR: the controller already holds a certificate for this node and this host does not have it; "
       "UnbindNode on the controller, then re-run to re-key\n"},
      {"reuse, another serial", true, true, Cert("254", ours), 1,
       "ERROR: this host holds certificate serial FE, but the controller expects FF; UnbindNode on the "
       "controller, then re-run to re-key\n"},
      {"reuse, the expected serial", true, true, Cert("255", ours), 0,
       "Node credential verified; this run installs packages only and leaves certificates untouched.\n"},
      {"issue, installed, no certificate", false, true, "", 1,
       "ERROR: zerrasn is installed but there is no node certificate at "
       "/etc/zerra/servicenode/cert/node.pem\n"},
      {"issue, not installed, a foreign certificate", false, false, Cert("77", "other-node"), 0, ""},
      {"issue, installed, a certificate whose name tries to run", false, true,
       Cert("77", "$(touch a) `touch b` \"; touch c"), 1,
       "ERROR: this host is already enrolled as node $(touch a) `touch b` \"; touch c\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh sandbox for each case, so that files and recorded calls do not carry over to the
    // next one.
    Sandbox box;
    if (c.installed) box.Installed();
    if (!c.cert.empty()) box.HostCert(c.cert);
    auto [rc, out] = box.Run(renderInstallScript(Params(c.reuse)));
    EXPECT_EQ(rc, c.rc) << out;
    // An empty message matches any output, so the case without one is judged by its exit code and
    // the files below.
    EXPECT_THAT(out, HasSubstr(c.message));
    EXPECT_TRUE(fs::is_empty(box.Root() + "/marks")) << "the host's certificate name was run";
    if (c.rc != 0) {
      ExpectNothingWritten(box);
      EXPECT_FALSE(box.Exists("calls/systemctl"));
    } else {
      // The two passing cases cover one form each, so the controller's CA is expected from the
      // reuse form as well, although that form leaves the node's certificate alone.
      EXPECT_EQ(box.Read("calls/systemctl"), "enable zerrasn\nrestart zerrasn\n");
      EXPECT_EQ(box.Read("zerra/servicenode/cert/controller-ca.crt"), "CA\n");
    }
  }
}

TEST_F(BootstrapSandbox, HostSerialIsNormalised) {
  // openssl prints upper case without padding; a host tool printing "00ff" must compare equal too.
  Sandbox box;
  box.Installed();
  box.HostCert(Cert("255", kNodeID));
  // The stub answers only calls that ask for the serial and passes the rest to the real openssl,
  // so the common name is still read from the certificate. The absolute path keeps the stub, which
  // comes first on PATH, from calling itself. "00ff" equals FF only after both upper-casing and
  // dropping the leading zeros.
  box.Stub("openssl",
           "for a in \"$@\"; do [ \"$a\" = -serial ] && { printf 'serial=00ff\\n'; exit 0; }; done\n"
           "exec /usr/bin/openssl \"$@\"\n");
  auto [rc, out] = box.Run(renderInstallScript(Params(true)));
  EXPECT_EQ(rc, 0) << out;
  EXPECT_THAT(out, HasSubstr("Node credential verified;"));
}

TEST_F(BootstrapSandbox, IssueFormWritesTheCredentialAndKeepsAnExistingConfig) {
  Sandbox box;
  auto [rc, out] = box.Run(renderInstallScript(Params(false)));
  ASSERT_EQ(rc, 0) << out;
  EXPECT_EQ(box.Read("zerra/servicenode/cert/node.pem"), "NODE CERT\n");
  EXPECT_EQ(box.Read("zerra/servicenode/cert/node.key"), "NODE KEY\n");
  struct stat st {};
  ASSERT_EQ(stat((box.Root() + "/zerra/servicenode/cert/node.key").c_str(), &st), 0);
  // The mask drops the file type bits from st_mode; what is left must let only the owner read and
  // write the private key.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The whole file is compared. Its paths are those the script sees under /etc/zerra, while the
  // test reads the same files below the sandbox's root.
  EXPECT_EQ(box.Read("zerra/servicenode/config/zerra.conf"),
            "general:\n  node_name: \"edge-01\"\ncontroller:\n  address: \"[::1]:52762\"\ncertificate:\n"
            "  server_ca: /etc/zerra/servicenode/cert/controller-ca.crt\n"
            "  node_cert: /etc/zerra/servicenode/cert/node.pem\n"
            "  node_key: /etc/zerra/servicenode/cert/node.key\n");

  // Installed now, with its own certificate and an edited configuration: kept.
  box.Installed();
  // Takes the place of the "NODE CERT" text from the first run, which is no real certificate. Its
  // common name must be this node's; the serial may be anything, because the issue form carries no
  // expected one.
  box.HostCert(Cert("12", kNodeID));
  // The text differs from what the script would generate, so an overwrite would show.
  box.Write("zerra/servicenode/config/zerra.conf", "edited\n");
  auto [rc2, out2] = box.Run(renderInstallScript(Params(false)));
  ASSERT_EQ(rc2, 0) << out2;
  EXPECT_THAT(out2, HasSubstr("zerra.conf already present; leaving existing config untouched\n"));
  EXPECT_EQ(box.Read("zerra/servicenode/config/zerra.conf"), "edited\n");
}

TEST_F(BootstrapSandbox, ConflictingSourcesAndTheKeyDownload) {
  Sandbox box;
  // Shares the URI and suite named in the removal message. The same line goes into both lists
  // below, so the different outcome depends on the file alone.
  const std::string conflicting = "deb https://repo.example/apt stable other\n";
  box.Write("apt/sources.list.d/old.list", conflicting);
  box.Write("apt/sources.list", conflicting);
  auto [rc, out] = box.Run(renderInstallScript(Params(false)));
  ASSERT_EQ(rc, 0) << out;
  EXPECT_THAT(out, HasSubstr("Removing conflicting apt source /etc/apt/sources.list.d/old.list for "
                             "https://repo.example/apt stable\n"));
  EXPECT_FALSE(box.Exists("apt/sources.list.d/old.list"));
  EXPECT_EQ(box.Read("apt/sources.list"), conflicting) << "the host's main list is never removed";
  // Keyring and source file are both named after the ID derived from the repository's fields, so
  // it is computed here instead of being written out.
  const std::string id = repoID(Repo("https://repo.example/apt"));
  EXPECT_EQ(box.Read("apt/keyrings/zerra-" + id + ".gpg"), "ARMORED KEY");
  EXPECT_THAT(box.Read("apt/sources.list.d/zerra-" + id + ".sources"),
              HasSubstr("URIs: https://repo.example/apt\n"));
  // An https key URL: curl may not leave https, redirects included.
  EXPECT_EQ(box.Read("calls/curl"),
            "--proto =https --proto-redir =https -fsSL https://repo.example/key.gpg\n");
  // The order matters: the tools are installed first, and the second update lets apt learn of the
  // new source before the pinned package is requested from it. The two dpkg options keep
  // configuration files already on the host without asking.
  EXPECT_EQ(box.Read("calls/apt"),
            "update\ninstall -y -o Dpkg::Options::=--force-confdef -o Dpkg::Options::=--force-confold "
            "ca-certificates curl gnupg openssl\nupdate\ninstall -y -o Dpkg::Options::=--force-confdef -o "
            "Dpkg::Options::=--force-confold zerrasn=1.2\n");

  // Run again, now holding a real certificate: the key is found as it is.
  box.HostCert(Cert("12", kNodeID));
  auto [rc2, out2] = box.Run(renderInstallScript(Params(false)));
  ASSERT_EQ(rc2, 0) << out2;
  EXPECT_THAT(out2,
              HasSubstr("ZERRA APT key /etc/apt/keyrings/zerra-" + id + ".gpg already present; skipping"));
  // The script removes its own source files first, so the source is written anew.
  EXPECT_TRUE(box.Exists("apt/sources.list.d/zerra-" + id + ".sources"));
}

TEST_F(BootstrapSandbox, ValuesAreNeverRun) {
  Sandbox box;
  // Each value tries a command substitution, backticks, quotes, a backslash, ";" and spaces.
  auto evil = [&](const std::string& tag) {
    // For the tag "id", a run substitution would create marks/id-a and run backticks marks/id-b,
    // so a leftover file tells which field was executed. The echo leaves no file; the last check
    // of the test looks for its output.
    return tag + "$(touch " + box.Root() + "/marks/" + tag + "-a) `touch " + box.Root() + "/marks/" + tag +
           "-b` \"q\" 'q' \\ ; echo " + tag + "-c";
  };
  // renderInstallScript is called directly, without the checks on configured values, so this test
  // rests on the quoting alone.
  bootstrapParams p = Params(false);
  p.NodeID = evil("id");
  p.NodeName = evil("name");
  p.ControllerAddr = evil("addr");
  controller::config::AptRepo r{.GPGKeyURL = evil("key"),
                                .URI = evil("uri"),
                                .Suite = evil("suite"),
                                .Components = evil("comp"),
                                .Architectures = evil("arch")};
  p.Packages = {{r, evil("pkg"), evil("ver")}};
  // A conflicting source so the removal message prints the uri and suite.
  box.Write("apt/sources.list.d/old.list", r.URI + " " + r.Suite + "\n");
  auto [rc, out] = box.Run(renderInstallScript(p));
  EXPECT_EQ(rc, 0) << out;
  EXPECT_TRUE(fs::is_empty(box.Root() + "/marks")) << "a value was run";
  EXPECT_THAT(out, HasSubstr("Removing conflicting apt source /etc/apt/sources.list.d/old.list for " + r.URI +
                             " " + r.Suite + "\n"));
  // The commands must receive the text exactly as it was set: quoting that altered a character
  // would fail here even if nothing was run.
  EXPECT_THAT(box.Read("calls/apt"), HasSubstr(p.Packages[0].Package + "=" + p.Packages[0].Version + "\n"));
  EXPECT_THAT(box.Read("calls/curl"), HasSubstr("-fsSL " + r.GPGKeyURL + "\n"));
  const std::string id = repoID(r);
  EXPECT_THAT(box.Read("apt/sources.list.d/zerra-" + id + ".sources"),
              HasSubstr("Suites: " + r.Suite + "\n"));
  // The address contains double quotes and a backslash, which a YAML double-quoted text has to
  // escape, so it is compared in its escaped form.
  EXPECT_THAT(box.Read("zerra/servicenode/config/zerra.conf"),
              HasSubstr("  address: " + yamlQuoted(p.ControllerAddr)));
  // The added line feed lets the pattern match on the first line too. A run echo would print
  // "uri-c" alone on a line, whereas the removal message shows it in the middle of a longer one.
  EXPECT_THAT("\n" + out, Not(::testing::ContainsRegex("\n[a-z]+-c\n"))) << "an echo ran";
}

// File contents go in through here-documents: a content line that reads like the
// end marker must stay data, never become commands of the script.
TEST_F(BootstrapSandbox, ContentLinesLikeTheEndMarkerStayData) {
  Sandbox box;
  const std::string run = "touch " + box.Root() + "/marks/";
  bootstrapParams p = Params(false);
  // If the here-document ended at the EOF line, the touch line after it would run as a command and
  // leave a file in marks.
  p.ServerCAPEM = "# bundle\nEOF\n" + run + "ca\n-----BEGIN CERTIFICATE-----\nQ0E=\n-----END CERTIFICATE-----\n";
  // Holds both EOF and EOF_, so a marker made unique by adding a single underscore would still
  // collide.
  p.CertPEM = "EOF\n" + run + "cert\nEOF_\n";
  // The marker text is the whole content, without a final line feed. A here-document consists of
  // full lines, so the file is expected as "EOF\n" below, while the other two come back byte for
  // byte.
  p.KeyPEM = "EOF";
  auto [rc, out] = box.Run(renderInstallScript(p));
  EXPECT_EQ(rc, 0) << out;
  EXPECT_TRUE(fs::is_empty(box.Root() + "/marks")) << "a content line was run";
  EXPECT_EQ(box.Read("zerra/servicenode/cert/controller-ca.crt"), p.ServerCAPEM);
  EXPECT_EQ(box.Read("zerra/servicenode/cert/node.pem"), p.CertPEM);
  EXPECT_EQ(box.Read("zerra/servicenode/cert/node.key"), "EOF\n");
}

}  // namespace
}  // namespace zerra::server
