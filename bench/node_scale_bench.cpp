// node_scale_bench: one controller holding thousands of stand-in nodes over mutual
// TLS, in four phases (registration storm, steady keep-alive, fan-out of a service
// operation, mass disconnect), beside a bare callback-API stream server holding the
// same nodes. Every figure is printed with its goal; nothing here fails on a figure.
//
//   build/bench/node_scale_bench --nodes 1000
//   build/bench/node_scale_bench --nodes 5000 --groups 50 --group-size 20 --reply silent
//
// The controller (ZERRAServer, the node-facing endpoint, the subscribed queues and
// their readers) runs in this process; the MongoDB stand-in and the node stand-ins
// are child processes whose CPU is reported apart.
#include <mongoc/mongoc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <map>
#include <thread>
#include <vector>

#include "base/malloc_arenas.h"
#include "base/version.h"
#include "bench/standin_child.h"
#include "bench/thread_peak.h"
#include "common/grpc_settings.h"
#include "controller/api/grpc/controller_server.h"
#include "controller/api/grpc/descriptor_budget.h"
#include "controller/config/config.h"
#include "controller/server/server.h"
#include "controller/structs/collections.h"
#include "modules/db/docdb/collection.h"
#include "modules/errors/errors.h"
#include "modules/locker/locker.h"
#include "testing/fixture/fake_iam.h"
#include "testing/fixture/server.h"
#include "testing/fixture/tempdir.h"
#include "testing/fixture/testcerts.h"
#include "testing/mongo/recipe.h"
#include "testing/node/counters.h"
#include "testing/node/fleet.h"
#include "testing/node/test_server.h"

namespace zerra::bench {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;
namespace standin = testing::node;
namespace certs = testing::testcerts;
namespace config = controller::config;

// The goals are set for this many nodes; the phases scale them to the nodes of the run. With 1,000
// nodes the storm's 30 s become 30 x 1,000 / 20,000 = 1.5 s, and the 2 GiB become 102.4 MiB.
constexpr int kGoalNodes = 20000;
constexpr double kGoalStormSeconds = 30;
constexpr double kGoalMemoryGiB = 2;
// Descriptors the controller's process holds besides one per node: listeners, the
// store's client pool, gRPC's polling, log files, pipes to the children.
constexpr uint64_t kOwnDescriptors = 300;

// What the command line sets. Run takes a copy, because it replaces a `standins` of 0 with the
// number it worked out and the phases print that one.
struct Flags {
  int nodes = 1000;
  int groups = 0;
  int groupSize = 0;
  int standins = 0;  // 0: one per 1,000 nodes, at most one per core
  int standinNice = 10;
  int subscribers = 2;
  std::string reply = "ok";
  int steadySeconds = 60;
  bool baseline = true;
  int churnMinutes = 0;  // 0: no churn phase
  double churnPercent = 10;
  int churnEvery = 10;   // seconds
  int sampleEvery = 30;  // seconds
  int checkGridMs = -1;  // -1: the endpoint's default
};

double Since(Steady::time_point t) { return std::chrono::duration<double>(Steady::now() - t).count(); }

// The first three fields of the file, the averages over 1, 5 and 15 minutes, kept as text because
// they are just printed.
std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

// CPU seconds, resident and peak resident memory (KiB) and threads of a process.
struct ProcFigures {
  double cpu = 0;
  long rssKiB = 0, hwmKiB = 0;
  int threads = 0;
};

// A pid of 0 means this process. A file that cannot be read leaves its figures at 0, so a child
// that has already gone counts as no CPU rather than as an error. The CPU figure is the total
// since the process started; callers take the difference of two readings to get a phase's share.
ProcFigures Proc(pid_t pid) {
  ProcFigures f;
  const std::string base = pid == 0 ? "/proc/self" : "/proc/" + std::to_string(pid);
  std::ifstream stat(base + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  // The program's name stands in parentheses and may itself hold spaces or parentheses, so the
  // split into fields starts after the last ')' of the line.
  const size_t close = text.rfind(')');
  if (close != std::string::npos) {
    // Skipping ") " makes fields[0] the third field of the line, the process state; that puts
    // field 14 at index 11 and field 15 at index 12.
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    std::vector<std::string> fields;
    while (rest >> field) fields.push_back(field);
    // utime and stime are fields 14 and 15 of the whole line; 12 and 13 after the name.
    if (fields.size() > 13)
      f.cpu = double(std::stoull(fields[11]) + std::stoull(fields[12])) / double(sysconf(_SC_CLK_TCK));
  }
  std::ifstream status(base + "/status");
  for (std::string line; std::getline(status, line);) {
    // The label is cut off; stol skips the blanks before the number and stops at the unit after
    // it.
    if (line.rfind("VmRSS:", 0) == 0) f.rssKiB = std::stol(line.substr(6));
    if (line.rfind("VmHWM:", 0) == 0) f.hwmKiB = std::stol(line.substr(6));
    if (line.rfind("Threads:", 0) == 0) f.threads = std::stoi(line.substr(8));
  }
  return f;
}

// What the kernel counted for this process: page faults that found their page in
// memory (first touches of fresh heap, mostly: each a zeroed page and a trip into the
// kernel), and context switches (a thread that waits for another, or a wake-up that
// preempts).
struct KernelCounts {
  long faults = 0, switches = 0;
};

// Both figures are totals over the threads of the process since it started, so one reading means
// little: the phases take one before and one after and subtract.
KernelCounts Kernel() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  // ru_nvcsw counts the voluntary switches (a thread that waits), ru_nivcsw the involuntary ones
  // (a thread that is preempted).
  return {.faults = u.ru_minflt, .switches = u.ru_nvcsw + u.ru_nivcsw};
}

// The peak resident memory from here on.
void ResetPeakMemory() { std::ofstream("/proc/self/clear_refs") << "5"; }

double MiB(long kib) { return double(kib) / 1024; }

// The peak thread count of this process, sampled every 100 ms (cheap enough not
// to show in the CPU figures).
class PeakThreads {
 public:
  // The sampler starts here, so it must stay the last member: peak_ is then set up before the
  // thread first touches it, and on destruction the thread is stopped and joined while peak_ still
  // exists. The destructor can take up to one sampling interval.
  PeakThreads()
      : sampler_([this](std::stop_token stop) {
          while (!stop.stop_requested()) {
            // Reading and writing back in two steps loses nothing, since the sampler is the one
            // thread that writes peak_.
            peak_ = std::max(peak_.load(), ProcessThreads());
            std::this_thread::sleep_for(100ms);
          }
        }) {}
  // Counts the threads once more at the call, so a rise since the last sample is still seen.
  int peak() const { return std::max(peak_.load(), ProcessThreads()); }

 private:
  std::atomic<int> peak_{0};
  std::jthread sampler_;
};

// A plug-in's subscribed queue with a reader thread that counts ONLINE and OFFLINE
// records and can be told to stop reading.
class Subscriber {
 public:
  // Reading starts at construction. reader_ is the last member for the same reason as in
  // PeakThreads: the counters and the queue pointer exist before the thread runs, and the thread
  // is joined before they go.
  explicit Subscriber(std::shared_ptr<BoundedQueue<capi::NodeStateChange>> queue)
      : queue_(std::move(queue)), reader_([this](std::stop_token stop) { Read(stop); }) {}

  // The reader looks at the flag between records. If it is already waiting inside Receive, it
  // still takes one more record after a pause and stops then.
  void Pause(bool paused) { paused_ = paused; }
  uint64_t online() const { return online_; }
  uint64_t offline() const { return offline_; }
  BoundedQueue<capi::NodeStateChange>& queue() { return *queue_; }

