/*
 * Reads files from disk and turns the outcome into an HTTP status, and screens the paths that lead
 * to them. hasPathTrick judges the text of a path alone, while resolveInside asks the file system
 * and compares the resolved results. fileAnswer runs neither check, so its caller has to settle
 * the path first. It holds the whole file in memory before it writes a status, so a read that
 * fails halfway can still become an error answer.
 */
#include "controller/api/restful/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <cerrno>
#include <utility>

namespace zerra::restful {

std::string extensionOf(std::string_view path) {
  // Cutting to the last segment first keeps dots in folder names out: "/v1.2/readme" gives "", not
  // ".2/readme".
  const std::string_view last = path.substr(path.rfind('/') + 1);  // npos + 1 == 0
  const size_t dot = last.rfind('.');
  if (dot == std::string_view::npos) return "";
  std::string ext(last.substr(dot));
  // The unsigned char parameter matters: std::tolower is undefined for the negative values a plain
  // char can hold.
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  return ext;
}

std::string_view contentTypeOf(std::string_view path) {
  // Keys are lower-case with their dot, the form extensionOf returns. The size must match the
  // rows: a spare row would have an empty key and match paths without an extension.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 30> kTypes = {{
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".cjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".map", "application/json"},
      {".json", "application/json"},
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".xml", "text/xml; charset=utf-8"},
      {".txt", "text/plain; charset=utf-8"},
      {".webmanifest", "application/manifest+json"},
      {".ico", "image/vnd.microsoft.icon"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".svg", "image/svg+xml"},
      {".webp", "image/webp"},
      {".avif", "image/avif"},
      {".bmp", "image/bmp"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".eot", "application/vnd.ms-fontobject"},
      {".wasm", "application/wasm"},
      {".mp4", "video/mp4"},
      {".webm", "video/webm"},
      {".mp3", "audio/mpeg"},
      {".pdf", "application/pdf"},
  }};
  const std::string ext = extensionOf(path);
  for (const auto& [e, type] : kTypes)
    if (e == ext) return type;
  return "application/octet-stream";
}

bool hasPathTrick(std::string_view path, bool backslash) {
  if (path.find('\0') != std::string_view::npos) return true;
  if (backslash && path.find('\\') != std::string_view::npos) return true;
  for (size_t start = 0; start <= path.size();) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    // Whole segments are compared, so "a/../b" is caught while "a..b" passes.
    if (path.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

std::optional<std::string> resolveInside(const std::string& root, std::string_view rel) {
  char base[PATH_MAX], target[PATH_MAX];
  // The root is resolved too, or a root reached through a link would never be a prefix of its own
  // files.
  if (::realpath(root.c_str(), base) == nullptr) return std::nullopt;
  const std::string path = root + "/" + std::string(rel);
  if (::realpath(path.c_str(), target) == nullptr) return std::nullopt;
  const std::string_view b(base), t(target);
  // "/" already ends in the separator, so the test below would look one byte too far and refuse
  // "/etc".
  if (b == "/") return std::string(t);
  // The byte after the prefix must be a slash: with base "/srv/web", "/srv/web/a.js" passes and
  // "/srv/web2/a.js" does not.
  if (!t.starts_with(b) || (t.size() > b.size() && t[b.size()] != '/')) return std::nullopt;
  return std::string(t);
}

int readRegularFile(const std::string& path, std::string& content) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  struct stat st {};
  int err = 0;
  if (::fstat(fd, &st) != 0) {
    // errno is saved here because the close below may overwrite it.
    err = errno;
  } else if (!S_ISREG(st.st_mode)) {
    err = EISDIR;
  } else {
    content.clear();
    // The size is only a hint; the loop reads to the end even if the file has grown since.
    content.reserve(static_cast<size_t>(st.st_size));
    char buf[64 * 1024];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) {
        content.append(buf, static_cast<size_t>(n));
      } else if (n == 0) {
        break;
      } else if (errno != EINTR) {
        // An interrupted read (EINTR) skips this and tries again.
        err = errno;
        break;
      }
    }
  }
  ::close(fd);
  return err;
}

void fileAnswer(const std::string& path, ResponseWriter& w) {
  std::string content;
  switch (readRegularFile(path, content)) {
    case 0:
      w.Write(200, contentTypeOf(path), std::move(content));
      return;
    case ENOENT:
    case ENOTDIR:
    case EISDIR:
      NotFound(w);
      return;
    case EACCES:
    case EPERM:
      w.Write(403, "text/plain; charset=utf-8", "403 Forbidden");
      return;
    default:
      w.Write(500, "text/plain; charset=utf-8", "500 Internal Server Error");
  }
}

}  // namespace zerra::restful
