// The bootstrap script's text. Fixed lines are written as they are; a value reaches
// the script only as a single-quoted shell word, a line of a quoted here-document,
// a YAML double-quoted text or a comment, so nothing in it is ever run or expanded.
#include <openssl/bn.h>
#include <openssl/evp.h>

#include <set>

#include "base/owned.h"
#include "base/text.h"
#include "common/error_handler.h"
#include "controller/server/bootstrap.h"
#include "modules/errors/errors.h"

namespace zerra::server {

namespace config = controller::config;

namespace {

constexpr char kCertDir[] = "/etc/zerra/servicenode/cert";
constexpr char kConfigDir[] = "/etc/zerra/servicenode/config";
constexpr char kAptInstall[] =
    "apt install -y -o Dpkg::Options::=--force-confdef -o Dpkg::Options::=--force-confold";
constexpr char kSourcePatterns[] =
    "/etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources";
// Conflicting sources are only ever removed from the drop-in folder, never the host's main list.
constexpr char kRemovablePatterns[] = "/etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources";

// One shell word made of pieces: fixed text and values single-quoted, variables
// double-quoted, so the word reads as the message with the values literally.
struct Word {
  std::string text;
  Word& lit(std::string_view s) {
    text += shellWord(s);
    return *this;
  }
  Word& var(std::string_view name) {
    text += "\"$";
    text += name;
    text += '"';
    return *this;
  }
};

// Prints the word on standard error.
std::string say(const Word& w, std::string_view indent = "") {
  return std::string(indent) + "printf '%s\\n' " + w.text + " >&2\n";
}

std::string trimNewlines(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

bool hasLine(std::string_view text, std::string_view line) {
  for (size_t at = 0; at <= text.size();) {
    const size_t end = std::min(text.find('\n', at), text.size());
    if (text.substr(at, end - at) == line) return true;
    at = end + 1;
  }
  return false;
}

// `cat > path` of the content through a quoted here-document. The end marker is
// "EOF" unless a line of the content (a CA file may hold any text between its
// blocks) reads so; it would end the document early and run the rest as commands.
std::string hereDoc(std::string_view indent, std::string_view path, const std::string& content) {
  const std::string text = trimNewlines(content);
  std::string marker = "EOF";
  while (hasLine(text, marker)) marker += '_';
  std::string out = std::string(indent) + "cat > " + std::string(path) + " <<'" + marker + "'\n";
  out += text;
  out += "\n" + marker + "\n";
  return out;
}

void writeHeader(std::string& s, const bootstrapParams& p) {
  s += "#!/usr/bin/env bash\n";
  s += "set -euo pipefail\n\n";
  s += "# ZERRA node bootstrap (node_id=" + commentText(p.NodeID) +
       "). Safe to re-run: installs pinned package\n";
  s += p.reuse() ? "# versions, keeps the existing node credential and zerra.conf, and restarts zerrasn.\n"
                 : "# versions, installs the enrollment credential, and restarts zerrasn.\n";
  s += "\n";
}

void writePrerequisites(std::string& s) {
  s += "export DEBIAN_FRONTEND=noninteractive\n";
  s += "apt update </dev/null\n";
  s += std::string(kAptInstall) + " ca-certificates curl gnupg openssl </dev/null\n";
  s += "install -m 0755 -d /etc/apt/keyrings\n\n";
}

void abortIf(std::string& s, std::string_view indent, std::string_view test, std::string_view message) {
  s += std::string(indent) + "if " + std::string(test) + "; then\n";
  s += std::string(indent) + "  zerra_abort \"" + std::string(message) + "\"\n";
  s += std::string(indent) + "fi\n";
}

void writeIdentityGate(std::string& s, const bootstrapParams& p) {
  s += "# ── Node identity assertions ──────────────────────────────────────────────────\n";
  s += "zerra_node_id=" + shellWord(p.NodeID) + "\n";
  s += "zerra_cert=/etc/zerra/servicenode/cert/node.pem\n";
  s += "zerra_installed=0\n";
  s += "if dpkg-query -W -f='${Status}' zerrasn 2>/dev/null | grep -q 'install ok installed'; then\n";
  s += "  zerra_installed=1\n";
  s += "fi\n";
  s += "zerra_abort() {\n";
  s += "  echo \"ERROR: $1\" >&2\n";
  s += "  echo \"This host cannot be enrolled as node ${zerra_node_id} in its current state.\" >&2\n";
  s += "  echo \"To re-purpose it: run UnbindNode for the owning node on the controller, then on this host\" "
       ">&2\n";
  s += "  echo \"  systemctl stop zerrasn; apt purge zerrasn <service debs>; rm -rf /etc/zerra/servicenode\" "
       ">&2\n";
  s += "  echo \"and run this command again with a freshly minted token.\" >&2\n";
  s += "  exit 1\n";
  s += "}\n";
  s += "zerra_cn=\n";
  s += "zerra_serial=\n";
  s += "if [ -f \"$zerra_cert\" ]; then\n";
  s += "  zerra_subject=$(openssl x509 -in \"$zerra_cert\" -noout -subject -nameopt multiline 2>/dev/null || "
       "true)\n";
  abortIf(s, "  ", "[ -z \"$zerra_subject\" ]", "cannot read the existing node certificate at $zerra_cert");
  s += "  zerra_cn=$(printf '%s\\n' \"$zerra_subject\" | sed -n "
       "'/^[[:space:]]*commonName[[:space:]]*=/{s/^[[:space:]]*commonName[[:space:]]*=[[:space:]]*//"
       ";p;q;}')\n";
  s += "  zerra_serial=$(openssl x509 -in \"$zerra_cert\" -noout -serial 2>/dev/null || true)\n";
  s += "  zerra_serial=${zerra_serial#*=}\n";
  s += "  zerra_serial=$(printf '%s' \"$zerra_serial\" | tr '[:lower:]' '[:upper:]' | sed 's/^0*//')\n";
  s += "  zerra_serial=${zerra_serial:-0}\n";
  s += "fi\n";
  if (p.reuse()) {
    s += "zerra_expect_serial=" + shellWord(p.ExpectedSerial) + "\n";
    abortIf(s, "", "[ -z \"$zerra_cn\" ]",
            "the controller already holds a certificate for this node and this host does not have it; "
            "UnbindNode on the controller, then re-run to re-key");
    abortIf(s, "", "[ \"$zerra_cn\" != \"$zerra_node_id\" ]",
            "this host is already enrolled as node $zerra_cn");
    abortIf(
        s, "", "[ \"$zerra_serial\" != \"$zerra_expect_serial\" ]",
        "this host holds certificate serial $zerra_serial, but the controller expects $zerra_expect_serial; "
        "UnbindNode on the controller, then re-run to re-key");
    s += "echo \"Node credential verified; this run installs packages only and leaves certificates "
         "untouched.\" >&2\n";
  } else {
    s += "if [ \"$zerra_installed\" = 1 ]; then\n";
    abortIf(s, "  ", "[ -z \"$zerra_cn\" ]",
            "zerrasn is installed but there is no node certificate at $zerra_cert");
    abortIf(s, "  ", "[ \"$zerra_cn\" != \"$zerra_node_id\" ]",
            "this host is already enrolled as node $zerra_cn");
    s += "fi\n";
  }
  s += "\n";
}

// Whether `existing` (the loop variable) holds every one of the texts.
std::string containsAll(const std::vector<std::string>& texts) {
  std::string out;
  for (const auto& t : texts) {
    if (!out.empty()) out += " && ";
    out += "grep -qsF -- " + shellWord(t) + " \"$existing\"";
  }
  return out;
}

void writeRepository(std::string& s, const config::AptRepo& r) {
  const std::string id = repoID(r);
  const std::string keyring = "/etc/apt/keyrings/zerra-" + id + ".gpg";
  const std::string source = "/etc/apt/sources.list.d/zerra-" + id + ".sources";
  s += "zerra_reuse=\n";
  s += std::string("for existing in ") + kSourcePatterns + "; do\n";
  s += "  [ \"$existing\" = " + source + " ] && continue\n";
  s += "  [ -f \"$existing\" ] || continue\n";
  s += "  if " + containsAll({r.URI, r.Suite, r.Components}) + "; then\n";
  s += "    zerra_reuse=$existing\n";
  s += "    break\n";
  s += "  fi\n";
  s += "done\n";
  s += "if [ -n \"$zerra_reuse\" ]; then\n";
  s += say(Word{}
               .lit("Reusing existing apt source ")
               .var("zerra_reuse")
               .lit(" for " + r.URI + " " + r.Suite + "; leaving it untouched"),
           "  ");
  s += "else\n";
  // An https key URL stays https through redirects.
  const bool https = r.GPGKeyURL.starts_with("https://");
  s += "  key_tmp=$(mktemp)\n";
  s += std::string("  curl ") + (https ? "--proto =https --proto-redir =https " : "") + "-fsSL " +
       shellWord(r.GPGKeyURL) + " | gpg --dearmor --yes -o \"$key_tmp\"\n";
  s += "  if [ -f " + keyring + " ] && cmp -s \"$key_tmp\" " + keyring + "; then\n";
  s += "    echo \"ZERRA APT key " + keyring + " already present; skipping\" >&2\n";
  s += "  else\n";
  s += "    install -m 0644 \"$key_tmp\" " + keyring + "\n";
  s += "  fi\n";
  s += "  rm -f \"$key_tmp\"\n";
  s += "  src_tmp=$(mktemp)\n";
  s += hereDoc("  ", "\"$src_tmp\"",
               "Types: deb\nURIs: " + r.URI + "\nSuites: " + r.Suite + "\nComponents: " + r.Components +
                   "\nArchitectures: " + r.Architectures + "\nSigned-By: " + keyring);
  s += "  if [ -f " + source + " ] && cmp -s \"$src_tmp\" " + source + "; then\n";
  s += "    echo \"ZERRA APT source " + source + " already present; skipping\" >&2\n";
  s += "  else\n";
  s += "    install -m 0644 \"$src_tmp\" " + source + "\n";
  s += "  fi\n";
  s += "  rm -f \"$src_tmp\"\n";
  s += std::string("  for existing in ") + kRemovablePatterns + "; do\n";
  s += "    [ \"$existing\" = " + source + " ] && continue\n";
  s += "    [ -f \"$existing\" ] || continue\n";
  s += "    if " + containsAll({r.URI, r.Suite}) + "; then\n";
  s +=
      say(Word{}.lit("Removing conflicting apt source ").var("existing").lit(" for " + r.URI + " " + r.Suite),
          "      ");
  s += "      rm -f \"$existing\"\n";
  s += "    fi\n";
  s += "  done\n";
  s += "fi\n";
}

void writePackages(std::string& s, const bootstrapParams& p) {
  s += "rm -f /etc/apt/sources.list.d/zerra-*.sources\n";
  std::set<std::string> written;
  for (const auto& pkg : p.Packages)
    if (written.insert(repoID(pkg.Repo)).second) writeRepository(s, pkg.Repo);
  s += "apt update </dev/null\n";
  s += kAptInstall;
  for (const auto& pkg : p.Packages)
    s += " " + shellWord(pkg.Version.empty() ? pkg.Package : pkg.Package + "=" + pkg.Version);
  s += " </dev/null\n\n";
}

void writeCredentials(std::string& s, const bootstrapParams& p) {
  s += std::string("install -m 0755 -d ") + kCertDir + "\n";
  s += hereDoc("", std::string(kCertDir) + "/controller-ca.crt", p.ServerCAPEM);
  if (!p.reuse()) {
    s += hereDoc("", std::string(kCertDir) + "/node.pem", p.CertPEM);
    s += "(\n";
    s += "  umask 077\n";
    s += hereDoc("  ", std::string(kCertDir) + "/node.key", p.KeyPEM);
    s += ")\n";
  }
  s += "\n";
}

void writeAgentConfig(std::string& s, const bootstrapParams& p) {
  const std::string conf = std::string(kConfigDir) + "/zerra.conf";
  s += std::string("install -m 0755 -d ") + kConfigDir + "\n";
  s += "if [ \"$zerra_installed\" = 1 ] && [ -f " + conf + " ]; then\n";
  s += "  echo \"zerra.conf already present; leaving existing config untouched\" >&2\n";
  s += "else\n";
  s += hereDoc("  ", conf,
               "general:\n  node_name: " + yamlQuoted(p.NodeName) + "\ncontroller:\n  address: " +
                   yamlQuoted(p.ControllerAddr) + "\ncertificate:\n  server_ca: " + kCertDir +
                   "/controller-ca.crt\n  node_cert: " + kCertDir + "/node.pem\n  node_key: " + kCertDir +
                   "/node.key");
  s += "fi\n";
  s += "systemctl enable zerrasn\n";
  s += "systemctl restart zerrasn\n";
}

}  // namespace

std::string shellWord(std::string_view value) {
  std::string out = "'";
  for (char c : value) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

std::string yamlQuoted(std::string_view value) {
  return Quote(value);
}

std::string commentText(std::string_view value) {
  return EscapeControl(value);
}

bool hasControlCharacter(std::string_view value) {
  for (unsigned char c : value)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

std::string repoID(const config::AptRepo& r) {
  const std::string joined =
      r.GPGKeyURL + "|" + r.URI + "|" + r.Suite + "|" + r.Components + "|" + r.Architectures;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(joined.data(), joined.size(), digest, &n, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < 6 && i < n; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xf];
  }
  return out;
}

Result<std::string> serialHex(const std::string& decimal) {
  auto refuse = [] {
    return Fail(common::NewError("shared.system.internal",
                                 errors::WithReason("stored certificate serial is not a decimal integer")));
  };
  if (decimal.empty() || decimal.find_first_not_of("0123456789") != std::string::npos) return refuse();
  BIGNUM* raw = nullptr;
  if (BN_dec2bn(&raw, decimal.c_str()) != static_cast<int>(decimal.size())) {
    BN_free(raw);
    return refuse();
  }
  Owned<BIGNUM, BN_free> bn(raw);
  char* hex = BN_bn2hex(bn.get());
  if (hex == nullptr) return refuse();
  std::string out(hex);
  OPENSSL_free(hex);
  const size_t first = out.find_first_not_of('0');
  out = first == std::string::npos ? "0" : out.substr(first);
  return ToUpper(out);
}

std::string renderInstallScript(const bootstrapParams& p) {
  std::string s;
  writeHeader(s, p);
  writePrerequisites(s);
  writeIdentityGate(s, p);
  writePackages(s, p);
  writeCredentials(s, p);
  writeAgentConfig(s, p);
  return s;
}

}  // namespace zerra::server