  // Waits (at most `limit`) until `count()` reaches `target`; the time of the record
  // that reached it after `start`, in seconds, or nothing.
  std::optional<double> Await(bool wantOnline, uint64_t target, Steady::time_point start,
                              std::chrono::seconds limit) const {
    // Polls the counter every 2 ms, but returns the time the reader noted and not the time of the
    // poll. Records that come in between the target and the poll move that time on, so the figure
    // may be late by about one poll, not more. The counters run through the whole program, so a
    // caller passes the count it read beforehand plus the records it expects.
    const auto end = Steady::now() + limit;
    while ((wantOnline ? online_.load() : offline_.load()) < target) {
      if (Steady::now() > end) return std::nullopt;
      std::this_thread::sleep_for(2ms);
    }
    // The reader stores the clock's bare tick count, since that fits a plain atomic integer; here
    // it becomes a time point again to be compared with `start`.
    const auto at = Steady::time_point(Steady::duration(wantOnline ? lastOnline_.load() : lastOffline_.load()));
    return std::chrono::duration<double>(at - start).count();
  }

 private:
  // Runs on the reader's own thread until stop is requested or Receive comes back empty. Records
  // of other states are taken off the queue without being counted.
  void Read(std::stop_token stop) {
    while (!stop.stop_requested()) {
      if (paused_) {
        std::this_thread::sleep_for(10ms);
        continue;
      }
      auto r = queue_->Receive(stop);
      if (!r) return;
      const auto now = Steady::now().time_since_epoch().count();
      if (r->NodeState == commonapi::NodeStateOnline) {
        // The time is stored before the counter goes up. Await looks at the counter first, so once
        // it sees the target the stored time is at least that of the record that reached it; the
        // other order could hand it the time of the record before.
        lastOnline_ = now;
        ++online_;
      } else if (r->NodeState == commonapi::NodeStateOffline) {
        lastOffline_ = now;
        ++offline_;
      }
    }
  }

  std::shared_ptr<BoundedQueue<capi::NodeStateChange>> queue_;
  std::atomic<bool> paused_{false};
  // These are not reset between phases. A phase notes their values at its start and waits for that
  // value plus the number of nodes.
  std::atomic<uint64_t> online_{0}, offline_{0};
  std::atomic<Steady::rep> lastOnline_{0}, lastOffline_{0};
  std::jthread reader_;
};

// The node stand-in programs, each with its share of the nodes.
class Standins {
 public:
  // Starts one child process per bundle file, with the same target, CA and extra arguments for all
  // of them; the bundle is what sets them apart. The files must be complete on disk by now.
  Standins(const std::string& target, const std::string& caFile, const std::vector<std::string>& bundles,
           const std::vector<std::string>& extra, int nice) {
    for (const auto& b : bundles)
      children_.push_back(
          std::make_unique<StandinChild>(ZERRA_NODE_STANDIN_PROGRAM, target, caFile, b, extra, nice));
  }
  // Waits for every child's first line (it connects right after it).
  void AwaitStart() {
    for (auto& c : children_) c->Await("zerra-node-standin");
  }
  void AwaitReady() {
    for (auto& c : children_) c->Await("ready ");
  }
  // Writes the command to one child after another without waiting for answers, so the children
  // work on it side by side.
  void Say(const std::string& command) {
    for (auto& c : children_) c->Say(command);
  }
  // The sum of one named counter over the children. They are asked one after another, so on a busy
  // fleet the sum is not the state of one instant.
  uint64_t Stat(const std::string& name) {
    uint64_t sum = 0;
    for (auto& c : children_) sum += c->Stat(name);
    return sum;
  }
  // Collects raw bucket counts and adds them up. Percentiles worked out in each child could not be
  // combined into one for the fleet, while bucket counts can, and the caller takes its percentiles
  // from the sum.
  std::vector<uint64_t> RegistrationBuckets() {
    std::vector<uint64_t> counts;
    for (auto& c : children_) {
      c->Say("latency");
      std::string line = c->Await("latency registration=");
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
      // Merge gets the text after the first '=', with the line end already removed, and adds it to
      // the counts of the children before.
      standin::LatencyBuckets::Merge(line.substr(line.find('=') + 1), counts);
    }
    return counts;
  }
  // CPU since the children started, read from /proc. The storm prints it as it is, the steady
  // phase and the baseline subtract an earlier reading.
  double Cpu() const {
    double s = 0;
    for (const auto& c : children_) s += Proc(c->pid()).cpu;
    return s;
  }

 private:
  std::vector<std::unique_ptr<StandinChild>> children_;
};

std::vector<std::string> SplitBundle(const testing::TempDir& dir, const std::string& prefix,
                                     const std::vector<std::string>& lines, int parts) {
  std::vector<std::string> files;
  for (int p = 0; p < parts; ++p) {
    const std::string path = dir.File(prefix + std::to_string(p) + ".bundle");
    std::ofstream out(path);
    for (size_t i = size_t(p); i < lines.size(); i += size_t(parts)) out << lines[i] << "\n";
    files.push_back(path);
  }
  return files;
}

// The bare server: N idle streams over mutual TLS, one tiny message per stream every
// keep-alive, for the share of the figures that gRPC and TLS take by themselves.
void Baseline(const Flags& f, int parts, Duration keepAlive) {
  fmt::print("\nbaseline: bare callback-API stream server, {} idle streams over mutual TLS, CHECK every {} s\n",
             f.nodes, std::chrono::duration<double>(keepAlive).count());
  testing::TempDir dir{"node-scale-baseline"};
  std::vector<std::string> lines;
  std::unique_ptr<standin::TestPki> pki = std::make_unique<standin::TestPki>();
  // Every node gets a certificate and key of its own, as the server asks its clients for one.
  for (int i = 0; i < f.nodes; ++i) lines.push_back(standin::BundleLine(pki->Node("b" + std::to_string(i))));
  const std::string ca = dir.Write("server-ca.pem", pki->server_ca_pem);
  const auto bundles = SplitBundle(dir, "baseline-", lines, parts);
  // The keys' text is on disk now. It is released before the first memory reading, so that it does
  // not count as memory of the server.
  lines.clear();
  // Taken after the certificates were made and before the server exists, so the growth printed
  // below is that of the server and its streams.
  const ProcFigures before = Proc(0);
  standin::TestController bare(*pki);
  if (!bare.ok()) {
    fmt::print("  the bare server did not start\n");
    return;
  }
  Standins nodes(bare.target(), ca, bundles, {}, f.standinNice);
  nodes.AwaitReady();
  const size_t streams = bare.seen().streams.size();
  Notification check;
  check.set_zerra_command("CHECK");
  const uint64_t checks0 = nodes.Stat("checks");
  const double cpu0 = CpuSeconds(), standinCpu0 = nodes.Cpu();
  const auto start = Steady::now();
  const auto end = start + std::chrono::seconds(f.steadySeconds);
  // Rounds fall on fixed times counted from `start`, so a slow round does not push the next ones
  // back. With 60 s and a keep-alive of 5 s there are 12 rounds, at 0 to 55 s, which matches the
  // expected rate of nodes / 5. If --steady is not a multiple, the rate comes out higher: 7 s hold
  // two rounds, so 1,000 nodes give about 286 per s beside an expected 200.
  for (auto next = start; next < end; next += keepAlive) {
    std::this_thread::sleep_until(next);
    for (size_t i = 0; i < streams; ++i) bare.Push(i, check);
  }
  std::this_thread::sleep_until(end);
  const double wall = Since(start);
  const ProcFigures after = Proc(0);
  const double checks = double(nodes.Stat("checks") - checks0);
  fmt::print("  streams {}; CPU {:.3f} core; memory +{:.1f} MiB ({:.2f} MiB per 1,000 streams); threads {}\n",
             streams, (CpuSeconds() - cpu0) / wall, MiB(after.rssKiB - before.rssKiB),
             MiB(after.rssKiB - before.rssKiB) * 1000 / std::max(1, f.nodes), after.threads);
  fmt::print("  messages {:.0f} per s (expected {:.0f}); stand-ins' CPU {:.3f} core; load {}\n", checks / wall,
             f.nodes / std::chrono::duration<double>(keepAlive).count(), (nodes.Cpu() - standinCpu0) / wall,
             LoadAverage());
}

// The baseline in a child process of its own, so that nothing it leaves behind
// (gRPC's and the allocator's kept memory, its threads) counts in the controller's
// figures. Forked before this process starts gRPC or any thread of its own.
void BaselineApart(const Flags& f, int parts, Duration keepAlive) {
  // Text still in the buffer would be copied into the child by the fork and printed twice.
  std::fflush(stdout);
  const pid_t child = fork();
  if (child < 0) {
    fmt::print("\nbaseline: cannot fork ({}); skipped\n", std::strerror(errno));
    return;
  }
  if (child == 0) {
    Baseline(f, parts, keepAlive);
    // _exit does not flush the standard streams, so the child's figures would be lost without
    // this.
    std::fflush(stdout);
    // Leaves without running exit handlers or destructors. The child holds copies of the parent's
    // objects, among them the Controller and its temporary directory, and those are the parent's
    // to clean up.
    _exit(0);
  }
  int status = 0;
  // Blocks until the child is done, so the two servers do not compete for the cores.
  waitpid(child, &status, 0);
  // Prints the raw wait status, not the exit code: a child that ends with code 1 shows as 256, one
  // killed by signal 9 as 9.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) fmt::print("  the baseline's process failed ({})\n", status);
}

// The controller with its store, certificates and seeded inventory.
struct Controller {
  // Declared first and therefore destroyed last, after the members that use files in it.
  testing::TempDir dir{"node-scale-bench"};
  std::unique_ptr<testing::ServerProcess> mongo;
  std::shared_ptr<const config::Conf> conf;
  std::shared_ptr<server::ZERRAServer> srv;
  std::unique_ptr<grpcapi::RunningController> running;
  std::vector<std::unique_ptr<Subscriber>> subscribers;
  std::string caFile;
  std::vector<std::string> bundleLines;
  long startedRssKiB = 0;  // before any node connected
  grpcapi::DescriptorBudget budget;

