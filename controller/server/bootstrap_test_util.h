// Helpers of the bootstrap script's tests: a repository record, the controller's
// install settings and a shell run.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <string>
#include <utility>

#include "controller/config/config.h"
#include "controller/server/cert_test_util.h"

namespace zerra::server::test {

inline controller::config::AptRepo Repo(std::string uri, std::string arch = "amd64") {
  return {.GPGKeyURL = "https://repo.example/key.gpg",
          .URI = std::move(uri),
          .Suite = "stable",
          .Components = "main",
          .Architectures = std::move(arch)};
}

// What the controller needs to render a script: its address, the agent's
// repository and the node CA of `pki`, certificates for 8760h, and a fixed
// controller CA text (with trailing blank lines) to find in the script.
inline void SetInstallSettings(controller::config::Conf& c, const TestPKI& pki) {
  c.ServiceNode.AdvertiseAddress = "[::1]:52762";
  c.ServiceNode.Install.AptRepo = Repo("https://repo.example/apt");
  c.ServiceNode.MTls.NodeCACert = controller::config::Certificate(X509_dup(pki.ca.get()));
  c.ServiceNode.MTls.NodeCAKey = controller::config::ParsePrivateKey(tc::KeyPKCS8PEM(pki.caKey)).value();
  c.ServiceNode.MTls.NodeCertTTL = std::chrono::hours(8760);
  c.ServiceNode.MTls.ServerCABytes = "-----BEGIN CERTIFICATE-----\nQ0E=\n-----END CERTIFICATE-----\n\n\n";
}

// Runs a shell command line; its exit status and combined output.
inline std::pair<int, std::string> Shell(const std::string& cmd) {
  std::string out;
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return {-1, ""};
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int status = pclose(p);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

}  // namespace zerra::server::test
