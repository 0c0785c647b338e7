/*
 * Keeps JSON collections in files: a provider is a root directory, a database a directory below
 * it, and a collection one .db file holding an array of record texts. Opening reads the file into
 * records_, with recordsSet_ beside it to detect duplicates, and later reads are answered from
 * memory. A writing call takes lock_ exclusively, checks valid_, changes both containers together,
 * then rewrites the whole file; find takes the lock shared, then filters fields, sorts and cuts
 * out a page. A table of live handles lets a process share one handle per file, and a lock file
 * keeps other processes out.
 */
#include "modules/db/docdb/filedb.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <numeric>

#include <re2/re2.h>

#include "base/file.h"
#include "base/json.h"
#include "base/oserror.h"
#include "base/printf.h"
#include "base/text.h"
#include "modules/db/docdb/jsonpath.h"
#include "modules/db/docdb/sorting.h"

namespace zerra::docdb {
namespace {

using jsonpath::Path;
using RawValue = std::optional<std::string_view>;

// The error number is a parameter because a cleanup call such as close may overwrite errno before
// the message is built.
Err Errno(const char* op, const std::string& path, int err) {
  return Err::New(OsErrorText(op, path, err));
}

// A shortcut on the exact text, which skips parsing and matching. A spelling such as "{ }" is not
// caught here, but getMatchRecords then finds no conditions in it and selects all records too.
bool EveryRecord(std::string_view query) {
  return query.empty() || query == "{}";
}
bool IsJson(std::string_view text) {
  return nlohmann::json::accept(text);
}

// mkdir -p with 0775 for every directory it makes.
Err MakeDirs(const std::string& path) {
  // Each round cuts the path at the next slash, and the last round, with pos at npos, takes it
  // whole: "/srv/db/x" makes "/srv", "/srv/db" and "/srv/db/x". EEXIST is accepted, so parents
  // that are already there, or that another process makes meanwhile, do not stop the walk.
  for (size_t pos = 1; pos != std::string::npos;) {
    pos = path.find('/', pos + 1);
    std::string prefix = path.substr(0, pos);
    if (::mkdir(prefix.c_str(), 0775) != 0 && errno != EEXIST) return Errno("mkdir", prefix, errno);
  }
  return {};
}

Err dirCheckAndCreate(const std::string& path) {
  std::error_code ec;
  // The path is made absolute and normalized first, so that MakeDirs walks down from the root and
  // meets no "." or ".." parts.
  std::string abs = std::filesystem::absolute(path, ec).lexically_normal().string();
  if (ec) return Err::New(ec.message());
  struct stat st {};
  if (::stat(abs.c_str(), &st) == 0) return {};
  // Only absence leads on to creating the directory; another stat failure, such as a denied
  // permission, is reported as it is.
  if (errno != ENOENT) return Errno("stat", abs, errno);
  if (Err e = MakeDirs(abs)) return Errorf("failed to create dir %s: %v", abs, e);
  return {};
}

// Reads until end of file. An absent file is not an error: it sets missing and gives an empty
// text, which ParseCollectionFile turns into an empty collection.
Result<std::string> ReadWhole(const std::string& path, bool& missing) {
  missing = false;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) {
      missing = true;
      return std::string();
    }
    return Fail(Errno("open", path, errno));
  }
  std::string out;
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal may interrupt the read before any byte arrives; the same read is then tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return Fail(Errno("read", path, err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// The file's JSON array of record texts. Surrounding white space (a final line break) is fine.
Result<std::vector<std::string>> ParseCollectionFile(std::string_view content, const std::string& path) {
  std::vector<std::string> records;
  std::string_view text = TrimSpace(content);
  // An absent or blank file counts as a collection without records, while other text must parse as
  // an array.
  if (text.empty()) return records;
  auto parsed = json::Parse(text);
  if (!parsed) return Fail(parsed.error());
  if (!parsed->is_array()) return Fail(Errorf("collection file %s does not hold a JSON array", path));
  records.reserve(parsed->size());
  for (auto& v : *parsed) {
    // Each element must be a string that itself contains a record's text, so ["{\"a\":1}"] gives
    // the single record {"a":1}. An element written directly as an object is refused.
    if (!v.is_string())
      return Fail(Errorf("collection file %s holds a %s where a record text belongs", path, v.type_name()));
    records.push_back(std::move(v.get_ref<std::string&>()));
  }
  return records;
}

// The whole file: one line, every record text as a JSON string.
std::string EncodeRecords(const std::vector<std::string>& records) {
  // An estimate to avoid regrowing: 2 for the brackets, and per record its length, an eighth more
  // for escapes, and 3 for two quotes and a comma. A 16-byte record counts 16 + 2 + 3 = 21. More
  // escapes than that just make the string grow.
  size_t size = 2;
  for (const auto& r : records) size += r.size() + r.size() / 8 + 3;
  std::string out;
  out.reserve(size);
  out += '[';
  for (size_t i = 0; i < records.size(); ++i) {
    if (i) out += ',';
    json::AppendString(out, records[i]);
  }
  out += ']';
  return out;
}

// A value as the store writes it: object members sorted, integral numbers as integers.
std::string Encode(const nlohmann::json& v) {
  return json::Marshal(Canonical(v));
}

// Tests one query value q against the raw value r found in a record. An array on either side means
// membership, not equality: q [1,2] matches r [2,3] through the shared 2, q [1,2] matches r 2, and
// q 2 matches r [2,3]. An empty array in the query matches nothing.
bool matchWithKeys(const nlohmann::json& q, RawValue r) {
  const bool rArray = jsonpath::IsArray(r);
  if (q.is_array()) {
    if (rArray) {
      nlohmann::json rv = jsonpath::ValueOf(r);
      return std::any_of(q.begin(), q.end(),
                         [&](const auto& qe) { return std::find(rv.begin(), rv.end(), qe) != rv.end(); });
    }
    return std::any_of(q.begin(), q.end(), [&](const auto& qe) { return jsonpath::Equal(qe, r); });
  }
  if (rArray) {
    nlohmann::json rv = jsonpath::ValueOf(r);
    return std::find(rv.begin(), rv.end(), q) != rv.end();
  }
  return jsonpath::Equal(q, r);
}

// Reduces a record to the wanted fields. With {"a":true,"b":false} the record {"a":1,"b":2,"c":3}
// becomes {"a":1}; with {"b":false} alone it becomes {"a":1,"c":3}. An empty filter returns the
// stored text untouched and unparsed. Names are looked up as top-level members, not as paths.
Result<std::string> processFieldFilter(const std::string& text, const FieldFilter& fieldFilter) {
  if (fieldFilter.empty()) return text;
  auto record = json::Parse(text);
  if (!record) return Fail(record.error());
  if (!record->is_object()) return Fail(Errorf("record %s is not a JSON object", text));
  nlohmann::json out = nlohmann::json::object();
  bool picked = false;
  for (const auto& [field, keep] : fieldFilter) {
    if (!keep) continue;
    picked = true;
    auto it = record->find(field);
    // A wanted field that the record lacks appears as null, so each result has the same members.
    out[field] = it == record->end() ? nlohmann::json() : *it;
  }
  // With nothing marked to keep, the filter is purely an exclusion list and starts from the whole
  // record.
  if (!picked) out = std::move(*record);
  for (const auto& [field, keep] : fieldFilter)
    if (!keep) out.erase(field);
  return Encode(out);
}

// A sort field of one record, read once.
struct Cell {
  // A view, not a copy: the record text it was read from must stay in place as long as the cell is
  // in use.
  RawValue raw;
  jsonpath::Kind kind;
  double num;        // the value read as a number
  std::string text;  // its text form
};

// Gives each cell a number, so that a number can be compared with a value of another kind. A
// string counts only if strtod consumes all of it: "12" gives 12, while "12a" and "" give 0, as
// does a value out of double's range.
double NumberOf(RawValue raw, jsonpath::Kind kind) {
  switch (kind) {
    case jsonpath::Kind::kNumber:
    case jsonpath::Kind::kString: {
      std::string text = kind == jsonpath::Kind::kString ? jsonpath::TextOf(raw) : std::string(*raw);
      char* end = nullptr;
      // strtod sets errno on a range error but does not reset it on success, so an old ERANGE
      // would otherwise turn a good number into 0.
      errno = 0;
      double d = std::strtod(text.c_str(), &end);
      return end != text.c_str() && *end == '\0' && errno != ERANGE ? d : 0;
    }
    case jsonpath::Kind::kTrue:
      return 1;
    default:
      return 0;
  }
}

// Whether a sorts before b in the given direction.
bool columnOrder(const Cell& a, const Cell& b, bool asc) {
  // The kind of a alone picks the comparison: a number on the left compares numeric readings, a
  // string on the left compares texts. With mixed kinds, swapping a and b can therefore switch the
  // rule. For the remaining kinds neither side sorts first, which leaves the records in their
  // previous order.
  if (a.kind == jsonpath::Kind::kNumber) return asc ? a.num < b.num : a.num > b.num;
  if (a.kind == jsonpath::Kind::kString) return asc ? a.text < b.text : a.text > b.text;
  return false;
}

// Decides whether the sort moves on to the next field. Different kinds are never equal, so 1 and
// "1" differ, while 1 and 1.0 are equal because numbers compare as doubles. Objects and arrays are
// parsed on each comparison.
bool jsonElemEqual(const Cell& a, const Cell& b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case jsonpath::Kind::kString:
      return a.text == b.text;
    case jsonpath::Kind::kNumber:
      return a.num == b.num;
    case jsonpath::Kind::kJson:
      return jsonpath::ValueOf(a.raw) == jsonpath::ValueOf(b.raw);
    default:
      return true;  // null, true, false
  }
}

// Sorts, if sort fields are given, and then cuts out the requested page. Without sort fields the
// records keep the order in which the collection holds them.
Result<std::vector<std::string>> doSortingPagination(std::vector<std::string> texts, int64_t page,
                                                     int64_t num, std::string_view sorting) {
  auto sort = ParseSorting(sorting);
  if (!sort) return Fail(sort.error());
  if (sort->Fields && !sort->Fields->empty()) {
    const auto& fields = *sort->Fields;
    const auto& asc = *sort->Asc;
    std::vector<std::vector<Cell>> cells(texts.size());
    std::vector<Path> paths(fields.begin(), fields.end());
    // All sort values are read once per record up front, so the comparison does not have to search
    // the JSON text again.
    for (size_t i = 0; i < texts.size(); ++i) {
      for (const Path& path : paths) {
        RawValue raw = jsonpath::Get(texts[i], path);
        auto kind = jsonpath::KindOf(raw);
        cells[i].push_back(Cell{raw, kind, NumberOf(raw, kind), jsonpath::TextOf(raw)});
      }
    }
    // Indexes are sorted rather than the texts, because the cells hold views into texts and moving
    // a string could leave those views dangling.
    std::vector<size_t> order(texts.size());
    std::iota(order.begin(), order.end(), 0);
    // A merge sort stays within bounds even when mixed kinds make the order inconsistent.
    std::stable_sort(order.begin(), order.end(), [&](size_t x, size_t y) {
      // Walks all fields but the last, which needs no equality test since nothing follows it. When
      // sorting by a, then b, records with equal a are decided by b, and records equal in both
      // keep their order.
      for (size_t f = 0; f + 1 < fields.size(); ++f) {
        if (jsonElemEqual(cells[x][f], cells[y][f])) continue;
        // The first unequal field settles the result even where columnOrder has no order for it:
        // true against false gives false both ways, and later fields are not consulted.
        return columnOrder(cells[x][f], cells[y][f], asc[f]);
      }
      return columnOrder(cells[x].back(), cells[y].back(), asc.back());
    });
    std::vector<std::string> sorted;
    sorted.reserve(texts.size());
    // The sort is over, so the views in cells are no longer read and the texts may be moved.
    for (size_t i : order) sorted.push_back(std::move(texts[i]));
    texts = std::move(sorted);
  }
  auto range = Paginate(texts.size(), page, num);
  if (!range) return Fail(range.error());
  return std::vector<std::string>(std::make_move_iterator(texts.begin() + range->first),
                                  std::make_move_iterator(texts.begin() + range->last));
}

// Parses the update text for the three record-changing internals. The ordered parse keeps the
// members as written, so they are applied to the record in that order.
Result<nlohmann::ordered_json> UpdateObject(std::string_view textKind, std::string_view newRecord) {
  auto parsed = ParseTextOrdered(newRecord);
  if (!parsed) return Fail(Errorf("[updateRecord] update wrong record format: %w", parsed.error()));
  if (!parsed->is_object())
    return Fail(Errorf("[updateRecord] update wrong record format <%s>! It must be JSON ", newRecord));
  if (Err e = CheckMemberNames(textKind, *parsed)) return Fail(e);
  return parsed;
}

// One database directory. collHandles keeps a shared reference to each collection opened through
// it, so a collection stays open, with its lock file held, even after the caller drops its own
// pointer.
class fileDBHandle final : public dbHandle {
 public:
  explicit fileDBHandle(std::string dir) : db(std::move(dir)) {}

  Result<bool> collectionExists(std::string_view name, bool) override {
    if (Err e = dbconfig::CheckFileName("collection", name)) return Fail(e);
    const std::string path = filePath(name);
    struct stat st {};
    // Asks the file system, not collHandles, so collections that nobody has opened yet are found
    // as well.
    if (::stat(path.c_str(), &st) == 0) return true;
    if (errno == ENOENT) return false;
    return Fail(Errno("stat", path, errno));
  }

  Result<std::shared_ptr<collectionHandle>> createCollection(std::string_view name,
                                                             const CollOptions* options, bool) override {
    if (options && options->UseRawFormat) return Fail(Err::New("filedb does not support raw format"));
    if (Err e = dbconfig::CheckFileName("collection", name)) return Fail(e);
    // Opens an existing file or starts a new one, so creating a collection twice yields the same
    // contents. The file work is done before mu_ is taken, which keeps mu_ for the map alone.
    auto handle = FileDBCollectionHandle::Open(filePath(name));
    if (!handle) return Fail(handle.error());
    std::lock_guard g(mu_);
    collHandles[std::string(name)] = *handle;
    return std::shared_ptr<collectionHandle>(*handle);
  }

  Err createFile(std::string_view, std::string_view, std::string_view, bool) override {
    return Err::New("filedb does not support createFile API");
  }

  Err deleteCollection(std::string_view name, bool) override {
    std::shared_ptr<FileDBCollectionHandle> handle;
    {
      std::lock_guard g(mu_);
      // The pointer is copied out under mu_ and used after it is released, so the file write in
      // clear() does not hold up other calls. A collection must have been opened through this
      // database object to be found.
      if (auto it = collHandles.find(std::string(name)); it != collHandles.end()) handle = it->second;
    }
    if (!handle) return Errorf("coll(%s) not exist", name);
    return handle->clear();
  }

  Result<StoredFiles> findFiles(std::string_view, bool) override {
    return Fail(Err::New("filedb does not support findFiles API"));
  }

 private:
  // With db "/data/x", the collection "users" is kept in "/data/x/users.db".
  std::string filePath(std::string_view name) const { return db + "/" + std::string(name) + ".db"; }

  const std::string db;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<FileDBCollectionHandle>> collHandles;  // the last opened per name
};

// Hands out databases below one root directory. An emptied client string marks the provider as
// disconnected, and ConnectDB refuses from then on; database handles given out earlier have their
// own copy of the path and keep working.
class fileDBProviderHandle final : public dbProviderHandle {
 public:
  explicit fileDBProviderHandle(std::string dir) : client(std::move(dir)) {}

  Result<std::shared_ptr<dbHandle>> ConnectDB(std::string_view name, bool) override {
    if (Err e = dbconfig::CheckFileName("database", name)) return Fail(e);
    if (client.empty()) return Fail(Err::New("failed to connect dir: provider is disconnected"));
    std::string dir = client + "/" + std::string(name);
    if (Err e = dirCheckAndCreate(dir)) return Fail(Errorf("failed to connect dir: %v", e));
    return std::shared_ptr<dbHandle>(std::make_shared<fileDBHandle>(std::move(dir)));
  }

  Err DisConnectDB(bool) override {
    client.clear();  // open collections stay open
    return {};
  }

  Err DropDB(std::string_view, bool) override { return Err::New("unimplemented"); }

 private:
  std::string client;
};

// The initializer runs during static initialization for its side effect: it registers the factory
// under "filedb". The bool exists just to give that call a place.
const bool kRegistered = [] {
  SetProviderFactory("filedb", [](const DBConf& conf, bool) { return initFileDB(conf); });
  return true;
}();

}  // namespace

// The root directory is created here if absent, so a bad location is reported at start rather than
// at the first ConnectDB.
Result<std::shared_ptr<dbProviderHandle>> initFileDB(const DBConf& conf) {
  if (Err e = dirCheckAndCreate(conf.Url)) return Fail(Errorf("failed to connect dir: %v", e));
  return std::shared_ptr<dbProviderHandle>(std::make_shared<fileDBProviderHandle>(conf.Url));
}

// ---- collection: opening, the file, signals ----

FileDBCollectionHandle::FileDBCollectionHandle(std::string path, std::vector<std::string> records)
    : name_(std::move(path)), records_(std::move(records)), recordsSet_(records_.begin(), records_.end()) {}

namespace {

// The collection files this process has open, by absolute path: a second opening
// shares the live handle instead of writing over it.
struct OpenFiles {
  // Guards the two members below and is held through a whole opening.
  std::mutex mu;
  // Weak references, so the table does not keep a collection open once its users have dropped it.
  std::map<std::string, std::weak_ptr<FileDBCollectionHandle>> byPath;
  pid_t owner = 0;  // a forked child holds none of its parent's files
};

OpenFiles& openFiles() {
  // Allocated once and never destroyed, so it stays usable for code that runs while other static
  // objects are being torn down.
  static OpenFiles* files = new OpenFiles;
  return *files;
}

// Different spellings of one path get the same key: "x/../a.db" and "a.db" meet after normalizing.
// This works on the path's text alone and does not follow symbolic links.
std::string FileKey(const std::string& path) {
  std::error_code ec;
  auto abs = std::filesystem::absolute(path, ec);
  return ec ? path : abs.lexically_normal().string();
}

// The rewrite replaces the collection file, so the lock lives on a file beside it.
Result<int> LockFile(const std::string& path) {
  const std::string lockPath = path + ".lock";
  // The returned descriptor is the lock: it lasts until the descriptor is closed. O_CLOEXEC keeps
  // a program started by this process from inheriting it and holding the lock on.
  int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(Errno("open", lockPath, errno));
  // LOCK_NB makes a held lock fail at once with a clear message instead of blocking the opening.
  // flock ties the lock to this particular open, so a second open in the same process would be
  // refused too, which is why Open looks for a live handle first.
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK)
      return Fail(Errorf("collection file %s is in use by another process (lock %s)", path, lockPath));
    return Fail(Errno("lock", lockPath, err));
  }
  return fd;
}

}  // namespace