  Err Start(const Flags& f) {
    const std::string password = "bench-password";
    auto m = testing::StartServer(testing::MongoStandinSpec({.user = "bench", .password = password}));
    if (!m) return m.error();
    mongo = std::move(*m);
    if (Err e = Configure(f, password)) return e;
    QuietLogs(dir);
    if (Err e = Seed(f)) return e;
    auto s = server::Init(conf, Opts());
    if (!s) return s.error();
    srv = *s;
    // The node-facing cap of the daemon's default descriptor budget for this limit.
    rlimit lim{};
    ::getrlimit(RLIMIT_NOFILE, &lim);
    // The budget is applied to a copy. The endpoint serves with the capped copy, while `conf`,
    // which the ZERRAServer and the phases use, stays as it was read.
    config::Conf served = *conf;
    // Uses the soft limit as it is now, so the caller must have raised it before Start; otherwise
    // the cap would be worked out from the lower limit.
    budget = grpcapi::ComputeDescriptorBudget(lim.rlim_cur, served);
    grpcapi::ApplyDescriptorBudget(budget, served);
    grpcapi::ControllerServerOptions endpoint;
    // A negative value leaves the endpoint's default alone, and 0 is passed on as a real setting.
    if (f.checkGridMs >= 0) endpoint.CheckGrid = std::chrono::milliseconds(f.checkGridMs);
    auto r = grpcapi::StartControllerServer(served, srv, std::move(endpoint));
    if (!r) return r.error();
    running = std::move(*r);
    // The log names a queue by this string, and DroppedRecords searches for it. The names in
    // Disconnect, which builds "sub-" and the last index, must match.
    for (int i = 0; i < f.subscribers; ++i)
      subscribers.push_back(std::make_unique<Subscriber>(srv->addStateChannel("sub-" + std::to_string(i))));
    return {};
  }

  // Takes things down in reverse dependence: first the endpoint, so that no node event comes in,
  // then the readers, then the controller, and last the store, which the controller may still need
  // while it finishes. The null checks let it run after a Start that failed halfway.
  void Stop() {
    if (running) running->Stop();
    subscribers.clear();
    if (srv) srv->Finish();
    running.reset();
    srv.reset();
    if (mongo) mongo->Stop();
  }

  // Called twice, for the issuer in Seed and for the real controller. Both calls write the same
  // machine id to the same file, so the two instances agree on it. The product uuid and boot id
  // paths name files that nothing here creates.
  server::Options Opts() {
    server::Options o;
    o.MachineIDSources = {.product_uuid = dir.File("no-product-uuid"),
                          .machine_id = dir.Write("machine-id", "0123456789abcdef0123456789abcdef\n"),
                          .boot_id = dir.File("no-boot-id")};
    o.PluginDir = dir.File("services");
    o.PluginLogDir = dir.File("plugin-logs");
    std::filesystem::create_directories(o.PluginDir);
    auto iam = std::make_shared<testing::FakeIAMClient>();
    // Every call gets the same fake, whatever address and TLS settings are asked for; the lambda
    // shares its ownership, so it lives as long as the options do.
    o.NewIAMClient = [iam](const std::string&, uint16_t, const iamdriver::structs::TLSConfig&)
        -> Result<std::shared_ptr<iamdriver::Client>> { return iam; };
    // Puts a default-built "alpha" in the map in place of loading plug-ins from the directory. The
    // fan-out reads its timeout from this entry and relies on its being there.
    o.ServiceLoader = [](server::ZERRAServer& s) {
      s.ServiceMap.Set("alpha", std::make_shared<const server::Service>());
    };
    return o;
  }

  // zerra.conf as a deployment writes it: the defaults but for the store, the
  // certificates and the node-facing address.
  Err Configure(const Flags&, const std::string& password) {
    const certs::Key caKey = certs::NewKey("EC"), serverKey = certs::NewKey("EC"), nodeKey = certs::NewKey("EC");
    const certs::Cert ca = certs::SelfSigned(caKey, "bench server CA");
    caFile = dir.Write("certs/server.crt", certs::CertPEM(ca));
    // Port 0 lets the kernel choose a free port for the nodes; Run asks the started endpoint which
    // one it got. The store's port is already known, since the store was started before.
    std::string text = fmt::format(
        "mode: pro\n"
        "api:\n  grpc_c: 127.0.0.1:0\n"
        "default_dbs:\n"
        "  doc:\n    provider: mongodb\n    url: 127.0.0.1:{}\n    username: bench\n    password: {}\n"
        "    zerra_db: nodescale\n"
        "  ts:\n    provider: tsfiledb\n    url: {}\n    zerra_db: nodescale\n"
        "servicenode:\n  mtls:\n    server_ca: {}\n",
        mongo->port(), password, dir.File("ts"), caFile);
    text += "    server_cert: " +
            dir.Write("certs/server.pem", certs::CertPEM(certs::Issue(serverKey, "zerrac", caKey, ca))) + "\n";
    text += "    server_key: " + dir.Write("certs/server.key", certs::KeyPKCS8PEM(serverKey)) + "\n";
    text += "    node_ca: " + dir.Write("certs/node.crt", certs::CertPEM(certs::SelfSigned(nodeKey, "bench node CA"))) +
            "\n";
    text += "    node_ca_key: " + dir.Write("certs/node-ca.key", certs::KeyPKCS8PEM(nodeKey)) + "\n";
    dir.Write("conf/zerra.conf", text);
    // Static, so it outlives this call. It is one per process, and a second Configure would run
    // Init on the same object.
    static config::ConfState state;
    auto c = state.Init({dir.File("conf")});
    if (!c) return c.error();
    conf = *c;
    return {};
  }

