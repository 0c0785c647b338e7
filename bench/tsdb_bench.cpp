// Time-series store: points written per second and query latency per backend, taken
// through Database and Collection as callers use them, each figure printed beside
// what it is compared with and the ratio.
//
//   minute files   a temporary directory on this machine's disk; compared with a
//                  loop that appends the same lines to files it keeps open
//   influxd 1.x    started here on loopback; compared with the same request bodies
//   prometheus     posted straight through the HTTP client (to a second server
//                  of the same kind, so the replay meets no stored points) and
//                  with a health round trip
//   annotated CSV  the 2.x answer reader against splitting the text into cells
//
// The MongoDB stand-in and the InfluxDB 2.x fake are no databases: their speed
// would say nothing about those backends, so they are not measured.
//
//   tsdb_bench [--short] [--only=writes,queries,scale,csv] [--no-servers]
//              [--backends=tsfiledb,influxdbv1,prometheus]
//
// It never fails on a time. Ctrl-C stops the servers it started and removes its
// temporary directories.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <latch>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/signals.h"
#include "modules/db/tsdb/flux_csv.h"
#include "modules/db/tsdb/http_client.h"
#include "modules/db/tsdb/influxv1.h"
#include "modules/db/tsdb/prometheus.h"
#include "modules/db/tsdb/tsdb.h"
#include "modules/db/tsdb/tsfile.h"
#include "testing/fixture/server.h"
#include "testing/fixture/tempdir.h"

namespace zerra::tsdb::bench {
namespace {

using Steady = std::chrono::steady_clock;
using std::chrono::duration;

// Measured on the steady clock, so a change of the system's wall clock during a run does not
// distort a figure.
double Seconds(Steady::time_point from) {
  return duration<double>(Steady::now() - from).count();
}

// What the command line selected. The two sets are filters in which empty means no restriction; a
// name that matches no section or backend is accepted and simply selects nothing.
struct Options {
  bool quick = false;
  bool servers = true;
  std::set<std::string> only;      // empty: every section
  std::set<std::string> backends;  // "tsfiledb", "influxdbv1", "prometheus"; empty: every one
  bool Runs(const std::string& section) const { return only.empty() || only.count(section); }
  bool Measures(const std::string& backend) const { return backends.empty() || backends.count(backend); }
  double writeSeconds() const { return quick ? 0.2 : 1.0; }
  int queryRuns() const { return quick ? 30 : 200; }
};

// ---- what Ctrl-C must undo -------------------------------------------------

struct Leftovers {
  // Guards both lists, which the main thread changes through Dir and Server while the signal
  // thread may be walking them.
  std::mutex mu;
  // Not owned: a Server owns its process and takes the pointer out of this list before that
  // process object is destroyed.
  std::vector<testing::ServerProcess*> servers;
  std::vector<std::string> dirs;
};
Leftovers& leftovers() {
  static Leftovers l;
  return l;
}

// Set on the signal thread and polled by the loops. The writer threads just stop on it; the main
// thread acts on it, in Checkpoint.
std::atomic<bool> gInterrupted{false};

// Removes the temporary directories and ends the program. Runs on the main
// thread once its writers have stopped, so nothing writes into them any more.
[[noreturn]] void Leave() {
  // The directories are removed by hand because _exit below runs no destructors, so the Dir
  // objects still alive would leave theirs behind.
  auto& l = leftovers();
  std::lock_guard g(l.mu);
  for (const auto& d : l.dirs) {
    std::error_code ec;
    std::filesystem::remove_all(d, ec);
  }
  std::fprintf(stderr, "\ninterrupted: servers stopped, temporary directories removed\n");
  // 130 is the shell's convention for an end by SIGINT, 128 + 2. It is used for the other
  // subscribed signals as well.
  _exit(130);
}

// Called between measurements and in every loop.
void Checkpoint() {
  if (gInterrupted.load()) Leave();
}

// On the signal thread: stops the servers at once (so calls to them fail fast),
// then lets the main thread leave at its next checkpoint; a main thread stuck for
// half a minute is left behind.
void Interrupted(int) {
  {
    // The lock is held for this block alone. Leave takes the same mutex, which is not recursive,
    // and the destructors on the main thread need it too, so keeping it during the sleep below
    // would block both.
    auto& l = leftovers();
    std::lock_guard g(l.mu);
    for (auto* s : l.servers) {
      s->Stop();
      std::error_code ec;
      std::filesystem::remove_all(s->dir(), ec);
    }
  }
  // Raised after the servers are stopped: a main thread waiting in a call to one gets its failure
  // and then meets the flag at its next checkpoint.
  gInterrupted = true;
  // Normally the main thread ends the process during this sleep. Leave is reached from here when
  // it has found no checkpoint within 30 seconds.
  std::this_thread::sleep_for(std::chrono::seconds(30));
  Leave();
}

// Takes `item` out of one of the two lists in leftovers(). It locks the mutex itself, so the
// caller must not hold it; an item that is not in the list is ignored.
template <typename T>
void Forget(std::vector<T>& list, const T& item) {
  std::lock_guard g(leftovers().mu);
  list.erase(std::remove(list.begin(), list.end(), item), list.end());
}

// A temporary directory that is also known to the interrupt handling for as long as it exists.
// Copies of the path are listed, so the list does not depend on this object's memory.
class Dir {
 public:
  explicit Dir(const std::string& prefix) : dir_(prefix) {
    std::lock_guard g(leftovers().mu);
    leftovers().dirs.push_back(dir_.path());
  }
  // The destructor's body runs before the member is destroyed, so the path leaves the list first
  // and the directory goes afterwards.
  ~Dir() { Forget(leftovers().dirs, dir_.path()); }
  const std::string& path() const { return dir_.path(); }

 private:
  testing::TempDir dir_;
};

// A started server process, listed in leftovers() from construction to destruction so that an
// interrupt can stop it. Objects come from Start, which reports a failure by an empty pointer.
class Server {
 public:
  static std::unique_ptr<Server> Start(testing::ServerSpec spec) {
    // Copied before `spec` is moved into StartServer, because the message below still needs it.
    const std::string name = spec.name;
    auto p = testing::StartServer(std::move(spec));
    if (!p) {
      std::printf("  %s not started, its figures are left out: %s\n", name.c_str(),
                  p.error().Message().c_str());
      // A server that does not start is no error of the benchmark: the caller leaves out its
      // section and goes on.
      return nullptr;
    }
    // make_unique cannot reach the private constructor, hence the plain new.
    return std::unique_ptr<Server>(new Server(std::move(*p)));
  }
  // Unlisted before proc_ is destroyed. In the other order the signal thread could call Stop on a
  // process object that is already gone.
  ~Server() { Forget(leftovers().servers, proc_.get()); }
  std::string address() const { return proc_->address(); }