// release() sets lockFd_ to -1, so a handle that was already released does not close a descriptor
// number that may since belong to something else.
FileDBCollectionHandle::~FileDBCollectionHandle() {
  if (lockFd_ >= 0) ::close(lockFd_);
}

// Returns the live handle for this path or builds a new one. files.mu is held throughout, so two
// threads opening the same file cannot both reach LockFile: the second waits and then finds the
// handle of the first.
Result<std::shared_ptr<FileDBCollectionHandle>> FileDBCollectionHandle::Open(std::string path) {
  OpenFiles& files = openFiles();
  std::lock_guard g(files.mu);
  // After a fork the table still lists the parent's handles. Emptying it makes the child go
  // through LockFile like any other process. The first call ever also comes through here, as owner
  // starts at 0, and clears an empty table.
  if (files.owner != ::getpid()) {
    files.byPath.clear();
    files.owner = ::getpid();
  }
  const std::string key = FileKey(path);
  if (auto it = files.byPath.find(key); it != files.byPath.end()) {
    if (auto live = it->second.lock()) {
      // valid_ is changed under the exclusive lock_, so reading it needs the shared one. The guard
      // is declared after live and so unlocks before live can give up what may be the last
      // reference.
      std::shared_lock l(live->lock_);
      if (live->valid_) return live;
    }
    // A handle that was deleted or released by a signal is not revived. It has given up its file
    // lock already, so a new handle can take over.
    files.byPath.erase(it);
  }
  auto lockFd = LockFile(path);
  if (!lockFd) return Fail(lockFd.error());
  // Under the lock no write of this file is running: every temporary file is left over.
  RemoveStaleTempFiles(path, std::chrono::seconds(0));
  bool missing = false;
  auto content = ReadWhole(path, missing);
  Result<std::vector<std::string>> records = Fail(Err{});
  if (content) {
    records = ParseCollectionFile(*content, path);
  } else {
    records = Fail(content.error());
  }
  // No handle owns the descriptor yet, so it has to be closed by hand on this path.
  if (!records) {
    ::close(*lockFd);
    return Fail(records.error());
  }
  // Tells an absent or blank file from one that already holds "[]"; only the former needs to be
  // written.
  const bool fresh = records->empty() && TrimSpace(*content).empty();
  auto handle = std::make_shared<FileDBCollectionHandle>(std::move(path), std::move(*records));
  // From here the handle owns the descriptor, and if the first write below fails its destructor
  // closes it.
  handle->lockFd_ = *lockFd;
  if (fresh)
    if (Err e = handle->reWriteCollectionFile()) return Fail(e);
  // The signal callback holds a weak reference, since a strong one stored in the handle's own
  // subscription could keep the handle alive for good. onSignal waits for a mutex and does file
  // work, so it must be called from an ordinary thread context.
  std::weak_ptr<FileDBCollectionHandle> weak = handle;
  handle->sub_ = signals::Subscribe({SIGHUP, SIGINT, SIGTERM, SIGQUIT}, [weak](int sig) {
    if (auto h = weak.lock()) h->onSignal(sig);
  });
  // Entered last, so a later opening can find only a fully loaded handle.
  files.byPath[key] = handle;
  return handle;
}