  // One network "root" with every node, each with a certificate from IssueNodeCert
  // whose serial is stored, and the node groups of "alpha".
  Err Seed(const Flags& f) {
    // A server object used just to issue certificates. It is gone when Seed returns, before Start
    // sets up the controller that serves the nodes.
    server::ZERRAServer issuer(conf, Opts());
    structs::Network root{.ID = "root", .Name = "root", .RootID = "root"};
    std::vector<structs::Node> nodes;
    for (int i = 0; i < f.nodes; ++i) {
      const std::string id = "node-" + std::to_string(i);
      auto cert = issuer.IssueNodeCert(id);
      if (!cert) return cert.error();
      structs::Node n;
      n.ID = n.Name = id;
      n.Type = "server";
      n.NetworkID = "root";
      n.CurrentCertSerial = cert->Serial;
      n.CertNotAfter = cert->NotAfter;
      // Indexing creates an empty entry, and that entry is what says the node has the service.
      n.Services["alpha"];
      nodes.push_back(std::move(n));
      root.SubNodes.push_back(id);
      bundleLines.push_back(standin::BundleLine({id, cert->CertPEM, cert->KeyPEM}));
    }
    std::vector<structs::NodeGroup> groups;
    for (int g = 0; g < f.groups; ++g) {
      structs::NodeGroup group{.ID = "group-" + std::to_string(g),
                               .NetworkID = "root",
                               .Service = "alpha",
                               .Name = "group-" + std::to_string(g),
                               .Config = "group: " + std::to_string(g),
                               .ConfigOps = {{.ID = "op-" + std::to_string(g), .ConfigParam = "set x"}}};
      // Gives each group a block of its own: with groups of 20, group 3 gets node-60 to node-79.
      // No node is in two groups, and those past the last block are in none. The index stays in
      // range because Run refuses a run in which groups x group size is more than the nodes.
      for (int m = 0; m < f.groupSize; ++m) group.Nodes.push_back(nodes[size_t(g * f.groupSize + m)].ID);
      groups.push_back(std::move(group));
    }
    const auto& dc = conf->DefaultDBs.DocDB;
    docdb::DBConf c{.DBType = dc.Provider, .DBName = dc.ZerraDB, .Url = dc.Url, .Username = dc.Username,
                    .Password = dc.Password};
    if (Err e = docdb::InitFromDBConf(c)) return e;
    auto db = docdb::InitDatabase(c.DBName, false);
    if (!db) return db.error();
    if (Err e = Store(*db, std::vector<structs::Network>{root})) return e;
    if (Err e = Store(*db, nodes)) return e;
    // Without --groups there is nothing to store, and the store is not handed an empty batch.
    if (!groups.empty())
      if (Err e = Store(*db, groups)) return e;
    return {};
  }

  // The record type picks the collection: its name and its index options are looked up by T, so a
  // new record type needs an entry there before it can be seeded. The records go in with one call.
  template <class T>
  static Err Store(docdb::Database& db, const std::vector<T>& records) {
    constexpr std::string_view name = structs::CollName<T>();
    const docdb::CollOptions options = structs::GetDocDBCollOptions(name);
    auto coll = docdb::FindOrCreateCollection<T>(db, name, &options);
    if (!coll) return coll.error();
    return (*coll)->AddRecords(records);
  }

  // Records the runtime log shows dropped from `service`'s full queue.
  size_t DroppedRecords(const std::string& service) const {
    // Reads the whole log from the beginning, so the result is a running total and callers
    // subtract an earlier one. A log that cannot be opened gives 0. The match is on the message's
    // wording: if that changes in the controller, this count silently drops to 0.
    std::ifstream in(dir.File("rlog.log"));
    const std::string needle = "queue of service [" + service + "] is full: dropped";
    size_t n = 0;
    for (std::string line; std::getline(in, line);) n += line.find(needle) != std::string::npos;
    return n;
  }
};

// An empty value is a wait that ran into its limit, and it is printed as such rather than as a
// time.
std::string Secs(std::optional<double> s) { return s ? fmt::format("{:.2f} s", *s) : std::string("not reached"); }

// Nearest rank: the smallest value with at least a share q of the values at or below it. For 5
// values, q = 0.5 gives ceil(2.5) - 1 = index 2, the middle one, and q = 0.99 gives index 4, the
// largest. Taking v by value leaves the caller's order alone. No values give 0, and for q = 0
// nothing is subtracted, which would otherwise wrap below zero.
double Quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(std::ceil(q * double(v.size()))) - (q > 0 ? 1 : 0))];
}

void Storm(const Flags& f, Controller& c, Standins& nodes, Steady::time_point start) {
  fmt::print("\nphase 1, registration storm: {} nodes connect at once ({} stand-in processes)\n", f.nodes,
             std::max(1, f.standins));
  const double cpu0 = CpuSeconds(), mongo0 = Proc(c.mongo->pid()).cpu;
  const KernelCounts kernel0 = Kernel();
  PeakThreads threads;
  // Grows with the fleet: 130 s for 1,000 nodes, 320 s for 20,000. Running into it makes the time
  // print as "not reached", and the phase goes on.
  const auto limit = std::chrono::seconds(120 + f.nodes / 100);
  // The subscriber is new, so its counter starts at 0 and the target is simply the number of
  // nodes. The first subscriber stands for all of them here.
  const auto online = c.subscribers.at(0)->Await(true, uint64_t(f.nodes), start, limit);
  nodes.AwaitReady();
  const auto buckets = nodes.RegistrationBuckets();
  // The same rate as the full goal, about 667 registrations per second, applied to this run's
  // nodes.
  const double goal = kGoalStormSeconds * f.nodes / kGoalNodes;
  fmt::print("  every node ONLINE after {} (goal < {:.0f} s for {} nodes; {:.1f} s pro rata)\n", Secs(online),
             kGoalStormSeconds, kGoalNodes, goal);
  if (online)
    fmt::print("  registrations {:.0f} per s (goal >= {:.0f} per s)\n", f.nodes / *online,
               kGoalNodes / kGoalStormSeconds);
  // The percentiles come from the merged buckets and are divided by 1,000 to print as
  // milliseconds.
  fmt::print("  connect to answer at the stand-ins: p50 {:.1f} ms, p99 {:.1f} ms (no goal of its own; inside the "
             "storm's)\n",
             standin::LatencyBuckets::Quantile(buckets, 0.5) / 1e3,
             standin::LatencyBuckets::Quantile(buckets, 0.99) / 1e3);
  const ProcFigures p = Proc(0);
  const double cpu = CpuSeconds() - cpu0;
  const KernelCounts kernel = Kernel();
  const long faults = kernel.faults - kernel0.faults, switches = kernel.switches - kernel0.switches;
  fmt::print("  controller CPU {:.2f} s ({:.2f} ms per node); page faults {:.0f} per node; context switches {:.0f} "
             "per node; peak memory {:.1f} MiB (goal <= {:.0f} GiB); threads peak {} now {}\n",
             cpu, cpu * 1e3 / f.nodes, double(faults) / f.nodes, double(switches) / f.nodes, MiB(p.hwmKiB),
             kGoalMemoryGiB, threads.peak(), p.threads);
  fmt::print("  threads by name: {}\n", ThreadsByName());
  fmt::print("  node stand-ins' CPU {:.2f} s since they started, over {} processes; mongo stand-in CPU {:.2f} s; nodes registered {} of "
             "{}; load {}\n",
             nodes.Cpu(), std::max(1, f.standins), Proc(c.mongo->pid()).cpu - mongo0,
             nodes.Stat("registered"), f.nodes, LoadAverage());
}

