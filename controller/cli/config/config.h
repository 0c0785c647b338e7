// zerracli's configuration: the management address and client limits taken from
// the controller's zerra.conf, and the cached token pair of the token file.
//
//   auto file = config::GetConfig();      // once, at start
//   if (!file) ... "fatal error config file: " + file.error().Message()
//   file->SetToken("a", "r");
//   if (Err e = file->WriteToConf()) ...
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/err.h"
#include "controller/config/config.h"

namespace zerra::cli::config {

struct tokenSet {
  std::string AccessToken;
  std::string RefreshToken;
  bool operator==(const tokenSet&) const = default;
};

struct File {
  std::string ManagementUrl;
  tokenSet Token;
  controller::config::GrpcCliClient Grpc;

  // Replaces the pair in memory only.
  void SetToken(std::string access, std::string refresh);
  // Replaces the token file whole, mode 0600.
  Err WriteToConf() const;
};

// "/var/run/zerrac.token", or $ZERRACLI_TOKEN_FILE when set.
std::string TokenFilePath();
// Whether the token file can be written (or made in its folder); the error names
// the file and ZERRACLI_TOKEN_FILE.
Err CheckTokenFileWritable();

// The token file's text: empty or `null` for no tokens; else one object whose
// members AccessToken and RefreshToken (any letter case) are texts or null.
Result<tokenSet> DecodeTokens(std::string_view text);
// {"AccessToken":"…","RefreshToken":"…"}: no blanks, no final line feed.
std::string EncodeTokens(const tokenSet& tokens);

// Where zerra.conf is looked for: "./config", then "/etc/zerra/controller/config".
// "./config" is passed over, with a warning on `warn`, when its zerra.conf could
// have been planted by someone else.
std::vector<std::string> SearchPaths(std::ostream& warn);

// The token file, zerra.conf found in `paths`, the client limits and the mode.
Result<File> GetConfig(const std::vector<std::string>& paths);
Result<File> GetConfig();

}  // namespace zerra::cli::config
