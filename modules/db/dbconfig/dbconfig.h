// Connection settings of one database (document or time-series store), their
// check, and the names derived from them.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/err.h"

namespace zerra::dbconfig {

struct DBConf {
  std::string DBType{};  // "filedb", "mongodb", "tsfiledb", "influxdbv1", "influxdbv2", "prometheus"
  std::string DBName{};  // key of the registries
  std::string Url{};     // host:port, or a directory for the file types (absolute once checked)
  std::string Username{};
  std::string Password{};
  std::string Organization{};
  std::string Token{};

  friend bool operator==(const DBConf&, const DBConf&) = default;
};

struct AllDBConfs {
  std::map<std::string, DBConf> DBConfs;
};

// Checks the record; for the file types rewrites Url in place to its absolute, cleaned form.
Err ValidDBConf(DBConf& conf);

// The provider's name: the type.
std::string GetProviderNameFromConfig(const DBConf& config);

// The provider key "type\url\username": databases of one type on one server under
// one user share a provider.
std::string GetInternalProviderName(const DBConf& config);

// The file stores turn database and collection names into path components: a
// name must be a plain file name, not empty, "." or "..", without "/" or NUL.
// `what` names the kind in the error ("collection", "database").
Err CheckFileName(std::string_view what, std::string_view name);

}  // namespace zerra::dbconfig