// Ends the use of the file: closing the descriptor lets another opening take the lock. The caller
// must hold lock_ exclusively, as operations test valid_ under it.
void FileDBCollectionHandle::release() {
  valid_ = false;
  if (lockFd_ >= 0) ::close(lockFd_);
  lockFd_ = -1;
}

void FileDBCollectionHandle::onSignal(int sig) {
  // Waits for a running operation to finish, so the file is not given up in the middle of a
  // rewrite.
  std::unique_lock g(lock_);
  if (!valid_) return;
  (void)SyncFile(name_);  // every rewrite is synced already; this is for the file as it stands
  // SIGINT and SIGTERM end the handle, and later operations on it get the error from closed().
  // After SIGHUP or SIGQUIT the collection stays in use.
  if (sig == SIGINT || sig == SIGTERM) release();
}

// Writes the complete collection for each change, so the cost of a small change grows with the
// size of the collection. The caller holds lock_ exclusively or, as in Open, is the sole user of
// the handle.
Err FileDBCollectionHandle::reWriteCollectionFile() const {
  return WriteFileAtomic(name_, EncodeRecords(records_), 0664);
}

Err FileDBCollectionHandle::closed(std::string_view op) const {
  // Deletion also clears valid_, so deleted_ is tested first to give the more exact reason.
  if (deleted_) return Errorf("[%s] collection %s was deleted; open it again", op, name_);
  return Errorf("[%s] collection %s not opend yet", op, name_);
}