 private:
  explicit Server(std::unique_ptr<testing::ServerProcess> p) : proc_(std::move(p)) {
    std::lock_guard g(leftovers().mu);
    leftovers().servers.push_back(proc_.get());
  }
  std::unique_ptr<testing::ServerProcess> proc_;
};

// ---- printing --------------------------------------------------------------

std::string Num(double v) {
  // Keeps about three significant digits whatever the size: 1234.6 prints as 1235, 12.3 as 12.30
  // and 0.01234 as 0.0123.
  char buf[32];
  if (v >= 100)
    std::snprintf(buf, sizeof buf, "%.0f", v);
  else if (v >= 1)
    std::snprintf(buf, sizeof buf, "%.2f", v);
  else
    std::snprintf(buf, sizeof buf, "%.3g", v);
  return buf;
}

void Section(const std::string& title) {
  Checkpoint();
  std::printf("\n== %s\n", title.c_str());
}

// One figure, what it is compared with, and figure / comparison.
void Row(const std::string& what, double v, const std::string& unit, const std::string& base, double bv,
         const std::string& baseUnit = "") {
  // The last column is v / bv. For a rate, above 1 means faster than the comparison; for a time it
  // means slower: 50 us against 25 us prints x2.00. A `bv` of 0 stands for no comparison and
  // prints a dash.
  Checkpoint();
  const std::string bu = baseUnit.empty() ? unit : baseUnit;
  std::printf("  %-50s %11s %-9s | %-40s %11s %-9s | x%s\n", what.c_str(), Num(v).c_str(), unit.c_str(),
              base.c_str(), Num(bv).c_str(), bu.c_str(), bv > 0 ? Num(v / bv).c_str() : "-");
  // Flushed row by row, since an interrupt ends the program through _exit, which does not write
  // out buffered output.
  std::fflush(stdout);
}

void Note(const std::string& text) {
  std::printf("  %s\n", text.c_str());
  std::fflush(stdout);
}

struct Latency {
  double median = 0, p99 = 0;  // microseconds
};

// Times `runs` calls of `op` one by one and sorts the times. `runs` must be at least 1, as the
// indexes below need an element. The checkpoint lies outside the timed part.
Latency Measure(int runs, const std::function<void()>& op) {
  std::vector<double> us;
  us.reserve(static_cast<size_t>(runs));
  for (int i = 0; i < runs; ++i) {
    Checkpoint();
    const auto t0 = Steady::now();
    op();
    us.push_back(Seconds(t0) * 1e6);
  }
  std::sort(us.begin(), us.end());
  // The nearest rank, 99 % of the count rounded up, as an index from 0. 200 runs give (19800 + 99)
  // / 100 - 1 = 197, so two samples lie above it; 30 runs give 29, which is the slowest sample.
  const size_t p99 = std::min(us.size() - 1, (us.size() * 99 + 99) / 100 - 1);
  // For an even count this is the upper of the two middle samples: index 100 of 200.
  return {us[us.size() / 2], us[p99]};
}

// ---- points ----------------------------------------------------------------

zerra::Time FromMilli(int64_t ms) {
  return zerra::Time::FromUnixNano(ms * 1000000);
}

// Writer w of `threads` owns the series s with s % threads == w. With fewer series
// than writers each writer gets a series of its own (tag "w"), since a series
// must receive its points in time order.
struct Ownership {
  // Series numbers, which MakePoint turns into the "host" tag.
  std::vector<int> series;
  bool perWriter = false;
};
// Splits the series among the writers without overlap: with 100 series and 8 threads, writer 3
// gets 3, 11, 19 and so on to 99, 13 in all. With 1 series and 8 threads each writer gets series 0
// and is told apart by its "w" tag.
Ownership Owned(int series, int threads, int w) {
  Ownership o;
  if (series < threads) {
    o.series = {w % series};
    o.perWriter = true;
  } else {
    for (int s = w; s < series; s += threads) o.series.push_back(s);
  }
  return o;
}

// One point with two fields, the second twice the first. The tags identify the series, so `writer`
// matters just when `perWriter` is set; otherwise it leaves no trace in the point.
Point MakePoint(const std::string& fa, const std::string& fb, int series, int writer, bool perWriter,
                int64_t ms, double v) {
  Point p;
  p.Tags["host"] = "s" + std::to_string(series);
  if (perWriter) p.Tags["w"] = std::to_string(writer);
  p.Fields[fa] = v;
  p.Fields[fb] = v * 2;
  p.Timestamp = FromMilli(ms);
  return p;
}

// ---- request capture for the raw replay ------------------------------------

thread_local int tWriter = -1;
// Write requests recorded while a case runs, to be posted again by Replay. The lists need no lock:
// a writer thread appends to the slot of its own number, and the main thread touches them before
// those threads start or after they are joined.
struct Capture {
  std::atomic<bool> on{false};
  std::vector<std::vector<http::Request>> perWriter;
  std::vector<size_t> warm;  // of each writer's requests, those that made its series
  // Must run before capturing with `writers` threads, since Observe indexes the lists by writer
  // number without checking the bounds. It also drops the requests of the previous case.
  void Reset(int writers) {
    perWriter.assign(static_cast<size_t>(writers), {});
    warm.assign(static_cast<size_t>(writers), 0);
  }
};
Capture& capture() {
  static Capture c;
  return c;
}
// The hook given to the InfluxDB and Prometheus providers in Run. It keeps requests sent on a
// writer thread while capture is on; elsewhere tWriter is -1, so queries and set-up from the main
// thread are not recorded.
void Observe(const http::Request& req) {
  auto& c = capture();
  if (!c.on.load() || tWriter < 0 || req.method != "POST") return;
  // These are the write paths of the two servers. Other POST requests, such as an InfluxDB
  // "/query" that makes a database, are left out of the replay.
  if (req.path != "/write" && req.path != "/api/v1/write") return;
  http::Request copy = req;
  // The copy is posted after the call that made the request has returned, so the callback of that
  // call must not go along with it.
  copy.onHeaders = nullptr;
  c.perWriter[static_cast<size_t>(tWriter)].push_back(std::move(copy));
}

// ---- writes ----------------------------------------------------------------

struct WriteCase {
  // A case with fewer series than threads relies on Owned to give each writer a series of its own.
  int series, batch, threads;  // batch 0: AddDataPoint
  std::string Name() const {
    return std::string(batch ? "AddDataPoints x" + std::to_string(batch) : "AddDataPoint") + ", " +
           std::to_string(series) + " series, " + std::to_string(threads) + " thr";
  }
};

// A full run has 3 x 3 x 2 = 18 cases, a short one 2 x 2 x 2 = 8. Thread count varies fastest, so
// the 1 and 8 thread rows of a case stand next to each other.
std::vector<WriteCase> WriteCases(const Options& o) {
  std::vector<WriteCase> cases;
  const std::vector<int> series = o.quick ? std::vector<int>{1, 100} : std::vector<int>{1, 100, 1000};
  const std::vector<int> batches = o.quick ? std::vector<int>{0, 1000} : std::vector<int>{0, 100, 1000};
  for (int s : series)
    for (int b : batches)
      for (int t : {1, 8}) cases.push_back({s, b, t});
  return cases;
}

// What RunWriters counted. The warm-up points are in neither the count nor the time.
struct Written {
  uint64_t points = 0;
  double seconds = 0;
  double Rate() const { return seconds > 0 ? static_cast<double>(points) / seconds : 0; }
};

// Each writer first writes one point into each of its series (creating them is
// not what is measured), then all write together for about `seconds`.
Written RunWriters(const WriteCase& c, double seconds, const std::string& fa, const std::string& fb,
                   int64_t baseMs, const std::function<Err(int writer, std::vector<Point>& pts)>& write) {
  // A writer adds its own count once, at its end, so the threads do not contend for this counter
  // while they are timed.
  std::atomic<uint64_t> total{0};
  std::atomic<bool> failed{false};
  std::string firstError;
  std::mutex errMu;
  auto fail = [&](const Err& e) {
    std::lock_guard g(errMu);
    // The first failure alone sets the message; the others find the flag already set. The flag
    // also makes the remaining writers stop at their next round.
    if (!failed.exchange(true)) firstError = e.Message();
  };
  // Two latches make a common start. `warmed` counts the writers and this thread, 9 for 8 writers;
  // `go` holds the writers back until `deadline` is set. The deadline is a plain variable, and the
  // release of `go` is what makes it visible to them.
  std::latch warmed(c.threads + 1), go(1);
  Steady::time_point deadline;
  // Declared after the things its threads refer to, so that if this function is left early the
  // threads are joined before those are destroyed.
  std::vector<std::jthread> writers;
  for (int w = 0; w < c.threads; ++w) {
    writers.emplace_back([&, w] {
      // Tells Observe which list this thread's requests belong in.
      tWriter = w;
      const Ownership own = Owned(c.series, c.threads, w);
      std::vector<Point> pts;
      // A failure here is noted but the loop goes on to the latch: a writer that returned early
      // would leave the others and the main thread waiting for ever.
      for (int s : own.series) {
        pts.assign(1, MakePoint(fa, fb, s, w, own.perWriter, baseMs, 0));
        if (Err e = write(w, pts)) fail(e);
      }
      // The number of requests so far marks the border between warm-up and measured ones for
      // Replay. For backends that are not captured `warm` is empty and the test skips this.
      if (w < static_cast<int>(capture().warm.size()))
        capture().warm[static_cast<size_t>(w)] = capture().perWriter[static_cast<size_t>(w)].size();
      warmed.arrive_and_wait();
      go.wait();
      // Each series has its own time, starting one millisecond after its warm-up point, so its
      // points come in strictly rising order however they are spread over batches.
      std::vector<int64_t> next(own.series.size(), baseMs + 1);
      // Batch 0 means single calls of AddDataPoint, which still need one point a round.
      const size_t per = static_cast<size_t>(std::max(c.batch, 1));
      size_t k = 0;
      uint64_t n = 0;
      while (Steady::now() < deadline && !failed.load() && !gInterrupted.load()) {
        pts.clear();
        for (size_t i = 0; i < per; ++i, ++k) {
          // `k` runs on across batches, so the series take turns evenly: with 13 series and
          // batches of 100, the second batch begins at series 100 % 13 = 9.
          const size_t j = k % own.series.size();
          const int64_t ms = next[j]++;
          pts.push_back(
              MakePoint(fa, fb, own.series[j], w, own.perWriter, ms, static_cast<double>(ms % 1000)));
        }
        if (Err e = write(w, pts)) {
          fail(e);
          break;
        }
        // Counted after the write succeeded, so a failed batch does not raise the rate.
        n += per;
      }
      total += n;
      tWriter = -1;
    });
  }
  // From here the series exist and the writers are waiting at `go`.
  warmed.arrive_and_wait();
  const auto t0 = Steady::now();
  // The clock is read before the writers are released, and the deadline must be set by then as
  // well.
  deadline = t0 + std::chrono::duration_cast<Steady::duration>(duration<double>(seconds));
  go.count_down();
  // Destroying the jthreads joins them. The total and the error text are complete after this, and
  // not before.
  writers.clear();
  // Checked after the join, as Leave removes the directories the writers were writing into.
  Checkpoint();
  // The time runs to the end of the last batch rather than to the deadline, so points written past
  // the deadline are matched by the time they took.
  const Written out{total.load(), Seconds(t0)};
  if (failed) Note("write failed: " + firstError);
  return out;
}

// Turns a case's batch size into the matching call on the collection. The function holds `coll` by
// reference, so the collection must outlive it.
std::function<Err(int, std::vector<Point>&)> StoreWriter(const Collection& coll, int batch) {
  return [&coll, batch](int, std::vector<Point>& pts) -> Err {
    if (batch == 0) return coll.AddDataPoint(pts.front());
    // Pointers into `pts`, which stays unchanged until the call returns. Making this list is part
    // of the time measured, as it would be for a caller.
    std::vector<const Point*> refs;
    refs.reserve(pts.size());
    for (const Point& p : pts) refs.push_back(&p);
    return coll.AddDataPoints(refs);
  };
}

// The floor of the minute-file design: the same lines, one write each, into files
// kept open (one per series and field of each writer).
double FileFloor(const WriteCase& c, double seconds, const std::string& root) {
  // One list of descriptors per writer, so that no two threads append to the same file.
  std::vector<std::vector<int>> fds(static_cast<size_t>(c.threads));
  for (int w = 0; w < c.threads; ++w) {
    const Ownership own = Owned(c.series, c.threads, w);
    // Two files per series because a point has two fields: writer 3 of 8 with 100 series owns 13
    // series and opens 26 files.
    for (size_t i = 0; i < own.series.size() * 2; ++i) {
      const std::string path = root + "/floor-" + std::to_string(w) + "-" + std::to_string(i) + ".db";
      fds[static_cast<size_t>(w)].push_back(
          ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    }
  }
  // One point per round, whatever the batch size of the case being compared.
  const WriteCase one{c.series, 1, c.threads};
  const double rate = RunWriters(one, seconds, "a", "b", 0, [&](int w, std::vector<Point>& pts) -> Err {
                        auto& mine = fds[static_cast<size_t>(w)];
                        // A thread's position in its own list. RunWriters starts new threads for
                        // each run, so it begins at 0. A point advances it by two, one per field,
                        // and after a pass over 13 series it is at 26 and wraps to the first file,
                        // in step with the turns of the series.
                        static thread_local size_t k = 0;
                        const Point& p = pts.front();
                        for (const auto& [name, v] : p.Fields) {
                          char line[96];
                          const int n =
                              std::snprintf(line, sizeof line, "{\"Timestamp\":%" PRId64 ",\"Value\":%g}\n",
                                            p.Timestamp.UnixMilli(), v.get<double>());
                          if (::write(mine[k++ % mine.size()], line, static_cast<size_t>(n)) != n)
                            return Err::New("write failed");
                        }
                        return {};
                      }).Rate();
  // RunWriters has joined its threads by now, so no descriptor is still in use.
  for (auto& list : fds)
    for (int fd : list) ::close(fd);
  std::error_code ec;
  // The prefix limits the removal to this function's files: `root` also holds the databases of the
  // benchmark.
  for (const auto& e : std::filesystem::directory_iterator(root, ec))
    if (e.path().filename().string().rfind("floor-", 0) == 0) std::filesystem::remove(e.path(), ec);
  return rate;
}

// Points start at a minute's start, so a minute file takes 60,000 points per field.
int64_t MinuteStart(int64_t ms) {
  // Integer division drops the part within the minute: 125,000 ms becomes 120,000 ms.
  return ms / 60000 * 60000;
}

// Real time, for the sections that talk to servers, which run by their own clock. The minute-file
// sections take their time from the clock passed to them.
int64_t NowMs() {
  return Clock::Real().Now().UnixMilli();
}

// Registers the configuration under its name, then opens the database by that name. Scale uses the
// second step alone to open a database again. The name is copied first because `conf` is moved
// away.
Result<Database> OpenDB(DBConf conf) {
  const std::string name = conf.DBName;
  if (Err e = InitFromDBConf(std::move(conf))) return Fail(e);
  return InitDatabase(name, false);
}

void WritesMinuteFiles(const Options& o, const std::string& root, Clock& clock) {
  Section("writes: minute files (points per second, 2 fields each)");
  auto db = OpenDB({.DBType = "tsfiledb", .DBName = "bench_w", .Url = root});
  if (!db) return Note("cannot open: " + db.error().Message());
  int i = 0;
  // The append loop writes single lines whatever the batch size, so its rate is measured once for
  // each pair of series and threads: 6 times for the 18 cases of a full run.
  std::map<std::pair<int, int>, double> floors;
  for (const WriteCase& c : WriteCases(o)) {
    const std::string name = "w" + std::to_string(i++);
    CollOptions opts;
    auto coll = db->FindOrCreateCollection(name, &opts);
    if (!coll) return Note("cannot open collection: " + coll.error().Message());
    // Timestamps advance a millisecond per point of a series, not with the clock. Starting an hour
    // back leaves at least 3,600,000 points per series before they would pass the clock's present
    // time.
    const double rate =
        RunWriters(c, o.writeSeconds(), "a", "b", MinuteStart(clock.Now().UnixMilli() - 3600 * 1000),
                   StoreWriter(*coll, c.batch))
            .Rate();
    (void)db->DeleteCollection(name);
    // `fresh` is true for the first case of a pair; later cases find the stored rate.
    auto [it, fresh] = floors.try_emplace({c.series, c.threads}, 0.0);
    if (fresh) it->second = FileFloor(c, o.writeSeconds(), root);
    Row(c.Name(), rate, "points/s", "append loop, files kept open", it->second);
  }
  db->Destroy(false);
}

// What the two server sections need to know of a backend. `type` serves as the provider's name, as
// the --backends name and as part of the database name; `spec` is a function because each server
// started consumes a specification of its own.
struct ServerKind {
  std::string name;  // "influxd 1.x"
  std::string type;  // "influxdbv1"
  std::string pingPath;
  std::function<testing::ServerSpec()> spec;
};

// Median time of a small GET, the cost of one trip to the server and back. The answer is not
// looked at.
double PingMedian(http::Client& client, const std::string& path, int runs) {
  return Measure(runs, [&] { (void)client.Do({.method = "GET", .path = path}); }).median;
}

// Posts every captured request once, each writer's in its own order; gives the
// seconds of the requests after those that made the series.
double Replay(http::Client& raw, int threads) {
  // The first pass posts the requests up to the warm-up border, the second those after it. With 40
  // captured requests and a border of 13, requests 0 to 12 go untimed and 13 to 39 are timed.
  auto post = [&](bool timed) {
    std::vector<std::jthread> writers;
    for (int w = 0; w < threads; ++w)
      writers.emplace_back([&, w] {
        const auto& list = capture().perWriter[static_cast<size_t>(w)];
        const size_t warm = capture().warm[static_cast<size_t>(w)];
        for (size_t i = timed ? warm : 0; i < (timed ? list.size() : warm) && !gInterrupted.load(); ++i)
          (void)raw.Do(list[i]);
      });
  };
  post(false);
  // The jthreads inside `post` are joined when it returns, so the series are in place before the
  // time starts.
  const auto t0 = Steady::now();
  post(true);
  return Seconds(t0);
}

// An influxd replay server needs the databases the captured bodies name; gives
// the number it could not make.
int MakeReplayDatabase(http::Client& raw) {
  // The names are read from the "db" parameter of the captured requests, so this can work only
  // after a case has been captured. A set, since the same name comes with many requests.
  std::set<std::string> names;
  for (const auto& list : capture().perWriter)
    for (const auto& req : list)
      for (const auto& [k, v] : req.params)
        if (k == "db") names.insert(v);
  int failed = 0;
  for (const auto& name : names) {
    auto made =
        raw.Do({.method = "POST", .path = "/query", .form = {{"q", "CREATE DATABASE \"" + name + "\""}}});
    if (!made || made->status != 200) ++failed;
  }
  return failed;
}

void WritesServer(const Options& o, const ServerKind& kind, Server& main, Server& replay) {
  Section("writes: " + kind.name + " (points per second, 2 fields each)");
  auto db = OpenDB({.DBType = kind.type, .DBName = "bench_w_" + kind.type, .Url = main.address()});
  if (!db) return Note("cannot open: " + db.error().Message());
  // `raw` goes to the replay server and `direct` to the one the collection writes to. Replaying
  // into the latter would send it points it already has.
  auto raw = http::Client::New({.address = "http://" + replay.address()});
  auto direct = http::Client::New({.address = "http://" + main.address()});
  if (!raw || !direct) return Note("no HTTP client");
  const double ping = PingMedian(**direct, kind.pingPath, o.queryRuns());
  Row("GET " + kind.pingPath + " round trip (median)", ping, "us", "-", 0);
  // Just influxd needs its database made on the replay server. Should that fail, the flag stays
  // false and the next case tries again.
  bool dbMade = kind.type != "influxdbv1";
  int i = 0;
  for (const WriteCase& c : WriteCases(o)) {
    const std::string name = "w" + std::to_string(i++);
    auto coll = db->FindOrCreateCollection(name, nullptr);
    if (!coll) return Note("cannot open collection: " + coll.error().Message());
    // The lists are sized before capture is switched on. Capture is switched off after RunWriters
    // has joined its threads, so none of them can still be appending when Replay reads the lists.
    capture().Reset(c.threads);
    capture().on = true;
    // The field names carry the collection's name, as in w0_a and w1_a, so that the cases do not
    // share field names on the server.
    const Written written = RunWriters(c, o.writeSeconds(), name + "_a", name + "_b",
                                       MinuteStart(NowMs() - 1800 * 1000), StoreWriter(*coll, c.batch));
    const double rate = written.Rate();
    capture().on = false;
    if (!dbMade) dbMade = MakeReplayDatabase(**raw) == 0;
    // Replays with as many threads as the case had, so both sides post with the same concurrency.
    const double replaySeconds = Replay(**raw, c.threads);
    // The warm-up is left out of this count just as it is left out of the replay's time, so one
    // number of points serves for both rates.
    const double points = static_cast<double>(written.points);
    Row(c.Name(), rate, "points/s", "same bodies posted directly",
        replaySeconds > 0 ? points / replaySeconds : 0);
    // With a single writer calls do not overlap, so the time of a call follows from the rate:
    // batches of 1,000 at 50,000 points/s take 1e6 * 1000 / 50000 = 20,000 us each.
    if (c.threads == 1) {
      const double perRequest = std::max(c.batch, 1);
      Row("  one request per call: time per call", 1e6 * perRequest / rate, "us", "health round trip", ping);
    }
  }
  // The captured bodies can be large and are of no use after the last case.
  capture().perWriter.clear();
  db->Destroy(false);
}

// ---- queries ---------------------------------------------------------------

constexpr int kQuerySeries = 100;
// At one point a second this gives 100 x 600 = 60,000 points, or 120,000 field values, in each
// query collection.
constexpr int kQuerySeconds = 600;

// Writes series by series, one batch of 600 points each, and stops at the first error.
Err FillTenMinutes(const Collection& coll, const std::string& fa, const std::string& fb, int64_t endMs) {
  std::vector<Point> pts;
  for (int s = 0; s < kQuerySeries; ++s) {
    for (int k = 0; k < kQuerySeconds; ++k) {
      // Counts up to `endMs`: k = 0 lies 599 seconds before it and k = 599 exactly on it, so a
      // series gets its points in time order.
      const int64_t ms = endMs - static_cast<int64_t>(kQuerySeconds - 1 - k) * 1000;
      pts.push_back(MakePoint(fa, fb, s, 0, false, ms, k));
    }
    // The pointers are taken once the batch is complete, as adding points could move the vector's
    // storage and leave earlier pointers dangling.
    std::vector<const Point*> refs;
    for (const Point& p : pts) refs.push_back(&p);
    if (Err e = coll.AddDataPoints(refs)) return e;
    pts.clear();
  }
  return {};
}

// The queries timed by QueryRows, over the same span of time. `allSeries` names neither a field
// nor a tag, so it covers everything in the collection.
struct QuerySet {
  Query oneSeries, allSeries, count, range;
};

QuerySet MakeQueries(const std::string& fa, int64_t endMs) {
  QuerySet q{NewQuery(), NewQuery(), NewQuery(), NewQuery()};
  // The span runs from one second before the first point to one second after the last, so the
  // points are inside it whether or not a backend counts the bounds themselves.
  const zerra::Time start = FromMilli(endMs - kQuerySeconds * 1000);
  const zerra::Time stop = FromMilli(endMs + 1000);
  for (Query* x : {&q.oneSeries, &q.allSeries, &q.count, &q.range}) {
    x->SetStart(start);
    x->SetStop(stop);
  }
  // This query has the field and the tag; `count` and `range` name the field alone and so cover
  // all 100 series.
  q.oneSeries.SetField(fa);
  (void)q.oneSeries.AddTag("host", json::Value("s0"));
  q.count.SetField(fa);
  q.range.SetField(fa);
  (void)q.range.SetStep("15s");
  return q;
}

void QueryRows(const Options& o, const Collection& coll, const QuerySet& q, bool withRange,
               const std::string& base, double baseUs) {
  // Prints two rows for one query. A failure is reported in a note, and the figures are printed
  // all the same.
  auto run = [&](const std::string& what, const std::function<bool()>& op) {
    bool ok = true;
    // The query stands on the left of && so that it runs each time. The other way round, the runs
    // after a failure would be skipped and timed as nearly nothing.
    const Latency l = Measure(o.queryRuns(), [&] { ok = op() && ok; });
    if (!ok) Note(what + ": the query failed");
    Row(what + " median", l.median, "us", base, baseUs);
    Row(what + " p99", l.p99, "us", base, baseUs);
  };
  run("one field of one series, 10 min", [&] { return coll.FindDataPoints(q.oneSeries).has_value(); });
  run("all fields of 100 series, 10 min", [&] { return coll.FindDataPoints(q.allSeries).has_value(); });
  run("count of one field, 100 series", [&] { return coll.CountDataPoints(q.count).has_value(); });
  // The caller asks for this row for Prometheus alone.
  if (withRange) run("range query, 15 s step", [&] { return coll.FindDataPoints(q.range).has_value(); });
}

// Reads the minute files of one field directory whole: the floor of a read.
double RawReadUs(const Options& o, const std::string& fieldDir) {
  // The directory is listed anew in each run, so finding the files belongs to the floor just as
  // reading them does.
  return Measure(o.queryRuns(),
                 [&] {
                   auto names = ListDirNames(fieldDir);
                   if (!names) return;
                   for (const auto& n : *names) {
                     std::ifstream in(fieldDir + "/" + n);
                     std::stringstream ss;
                     ss << in.rdbuf();
                     benchmark::DoNotOptimize(ss.str());
                   }
                 })
      .median;
}

// Gives the first directory whose path ends in `suffix`, or an empty string if there is none.
// Callers begin the suffix with a slash, so that "/q/s0/a" matches whole names and not the tail of
// a longer one.
std::string FindDir(const std::string& root, const std::string& suffix) {
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
    if (it->is_directory() && it->path().string().ends_with(suffix)) return it->path().string();
  return "";
}

// Points per second of one writer into `coll` during `seconds`.
double WriterRate(const Collection& coll, double seconds, const std::atomic<bool>& stop) {
  // The rate is taken over the time really spent, and a failed write ends the loop early without
  // being counted.
  uint64_t n = 0;
  const auto t0 = Steady::now();
  const auto deadline = t0 + duration<double>(seconds);
  Point p = MakePoint("a", "b", 0, 0, false, 0, 1);
  while (Steady::now() < deadline && !stop && !gInterrupted.load()) {
    // Emptied before each call, so the point carries no time of its own, unlike the points of
    // RunWriters.
    p.Timestamp = {};
    if (coll.AddDataPoint(p)) break;
    ++n;
  }
  return static_cast<double>(n) / Seconds(t0);
}

void QueriesMinuteFiles(const Options& o, const std::string& root, Clock& clock) {
  Section("queries: minute files (10 min of 1 point/s for 100 series, 2 fields)");
  auto db = OpenDB({.DBType = "tsfiledb", .DBName = "bench_q", .Url = root});
  if (!db) return Note("cannot open: " + db.error().Message());
  auto coll = db->FindOrCreateCollection("q", nullptr);
  if (!coll) return Note("cannot open collection: " + coll.error().Message());
  // The clock passed in does not run by itself, so the ten minutes filled here stay the last ten
  // however long the queries take.
  const int64_t end = clock.Now().UnixMilli() - 1000;
  if (Err e = FillTenMinutes(*coll, "a", "b", end)) return Note("fill failed: " + e.Message());
  const QuerySet q = MakeQueries("a", end);
  // The directory of one field of one series, the same data the one-series query asks for.
  const double raw = RawReadUs(o, FindDir(root, "/q/s0/a"));
  QueryRows(o, *coll, q, false, "read of one field's minute files", raw);

  // One writer into the same collection, alone and beside a reader.
  const double alone = WriterRate(*coll, o.writeSeconds() * 2, false);
  // Ends the reader once the writer's second run is over. Both runs use the same collection and
  // the same length of time, so the two rates differ by the reader's presence.
  std::atomic<bool> stop{false};
  // Filled by the reader thread without a lock, so it may be read here only after the join.
  std::vector<double> us;
  std::jthread reader([&] {
    while (!stop && !gInterrupted.load()) {
      const auto t0 = Steady::now();
      (void)coll->FindDataPoints(q.oneSeries);
      us.push_back(Seconds(t0) * 1e6);
    }
  });
  const double beside = WriterRate(*coll, o.writeSeconds() * 2, false);
  stop = true;
  reader.join();
  // Checked when the reader has ended, so that the directories are not removed while it still
  // reads from them.
  Checkpoint();
  Row("writer beside a reader (AddDataPoint)", beside, "points/s", "the writer alone", alone);
  // The reader may have been stopped before it finished a query, and an empty list has no middle
  // element.
  if (!us.empty()) {
    std::sort(us.begin(), us.end());
    Row("one-series find beside the writer, median", us[us.size() / 2], "us",
        "read of one field's minute files", raw);
  }
  db->Destroy(false);
}

void QueriesServer(const Options& o, const ServerKind& kind, Server& main) {
  Section("queries: " + kind.name + " (10 min of 1 point/s for 100 series, 2 fields)");
  auto db = OpenDB({.DBType = kind.type, .DBName = "bench_q_" + kind.type, .Url = main.address()});
  if (!db) return Note("cannot open: " + db.error().Message());
  auto coll = db->FindOrCreateCollection("q", nullptr);
  if (!coll) return Note("cannot open collection: " + coll.error().Message());
  // Taken from real time, in contrast to the minute files, because the server judges the points by
  // its own clock.
  const int64_t end = NowMs() - 1000;
  if (Err e = FillTenMinutes(*coll, "q_a", "q_b", end)) return Note("fill failed: " + e.Message());
  auto direct = http::Client::New({.address = "http://" + main.address()});
  if (!direct) return;
  const double ping = PingMedian(**direct, kind.pingPath, o.queryRuns());
  // The base of each row is the bare round trip, so the ratio shows how much of a query is more
  // than network and HTTP.
  QueryRows(o, *coll, MakeQueries("q_a", end), kind.type == "prometheus",
            "GET " + kind.pingPath + " round trip", ping);
  db->Destroy(false);
}

// ---- minute files at scale -------------------------------------------------

int OpenFds() {
  // Counts the entries of the descriptor directory, without "." and "..". Reading it needs a
  // descriptor that is listed too: with 5 open, 6 entries are seen and 5 returned. Gives 0 if the
  // directory cannot be opened.
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (const dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ++n;
    ::closedir(d);
    --n;  // the directory stream itself
  }
  return n;
}

void Scale(const Options& o, const std::string& root, FakeClock& clock) {
  Section("minute files at scale (S series x 2 fields)");
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  // The soft limit is the one the system enforces on opening files.
  const double soft = static_cast<double>(lim.rlim_cur);
  const std::vector<int> sizes = o.quick ? std::vector<int>{10, 1000} : std::vector<int>{10, 100, 1000, 5000};
  for (int sf : sizes) {
    Checkpoint();
    // A size counts field directories, and a series has two fields: size 10 is 5 series and is
    // labelled "5x2=10".
    const int series = sf / 2;
    const std::string name = "bench_s" + std::to_string(sf);
    const std::string label = std::to_string(series) + "x2=" + std::to_string(sf);
    std::vector<Point> pts;
    for (int s = 0; s < series; ++s) pts.push_back(MakePoint("a", "b", s, 0, false, 0, 1));
    // These pointers are used by all the writes below, so `pts` must not grow from here on; the
    // writes change the timestamps in place.
    std::vector<const Point*> refs;
    for (const Point& p : pts) refs.push_back(&p);
    auto write = [&](const Collection& c) {
      for (Point& p : pts) p.Timestamp = {};
      return c.AddDataPoints(refs);
    };
    {
      // Creates the database with one point in every series and closes it, so that the part after
      // this block measures opening data that already exists. The block ends the handles before
      // descriptors are counted.
      auto db = OpenDB({.DBType = "tsfiledb", .DBName = name, .Url = root});
      if (!db) return Note("cannot open: " + db.error().Message());
      auto coll = db->FindOrCreateCollection("c", nullptr);
      if (!coll) return Note("cannot open collection: " + coll.error().Message());
      if (Err e = write(*coll)) return Note("write failed: " + e.Message());
      db->Destroy(false);
    }
    // Taken before the reopening, so that the difference below is what this one database adds.
    const int before = OpenFds();
    const auto t0 = Steady::now();
    // The configuration is still registered under this name from OpenDB above.
    auto db = InitDatabase(name, false);
    if (!db) return Note("cannot reopen: " + db.error().Message());
    auto coll = db->FindOrCreateCollection("c", nullptr);
    if (!coll) return Note("cannot reopen collection: " + coll.error().Message());
    const double openMs = Seconds(t0) * 1e3;
    const int fds = OpenFds() - before;
    const std::string collDir = FindDir(root, "/" + name + "/c");
    // Reads the same two files without interpreting them, as a lower bound for the time to open.
    const auto t1 = Steady::now();
    for (const char* cache : {"/lastwrite.cache", "/tagstable.cache"}) {
      std::ifstream in(collDir + cache);
      std::stringstream ss;
      ss << in.rdbuf();
      benchmark::DoNotOptimize(ss.str());
    }
    const double cacheMs = Seconds(t1) * 1e3;
    Row("descriptors after opening " + label, fds, "fds", "soft limit on open files", soft);
    // Extends the count in proportion: with a limit of 1,024, 24 descriptors open before and 50
    // used by size 100, the limit is reached at 1000 * 100 / 50 = 2,000. Skipped at 0, which
    // cannot be divided by.
    if (fds > 0) Row("  S x F at which that limit is reached", (soft - before) * sf / fds, "S x F", "-", 0);
    Row("time to open " + label, openMs, "ms", "read of its two cache files", cacheMs);

    // Same minute, then the next one: every field directory moves to a new file.
    clock.Advance(std::chrono::seconds(1));
    auto t2 = Steady::now();
    (void)write(*coll);
    const double sameMs = Seconds(t2) * 1e3;
    // Exactly 60 seconds lead into the next minute from whatever second the clock stands at.
    clock.Advance(std::chrono::seconds(60));
    t2 = Steady::now();
    if (Err e = write(*coll)) Note("write failed: " + e.Message());
    const double changeMs = Seconds(t2) * 1e3;
    std::error_code ec;
    // On an error the returned size means nothing, so the row shows 0 when `ec` is set.
    const auto cacheBytes = std::filesystem::file_size(collDir + "/lastwrite.cache", ec);
    Row("minute change of " + label + " (cache " + Num(ec ? 0 : static_cast<double>(cacheBytes) / 1024) +
            " KiB)",
        changeMs, "ms", "same write within the minute", sameMs);

    // The same, one call per series, as separate callers write: each call moves
    // only its own series to the new minute.
    auto writeEach = [&](const Collection& c) {
      // Stops at the first series that fails and returns its error. Each call is handed a view of
      // one element of `refs`, so nothing is copied for it.
      Err failed;
      for (size_t i = 0; i < pts.size() && !failed; ++i) {
        pts[i].Timestamp = {};
        failed = c.AddDataPoints(PointRefs(&refs[i], 1));
      }
      return failed;
    };
    clock.Advance(std::chrono::seconds(1));
    t2 = Steady::now();
    (void)writeEach(*coll);
    const double sameEachMs = Seconds(t2) * 1e3;
    // The clock moves again, because the batch write above has already brought the series into the
    // minute it stands at.
    clock.Advance(std::chrono::seconds(60));
    t2 = Steady::now();
    if (Err e = writeEach(*coll)) Note("write failed: " + e.Message());
    Row("minute change of " + label + ", a call per series", Seconds(t2) * 1e3, "ms",
        "same calls within the minute", sameEachMs);
    db->Destroy(false);
  }
}

// ---- annotated CSV ---------------------------------------------------------

void Csv(const Options& o) {
  Section("annotated CSV reader (100,000 rows of 6 columns)");
  // The first column is the one for annotations, empty in data rows. The rows leave the second
  // column empty too, for which the #default line gives "_result".
  std::string body =
      "#datatype,string,long,dateTime:RFC3339,double,string,string\n"
      "#group,false,false,false,false,true,true\n"
      "#default,_result,,,,,\n"
      ",result,table,_time,_value,_field,host\n";
  constexpr int kRows = 100000;
  // Adding 10 keeps minutes and seconds at two digits, from 10 to 59. Row 12,345 gets minute 10 +
  // 2 = 12, second 10 + 123 % 50 = 33, value 621.25 and host h45.
  for (int i = 0; i < kRows; ++i)
    body += ",,0,2024-03-15T09:" + std::to_string(10 + i / 6000 % 50) + ":" +
            std::to_string(10 + i / 100 % 50) + "Z," + std::to_string(i % 977) + ".25,usage,h" +
            std::to_string(i % 100) + "\n";
  // Both counts are odd, so the median is the true middle sample.
  const int runs = o.quick ? 3 : 11;
  uint64_t records = 0;
  const double readUs = Measure(runs, [&] {
                          // Reset in each run, so that after the last one it holds the records of
                          // a single reading and can be checked against kRows.
                          records = 0;
                          (void)fluxcsv::Read(body, [&](fluxcsv::Record&& r) {
                            benchmark::DoNotOptimize(r);
                            ++records;
                            // An empty Err reports no error.
                            return Err{};
                          });
                        }).median;
  uint64_t cells = 0;
  const double splitUs = Measure(runs, [&] {
                           cells = 0;
                           std::string_view rest = body;
                           while (!rest.empty()) {
                             const size_t nl = rest.find('\n');
                             std::string_view line = rest.substr(0, nl);
                             // The last line may lack a newline; the rest then becomes empty and
                             // ends the loop.
                             rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
                             std::vector<std::string> row;
                             for (size_t at = 0;;) {
                               const size_t c = line.find(',', at);
                               // Without a further comma `c` is npos and the length becomes huge;
                               // substr cuts it to the end of the line. Empty cells are kept:
                               // "a,,b" gives three.
                               row.emplace_back(line.substr(at, c - at));
                               if (c == std::string_view::npos) break;
                               at = c + 1;
                             }
                             cells += row.size();
                             benchmark::DoNotOptimize(row);
                           }
                         }).median;
  if (records != kRows) Note("the reader gave " + std::to_string(records) + " records");
  // Microseconds are turned into seconds: 100,000 rows in 50,000 us are 2,000,000 a second. The
  // split also handles the four header lines, which are not counted and hardly matter among
  // 100,000.
  Row("records read", records / (readUs / 1e6), "records/s", "lines split into cells",
      kRows / (splitUs / 1e6), "lines/s");
}

// ---- main ------------------------------------------------------------------

int Run(const Options& o) {
  // Subscribed before the first directory or server exists, and as the first local it is destroyed
  // last, so an interrupt is handled during the clean-up as well.
  auto sub = signals::Subscribe({SIGINT, SIGTERM, SIGHUP}, Interrupted);
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  // The cores this process may run on, which can be fewer than the machine has; 0 means the
  // question failed.
  const int usable = ::sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 0;
  std::printf("tsdb_bench: %d of %u cores usable%s\n", usable, std::thread::hardware_concurrency(),
              o.quick ? ", short mode" : "");
  Dir root("tsdb-bench");
  // Starts at the present time and then stands still until Scale advances it, which lets a minute
  // change be measured without waiting for one.
  FakeClock clock(Clock::Real().Now());
  // The factory holds a reference to the local clock, so it must be replaced again before this
  // function returns.
  const auto previous = SetProviderFactory(
      "tsfiledb", [&clock](const DBConf& conf, bool) { return initTsFileDB(conf, clock); });
  // Both server providers get Observe, so their write requests can be captured; it ignores them
  // unless WritesServer has switched capture on.
  const auto prevInflux = SetProviderFactory(
      "influxdbv1", [](const DBConf& conf, bool t) { return initInfluxv1(t, conf, Observe); });
  const auto prevProm = SetProviderFactory("prometheus", [](const DBConf& conf, bool t) {
    return initProm(t, conf, PromOptions{.observer = Observe});
  });
  std::printf("minute files below %s\n", root.path().c_str());

  const bool files = o.Measures("tsfiledb");
  if (files && o.Runs("writes")) WritesMinuteFiles(o, root.path(), clock);
  if (files && o.Runs("queries")) QueriesMinuteFiles(o, root.path(), clock);
  // Last of the minute-file sections, since it moves the clock they share.
  if (files && o.Runs("scale")) Scale(o, root.path(), clock);
  if (o.Runs("csv")) Csv(o);

  // Servers are not started for a selection such as --only=csv, which has no use for them.
  if (o.servers && (o.Runs("writes") || o.Runs("queries"))) {
    const std::vector<ServerKind> kinds = {
        {"influxd 1.x", "influxdbv1", "/ping", testing::InfluxdSpec},
        {"prometheus", "prometheus", "/-/healthy", testing::PrometheusSpec},
    };
    for (const ServerKind& kind : kinds) {
      if (!o.Measures(kind.type)) continue;
      Section("starting " + kind.name);
      // One server for both sections of a kind. It is stopped at the end of the round, before the
      // next kind starts.
      auto main = Server::Start(kind.spec());
      if (!main) continue;
      // The second server lives for this statement alone, so it no longer competes for the machine
      // when the queries are timed. If it does not start, the writes are left out and the queries
      // still run.
      if (o.Runs("writes"))
        if (auto replay = Server::Start(kind.spec())) WritesServer(o, kind, *main, *replay);
      if (o.Runs("queries")) QueriesServer(o, kind, *main);
    }
  }
  // Puts the former factories back while `clock`, which the minute-file factory refers to, still
  // exists.
  SetProviderFactory("tsfiledb", previous);
  SetProviderFactory("influxdbv1", prevInflux);
  SetProviderFactory("prometheus", prevProm);
  // Sections that could not run have said so in a note; the exit status stays 0.
  return 0;
}

}  // namespace
}  // namespace zerra::tsdb::bench

// Options may come in any order, and a repeated list option adds to the names given before.
int main(int argc, char** argv) {
  zerra::tsdb::bench::Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--short") {
      o.quick = true;
    } else if (a == "--no-servers") {
      o.servers = false;
    } else if (a.rfind("--only=", 0) == 0) {
      std::stringstream ss(a.substr(7));
      // "--only=" with nothing after it yields no names, leaves the set empty and thus selects
      // every section.
      for (std::string s; std::getline(ss, s, ',');) o.only.insert(s);
    } else if (a.rfind("--backends=", 0) == 0) {
      std::stringstream ss(a.substr(11));
      for (std::string s; std::getline(ss, s, ',');) o.backends.insert(s);
    } else {
      std::fprintf(stderr,
                   "usage: %s [--short] [--no-servers] [--only=writes,queries,scale,csv]\n"
                   "       [--backends=tsfiledb,influxdbv1,prometheus]\n",
                   argv[0]);
      // An unknown argument ends the program with status 2 before anything is started; --help
      // prints the same text with status 0.
      return a == "--help" ? 0 : 2;
    }
  }
  return zerra::tsdb::bench::Run(o);
}
