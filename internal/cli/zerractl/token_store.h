// zerractl's token file: one access and refresh token pair per endpoint, in a JSON
// object keyed by the resolved endpoint, readable by its owner only.
#pragma once

#include <map>
#include <string>

#include "base/err.h"

namespace zerra::zerractl {

struct TokenSet {
  std::string AccessToken;   // "access_token"
  std::string RefreshToken;  // "refresh_token"
};

using TokenMap = std::map<std::string, TokenSet>;

// The token file's path: "ZERRACTL_TOKEN_FILE" when non-empty, else under the
// user's configuration or home folder, else in a private folder of the user under
// TMPDIR (or /tmp).
std::string DefaultTokenPath();

struct TokenStore {
  std::string Path;  // empty: DefaultTokenPath()

  // The endpoint's pair; two empty texts when it has none.
  Result<TokenSet> Load(const std::string& endpoint) const;
  // Sets the endpoint's pair, or removes it when both are empty, and rewrites the file.
  Err Save(const std::string& endpoint, const std::string& access, const std::string& refresh) const;
  Err Clear(const std::string& endpoint) const;

  // A missing or empty file, or JSON null, is an empty store.
  Result<TokenMap> loadAll() const;
  // Replaces the file atomically, mode 0600 (missing folders 0700).
  Err writeAll(const TokenMap& tokens) const;
};

}  // namespace zerra::zerractl