// Does nothing but wait: the keep-alive runs by itself, and the figures are differences between
// the counters before and after the sleep.
void SteadyPhase(const Flags& f, Controller& c, Standins& nodes) {
  const double keepAlive = std::chrono::duration<double>(c.conf->ServiceNode.KeepAlive).count();
  fmt::print("\nphase 2, steady: {} s at keep_alive {:.0f} s\n", f.steadySeconds, keepAlive);
  const uint64_t checks0 = nodes.Stat("checks"), locks0 = locker::Calls();
  const KernelCounts kernel0 = Kernel();
  const double cpu0 = CpuSeconds(), mongo0 = Proc(c.mongo->pid()).cpu, standin0 = nodes.Cpu();
  const auto start = Steady::now();
  std::this_thread::sleep_for(std::chrono::seconds(f.steadySeconds));
  // The rates are divided by the time that really passed, since a sleep on a loaded machine can
  // last longer than asked.
  const double wall = Since(start);
  const double checks = double(nodes.Stat("checks") - checks0), locks = double(locker::Calls() - locks0);
  const ProcFigures p = Proc(0);
  const double goalMiB = kGoalMemoryGiB * 1024 * f.nodes / kGoalNodes;
  // CPU seconds per second of wall time: 3 s of CPU over a 60 s phase print as 0.050 core.
  fmt::print("  controller CPU {:.3f} core (goal <= 1.0 core at {} nodes)\n", (CpuSeconds() - cpu0) / wall,
             kGoalNodes);
  fmt::print("  memory {:.1f} MiB, {:.1f} MiB per 1,000 nodes (goal <= {:.0f} GiB at {} nodes: {:.1f} MiB per "
             "1,000; {:.0f} MiB pro rata)\n",
             MiB(p.rssKiB), MiB(p.rssKiB) * 1000 / f.nodes, kGoalMemoryGiB, kGoalNodes,
             kGoalMemoryGiB * 1024 * 1000 / kGoalNodes, goalMiB);
  // Takes off the resident memory noted right after Start, so what is left is the growth since the
  // nodes came, and not the cost of the controller itself.
  fmt::print("  of that, {:.1f} MiB per 1,000 connected nodes over the controller before the storm\n",
             MiB(p.rssKiB - c.startedRssKiB) * 1000 / f.nodes);
  // The endpoint's pool size is read from default options. That holds as long as Start changes
  // nothing but CheckGrid in the options it passes.
  fmt::print("  threads {} (goal: the same at every N; task pool {}, endpoint pool {})\n", p.threads,
             c.srv->options().TaskPoolSize, grpcapi::ControllerServerOptions{}.PoolThreads);
  fmt::print("  threads by name: {}\n", ThreadsByName());
  fmt::print("  CHECKs {:.0f} per s (goal {:.0f} per s: every node every {:.0f} s); named-lock operations {:.0f} "
             "per s\n",
             checks / wall, f.nodes / keepAlive, keepAlive, locks / wall);
  // The lower bound of 1 keeps the division defined when no CHECK arrived in the phase.
  const double switches = double(Kernel().switches - kernel0.switches);
  fmt::print("  context switches {:.0f} per s ({:.2f} per CHECK)\n", switches / wall,
             switches / std::max(1.0, checks));
  fmt::print("  mongo stand-in CPU {:.3f} core; node stand-ins' CPU {:.3f} core; load {}\n",
             (Proc(c.mongo->pid()).cpu - mongo0) / wall, (nodes.Cpu() - standin0) / wall, LoadAverage());
}

void FanOut(const Flags& f, Controller& c) {
  // Dereferenced without a test: the service loader in Opts has put "alpha" in the map.
  const int64_t timeout = (*c.srv->ServiceMap.Get("alpha"))->Timeout;
  fmt::print("\nphase 3, fan-out: ApplyServiceOps on all {} nodes, stand-ins answering {} (service timeout {} s)\n",
             f.nodes, f.reply == "silent" ? "never (--reply silent)" : "at once", timeout);
  const int threads0 = ProcessThreads();
  PeakThreads threads;
  const double cpu0 = CpuSeconds();
  const auto start = Steady::now();
  // The operation goes to the network "root" and those below it; Seed put every node in "root", so
  // this reaches the whole fleet with one call.
  auto q = c.srv->ApplyServiceOps("alpha", commonapi::ServiceScopeNetworkWithSubnetworks, {"root"}, "op", "{}");
  if (!q) {
    fmt::print("  ApplyServiceOps failed: {}\n", q.error().Message());
    return;
  }
  std::vector<double> answers;
  size_t timeouts = 0, failures = 0;
  // By error code: how many, and the first one's text as an example.
  std::map<std::string, std::pair<size_t, std::string>> failureCodes;
  // The queue hands out answers as they come in and ends the loop when it is closed. Each answer
  // is timed from the one common start, so the percentiles include the time an operation waited
  // for its turn.
  while (auto r = q->Receive()) {
    answers.push_back(Since(start));
    const std::string fe = r->FrameworkError.Message();
    if (fe.find("shared.service.timeout") != std::string::npos) {
      ++timeouts;
    } else if (!fe.empty()) {
      ++failures;
      // Errors without a code are grouped by their full text, so they still show up in the list.
      std::string code = errors::CodeOf(r->FrameworkError);
      // Indexing creates the entry with a count of 0 on first sight; the text is kept just then,
      // and later errors of that code add to the count.
      auto& [count, example] = failureCodes[code.empty() ? fe : code];
      if (count++ == 0) example = fe;
    }
  }
  const double closed = Since(start);
  // The two modes have different goals. Silent nodes should each give a timeout, with the queue
  // closing at the service's timeout; answering nodes should be done before it with no failures.
  // Other failures of a silent run appear in the list by code below.
  if (f.reply == "silent")
    fmt::print("  queue closed after {:.2f} s (goal: at the timeout, {} s) holding {} answers, {} of them timeouts "
               "(goal: {} timeouts)\n",
               closed, timeout, answers.size(), timeouts, f.nodes);
  else
    fmt::print("  queue closed after {:.2f} s (goal < {} s, the service timeout) holding {} answers ({} timeouts, {} "
               "other failures; goal {} answers, none failed)\n",
               closed, timeout, answers.size(), timeouts, failures, f.nodes);
  for (const auto& [code, seen] : failureCodes)
    fmt::print("  {} failed with {}, e.g. {}\n", seen.first, code, seen.second);
  fmt::print("  per-node answer time p50 {:.1f} ms, p99 {:.1f} ms; controller CPU {:.2f} s\n",
             Quantile(answers, 0.5) * 1e3, Quantile(answers, 0.99) * 1e3, CpuSeconds() - cpu0);
  fmt::print("  extra threads {} (goal 0: a bounded pool, no thread per node); load {}\n",
             threads.peak() - threads0, LoadAverage());
  fmt::print("  threads by name: {}\n", ThreadsByName());
}

