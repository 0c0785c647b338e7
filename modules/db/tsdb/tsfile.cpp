#include "modules/db/tsdb/tsfile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <thread>

#include "base/json.h"
#include "base/printf.h"
#include "modules/db/tsdb/tsdb.h"
#include "modules/log/log.h"

namespace zerra::tsdb {
namespace {

constexpr char kLastWriteCache[] = "lastwrite.cache";
constexpr char kTagsTableCache[] = "tagstable.cache";
constexpr char kLastWriteJournal[] = "lastwrite.journal";
constexpr uint64_t kJournalMin = 64 * 1024;  // a journal smaller than this is never folded in early
constexpr mode_t kDirMode = 0775;
constexpr mode_t kFileMode = 0664;
constexpr auto kRetentionTick = std::chrono::seconds(60);
constexpr int64_t kMaxRetention = 60;

Err OsError(const char* op, const std::string& path, int err) {
  return Errorf("%s %s: %s", op, path, std::strerror(err));
}

// Retention tasks run on threads of their own. The process-wide list joins those
// still running at exit, before the statics they use go away; it is never
// destroyed itself, so a handle that ends its task later finds it in place.
class RetentionTasks {
 public:
  static RetentionTasks& Get() {
    static RetentionTasks* tasks = new RetentionTasks;
    static const Joiner joiner{tasks};
    return *tasks;
  }

  // The task's id, or 0 when the process is ending.
  uint64_t Start(std::function<void(std::stop_token)> fn) {
    std::lock_guard g(mu_);
    if (ending_) return 0;
    const uint64_t id = ++last_;
    threads_.emplace(id, std::jthread(std::move(fn)));
    return id;
  }

  void Stop(uint64_t id) {
    std::jthread t;
    {
      std::lock_guard g(mu_);
      auto it = threads_.find(id);
      if (it == threads_.end()) return;
      t = std::move(it->second);
      threads_.erase(it);
    }
    t.request_stop();  // and joined here
  }

 private:
  struct Joiner {
    RetentionTasks* tasks;
    ~Joiner() {
      std::map<uint64_t, std::jthread> all;
      {
        std::lock_guard g(tasks->mu_);
        tasks->ending_ = true;
        all.swap(tasks->threads_);
      }
      for (auto& [id, t] : all) t.request_stop();
      all.clear();  // joins
    }
  };

  std::mutex mu_;
  bool ending_ = false;
  uint64_t last_ = 0;
  std::map<uint64_t, std::jthread> threads_;
};

// The tags as a JSON object (sorted keys, <, > and & escaped).
std::string TagsJson(const std::map<std::string, std::string>& tags) {
  std::string out = "{";
  for (const auto& [name, value] : tags) {
    if (out.size() > 1) out += ',';
    json::AppendString(out, name);
    out += ':';
    json::AppendString(out, value);
  }
  out += '}';
  return out;
}

// JSON has no form for NaN and the infinities: such a value is refused, not
// written as null.
Err CheckEncodable(const json::Value& v) {
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (std::isnan(d)) return Err::New("json: unsupported value: NaN");
    if (std::isinf(d))
      return Err::New(d > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf");
  } else if (v.is_structured()) {
    for (const auto& item : v)
      if (Err e = CheckEncodable(item)) return e;
  }
  return {};
}

Err WriteAll(int fd, std::string_view data, size_t& written) {
  written = 0;
  while (written < data.size()) {
    ssize_t n = ::write(fd, data.data() + written, data.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err::New(std::strerror(errno));
    }
    written += static_cast<size_t>(n);
  }
  return {};
}

// Writes a temporary file beside `dir`/`name` and renames it over the file, so a
// crash or a failed write leaves the previous content whole (or no file). Unsynced,
// as the minute files are; closing syncs the caches.
Err ReplaceFile(const std::string& dir, std::string_view name, std::string_view text) {
  static std::atomic<uint64_t> counter{0};
  const std::string target = dir + "/" + std::string(name);
  std::string tmp;
  Fd fd;
  for (int attempt = 0; attempt < 100 && fd.get() < 0; ++attempt) {
    tmp = dir + "/." + std::string(name) + "." + std::to_string(::getpid()) + "." + std::to_string(++counter);
    fd = Fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kFileMode));
    if (fd.get() < 0 && errno != EEXIST) break;
  }
  if (fd.get() < 0) return OsError("open", tmp, errno);
  size_t written = 0;
  Err e = WriteAll(fd.get(), text, written);
  if (e) e = Errorf("write %s: %v", tmp, e);
  if (fd.Close() != 0 && !e) e = OsError("close", tmp, errno);
  if (!e && ::rename(tmp.c_str(), target.c_str()) != 0) e = OsError("rename", tmp, errno);
  if (e) ::unlink(tmp.c_str());
  return e;
}

// Appends one whole line or nothing: a write that fails part-way is cut back.
Err AppendLine(int fd, const std::string& path, std::string_view line) {
  size_t written = 0;
  Err e = WriteAll(fd, line, written);
  if (!e) return {};
  struct stat st {};
  if (written > 0 && ::fstat(fd, &st) == 0 && st.st_size >= static_cast<off_t>(written))
    (void)::ftruncate(fd, st.st_size - static_cast<off_t>(written));
  return Errorf("write %s: %v", path, e);
}

