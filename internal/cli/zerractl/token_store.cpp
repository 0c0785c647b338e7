#include "internal/cli/zerractl/token_store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/file.h"
#include "base/json.h"
#include "base/oserror.h"
#include "base/path.h"
#include "base/printf.h"

namespace zerra::zerractl {
namespace {

std::string Getenv(const char* var) {
  const char* v = std::getenv(var);
  return v ? v : "";
}

// The folder of last resort, private to this user: a fixed name in a shared
// temporary folder could be made first, or replaced by a link, by another user.
std::string PrivateTempDir() {
  std::string tmp = Getenv("TMPDIR");
  if (tmp.empty()) tmp = "/tmp";
  return JoinPath({tmp, Sprintf("zerractl-%d", ::geteuid())});
}

Err NotPrivate(const std::string& dir) {
  return Errorf("refusing token folder %s: not a private folder of this user", dir);
}

// For a token file in the private temporary folder: the folder must be a real folder
// of this user that nobody else may enter. `create` makes it (0700) when missing;
// otherwise a missing folder is fine (there is nothing to read).
Err CheckPrivateDir(const std::string& path, bool create) {
  const std::string dir = DirPath(path);
  if (dir != PrivateTempDir()) return Err();
  if (create) {
    if (Err e = MakeDirAll(DirPath(dir), 0700)) return e;
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
      return Errorf("%s", OsErrorText("mkdir", dir, errno));
  }
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT && !create) return Err();
    return Errorf("%s", OsErrorText("stat", dir, errno));
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) return NotPrivate(dir);
  return Err();
}

Err TypeError(std::string_view what, std::string_view where) {
  return Errorf("json: cannot unmarshal %s into %s of type string", what, where);
}

// A string member of an entry; null leaves it empty, other members are ignored.
Err ReadToken(const json::Value& entry, const char* key, std::string& out) {
  auto it = entry.find(key);
  if (it == entry.end() || it->is_null()) return Err();
  if (!it->is_string()) return TypeError(it->type_name(), Sprintf("token field %s", key));
  out = it->get<std::string>();
  return Err();
}

Result<TokenMap> Decode(std::string_view text) {
  auto doc = json::Parse(text);
  if (!doc) return Fail(doc.error());
  TokenMap out;
  if (doc->is_null()) return out;
  if (!doc->is_object())
    return Fail(Errorf("json: cannot unmarshal %s into the token store, an object", doc->type_name()));
  for (const auto& [endpoint, entry] : doc->items()) {
    TokenSet& set = out[endpoint];
    if (entry.is_null()) continue;
    if (!entry.is_object())
      return Fail(Errorf("json: cannot unmarshal %s into the token entry %q, an object", entry.type_name(),
                         endpoint));
    if (Err e = ReadToken(entry, "access_token", set.AccessToken)) return Fail(e);
    if (Err e = ReadToken(entry, "refresh_token", set.RefreshToken)) return Fail(e);
  }
  return out;
}

std::string Encode(const TokenMap& tokens) {
  json::Value doc = json::Value::object();
  for (const auto& [endpoint, set] : tokens)
    doc[endpoint] = {{"access_token", set.AccessToken}, {"refresh_token", set.RefreshToken}};
  return json::Marshal(doc, 2) + "\n";
}

}  // namespace

std::string DefaultTokenPath() {
  if (std::string v = Getenv("ZERRACTL_TOKEN_FILE"); !v.empty()) return v;
  const std::string xdg = Getenv("XDG_CONFIG_HOME");
  const std::string home = Getenv("HOME");
  // The configuration folder: an absolute XDG_CONFIG_HOME, else HOME/.config; a
  // relative XDG_CONFIG_HOME means there is none.
  std::string config;
  if (!xdg.empty()) {
    if (xdg.starts_with('/')) config = xdg;
  } else if (!home.empty()) {
    config = home + "/.config";
  }
  if (!config.empty()) return JoinPath({config, "zerra", "zerractl", "tokens.json"});
  if (!home.empty()) return JoinPath({home, ".zerra", "zerractl", "tokens.json"});
  return JoinPath({PrivateTempDir(), "tokens.json"});
}

Result<TokenMap> TokenStore::loadAll() const {
  const std::string path = Path.empty() ? DefaultTokenPath() : Path;
  if (Err e = CheckPrivateDir(path, false)) return Fail(e);
  auto text = ReadFile(path);
  if (!text) {
    if (text.error().Is(ErrNotExist)) return TokenMap{};
    return Fail(text.error());
  }
  if (text->empty()) return TokenMap{};
  return Decode(*text);
}

Err TokenStore::writeAll(const TokenMap& tokens) const {
  const std::string path = Path.empty() ? DefaultTokenPath() : Path;
  if (Err e = CheckPrivateDir(path, true)) return e;
  if (Err e = MakeDirAll(DirPath(path), 0700)) return e;
  return WriteFileAtomic(path, Encode(tokens), 0600, FileModePolicy::kForceMode);
}

Result<TokenSet> TokenStore::Load(const std::string& endpoint) const {
  auto all = loadAll();
  if (!all) return Fail(all.error());
  auto it = all->find(endpoint);
  return it == all->end() ? TokenSet{} : it->second;
}

Err TokenStore::Save(const std::string& endpoint, const std::string& access,
                     const std::string& refresh) const {
  auto all = loadAll();
  if (!all) return all.error();
  if (access.empty() && refresh.empty())
    all->erase(endpoint);
  else
    (*all)[endpoint] = TokenSet{access, refresh};
  return writeAll(*all);
}

Err TokenStore::Clear(const std::string& endpoint) const {
  return Save(endpoint, "", "");
}

}  // namespace zerra::zerractl