// Churn: every --churn-every seconds a share of the nodes drop their streams and
// reconnect at once (retrying with back-off when the controller still holds the old
// stream), while ApplyServiceOps goes to every node each period. The controller's
// memory, threads, pending requests, registered streams and timers are sampled
// every --sample-every seconds: they must stay flat.
void ChurnPhase(const Flags& f, Controller& c, Standins& nodes) {
  fmt::print("\nphase 3b, churn: {} min, {:.0f}% of {} nodes reconnect every {} s, an operation to every node "
             "each {} s; samples every {} s\n",
             f.churnMinutes, f.churnPercent, f.nodes, f.churnEvery, f.churnEvery, f.sampleEvery);
  // Atomic because the publisher thread counts while this thread prints samples. They stand before
  // the publisher, which refers to them and so must be gone first.
  std::atomic<uint64_t> ops{0}, answers{0}, replied{0}, unreachable{0}, timeouts{0};
  // Sends operations from a thread of its own, so that waiting for slow answers does not hold up
  // the reconnects below.
  std::jthread publisher([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      // The period runs from the start of an operation. If its answers take longer than the
      // period, the next one follows at once; two operations from here are not under way together.
      const auto next = Steady::now() + std::chrono::seconds(f.churnEvery);
      auto q = c.srv->ApplyServiceOps("alpha", commonapi::ServiceScopeNetworkWithSubnetworks, {"root"}, "op", "{}");
      if (q) {
        ++ops;
        // Drained to the end without looking at the stop token, so after a stop request the join
        // waits for the operation under way, at worst until its timeouts are in.
        while (auto r = q->Receive()) {
          ++answers;
          const std::string fe = r->FrameworkError.Message();
          if (fe.empty())
            ++replied;
          else if (fe.find("shared.service.timeout") != std::string::npos)
            ++timeouts;
          else
            ++unreachable;
        }
      }
      while (!stop.stop_requested() && Steady::now() < next) std::this_thread::sleep_for(50ms);
    }
  });
  // The controller changes this map from its own threads while nodes answer, so even its size has
  // to be read under its lock.
  auto pending = [&] {
    std::lock_guard g(c.srv->NotificationResponseChannelLock);
    return c.srv->NotificationResponseChannels.size();
  };
  auto streams = [&] {
    // A shared lock is enough to read the size, and it lets other readers of the map go on.
    std::shared_lock g(c.srv->nodeServiceStreamMu);
    return c.srv->NodeServiceStream.size();
  };
  // The figures are read one after another while the fleet is moving, so they need not add up
  // exactly: an answer is counted in `answers` a moment before it is counted by kind.
  auto sample = [&](double t) {
    const ProcFigures p = Proc(0);
    fmt::print("  t={:5.0f} s  rss {:7.1f} MiB  threads {:3}  pending requests {:3}  streams {:5}  timers {:5}  "
               "ops {} answers {} (replied {}, unreachable {}, timeouts {})  stand-ins: registered {} retries {} "
               "refused {}\n",
               t, MiB(p.rssKiB), p.threads, pending(), streams(), c.srv->timers().Pending(), ops.load(),
               answers.load(), replied.load(), unreachable.load(), timeouts.load(), nodes.Stat("registered"),
               nodes.Stat("retries"), nodes.Stat("ended.UNKNOWN"));
    // When the output goes to a file or a pipe it is buffered; the flush makes a long run's
    // samples visible as they are taken.
    std::fflush(stdout);
  };
  const auto start = Steady::now();
  const auto end = start + std::chrono::minutes(f.churnMinutes);
  // Due at once, so the first sample shows the state before the first reconnect and is the one to
  // compare the later ones with.
  auto nextSample = start;
  const double cpu0 = CpuSeconds();
  // The end is checked at the start of a period, so the phase may run over by up to one
  // --churn-every.
  while (Steady::now() < end) {
    const auto next = Steady::now() + std::chrono::seconds(f.churnEvery);
    // Looked at once per period, so samples come no closer together than --churn-every: with 10 s
    // and a --sample-every of 5 s there is still one every 10 s, and with 30 s it is every third
    // period.
    if (Steady::now() >= nextSample) {
      sample(Since(start));
      nextSample += std::chrono::seconds(f.sampleEvery);
    }
    nodes.Say(fmt::format("churn {}", f.churnPercent));
    while (Steady::now() < next) std::this_thread::sleep_for(50ms);
  }
  // The publisher is stopped and joined before the settling time is measured, so waiting for its
  // last operation does not count in it.
  publisher.request_stop();
  publisher.join();
  // The nodes get at most 120 s to come back. The line below prints how many streams there are
  // either way, so a shortfall shows in its "of" figure.
  const auto settle = Steady::now();
  while (streams() < size_t(f.nodes) && Since(settle) < 120) std::this_thread::sleep_for(50ms);
  fmt::print("  churn ended: every node's stream registered again after {:.2f} s ({} of {}); controller CPU "
             "{:.3f} core over the phase\n",
             Since(settle), streams(), f.nodes, (CpuSeconds() - cpu0) / Since(start));
  sample(Since(start));
}