// The offset just after the last line feed of the first `size` bytes (0 when
// there is none), or -1 when the file cannot be read.
off_t LastLineEnd(int fd, off_t size) {
  char buf[4096];
  for (off_t end = size; end > 0;) {
    const off_t start = std::max<off_t>(0, end - static_cast<off_t>(sizeof buf));
    const ssize_t n = ::pread(fd, buf, static_cast<size_t>(end - start), start);
    if (n != end - start) return -1;
    for (ssize_t i = n - 1; i >= 0; --i)
      if (buf[i] == '\n') return start + i + 1;
    end = start;
  }
  return 0;
}

// A file that does not end with a line feed is cut after its last one, so the
// next line is not joined to a piece of a lost one.
void CutPartialLine(int fd, const std::string& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_size == 0) return;
  const off_t end = LastLineEnd(fd, st.st_size);
  if (end < 0 || end == st.st_size) return;
  if (::ftruncate(fd, end) == 0)
    log::R().Warnf("minute file %s ended in a partial line: cut %d bytes", path, st.st_size - end);
}

Result<Fd> OpenMinuteFile(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, kFileMode));
  if (fd.get() < 0) return Fail(OsError("open", path, errno));
  CutPartialLine(fd.get(), path);
  return fd;
}

// Checks that the cache can be written, making it when missing.
Err TouchCache(const std::string& path) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, kFileMode));
  if (fd.get() < 0) return OsError("open", path, errno);
  return {};
}

bool BadPathText(std::string_view s) {
  return (!s.empty() && s.front() == '.') ||
         s.find_first_of(std::string_view("/ \0", 3)) != std::string_view::npos;
}

Err RemoveTree(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return Errorf("remove %s: %s", path, ec.message());
  return {};
}

// One member of the stored form of LatestWriteFile.
void AppendEntry(std::string& out, const std::string& path, const LatestFileDetail& detail) {
  if (out.size() > 1) out += ',';
  json::AppendString(out, path);
  out += ":{\"FileName\":";
  json::AppendString(out, detail.FileName);
  out += ",\"LatestTime\":";
  json::AppendString(out, detail.LatestTime.RFC3339Nano());
  out += '}';
}

// FNV-1a: tells one cache text from another, nothing more.
std::string Digest(std::string_view text) {
  uint64_t h = 14695981039346656037ULL;
  for (unsigned char c : text) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
  return buf;
}

std::string JournalHeader(const std::string& digest) {
  return "{\"cache\":\"" + digest + "\"}\n";
}

Err ClosedText(std::string_view name) {
  return Errorf("collection (%s) is closed", name);
}

}  // namespace

Result<std::map<std::string, LatestFileDetail>> ParseLastWrite(std::string_view text) {
  std::map<std::string, LatestFileDetail> out;
  if (text.empty()) return out;
  auto v = json::Parse(text);
  if (!v) return Fail(v.error());
  if (v->is_null()) return out;
  if (!v->is_object()) return Fail(Err::New("the cache is not a JSON object"));
  for (const auto& [path, item] : v->items()) {
    LatestFileDetail d;
    if (!item.is_null()) {
      if (!item.is_object()) return Fail(Errorf("entry %q is not a JSON object", path));
      if (auto f = item.find("FileName"); f != item.end() && !f->is_null()) {
        if (!f->is_string()) return Fail(Errorf("entry %q: FileName is not a text", path));
        d.FileName = f->get<std::string>();
      }
      if (auto t = item.find("LatestTime"); t != item.end() && !t->is_null()) {
        if (!t->is_string()) return Fail(Errorf("entry %q: LatestTime is not a text", path));
        auto parsed = zerra::Time::ParseRFC3339(t->get<std::string>());
        if (!parsed) return Fail(Errorf("entry %q: %v", path, parsed.error()));
        d.LatestTime = *parsed;
      }
    }
    out.emplace(path, std::move(d));
  }
  return out;
}

Result<std::map<std::string, std::vector<std::string>>> ParseTagsTable(std::string_view text) {
  std::map<std::string, std::vector<std::string>> out;
  if (text.empty()) return out;
  auto v = json::Parse(text);
  if (!v) return Fail(v.error());
  if (v->is_null()) return out;
  if (!v->is_object()) return Fail(Err::New("the cache is not a JSON object"));
  for (const auto& [key, list] : v->items()) {
    std::vector<std::string>& paths = out[key];
    if (list.is_null()) continue;
    if (!list.is_array()) return Fail(Errorf("entry %q is not a JSON array", key));
    for (const auto& p : list) {
      if (!p.is_string()) return Fail(Errorf("entry %q holds a member that is not a text", key));
      paths.push_back(p.get<std::string>());
    }
  }
  return out;
}

// ---- free operations ----

bool DirGone(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) return false;
  return errno == ENOENT || errno == ENOTDIR;
}

namespace {

constexpr std::string_view kEscapedField = ".%";
constexpr std::string_view kHashedSeries = ".~";
constexpr size_t kMaxDirName = 255;

bool NeedsEscape(std::string_view s, size_t at) {
  const char c = s[at];
  return c == '/' || c == ' ' || c == '\0' || c == '%' || (at == 0 && c == '.');
}

}  // namespace

std::string FieldDirName(std::string_view field) {
  if (!BadPathText(field)) return std::string(field);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out(kEscapedField);
  for (size_t i = 0; i < field.size(); ++i) {
    if (!NeedsEscape(field, i)) {
      out += field[i];
      continue;
    }
    const auto c = static_cast<unsigned char>(field[i]);
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  }
  return out;
}