// append, replace and erase keep records_ and recordsSet_ in step and expect lock_ to be held
// exclusively. The set is filled before the move, after which text no longer holds the record.
void FileDBCollectionHandle::append(std::string text) {
  recordsSet_.insert(text);
  records_.push_back(std::move(text));
}

void FileDBCollectionHandle::replace(size_t index, std::string text) {
  // The old text is needed to find its entry in the set, so it leaves the set before it is
  // overwritten.
  recordsSet_.erase(records_[index]);
  recordsSet_.insert(text);
  records_[index] = std::move(text);
}

// Later records move down by one, so indexes obtained before this call no longer fit.
void FileDBCollectionHandle::erase(size_t index) {
  recordsSet_.erase(records_[index]);
  records_.erase(records_.begin() + static_cast<ptrdiff_t>(index));
}

// Empties the collection but leaves its file in place, holding "[]". The rewrite comes before
// release() because it needs the file lock. The handle is finished even if that write fails, and
// the error is still returned.
Err FileDBCollectionHandle::clear() {
  std::unique_lock g(lock_);
  if (!valid_) return closed("deleteCollection");
  records_.clear();
  recordsSet_.clear();
  Err err = reWriteCollectionFile();
  deleted_ = true;
  release();
  return err;
}

// ---- collection: matching ----