// Mass disconnect and reconnect with every subscriber reading, then again with the
// last one stopped.
void Disconnect(const Flags& f, Controller& c, Standins& nodes) {
  const double keepAlive = std::chrono::duration<double>(c.conf->ServiceNode.KeepAlive).count();
  // 65 s for 1,000 nodes, 160 s for 20,000; it applies to each wait by itself, not to the phase.
  const auto limit = std::chrono::seconds(60 + f.nodes / 200);
  const auto n = uint64_t(f.nodes);
  auto& subs = c.subscribers;
  fmt::print("\nphase 4a, mass disconnect with {} reading subscribers\n", subs.size());
  // The counters already hold the records of earlier phases, so each target is the value noted
  // here plus n. They must be read before the command goes out.
  std::vector<uint64_t> off0, on0;
  for (auto& s : subs) off0.push_back(s->offline()), on0.push_back(s->online());
  auto start = Steady::now();
  nodes.Say("disconnect");
  // Ends up as the time of the slowest subscriber. One that misses its target empties the value,
  // and it stays empty from then on. Waiting for them in turn does not distort the result, because
  // each time comes from the subscriber's own records.
  std::optional<double> all = 0;
  for (size_t i = 0; i < subs.size(); ++i) {
    auto t = subs[i]->Await(false, off0[i] + n, start, limit);
    all = t && all ? std::optional(std::max(*all, *t)) : std::nullopt;
  }
  fmt::print("  {} x {} OFFLINE records delivered after {} (goal: within the keep-alive, {:.0f} s); load {}\n", n,
             subs.size(), Secs(all), keepAlive, LoadAverage());
  std::this_thread::sleep_for(1s);  // the endpoint drops the ended streams after the OFFLINE mark
  start = Steady::now();
  // Read before the command, because nodes refused on their first attempt start retrying at once;
  // the difference is printed after they are back.
  uint64_t retries0 = nodes.Stat("retries");
  nodes.Say("reconnect");
  auto back = subs[0]->Await(true, on0[0] + n, start, limit);
  fmt::print("  reconnected: every node ONLINE again after {} (goal < {:.1f} s, the storm's pro rata); {} "
             "registrations refused and retried\n",
             Secs(back), kGoalStormSeconds * f.nodes / kGoalNodes, nodes.Stat("retries") - retries0);
  // The second part needs one subscriber that reads and another that does not.
  if (subs.size() < 2) return;

  Subscriber& stopped = *subs.back();
  Subscriber& reading = *subs.front();
  // Pausing before the filler goes in keeps the queue filled; a reader still at work would empty
  // it again.
  stopped.Pause(true);
  std::this_thread::sleep_for(200ms);
  // A plug-in that stopped reading long ago: its queue has room for half the nodes.
  const size_t cap = stopped.queue().Capacity();
  capi::NodeStateChange filler;
  filler.NodeID = "filler";
  // Fills up until about n / 2 places are left. With a capacity of 4,096 and 1,000 nodes it stops
  // at 3,596 records, leaving 500. If the capacity is n / 2 or less, nothing is added. A send that
  // does not succeed also ends the loop.
  while (stopped.queue().Size() + n / 2 < cap && stopped.queue().TrySend(filler) == QueueStatus::kOk) {
  }
  // Measured after filling rather than assumed to be n / 2, because the expected number of drops
  // is worked out from it.
  const size_t room = cap - stopped.queue().Size();
  const size_t dropped0 = c.DroppedRecords("sub-" + std::to_string(subs.size() - 1));
  fmt::print("\nphase 4b, mass disconnect with one subscriber stopped (its queue of {} has room for {})\n", cap, room);
  const uint64_t readOff0 = reading.offline(), readOn0 = reading.online();
  start = Steady::now();
  nodes.Say("disconnect");
  // The 99% mark, 990 of 1,000, shows whether a long total comes from a few late records or from
  // the whole fleet. Below 100 nodes n / 100 is 0, and both waits have the same target.
  auto most = reading.Await(false, readOff0 + n - n / 100, start, limit);
  auto every = reading.Await(false, readOff0 + n, start, limit);
  // The drops are counted from the log, so the last of them get a moment to be written.
  std::this_thread::sleep_for(500ms);
  const size_t droppedOff = c.DroppedRecords("sub-" + std::to_string(subs.size() - 1)) - dropped0;
  fmt::print("  reading subscriber: 99% of OFFLINE after {}, all after {} (goal: as in 4a, plus at most the one "
             "bounded wait of 5 s)\n",
             Secs(most), Secs(every));
  // With room for 500 and 1,000 nodes, 500 records should be dropped. The comparison keeps the
  // unsigned subtraction from wrapping when the room is enough for all.
  fmt::print("  stopped subscriber: {} records dropped by the bounded push (expected {}: the records past its "
             "room)\n",
             droppedOff, n > room ? n - room : 0);
  // The same pause as in phase 4a, so that the ended streams are gone before the nodes come back.
  std::this_thread::sleep_for(1s);
  const uint64_t checks0 = nodes.Stat("checks");
  retries0 = nodes.Stat("retries");
  start = Steady::now();
  nodes.Say("reconnect");
  back = reading.Await(true, readOn0 + n, start, limit);
  fmt::print("  reconnected: reading subscriber saw every node ONLINE after {} (goal < {:.1f} s); {} "
             "registrations refused and retried\n",
             Secs(back), kGoalStormSeconds * f.nodes / kGoalNodes, nodes.Stat("retries") - retries0);
  // Three keep-alive periods, so that each node is due several CHECKs. The rate is taken over the
  // time since the reconnect command, which includes the time the nodes needed to return.
  const auto window = std::chrono::duration<double>(3 * c.conf->ServiceNode.KeepAlive);
  std::this_thread::sleep_for(window);
  const double checks = double(nodes.Stat("checks") - checks0);
  const double wall = Since(start);
  fmt::print("  CHECKs of the reconnected nodes {:.0f} per s over {:.0f} s (goal {:.0f} per s)\n", checks / wall,
             wall, n / keepAlive);
  // The log's total less what was there before this part and less the drops of the disconnect
  // leaves those of the reconnect.
  fmt::print("  stopped subscriber: {} more records dropped while the nodes came back; load {}\n",
             c.DroppedRecords("sub-" + std::to_string(subs.size() - 1)) - dropped0 - droppedOff, LoadAverage());
  stopped.Pause(false);
}

// Returns 2 when the machine's limits or the flags rule the run out, 1 when the controller does
// not start, and 0 otherwise, whatever the figures say.
int Run(Flags f) {
  // A stand-in process opens its nodes' channels one after another on one thread, at
  // a few hundred per second; with fewer processes the storm would measure that, not
  // the controller.
  const int cores = int(std::max(1u, std::thread::hardware_concurrency()));
  // Rounds up: 1,000 nodes give one process, 1,001 give two, and 20,000 on 8 cores are held to 8.
  // A number given with --standins is taken as it is, even above the cores.
  const int parts = f.standins > 0 ? f.standins : std::clamp((f.nodes + 999) / 1000, 1, cores);
  f.standins = parts;
  std::string warning;
  // Has to come before the fork and before Start: the baseline's child inherits the raised limit,
  // and Start works out the descriptor budget from it. A text in `warning` means the limit could
  // not be raised far enough.
  const uint64_t limit = standin::RaiseOpenFileLimit(uint64_t(f.nodes) + kOwnDescriptors, warning);
  fmt::print("node_scale_bench: {} nodes, {} groups of {}, {} subscribers, {} stand-in processes at nice {}; "
             "open-file limit {}; {} cores; load {}\n",
             f.nodes, f.groups, f.groupSize, f.subscribers, parts, f.standinNice, limit,
             std::thread::hardware_concurrency(), LoadAverage());
  if (!warning.empty()) {
    fmt::print(
        "cannot run {} nodes: this process holds one descriptor per node plus about {} of its own, and its "
        "open-file limit is {} (hard limit; raise it with ulimit -Hn as root). The largest N here is {}.\n",
        f.nodes, kOwnDescriptors, limit, limit > kOwnDescriptors ? limit - kOwnDescriptors : 0);
    return 2;
  }
  {
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    int low = 0, high = 0;
    range >> low >> high;
    // The 1,000 ports on top leave room for other connections. With a range of 32768 to 60999
    // there are 28,231, so 27,231 nodes still pass and one more is refused. If the file cannot be
    // read both ends are 0 and the check is skipped.
    if (high > low && f.nodes + 1000 > high - low) {
      fmt::print("cannot run {} nodes: one listening address gives at most {} client ports "
                 "(net.ipv4.ip_local_port_range {} {}); widen the range.\n",
                 f.nodes, high - low, low, high);
      return 2;
    }
  }
  // Seed indexes the nodes by group and member and relies on this check. 50 groups of 20 need
  // 1,000 nodes or more.
  if (f.groups * f.groupSize > f.nodes) {
    fmt::print("--groups x --group-size must not exceed --nodes\n");
    return 2;
  }
  Controller c;
  if (f.baseline) BaselineApart(f, parts, 5s);
  MallocTrimmer trimmer;  // as zerrac runs it; after the fork above, which wants no thread
  const auto setup = Steady::now();
  // Stop is called after a failed start too, since the store's process or the endpoint may be
  // running already.
  if (Err e = c.Start(f)) {
    fmt::print("the controller did not start: {}\n", e.Message());
    c.Stop();
    return 1;
  }
  c.startedRssKiB = Proc(0).rssKiB;
  fmt::print("\ncontroller: {} nodes seeded and started in {:.1f} s; threads {}; memory {:.1f} MiB\n", f.nodes,
             Since(setup), ProcessThreads(), MiB(Proc(0).rssKiB));
  fmt::print("  threads by name: {}\n", ThreadsByName());
  fmt::print("  {} (the node-facing cap is the daemon's default)\n", grpcapi::DescribeDescriptorBudget(c.budget));
  {
    const auto bundles = SplitBundle(c.dir, "nodes-", c.bundleLines, parts);
    // The certificates and keys are in the bundle files now. clear alone would keep the vector's
    // own storage, so shrink_to_fit follows, and both come before the peak is reset so that this
    // memory is not charged to the nodes.
    c.bundleLines.clear();
    c.bundleLines.shrink_to_fit();
    ResetPeakMemory();
    // A node that reconnects before the controller dropped its old stream is refused
    // "zerra.node.already_exists": it retries, as an agent does. The old stream's end
    // waits for its OFFLINE record, which a stopped subscriber can hold up to the
    // bounded push (phase 4b). A stream that the controller ends under a node is
    // opened again after half a second to a second.
    Standins nodes("127.0.0.1:" + std::to_string(c.running->port()), c.caFile, bundles,
                   {"--version", std::string(ProgramVersion), "--service", "alpha=v1.0", "--reply", f.reply,
                    "--retry", "200ms", "--retry-max", "5s", "--reconnect", "1s"},
                   f.standinNice);
    nodes.AwaitStart();
    // Streams the controller ended under a node that did not ask for it: the node
    // opens a new one, as an agent does. Every phase should show none.
    uint64_t reconnects = 0;
    uint64_t rebuilds = 0;
    // Prints what was added since its last call and remembers the new totals. It is called after
    // each phase, since a call left out would move that phase's count into the next one.
    auto reconnected = [&] {
      const uint64_t now = nodes.Stat("reconnects"), built = c.running->guarded().rebuilds();
      fmt::print("  streams ended and reconnected: {} (goal 0); node-facing server rebuilt {} times (goal 0)\n",
                 now - reconnects, built - rebuilds);
      reconnects = now;
      rebuilds = built;
    };
    // Time zero of the storm, taken once the last child has printed its first line.
    const auto start = Steady::now();
    Storm(f, c, nodes, start);
    reconnected();
    SteadyPhase(f, c, nodes);
    reconnected();
    FanOut(f, c);
    reconnected();
    if (f.churnMinutes > 0) {
      ChurnPhase(f, c, nodes);
      reconnected();
    }
    Disconnect(f, c, nodes);
    reconnected();
  }
  c.Stop();
  return 0;
}

}  // namespace
}  // namespace zerra::bench