std::string FieldOfDirName(std::string_view dirName) {
  if (!dirName.starts_with(kEscapedField)) return std::string(dirName);
  dirName.remove_prefix(kEscapedField.size());
  auto hex = [](char c) { return c <= '9' ? c - '0' : (c & ~0x20) - 'A' + 10; };
  std::string out;
  for (size_t i = 0; i < dirName.size(); ++i) {
    if (dirName[i] == '%' && i + 2 < dirName.size() && std::isxdigit(static_cast<unsigned char>(dirName[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(dirName[i + 2]))) {
      out += static_cast<char>(hex(dirName[i + 1]) * 16 + hex(dirName[i + 2]));
      i += 2;
    } else {
      out += dirName[i];
    }
  }
  return out;
}

std::string HashedSeriesName(const std::map<std::string, std::string>& tags) {
  const std::string json = TagsJson(tags);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(json.data(), json.size(), digest, &n, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(kHashedSeries);
  for (unsigned int i = 0; i < n && i < 16; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xF];
  }
  return out;
}

bool IsHashedSeriesName(std::string_view dirName) {
  return dirName.starts_with(kHashedSeries);
}

std::string JoinTagValues(const std::map<std::string, std::string>& tags) {
  std::string series;
  bool first = true;
  for (const auto& [name, value] : tags) {  // ordered by name, byte-wise
    if (!first) series += '_';
    series += value;
    first = false;
  }
  return series;
}

Err dirCheckAndCreate(const std::string& path) {
  std::error_code ec;
  const std::string abs = std::filesystem::absolute(path, ec).string();
  if (ec) return Err::New(ec.message());
  struct stat st {};
  if (::stat(abs.c_str(), &st) == 0) return {};
  if (errno != ENOENT) return OsError("stat", abs, errno);
  if (Err e = MakeDirAll(abs, kDirMode)) return Errorf("failed to create dir %s: %v", abs, e);
  return {};
}

Err checkTsFileDBOpts(const TsFileDBOptions& opts) {
  if (opts.Retention > kMaxRetention)
    return Err::New("the maximum duration of the retention policy is 1 hour");
  return {};
}

Result<std::string> tagFileName(const Point& pt) {
  std::string series = JoinTagValues(pt.Tags);
  const bool plain = series.size() <= kMaxDirName &&
                     std::none_of(pt.Tags.begin(), pt.Tags.end(), [](const auto& t) { return BadPathText(t.second); });
  return plain ? series : HashedSeriesName(pt.Tags);
}

Result<std::map<std::string, std::string>> ParseTags(std::string_view text) {
  auto v = json::Parse(text);
  if (!v) return Fail(v.error());
  if (!v->is_object()) return Fail(Err::New("tags are not a JSON object"));
  std::map<std::string, std::string> tags;
  for (const auto& [name, value] : v->items()) {
    if (!value.is_string()) return Fail(Errorf("tag %q is not a text", name));
    tags.emplace(name, value.get<std::string>());
  }
  return tags;
}

Result<std::vector<std::string>> ListDirNames(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return Fail(OsError("open", dir, errno));
  std::vector<std::string> names;
  int err = 0;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) {
      err = errno;
      break;
    }
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(d);
  if (err != 0) return Fail(OsError("read", dir, err));
  std::sort(names.begin(), names.end());
  return names;
}

std::string MinuteName(const zerra::Time& t) {
  const time_t secs = static_cast<time_t>(t.Unix());
  struct tm tm {};
  if (localtime_r(&secs, &tm) == nullptr) gmtime_r(&secs, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d_%02d%02d_%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min);
  return buf;
}

std::optional<zerra::Time> ParseMinuteName(std::string_view name) {
  if (name.size() != 14 || name[4] != '_' || name[9] != '_') return std::nullopt;
  auto num = [&](size_t at, size_t len) {
    int v = 0;
    for (size_t i = at; i < at + len; ++i) {
      if (name[i] < '0' || name[i] > '9') return -1;
      v = v * 10 + (name[i] - '0');
    }
    return v;
  };
  const int year = num(0, 4), month = num(5, 2), day = num(7, 2), hour = num(10, 2), minute = num(12, 2);
  if (year < 0 || month < 1 || month > 12 || day < 1 || hour < 0 || hour > 23 || minute < 0 || minute > 59)
    return std::nullopt;
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (day > kDays[month - 1] || (month == 2 && day == 29 && !leap)) return std::nullopt;
  struct tm tm {};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_isdst = -1;
  errno = 0;
  const time_t secs = std::mktime(&tm);
  if (secs == static_cast<time_t>(-1) && errno != 0) return std::nullopt;
  return zerra::Time::FromUnix(secs).Local();
}

// ---- collection ----

TsFileDBCollectionHandle::TsFileDBCollectionHandle(std::string name, std::string path, int64_t retention,
                                                   Clock& clock)
    : CollName(std::move(path)), retention(retention), name_(std::move(name)), clock_(clock), baseDigest_(Digest("")) {}

TsFileDBCollectionHandle::~TsFileDBCollectionHandle() {
  endRetention();
}

Result<std::shared_ptr<TsFileDBCollectionHandle>> TsFileDBCollectionHandle::Open(std::string name,
                                                                                 std::string path,
                                                                                 int64_t retention,
                                                                                 Clock& clock) {
  std::shared_ptr<TsFileDBCollectionHandle> h(new TsFileDBCollectionHandle(name, path, retention, clock));
  bool fold = false;  // a journal to fold into the cache
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno != ENOENT)
      return Fail(Errorf("failed to create collection (%s): %v", name, OsError("stat", path, errno)));
    if (Err e = MakeDirAll(path, kDirMode))
      return Fail(Errorf("failed to create collection %s: %v", name, e));
  } else {
    auto lastWrite = ReadFile(path + "/" + kLastWriteCache);
    if (!lastWrite) return Fail(Errorf("collection (%s) data corruption(err=%v)", name, lastWrite.error()));
    auto files = ParseLastWrite(*lastWrite);
    if (!files) return Fail(Errorf("collection (%s) data recovery failure(err=%v)", name, files.error()));
    h->LatestWriteFile = std::move(*files);
    fold = h->replayJournal(*lastWrite);
    auto tagsText = ReadFile(path + "/" + kTagsTableCache);
    if (!tagsText)
      return Fail(Errorf("collection (%s) reload tags cache failed(err=%v)", name, tagsText.error()));
    auto table = ParseTagsTable(*tagsText);
    if (!table) return Fail(Errorf("collection (%s) reload tags cache failed!(err=%v)", name, table.error()));
    h->TagsTable = std::move(*table);
  }
  // One descriptor per known field directory, all opened now. A directory removed
  // by hand or by a delete that failed half-way is forgotten, not fatal.
  h->LatestWriteHandle.reserve(h->LatestWriteFile.size());
  std::vector<std::string> gone;
  for (const auto& [fieldPath, detail] : h->LatestWriteFile) {
    if (DirGone(fieldPath)) {
      gone.push_back(fieldPath);
      continue;
    }
    auto fd = OpenMinuteFile(fieldPath + "/" + detail.FileName);
    if (!fd) return Fail(Errorf("collection (%s) create failed(err=%v)", name, fd.error()));
    h->LatestWriteHandle.emplace(fieldPath, std::move(*fd));
  }
  if (Err e = TouchCache(path + "/" + kLastWriteCache))
    return Fail(Errorf("collection (%s) reload cache failed(err=%v)", name, e));
  if (Err e = TouchCache(path + "/" + kTagsTableCache))
    return Fail(Errorf("collection (%s) new tags cache failed(err=%v)", name, e));
  h->forget(gone);
  if (fold && gone.empty()) {
    if (Err e = h->rewriteLastWrite())
      return Fail(Errorf("collection (%s) reload cache failed(err=%v)", name, e));
  }
  return h;
}

