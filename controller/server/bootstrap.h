// The bootstrap script a host runs to become a service node: its parameters and the
// script text. The script writer puts every value in one of four forms only: a
// single-quoted shell word, a line of a quoted here-document, a YAML double-quoted
// text, or a comment; configured values holding control characters are refused
// before a certificate is issued.
#pragma once

#include <string>
#include <vector>

#include "base/err.h"
#include "controller/config/config.h"

namespace zerra::server {

struct debInstall {
  controller::config::AptRepo Repo;
  std::string Package;
  std::string Version;  // empty: not pinned
};

struct bootstrapParams {
  std::string NodeID;
  std::string NodeName;
  std::string ControllerAddr;
  std::string ServerCAPEM;
  std::string CertPEM;               // issue form only
  std::string KeyPEM;                // issue form only
  std::string ExpectedSerial;        // reuse form only: upper-case hex, no leading zeros
  std::vector<debInstall> Packages;  // the agent first
  bool reuse() const { return !ExpectedSerial.empty(); }
};

// The first 12 hex digits of SHA-256 over the five repository fields joined by "|".
std::string repoID(const controller::config::AptRepo& repo);
// A stored decimal serial as upper-case hex without leading zeros ("0" for zero).
Result<std::string> serialHex(const std::string& decimal);
std::string renderInstallScript(const bootstrapParams& p);

// The four forms a value may take in the script.
std::string shellWord(std::string_view value);    // '...' with ' as '\''
std::string yamlQuoted(std::string_view value);   // "..." with escapes
std::string commentText(std::string_view value);  // control characters escaped
// Whether a value may be written at all: no control character.
bool hasControlCharacter(std::string_view value);

}  // namespace zerra::server
