/*
 * Builds the record zerracli starts with from two sources, the token file and zerra.conf.
 * GetConfig reads the tokens first and stops at the first error, so a bad token file is reported
 * before a bad zerra.conf. DecodeTokens and EncodeTokens are the two directions of the token
 * file's format. Reading, writing and the writability check all ask TokenFilePath for the
 * location, which looks at the environment on each call, so the variable must not change between
 * them.
 */
#include "controller/cli/config/config.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <iostream>

#include "base/file.h"
#include "base/json.h"
#include "base/oserror.h"
#include "base/path.h"
#include "base/printf.h"
#include "modules/config/config.h"

namespace zerra::cli::config {

namespace cc = ::zerra::controller::config;

namespace {

// Said wherever the token file fails: a user without root cannot use the default one.
constexpr char kTokenFileHint[] = " (set ZERRACLI_TOKEN_FILE to use another token file)";

// Tokens are a few kilobytes; anything far larger is not a token file.
constexpr size_t kMaxTokenFile = 1 << 20;

// Used for error messages only; whatever passes none of the tests is called null.
std::string_view KindName(const json::Value& v) {
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "bool";
  if (v.is_number()) return "number";
  return "null";
}

// Whether a file could have been put there or changed by someone other than this
// user and root.
bool Untrusted(const struct stat& st) {
  // The owner counts as well as the mode, because an owner can loosen the mode later. A root-owned
  // 0644 file passes for every user; 0666 fails on the write bits whoever owns it.
  return (st.st_uid != ::geteuid() && st.st_uid != 0) || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

}  // namespace

void File::SetToken(std::string access, std::string refresh) {
  Token.AccessToken = std::move(access);
  Token.RefreshToken = std::move(refresh);
}

Err File::WriteToConf() const {
  return WriteFileAtomic(TokenFilePath(), EncodeTokens(Token), 0600, FileModePolicy::kForceMode);
}

Err CheckTokenFileWritable() {
  const std::string path = TokenFilePath();
  // Without O_CREAT or O_TRUNC the check leaves the stored tokens as they are. O_NONBLOCK keeps
  // the open from hanging when the path is a FIFO that nobody reads.
  const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0) {
    ::close(fd);
    return Err();
  }
  // Only a missing file leads on to the folder test; any other error, such as EACCES, is final.
  if (errno != ENOENT)
    return Errorf("cannot write the token file: %s%s", OsErrorText("open", path, errno), kTokenFileHint);
  // A new file: one must be creatable in its folder.
  std::string probe = JoinPath({DirPath(path), ".zerracli-probe-XXXXXX"});
  // mkostemp replaces the X's in place, so probe then holds the real name that unlink needs.
  const int t = ::mkostemp(probe.data(), O_CLOEXEC);
  if (t < 0)
    return Errorf("cannot write the token file: %s%s", OsErrorText("create", path, errno), kTokenFileHint);
  ::close(t);
  ::unlink(probe.c_str());
  return Err();
}

std::string TokenFilePath() {
  const char* p = std::getenv("ZERRACLI_TOKEN_FILE");
  // An empty variable counts as unset.
  return p && *p ? p : "/var/run/zerrac.token";
}

Result<tokenSet> DecodeTokens(std::string_view text) {
  tokenSet t;
  if (text.empty()) return t;
  // Checked before parsing; a text of exactly 1048576 bytes still passes.
  if (text.size() > kMaxTokenFile) return Fail(Errorf("larger than %d bytes", kMaxTokenFile));
  auto v = json::Parse(text);
  if (!v) return Fail(v.error());
  if (v->is_null()) return t;
  if (!v->is_object()) return Fail(Errorf("want a JSON object, got %s", KindName(*v)));
  for (const auto& [key, member] : v->items()) {
    std::string* dst = nullptr;
    // Both spellings of a key write to the same field, so the later one wins: AccessToken "a"
    // followed by accessToken "b" gives "b".
    if (::strcasecmp(key.c_str(), "AccessToken") == 0) dst = &t.AccessToken;
    if (::strcasecmp(key.c_str(), "RefreshToken") == 0) dst = &t.RefreshToken;
    if (!dst) continue;
    // Null clears instead of being skipped, so it also undoes an earlier spelling of the key.
    if (member.is_null()) {
      dst->clear();
    } else if (member.is_string()) {
      *dst = member.get<std::string>();
    } else {
      return Fail(Errorf("member %q: want a text, got %s", key, KindName(member)));
    }
  }
  return t;
}

std::string EncodeTokens(const tokenSet& tokens) {
  std::string out = "{\"AccessToken\":";
  json::AppendString(out, tokens.AccessToken);
  out += ",\"RefreshToken\":";
  json::AppendString(out, tokens.RefreshToken);
  out += "}";
  return out;
}

std::vector<std::string> SearchPaths(std::ostream& warn) {
  std::vector<std::string> paths = cc::DefaultConfigPaths();
  const std::string local = paths.front();
  const std::string file = local + "/zerra.conf";
  struct stat fst {
  }, dst{};
  // With no file there, "./config" stays in the list and no warning is given.
  if (::stat(file.c_str(), &fst) != 0) return paths;  // nothing to plant there
  // A zerra.conf in the working directory would receive the token and the password.
  if (Untrusted(fst) || ::stat(local.c_str(), &dst) != 0 || Untrusted(dst)) {
    warn << Sprintf("warning: ignoring %s: not owned by you or root, or writable by others\n", file);
    // Only the first entry, the local folder, is dropped; the search goes on with the rest.
    paths.erase(paths.begin());
  }
  return paths;
}

Result<File> GetConfig(const std::vector<std::string>& paths) {
  const std::string token_path = TokenFilePath();
  std::string text;
  if (auto bytes = ReadFile(token_path)) {
    // A missing token file leaves text empty, which DecodeTokens turns into an empty pair.
    text = std::move(*bytes);
  } else if (!bytes.error().Is(ErrNotExist)) {
    return Fail(Errorf("%w%s", bytes.error(), kTokenFileHint));
  }
  auto tokens = DecodeTokens(text);
  if (!tokens) return Fail(Errorf("token file %s: %w", token_path, tokens.error()));

  auto loader = ::zerra::config::Init<cc::Conf>("zerra.conf", ::zerra::config::FileTypeYAML, paths);
  if (!loader) return Fail(loader.error());
  const cc::Conf conf = (*loader)->Get();
  auto grpc = cc::ResolveCliGrpc(conf.Grpc.Cli);
  if (!grpc) return Fail(grpc.error());
  if (conf.Mode != "" && conf.Mode != "pro" && conf.Mode != "dev") return Fail(Err::New("invalid dev mode"));

  File f;
  f.ManagementUrl = conf.API.GrpcManagerUrl;
  // An address in zerra.conf wins over the mode; an empty mode gets the same port as "pro".
  if (f.ManagementUrl.empty()) f.ManagementUrl = conf.Mode == "dev" ? "localhost:12766" : "localhost:52766";
  f.Token = std::move(*tokens);
  f.Grpc = *grpc;
  return f;
}

Result<File> GetConfig() {
  return GetConfig(SearchPaths(std::cerr));
}

}  // namespace zerra::cli::config