// Drops what the maps and caches know of field directories that no longer exist,
// with one warning, and rewrites the caches so the next opening does not warn again.
void TsFileDBCollectionHandle::forget(const std::vector<std::string>& gone) {
  if (gone.empty()) return;
  const std::set<std::string> drop(gone.begin(), gone.end());
  for (const auto& dir : drop) {
    LatestWriteFile.erase(dir);
    LatestWriteHandle.erase(dir);
  }
  for (auto it = TagsTable.begin(); it != TagsTable.end();) {
    std::erase_if(it->second, [&](const std::string& dir) { return drop.contains(dir); });
    it = it->second.empty() ? TagsTable.erase(it) : std::next(it);
  }
  seriesTags_.clear();  // read again from what is left
  std::string listed;
  for (size_t i = 0; i < gone.size() && i < 5; ++i) listed += (i ? ", " : "") + gone[i];
  if (gone.size() > 5) listed += ", ...";
  log::R().Warnf("collection %s forgets %d field directories that no longer exist: %s", name_, gone.size(),
                 listed);
  if (Err e = writeCaches({.lastWrite = true, .tags = true}))
    log::R().Errorf("collection %s: %v", name_, e);
}

Err TsFileDBCollectionHandle::closedError() const {
  return ClosedText(name_);
}

Err TsFileDBCollectionHandle::addDataPoint(const Point& pt, bool) {
  const Point* one = &pt;
  return addDataPoints(PointRefs(&one, 1), false);
}

Err TsFileDBCollectionHandle::addDataPoints(PointRefs pts, bool) {
  std::lock_guard g(mutex);
  if (closed) return closedError();
  CachesDue due;
  Err failed;
  for (const Point* pt : pts) {
    if ((failed = addLocked(*pt, due))) break;
  }
  // What was written before a failure stays written, and so do the caches that say so.
  Err cached = writeCaches(due);
  return failed ? failed : cached;
}

// New field directories rewrite "lastwrite.cache" whole, so a reader that knows
// only that file finds every directory. A field that moves to a new minute file
// only appends its entry to "lastwrite.journal", so a minute change costs what
// changed rather than the whole cache; the journal is folded into the cache once
// it outgrows it, when the collection is opened and when it is closed.
Err TsFileDBCollectionHandle::writeCaches(const CachesDue& due) {
  if (due.lastWrite || (!due.moved.empty() && journalBytes_ > std::max<uint64_t>(baseBytes_, kJournalMin))) {
    if (Err e = rewriteLastWrite()) return Errorf("update cache failed(err=%v)", e);
  } else if (!due.moved.empty()) {
    if (Err e = appendJournal(due.moved)) return Errorf("update cache failed(err=%v)", e);
  }
  if (due.tags) {
    if (Err e = replaceCache(kTagsTableCache, tagsTableText()))
      return Errorf("update tags cache failed(err=%v)", e);
  }
  return {};
}