Result<std::vector<size_t>> FileDBCollectionHandle::getMatchRecords(std::string_view queryJson) const {
  // Gives the indexes of the matching records in ascending order, which deleteRecords relies on.
  // The caller must hold lock_, and the indexes are good only until records are removed.
  auto query = ParseText(queryJson);
  if (!query) return Fail(Errorf("[getMatchRecords]wrong query filter: %w", query.error()));
  if (!query->is_object())
    return Fail(Errorf("[getMatchRecords]wrong query filter format <%s>! It must be JSON ", queryJson));
  std::vector<std::pair<Path, const nlohmann::json*>> conds;
  // Each query member becomes one condition, and a record must meet them all: {"a":1,"b":[2,3]}
  // selects {"a":1,"b":3}. The pointers refer into query, which must outlive conds.
  for (const auto& [key, value] : query->items()) conds.emplace_back(Path(key), &value);
  std::vector<size_t> out;
  for (size_t i = 0; i < records_.size(); ++i) {
    const std::string& text = records_[i];
    if (std::all_of(conds.begin(), conds.end(),
                    [&](const auto& c) { return matchWithKeys(*c.second, jsonpath::Get(text, c.first)); }))
      out.push_back(i);
  }
  return out;
}

// Scans the whole collection and returns the lowest matching index. A query that cannot be parsed
// gives nullopt, the same as no match.
std::optional<size_t> FileDBCollectionHandle::getMatchRecordFirst(std::string_view queryJson) const {
  auto found = getMatchRecords(queryJson);
  if (!found || found->empty()) return std::nullopt;
  return found->front();
}