int main(int argc, char** argv) {
  // As zerrac does, before any thread allocates.
  const int mallocArenas = zerra::BoundMallocArenas();
  zerra::bench::Flags f;
  CLI::App app{
      "node_scale_bench: one controller (ZERRAServer over the MongoDB stand-in, the node-facing server with\n"
      "mutual TLS on loopback, the loaded service \"alpha\" and subscribed state-change queues with reader\n"
      "threads) holding N node stand-ins, in four phases: registration storm, steady keep-alive, fan-out\n"
      "of ApplyServiceOps, mass disconnect (all subscribers reading, then one stopped). Before them, a bare\n"
      "callback-API stream server holds the same N streams for the cost of gRPC and TLS alone, in a child\n"
      "process of its own, so the memory figures after it are the controller's alone. Every figure\n"
      "is printed with its goal; the program never fails on a figure.\n\n"
      "Machine limits: this process holds one open file per node plus about 300 (the open-file hard limit,\n"
      "ulimit -Hn, must allow N + 300; the soft limit is raised to it); each stand-in process holds one per\n"
      "node it runs; N + 1000 client ports must fit net.ipv4.ip_local_port_range. A run takes about\n"
      "2 x --steady plus the storm and 30 s; at 20,000 nodes plan for 2 GiB in this process.\n\n"
      "  node_scale_bench --nodes 1000\n"
      "  node_scale_bench --nodes 5000 --groups 100 --group-size 20 --reply silent\n"
      "  node_scale_bench --nodes 500 --no-baseline --steady 10 --churn 10   # memory and threads under churn"};
  app.add_option("--nodes", f.nodes, "simulated nodes, N (1,000, 5,000, 20,000)")->capture_default_str()
      ->check(CLI::Range(1, 1000000));
  // The limit on groups x group size depends on three options, so it is checked in Run and not
  // here.
  app.add_option("--groups", f.groups, "node groups of \"alpha\", G")->capture_default_str();
  app.add_option("--group-size", f.groupSize, "members of each group, m")->capture_default_str();
  app.add_option("--standins", f.standins, "stand-in processes (0: one per 1,000 nodes, at most one per core)")
      ->capture_default_str();
  app.add_option("--standin-nice", f.standinNice,
                 "CPU priority (nice) of the stand-in processes: above 0 they yield the machine's cores to the "
                 "controller when both want them, as nodes on their own machines would")
      ->capture_default_str()
      ->check(CLI::Range(0, 19));
  app.add_option("--subscribers", f.subscribers, "subscribed state-change queues, S (at least 1)")
      ->capture_default_str()
      ->check(CLI::Range(1, 64));
  app.add_option("--reply", f.reply, "how the stand-ins answer operations: ok or silent")
      ->capture_default_str()
      ->check(CLI::IsMember({"ok", "silent"}));
  app.add_option("--steady", f.steadySeconds, "seconds of the steady phase and of the baseline")
      ->capture_default_str()
      ->check(CLI::Range(5, 3600));
  // The '!' makes the flag store false, so giving --no-baseline clears `baseline`, which is true
  // by default.
  app.add_flag("!--no-baseline", f.baseline, "skip the bare-server baseline");
  app.add_option("--churn", f.churnMinutes, "minutes of the churn phase after the fan-out (0: none)")
      ->capture_default_str()
      ->check(CLI::Range(0, 24 * 60));
  app.add_option("--churn-percent", f.churnPercent, "share of the nodes that reconnect each period")
      ->capture_default_str()
      ->check(CLI::Range(0.0, 100.0));
  app.add_option("--churn-every", f.churnEvery, "seconds between reconnects (and operations) in the churn phase")
      ->capture_default_str()
      ->check(CLI::Range(1, 3600));
  app.add_option("--check-grid", f.checkGridMs,
                 "milliseconds of the grid the CHECK ticks fall on (-1: the endpoint's default, 0: none)")
      ->capture_default_str();
  app.add_option("--sample-every", f.sampleEvery, "seconds between samples in the churn phase")
      ->capture_default_str()
      ->check(CLI::Range(1, 3600));
  // Returns from main for --help and for a bad option, before the store's driver is set up.
  CLI11_PARSE(app, argc, argv);
  if (mallocArenas > 0) fmt::print("malloc arenas: at most {}, as zerrac sets them\n", mallocArenas);
  zerra::common::SkipLockOrderChecksInRelease();
  mongoc_init();
  // Commands go to the children through pipes. Without this, writing to a child that has ended
  // would kill the benchmark; now the write fails with an error instead.
  signal(SIGPIPE, SIG_IGN);
  const int rc = zerra::bench::Run(f);
  // Run has returned, so its Controller and the clients in it are destroyed; the driver may be
  // shut down only after that.
  mongoc_cleanup();
  return rc;
}