Err TsFileDBCollectionHandle::addLocked(const Point& pt, CachesDue& due) {
  const zerra::Time now = clock_.Now();
  if (pt.Timestamp.IsZero()) pt.Timestamp = now.Local();
  if (pt.Timestamp.After(now))
    return Errorf("the timestamp cannot be a future time (%v)", pt.Timestamp.LocalString());
  if (pt.Fields.empty()) return {};

  auto seriesPath = seriesPathOf(pt);
  if (!seriesPath) return seriesPath.error();
  const std::string fileName = MinuteName(pt.Timestamp) + ".db";
  // Every field is checked before anything reaches the disk: a point that would
  // fail part-way would leave its first fields stored, and a retry would store
  // them twice.
  std::vector<std::pair<std::string, std::string>> lines;  // field path, line
  lines.reserve(pt.Fields.size());
  for (const auto& [field, value] : pt.Fields) {
    std::string fieldPath = *seriesPath + "/" + FieldDirName(field);
    if (Err e = CheckEncodable(value)) return e;
    if (Err e = checkOrder(fieldPath, pt, now)) return e;
    std::string line = "{\"Timestamp\":";
    line += std::to_string(pt.Timestamp.UnixMilli());
    line += ",\"Value\":";
    line += json::Marshal(value);
    line += "}\n";
    lines.emplace_back(std::move(fieldPath), std::move(line));
  }
  for (const auto& [fieldPath, line] : lines) {
    auto fd = fieldFile(fieldPath, fileName, pt, due);
    if (!fd) return fd.error();
    if (Err e = AppendLine(*fd, fieldPath + "/" + fileName, line))
      return Errorf("add data point failed, err=%v", e);
  }
  return {};
}

// A field's bound lies in the future only when the clock went back after it was
// set: the clock was ahead and has been corrected. Refusing every point until the
// clock catches up would lose them all, so the field then starts again at the
// point's time: nothing stored moves, lines may follow later ones in a minute
// file, and readers order points by time.
Err TsFileDBCollectionHandle::checkOrder(const std::string& fieldPath, const Point& pt, const zerra::Time& now) {
  auto known = LatestWriteFile.find(fieldPath);
  if (known == LatestWriteFile.end() || !pt.Timestamp.Before(known->second.LatestTime)) return {};
  if (known->second.LatestTime.After(now)) {
    if (!clockBackLogged_)
      log::R().Warnf(
          "collection %s: the clock went back: %s was written up to (%s) and the time is now (%s); "
          "its writes go on from the current time",
          name_, fieldPath, known->second.LatestTime.LocalString(), now.LocalString());
    clockBackLogged_ = true;
    return {};
  }
  return Errorf("data insertion is not supported, latest timestamp is (%s), but data timestamp is (%s)",
                known->second.LatestTime.LocalString(), pt.Timestamp.LocalString());
}

// The tags that the series directory holds: those it was made with, or read once
// from a "tags" file below it; nothing when it holds no field directory yet.
const std::optional<std::map<std::string, std::string>>& TsFileDBCollectionHandle::seriesTagsAt(
    const std::string& seriesPath, const Point& pt) {
  auto known = seriesTags_.find(seriesPath);
  if (known != seriesTags_.end()) return known->second;
  std::vector<std::string> candidates;
  const std::string prefix = seriesPath + "/";
  if (auto it = LatestWriteFile.lower_bound(prefix); it != LatestWriteFile.end() && it->first.starts_with(prefix))
    candidates.push_back(it->first);
  for (const auto& [field, value] : pt.Fields) candidates.push_back(prefix + FieldDirName(field));
  std::optional<Tags> tags;
  for (const auto& dir : candidates) {
    auto text = ReadFile(dir + "/tags");
    if (!text) continue;
    if (auto parsed = ParseTags(*text)) {
      tags = std::move(*parsed);
      break;
    }
  }
  return seriesTags_.emplace(seriesPath, std::move(tags)).first->second;
}

// The series directory of the point. Tag sets whose values join to the same name
// (a=x_y and a=x, b=y) must not share one, or reads would answer one series'
// points with the other's tags: the first keeps the plain name, any other goes to
// the hashed form of its tags.
Result<std::string> TsFileDBCollectionHandle::seriesPathOf(const Point& pt) {
  auto name = tagFileName(pt);
  if (!name) return Fail(name.error());
  std::string path = CollName + "/" + *name;
  if (!IsHashedSeriesName(*name)) {
    const auto& held = seriesTagsAt(path, pt);
    if (!held || *held == pt.Tags) return path;
    path = CollName + "/" + HashedSeriesName(pt.Tags);
  }
  const auto& held = seriesTagsAt(path, pt);
  if (held && *held != pt.Tags)
    return Fail(Errorf("series directory %s holds other tags %s", path, TagsJson(*held)));
  return path;
}