Result<std::vector<size_t>> FileDBCollectionHandle::getMatchRecordsWithRegex(
    std::string_view queryJson) const {
  auto query = ParseText(queryJson);
  if (!query) return Fail(Errorf("[getMatchRecordsWithRegex]wrong query filter: %w", query.error()));
  if (!query->is_object())
    return Fail(
        Errorf("[getMatchRecordsWithRegex]wrong query filter format <%s>! It must be JSON ", queryJson));
  RE2::Options options;
  // A bad pattern is returned to the caller as an error, so RE2 need not log it as well.
  options.set_log_errors(false);
  std::vector<std::pair<Path, std::unique_ptr<RE2>>> conds;
  for (const auto& [key, value] : query->items()) {
    // The pattern is the member's text form as written in the query.
    std::string pattern = jsonpath::TextOf(jsonpath::Get(queryJson, Path::Literal(key)));
    // RE2 objects can be neither copied nor moved, so the vector holds them by pointer. Compiling
    // here, once per condition, spares compiling for each record.
    auto re = std::make_unique<RE2>(pattern, options);
    if (!re->ok()) return Fail(Errorf("invalid regex pattern for key %s: %w", key, Err::New(re->error())));
    conds.emplace_back(Path(key), std::move(re));
  }
  std::vector<size_t> out;
  for (size_t i = 0; i < records_.size(); ++i) {
    const std::string& text = records_[i];
    if (std::all_of(conds.begin(), conds.end(), [&](const auto& c) {
          // The match is unanchored: "an" selects "Daniel". A pattern for the whole value needs ^
          // and $.
          return RE2::PartialMatch(jsonpath::TextOf(jsonpath::Get(text, c.first)), *c.second);
        }))
      out.push_back(i);
  }
  return out;
}

// ---- collection: record operations ----

Err FileDBCollectionHandle::addRecord(const RecordView& record, bool) {
  // The text is built before lock_ is taken, so the conversion does not hold up other users of the
  // collection.
  auto text = record.Json();
  if (!text) return Err::New("[addRecord] wrong record format! It must be JSON ");
  std::unique_lock g(lock_);
  if (!valid_) return closed("addRecord");
  // A duplicate means the same record text, looked up in the set instead of by scanning records_.
  if (recordsSet_.contains(*text))
    return Errorf("[addRecord] add duplicate record in %s, record(%s)", name_, *text);
  append(std::move(*text));
  return reWriteCollectionFile();
}

Err FileDBCollectionHandle::addRecords(std::span<const RecordView> records, bool) {
  std::vector<std::string> texts;
  texts.reserve(records.size());
  // The whole batch is converted first, so a record that gives no JSON rejects the call before
  // anything is changed.
  for (const RecordView& r : records) {
    auto text = r.Json();
    if (!text) return Err::New("[addRecord] wrong record format! It must be JSON ");
    texts.push_back(std::move(*text));
  }
  std::unique_lock g(lock_);
  if (!valid_) return closed("addRecords");
  for (std::string& text : texts) {
    if (text.empty() || text.front() != '{')
      return Errorf("[addRecords] add wrong record format <%s>! It must be JSON ", text);
    // Records are appended as the loop goes, so two equal records within one batch are caught as
    // well.
    if (recordsSet_.contains(text))
      return Errorf("[addRecords] add duplicate record in %s, record(%s)", name_, text);
    append(std::move(text));
  }
  if (texts.empty()) return {};
  // One rewrite covers the whole batch.
  return reWriteCollectionFile();
}

Err FileDBCollectionHandle::deleteRecord(std::string_view queryJson, bool) {
  std::unique_lock g(lock_);
  if (!valid_) return closed("deleteRecord");
  // Only a record the query selects, also when it is the only one.
  std::optional<size_t> target = EveryRecord(queryJson)
                                     ? (records_.empty() ? std::nullopt : std::optional<size_t>(0))
                                     : getMatchRecordFirst(queryJson);
  // No matching record counts as success and leaves the file alone.
  if (!target) return {};
  erase(*target);
  return reWriteCollectionFile();
}

Err FileDBCollectionHandle::deleteRecords(std::string_view queryJson, bool) {
  std::unique_lock g(lock_);
  if (!valid_) return closed("deleteRecords");
  if (records_.empty()) return {};
  // Checked here so that the message names this operation; getMatchRecords would report a
  // malformed query under its own name.
  if (!EveryRecord(queryJson) && !IsJson(queryJson))
    return Errorf("[deleteRecords] wrong query filter format <%s>! It must be JSON ", queryJson);
  if (EveryRecord(queryJson)) {
    records_.clear();
    recordsSet_.clear();
    return reWriteCollectionFile();
  }
  auto matches = getMatchRecords(queryJson);
  if (!matches) return matches.error();
  if (matches->empty()) return {};
  std::vector<std::string> kept;
  kept.reserve(records_.size() - matches->size());
  // The matches are in ascending order, so one walk is enough. With matches 1 and 3 of four
  // records, next waits at 1 while 0 is kept, moves to 3 when 1 is dropped, and 2 is kept before 3
  // is dropped.
  auto next = matches->begin();
  for (size_t i = 0; i < records_.size(); ++i) {
    if (next != matches->end() && *next == i) {
      // Records that go leave the set now, while their text is still at hand; the vector loses
      // them when kept replaces it.
      recordsSet_.erase(records_[i]);
      ++next;
    } else {
      kept.push_back(std::move(records_[i]));
    }
  }
  records_ = std::move(kept);
  return reWriteCollectionFile();
}

