/*
 * Checks database records and derives provider names from them. ValidDBConf asks first for the
 * three fields common to the types, then for what the given type needs, and stops at the first one
 * missing; an empty Err means success. For the file types it also rewrites Url through
 * MakeAbsolute.
 */
#include "modules/db/dbconfig/dbconfig.h"

#include <filesystem>
#include <system_error>

#include "base/printf.h"

namespace zerra::dbconfig {
namespace {

Err Missing(const char* field) {
  return Errorf("database config must specify <%s>", field);
}

// Absolute and cleaned, without a trailing separator (except for "/").
Err MakeAbsolute(std::string& path) {
  std::error_code ec;
  // A relative path is resolved against the process's current directory.
  std::filesystem::path abs = std::filesystem::absolute(path, ec);
  if (ec) return Err::New(ec.message());
  // Works on the text alone, so the directory need not exist and links are not followed.
  // "/srv//db/" becomes "/srv/db/", and the loop below takes off the last slash.
  std::string clean = abs.lexically_normal().string();
  while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  path = std::move(clean);
  return {};
}

}  // namespace

Err ValidDBConf(DBConf& conf) {
  if (conf.DBType.empty()) return Missing("DBType");
  if (conf.DBName.empty()) return Missing("DBName");
  if (conf.Url.empty()) return Missing("Url");
  const std::string& type = conf.DBType;
  if (type == "filedb" || type == "tsfiledb") return MakeAbsolute(conf.Url);
  if (type == "mongodb") {
    if (conf.Username.empty()) return Missing("Username");
    if (conf.Password.empty()) return Missing("Password");
    return {};
  }
  if (type == "influxdbv2") {
    if (conf.Organization.empty()) return Missing("Organization");
    if (conf.Token.empty()) return Missing("Token");
    return {};
  }
  if (type == "influxdbv1" || type == "prometheus") return {};
  // Types are compared exactly, so "MongoDB" ends here.
  return Errorf("db type %s not supported", type);
}

std::string GetProviderNameFromConfig(const DBConf& config) {
  return config.DBType;
}

std::string GetInternalProviderName(const DBConf& config) {
  return config.DBType + "\\" + config.Url + "\\" + config.Username;
}

Err CheckFileName(std::string_view what, std::string_view name) {
  if (!name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
      name.find('\0') == std::string_view::npos)
    return {};
  return Errorf("invalid %s name %q: it must not be empty, \".\", \"..\" or hold \"/\"", what, name);
}

}  // namespace zerra::dbconfig