// The open minute file of the field for `fileName`, opening (and making) what it
// needs; the point has passed checkOrder. A new field directory gets its "tags"
// file before anything else, and enters the maps and the tag index as soon as its
// minute file is open, so a line that then fails to be written hides nothing
// written later.
Result<int> TsFileDBCollectionHandle::fieldFile(const std::string& fieldPath, const std::string& fileName,
                                                const Point& pt, CachesDue& due) {
  const std::string filePath = fieldPath + "/" + fileName;
  auto known = LatestWriteFile.find(fieldPath);
  if (known != LatestWriteFile.end()) {
    LatestFileDetail& detail = known->second;
    auto open = LatestWriteHandle.find(fieldPath);
    if (detail.FileName == fileName && open != LatestWriteHandle.end() && !pt.Timestamp.Before(detail.LatestTime))
      return open->second.get();
    if (open != LatestWriteHandle.end()) LatestWriteHandle.erase(open);  // closed; a failure does not matter
    auto fd = OpenMinuteFile(filePath);
    if (fd) {
      if (detail.FileName != fileName || pt.Timestamp.Before(detail.LatestTime)) {  // the latter: clock went back
        detail = {fileName, pt.Timestamp};
        due.moved.insert(fieldPath);
      }
      return LatestWriteHandle.insert_or_assign(fieldPath, std::move(*fd)).first->second.get();
    }
    if (!DirGone(fieldPath)) return Fail(Errorf("failed to open data file %s: %v", filePath, fd.error()));
    forget({fieldPath});  // removed while open: made again below
  }

  if (Err e = MakeDirAll(fieldPath, kDirMode))
    return Fail(Errorf("failed to add data to path %s: %v", fieldPath, e));
  if (Err e = ReplaceFile(fieldPath, "tags", TagsJson(pt.Tags)))
    return Fail(Errorf("failed to write the tags of %s: %v", fieldPath, e));
  auto fd = OpenMinuteFile(filePath);
  if (!fd) return Fail(Errorf("failed to open data file %s: %v", filePath, fd.error()));
  auto& tags = seriesTags_[fieldPath.substr(0, fieldPath.rfind('/'))];
  if (!tags) tags = pt.Tags;
  LatestWriteFile.emplace(fieldPath, LatestFileDetail{fileName, pt.Timestamp});
  for (const auto& [name, value] : pt.Tags) TagsTable[name + "_" + value].push_back(fieldPath);
  due.lastWrite = due.tags = true;
  return LatestWriteHandle.insert_or_assign(fieldPath, std::move(*fd)).first->second.get();
}

std::string TsFileDBCollectionHandle::lastWriteText() const {
  std::string out = "{";
  for (const auto& [path, detail] : LatestWriteFile) AppendEntry(out, path, detail);
  out += '}';
  return out;
}

std::string TsFileDBCollectionHandle::entriesText(const std::set<std::string>& paths) const {
  std::string out = "{";
  for (const auto& path : paths)
    if (auto it = LatestWriteFile.find(path); it != LatestWriteFile.end()) AppendEntry(out, path, it->second);
  out += '}';
  return out;
}

std::string TsFileDBCollectionHandle::tagsTableText() const {
  std::string out = "{";
  for (const auto& [key, paths] : TagsTable) {
    if (out.size() > 1) out += ',';
    json::AppendString(out, key);
    out += ":[";
    for (size_t i = 0; i < paths.size(); ++i) {
      if (i > 0) out += ',';
      json::AppendString(out, paths[i]);
    }
    out += ']';
  }
  out += '}';
  return out;
}

Err TsFileDBCollectionHandle::replaceCache(const char* cacheName, const std::string& text) const {
  return ReplaceFile(CollName, cacheName, text);
}

// The new cache replaces the old one before the journal goes: a journal left by a
// crash in between names the old cache's digest and is not replayed.
Err TsFileDBCollectionHandle::rewriteLastWrite() {
  const std::string text = lastWriteText();
  if (Err e = replaceCache(kLastWriteCache, text)) return e;
  baseBytes_ = text.size();
  baseDigest_ = Digest(text);
  if (journalBytes_ > 0 || journalUnknown_) {
    journal_.reset();
    const std::string journal = CollName + "/" + kLastWriteJournal;
    if (::unlink(journal.c_str()) != 0 && errno != ENOENT) return OsError("remove", journal, errno);
    journalBytes_ = 0;
    journalUnknown_ = false;
  }
  return {};
}

// One line of the entries of the fields that moved; a new journal starts with a
// line naming the digest of the cache it continues.
Err TsFileDBCollectionHandle::appendJournal(const std::set<std::string>& moved) {
  std::string line;
  if (journalBytes_ == 0) line = JournalHeader(baseDigest_);
  line += entriesText(moved);
  line += '\n';
  const std::string path = CollName + "/" + kLastWriteJournal;
  if (!journal_) {
    Fd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, kFileMode));
    if (fd.get() < 0) return OsError("open", path, errno);
    journal_ = std::move(fd);
  }
  if (Err e = AppendLine(journal_->get(), path, line)) return e;
  journalBytes_ += line.size();
  return {};
}

// Replays the journal of "lastwrite.cache" over the entries read from it. A
// journal of another cache (a crash between a rewrite and the journal's removal)
// or a damaged line ends the replay; a line being written when the process ended
// is not read. Whether anything was there to fold in.
bool TsFileDBCollectionHandle::replayJournal(std::string_view cacheText) {
  baseBytes_ = cacheText.size();
  baseDigest_ = Digest(cacheText);
  auto text = ReadFile(CollName + "/" + kLastWriteJournal);
  if (!text) return false;
  journalUnknown_ = true;  // whatever it holds, it is folded into the cache and removed
  std::string_view rest = *text;
  const std::string header = JournalHeader(baseDigest_);
  if (!rest.starts_with(header)) {
    log::R().Warnf("collection %s: %s does not continue %s: not replayed", name_, kLastWriteJournal,
                   kLastWriteCache);
    return true;
  }
  rest.remove_prefix(header.size());
  for (size_t nl; (nl = rest.find('\n')) != std::string_view::npos; rest.remove_prefix(nl + 1)) {
    auto entries = ParseLastWrite(rest.substr(0, nl));
    if (!entries) {
      log::R().Warnf("collection %s: %s is damaged: replayed up to %v", name_, kLastWriteJournal, entries.error());
      break;
    }
    for (auto& [path, detail] : *entries) LatestWriteFile.insert_or_assign(path, std::move(detail));
  }
  return true;
}

