// Helpers of the bootstrap script's tests: a repository record and a shell run.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <string>
#include <utility>

#include "controller/config/config.h"

namespace zerra::server::test {

inline controller::config::AptRepo Repo(std::string uri, std::string arch = "amd64") {
  return {.GPGKeyURL = "https://repo.example/key.gpg",
          .URI = std::move(uri),
          .Suite = "stable",
          .Components = "main",
          .Architectures = std::move(arch)};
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