Result<std::vector<std::string>> FileDBCollectionHandle::find(std::string_view op, std::string_view queryJson,
                                                              int64_t page, int64_t num,
                                                              std::string_view sorting,
                                                              const FieldFilter& fieldFilter,
                                                              bool regex) const {
  // A shared lock lets several searches run at once while writers wait.
  std::shared_lock g(lock_);
  if (!valid_) return Fail(closed(op));
  // An empty collection answers before the query, sorting or page is looked at, so mistakes in
  // those are not reported here.
  if (records_.empty()) return std::vector<std::string>();
  std::vector<std::string> texts;
  if (EveryRecord(queryJson)) {
    texts.reserve(records_.size());
    for (const auto& text : records_) {
      auto filtered = processFieldFilter(text, fieldFilter);
      if (!filtered) return Fail(filtered.error());
      texts.push_back(std::move(*filtered));
    }
  } else {
    if (!IsJson(queryJson))
      return Fail(Errorf("[%s]wrong query filter format <%s>! It must be JSON ", op, queryJson));
    auto matches = regex ? getMatchRecordsWithRegex(queryJson) : getMatchRecords(queryJson);
    if (!matches) return Fail(matches.error());
    texts.reserve(matches->size());
    for (size_t i : *matches) {
      auto filtered = processFieldFilter(records_[i], fieldFilter);
      if (!filtered) return Fail(filtered.error());
      texts.push_back(std::move(*filtered));
    }
  }
  // Sorting works on the filtered texts, so a sort field has to be among the fields that the
  // filter leaves in.
  return doSortingPagination(std::move(texts), page, num, sorting);
}

Result<std::vector<std::string>> FileDBCollectionHandle::findRecords(std::string_view queryJson, int64_t page,
                                                                     int64_t num, std::string_view sorting,
                                                                     const FieldFilter& fieldFilter, bool) {
  return find("findRecords", queryJson, page, num, sorting, fieldFilter, false);
}

Result<std::vector<std::string>> FileDBCollectionHandle::findRecordsWithRegex(std::string_view queryJson,
                                                                              int64_t page, int64_t num,
                                                                              std::string_view sorting,
                                                                              const FieldFilter& fieldFilter,
                                                                              bool) {
  return find("findRecordsWithRegex", queryJson, page, num, sorting, fieldFilter, true);
}

Err FileDBCollectionHandle::updateRecord(std::string_view queryJson, std::string_view newRecord, bool) {
  std::unique_lock g(lock_);
  if (!valid_) return closed("updateRecord");
  if (records_.empty()) return {};
  // Only a record the query selects, also when it is the only one.
  std::optional<size_t> target =
      EveryRecord(queryJson) ? std::optional<size_t>(0) : getMatchRecordFirst(queryJson);
  if (!target) return {};
  Change change;
  if (Err e = updateRecordInternal(*target, newRecord, false, change)) return e;
  return reWriteCollectionFile();
}

Err FileDBCollectionHandle::updateRecords(std::string_view queryJson, std::string_view newRecord, bool) {
  return updateEach("updateRecords", queryJson, newRecord, false,
                    &FileDBCollectionHandle::updateRecordInternal);
}

Err FileDBCollectionHandle::arrayAppend(std::string_view queryJson, std::string_view newRecord,
                                        bool ignoreDuplicate, bool) {
  return updateEach("arrayAppend", queryJson, newRecord, ignoreDuplicate,
                    &FileDBCollectionHandle::arrayAppendInternal);
}

Err FileDBCollectionHandle::arrayDelete(std::string_view queryJson, std::string_view newRecord, bool) {
  return updateEach("arrayDelete", queryJson, newRecord, false, &FileDBCollectionHandle::arrayDeleteInternal);
}

// The shared frame of updateRecords, arrayAppend and arrayDelete: it selects the targets, runs the
// given member function on each and writes the file once at the end. The internals replace records
// in place, so the indexes in targets stay right throughout.
Err FileDBCollectionHandle::updateEach(std::string_view op, std::string_view queryJson,
                                       std::string_view newRecord, bool ignoreDuplicate, Internal internal) {
  std::unique_lock g(lock_);
  if (!valid_) return closed(op);
  if (records_.empty()) return {};
  // Checked before any record is touched, so malformed update text changes nothing.
  if (!IsJson(newRecord))
    return Errorf("[%s] wrong update record format <%s>! It must be JSON ", op, newRecord);
  std::vector<size_t> targets;
  if (EveryRecord(queryJson)) {
    targets.resize(records_.size());
    std::iota(targets.begin(), targets.end(), 0);
  } else {
    if (!IsJson(queryJson))
      return Errorf("[%s]wrong query filter format <%s>! It must be JSON ", op, queryJson);
    auto matches = getMatchRecords(queryJson);
    if (!matches) return matches.error();
    targets = std::move(*matches);
  }
  bool changed = false;
  for (size_t i : targets) {
    Change change = Change::kNone;
    // Targets changed before a failure stay changed and reach the file with the next rewrite.
    if (Err e = (this->*internal)(i, newRecord, ignoreDuplicate, change)) return e;
    changed = changed || change == Change::kChanged;
  }
  // When no target reports a change, memory and file still agree and the rewrite is saved.
  if (!changed) return {};
  return reWriteCollectionFile();
}