void TsFileDBCollectionHandle::closeFiles(bool sync) {
  journal_.reset();
  if (sync) {
    if (journalBytes_ > 0) {
      if (Err e = rewriteLastWrite()) log::R().Errorf("collection %s: update cache failed(err=%v)", name_, e);
    }
    for (const auto& [path, fd] : LatestWriteHandle) (void)::fsync(fd.get());
    (void)SyncFile(CollName + "/" + kLastWriteCache);
    (void)SyncFile(CollName + "/" + kTagsTableCache);
    (void)SyncFile(CollName);  // the renames of the caches
  }
  LatestWriteHandle.clear();
}

void TsFileDBCollectionHandle::flushBeforeClose() {
  {
    std::lock_guard g(mutex);
    if (closed) return;
    closeFiles(true);
    closed = true;
  }
  endRetention();  // outside the lock: a pass may be waiting for it
}

// Removed under the collection lock, so no write makes parts of the tree again and
// a handle still held elsewhere fails afterwards. When the removal fails part-way
// the handle stays open and forgets the directories that went.
Err TsFileDBCollectionHandle::removeAll() {
  {
    std::lock_guard g(mutex);
    if (!closed) closeFiles(false);
    if (Err e = RemoveTree(CollName)) {
      if (!closed) {
        std::vector<std::string> gone;
        for (const auto& [fieldPath, detail] : LatestWriteFile)
          if (DirGone(fieldPath)) gone.push_back(fieldPath);
        forget(gone);  // rewrites the caches when something went
        if (gone.empty()) (void)writeCaches({.lastWrite = true, .tags = true});  // they may have gone
      }
      return e;
    }
    closed = true;
  }
  endRetention();  // outside the lock: a pass may be waiting for it
  return {};
}

// ---- retention ----

void TsFileDBCollectionHandle::RetentionMonitor() {
  if (retention <= 0) return;
  std::lock_guard g(taskMu_);
  if (task_ != 0) return;
  task_ = RetentionTasks::Get().Start([this](std::stop_token stop) { retentionLoop(stop); });
}

void TsFileDBCollectionHandle::endRetention() {
  uint64_t id = 0;
  {
    std::lock_guard g(taskMu_);
    std::swap(id, task_);
  }
  if (id != 0) RetentionTasks::Get().Stop(id);
}

uint64_t TsFileDBCollectionHandle::AwaitRetentionPass(uint64_t seen) {
  std::unique_lock lk(passMu_);
  passCv_.wait(lk, [&] { return passes_ > seen || taskEnded_; });
  return passes_;
}

void TsFileDBCollectionHandle::retentionLoop(std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unordered_map<std::string, bool> warned;  // entries already warned about
  Duration next = clock_.Monotonic() + kRetentionTick;
  while (!stop.stop_requested()) {
    {
      std::unique_lock lk(mu);
      clock_.WaitUntil(
          cv, lk, next, [] { return false; }, stop);
    }
    if (stop.stop_requested()) break;
    if (clock_.Monotonic() < next) continue;
    retentionPass(warned);
    // Like a ticker, ticks missed during a long pass are dropped. The next tick is
    // fixed before the pass is reported, so time that passes after the report
    // (a test's clock moved on at once) is a tick due, not one dropped.
    const Duration now = clock_.Monotonic();
    next += kRetentionTick;
    if (next <= now) next += (now - next) / kRetentionTick * kRetentionTick + kRetentionTick;
    {
      std::lock_guard g(passMu_);
      ++passes_;
    }
    passCv_.notify_all();
  }
  {
    std::lock_guard g(passMu_);
    taskEnded_ = true;
  }
  passCv_.notify_all();
}

// Deletes the minute files older than the retention. Nothing here ends the task:
// a problem is logged and the pass goes on.
void TsFileDBCollectionHandle::retentionPass(std::unordered_map<std::string, bool>& warned) {
  std::lock_guard g(mutex);
  if (closed) return;
  const int64_t oldest = clock_.Now().Unix() - retention * 60;
  std::vector<std::string> gone;
  for (const auto& [fieldPath, detail] : LatestWriteFile) {
    auto names = ListDirNames(fieldPath);
    if (!names) {
      if (DirGone(fieldPath))
        gone.push_back(fieldPath);
      else
        log::R().Errorf("retention of collection %s cannot list %s: %v", name_, fieldPath, names.error());
      continue;
    }
    for (const auto& entry : *names) {
      std::string_view minute = entry;
      if (minute.size() >= 3 && minute.ends_with(".db")) minute.remove_suffix(3);
      if (minute == "tags") continue;
      const std::string path = fieldPath + "/" + entry;
      auto start = ParseMinuteName(minute);
      if (!start) {
        if (!warned[path])
          log::R().Warnf("retention of collection %s skips %s: not a minute file", name_, path);
        warned[path] = true;
        continue;
      }
      if (start->Unix() >= oldest) break;  // every later name is newer
      if (::unlink(path.c_str()) != 0)
        log::R().Errorf("retention of collection %s cannot delete %s: %s", name_, path, std::strerror(errno));
    }
  }
  forget(gone);
}

// ---- database ----

tsFileDBHandle::tsFileDBHandle(std::string name, std::string root, Clock& clock)
    : dbClient(root + "/" + name), dbName(std::move(name)), url(std::move(root)), clock_(clock) {}

Err tsFileDBHandle::addDataPoint(const Point& pt, bool useTimeout) {
  if (Err e = dbconfig::CheckFileName("measurement", pt.Measurement)) return e;
  std::shared_ptr<TsFileDBCollectionHandle> coll;
  {
    std::lock_guard g(mu_);
    if (auto it = collHandles.find(dbClient + "/" + pt.Measurement); it != collHandles.end())
      coll = it->second;
  }
  if (!coll) return Errorf("please init collection <%s> at first", pt.Measurement);
  return coll->addDataPoint(pt, useTimeout);
}

Err tsFileDBHandle::addDataPoints(PointRefs pts, bool useTimeout) {
  for (const Point* pt : pts)
    if (Err e = addDataPoint(*pt, useTimeout)) return e;
  return {};
}

Err tsFileDBHandle::addRetentionPolicies(const std::vector<RetentionPolicy>&, bool) {
  return {};
}

Err tsFileDBHandle::deleteRetentionPolicies(const std::vector<RetentionPolicy>&, bool) {
  return {};
}

Result<std::vector<RetentionPolicy>> tsFileDBHandle::getRetentionPolicies(std::string_view, bool) {
  return std::vector<RetentionPolicy>{};
}

Result<PivotQueryResult> tsFileDBHandle::findPivotDataPointsWithSyntax(std::string_view, bool) {
  return Fail(Err::New("unsupported"));
}

Result<std::shared_ptr<collectionHandle>> tsFileDBHandle::createCollection(std::string_view name,
                                                                           const CollOptions* options, bool) {
  if (Err e = dbconfig::CheckFileName("collection", name)) return Fail(e);
  const TsFileDBOptions opts = options ? options->TsFileDBOpts : TsFileDBOptions{};
  if (Err e = checkTsFileDBOpts(opts)) return Fail(e);
  std::string path = dbClient + "/" + std::string(name);
  auto coll = TsFileDBCollectionHandle::Open(std::string(name), path, opts.Retention, clock_);
  if (!coll) return Fail(coll.error());
  {
    std::lock_guard g(mu_);
    collHandles.insert_or_assign(std::move(path), *coll);
  }
  (*coll)->RetentionMonitor();
  return std::shared_ptr<collectionHandle>(*coll);
}

Err tsFileDBHandle::deleteCollection(std::string_view name, bool) {
  if (Err e = dbconfig::CheckFileName("collection", name)) return e;
  const std::string path = dbClient + "/" + std::string(name);
  std::shared_ptr<TsFileDBCollectionHandle> coll;
  {
    std::lock_guard g(mu_);
    if (auto it = collHandles.find(path); it != collHandles.end()) {
      coll = std::move(it->second);
      collHandles.erase(it);
    }
  }
  Err e = coll ? coll->removeAll() : RemoveTree(path);
  if (!e) return {};
  // The collection stays usable with what is left of it.
  if (coll) {
    std::lock_guard g(mu_);
    collHandles.try_emplace(path, std::move(coll));
  }
  return Errorf("delete collection (%s) failed, err=%v", name, e);
}

void tsFileDBHandle::close() {
  std::vector<std::shared_ptr<TsFileDBCollectionHandle>> colls;
  {
    std::lock_guard g(mu_);
    for (const auto& [path, coll] : collHandles) colls.push_back(coll);
  }
  // Syncing waits on the disk: a few workers share the collections.
  std::atomic<size_t> nextColl{0};
  auto work = [&] {
    for (size_t i; (i = nextColl++) < colls.size();) colls[i]->flushBeforeClose();
  };
  {
    std::vector<std::jthread> workers;
    for (size_t n = std::min<size_t>(colls.size(), 4); n > 1; --n) workers.emplace_back(work);
    work();
  }
}

// ---- provider ----

Result<std::shared_ptr<dbHandle>> tsFileDBProviderHandle::ConnectDB(std::string_view name, bool) {
  if (Err e = dbconfig::CheckFileName("database", name)) return Fail(e);
  auto db = std::make_shared<tsFileDBHandle>(std::string(name), client, clock_);
  if (Err e = dirCheckAndCreate(db->dbClient))
    return Fail(Errorf("connect database <%s> failed, err=%v", name, e));
  std::lock_guard g(mu_);
  fileDBHandle = db;
  return std::shared_ptr<dbHandle>(db);
}

Err tsFileDBProviderHandle::DisConnectDB(bool) {
  std::shared_ptr<tsFileDBHandle> db;
  {
    std::lock_guard g(mu_);
    db = fileDBHandle;
  }
  if (db) db->close();
  return {};
}

Err tsFileDBProviderHandle::DropDB(std::string_view, bool) {
  return Err::New("unimplemented");
}

namespace {

const bool kRegistered = [] {
  SetProviderFactory("tsfiledb", [](const DBConf& conf, bool) { return initTsFileDB(conf); });
  return true;
}();

}  // namespace

Result<std::shared_ptr<dbProviderHandle>> initTsFileDB(const DBConf& conf) {
  return initTsFileDB(conf, Clock::Real());
}

Result<std::shared_ptr<dbProviderHandle>> initTsFileDB(const DBConf& conf, Clock& clock) {
  if (Err e = dirCheckAndCreate(conf.Url))
    return Fail(Errorf("init tsfileDB url(%s) failed, err=%v", conf.Url, e));
  return std::shared_ptr<dbProviderHandle>(std::make_shared<tsFileDBProviderHandle>(conf.Url, clock));
}

}  // namespace zerra::tsdb