// The last step of the three internals. They work on a copy of the text until here, so an error in
// one of several members leaves the record as it was.
Err FileDBCollectionHandle::store(size_t index, std::string text) {
  if (recordsSet_.contains(text))
    return Errorf("[updateRecord] update duplicate record in %s, record(%s)", name_, text);
  replace(index, std::move(text));
  return {};
}

Err FileDBCollectionHandle::updateRecordInternal(size_t index, std::string_view newRecord, bool,
                                                 Change& change) {
  auto update = UpdateObject("update", newRecord);
  if (!update) return update.error();
  // Each member is applied to the result of the one before it: {"b":5,"c":6} turns {"a":1,"b":2}
  // first into a text with b at 5 and then into one that has c as well.
  std::string text = records_[index];
  for (const auto& [key, value] : update->items()) {
    // An update cannot set a member to null; such a value ends the call for this record before
    // anything is stored.
    if (value.is_null()) return Errorf("[updateRecord] update of %s to null: result not normal", key);
    // A path that cannot be written leaves the record as it was for this member.
    if (auto next = jsonpath::Set(text, Path(key), Encode(nlohmann::json(value)))) text = std::move(*next);
  }
  if (Err e = store(index, std::move(text))) return e;
  change = Change::kChanged;
  return {};
}

// Extends array members of one record. With {"t":[2,3]}, a record {"t":[1,2]} becomes
// {"t":[1,2,2,3]}, or {"t":[1,2,3]} when duplicates are ignored.
Err FileDBCollectionHandle::arrayAppendInternal(size_t index, std::string_view newRecord,
                                                bool ignoreDuplicate, Change& change) {
  auto update = UpdateObject("array update", newRecord);
  if (!update) return update.error();
  std::string text = records_[index];
  bool touched = false;
  for (const auto& [key, value] : update->items()) {
    Path path(key);
    RawValue current = jsonpath::Get(text, path);
    // An absent or null member is allowed and starts as an empty array; another kind of value is
    // refused.
    if (jsonpath::KindOf(current) != jsonpath::Kind::kNull && !jsonpath::IsArray(current))
      return Err::New("only array can use this function");
    nlohmann::json array = jsonpath::IsArray(current) ? jsonpath::ValueOf(current) : nlohmann::json::array();
    nlohmann::json add(value);
    // A single value is wrapped, so that {"t":3} and {"t":[3]} do the same.
    if (!add.is_array()) add = nlohmann::json::array({std::move(add)});
    bool appended = false;
    for (auto& e : add) {
      // The search covers the array as it grows, so a value repeated within the update is added
      // once.
      if (ignoreDuplicate && std::find(array.begin(), array.end(), e) != array.end()) continue;
      array.push_back(std::move(e));
      appended = true;
    }
    if (ignoreDuplicate && !appended) continue;
    if (auto next = jsonpath::Set(text, path, Encode(array))) text = std::move(*next);
    touched = true;
  }
  // Nothing was appended, so change keeps the caller's kNone and updateEach can skip the rewrite.
  if (!touched) return {};
  if (Err e = store(index, std::move(text))) return e;
  change = Change::kChanged;
  return {};
}

// Removes elements by value from array members of one record, each occurrence included: taking 2
// from [1,2,2,3] leaves [1,3], and taking [1,3] leaves [2,2].
Err FileDBCollectionHandle::arrayDeleteInternal(size_t index, std::string_view newRecord, bool,
                                                Change& change) {
  auto update = UpdateObject("array update", newRecord);
  if (!update) return update.error();
  std::string text = records_[index];
  for (const auto& [key, value] : update->items()) {
    Path path(key);
    RawValue current = jsonpath::Get(text, path);
    // There is nothing to remove from an absent or null member, so it is passed over, while a
    // value that is not an array is an error.
    if (jsonpath::KindOf(current) == jsonpath::Kind::kNull) continue;
    if (!jsonpath::IsArray(current)) return Err::New("only array can use this function");
    const nlohmann::json remove(value);
    nlohmann::json kept = nlohmann::json::array();
    for (auto& e : jsonpath::ValueOf(current)) {
      bool drop =
          remove.is_array() ? std::find(remove.begin(), remove.end(), e) != remove.end() : e == remove;
      if (!drop) kept.push_back(std::move(e));
    }
    if (auto next = jsonpath::Set(text, path, Encode(kept))) text = std::move(*next);
  }
  // An unchanged record comes out as its own, already stored, text.
  if (Err e = store(index, std::move(text))) return e;
  change = Change::kChanged;
  return {};
}

}  // namespace zerra::docdb
