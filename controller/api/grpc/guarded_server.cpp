#include "controller/api/grpc/guarded_server.h"

#include <dirent.h>
#include <grpc/support/log.h>
#include <grpc/support/sync.h>
#include <grpcpp/impl/server_builder_option.h>
#include <grpcpp/support/channel_arguments.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cstring>
#include <ctime>
#include <fstream>

#include "base/handoff.h"
#include "base/printf.h"
#include "modules/log/log.h"

// gRPC's socket hook, as its core defines it (not among its installed headers).
struct grpc_socket_mutator_vtable {
  bool (*mutate_fd)(int fd, grpc_socket_mutator* mutator);
  int (*compare)(grpc_socket_mutator* a, grpc_socket_mutator* b);
  void (*destroy)(grpc_socket_mutator* mutator);
  bool (*mutate_fd_2)(const void* info, grpc_socket_mutator* mutator);
};
struct grpc_socket_mutator {
  const grpc_socket_mutator_vtable* vtable;
  gpr_refcount refcount;
};
// gRPC's own log writer, which a log hook passes every line on to.
void gpr_default_log(gpr_log_func_args* args);

namespace zerra::grpcapi {

namespace {

using Steady = std::chrono::steady_clock;

// What gRPC's core hands to the hook: the socket and what it is for.
enum class SocketUse : int { kClientConnection = 0, kListener = 1, kServerConnection = 2 };
struct SocketInfo {
  int fd;
  SocketUse use;
};

// Free descriptors a rebuild needs: the listener, gRPC's wake-up pipes and polling.
constexpr uint64_t kRebuildRoom = 32;
// A server at its cap looks for closed connections at most this often.
constexpr auto kSweepEvery = std::chrono::milliseconds(100);

struct GateMutator {
  grpc_socket_mutator base;  // first: gRPC holds a pointer to it
  std::shared_ptr<ConnectionGate> gate;
};

bool mutateUse(const void* raw, grpc_socket_mutator* m) {
  TakeOver(m);
  const auto* info = static_cast<const SocketInfo*>(raw);
  ConnectionGate& gate = *reinterpret_cast<GateMutator*>(m)->gate;
  if (info->use == SocketUse::kListener) {
    gate.AddListener(info->fd);
  } else if (info->use == SocketUse::kServerConnection && !gate.Admit(info->fd)) {
    // Closing is gRPC's: its handshake ends on the shut socket and releases it.
    ::shutdown(info->fd, SHUT_RDWR);
  }
  return true;  // false would end the listener
}

bool mutatePlain(int, grpc_socket_mutator*) {
  return true;
}

int compareMutators(grpc_socket_mutator* a, grpc_socket_mutator* b) {
  return a < b ? -1 : (a > b ? 1 : 0);
}

void destroyMutator(grpc_socket_mutator* m) {
  TakeOver(m);
  delete reinterpret_cast<GateMutator*>(m);
}

constexpr grpc_socket_mutator_vtable kGateVtable{mutatePlain, compareMutators, destroyMutator, mutateUse};

class GateOption final : public grpc::ServerBuilderOption {
 public:
  explicit GateOption(std::shared_ptr<ConnectionGate> gate) : gate_(std::move(gate)) {}
  void UpdateArguments(grpc::ChannelArguments* args) override {
    auto* m = new GateMutator{{&kGateVtable, {}}, gate_};
    gpr_ref_init(&m->base.refcount, 1);
    HandOff(&m->base);  // to the gRPC threads that call the hook
    args->SetSocketMutator(&m->base);  // takes the reference
  }
  void UpdatePlugins(std::vector<std::unique_ptr<grpc::ServerBuilderPlugin>>*) override {}

 private:
  std::shared_ptr<ConnectionGate> gate_;
};

// gRPC writes "Failed accept4: <reason>" when a listener gives up; the watch
// takes the reason from here. Never destroyed: gRPC's threads may log at exit.
struct FailedAccepts {
  std::mutex mu;
  uint64_t count = 0;
  std::string reason;
};

FailedAccepts& failedAccepts() {
  static auto* f = new FailedAccepts;
  return *f;
}

void grpcLogHook(gpr_log_func_args* args) {
  constexpr std::string_view kFailed = "Failed accept4: ";
  if (args->message && std::strncmp(args->message, kFailed.data(), kFailed.size()) == 0) {
    auto& f = failedAccepts();
    std::lock_guard g(f.mu);
    ++f.count;
    f.reason = args->message + kFailed.size();
  }
  gpr_default_log(args);
}

void hookGrpcLog() {
  static std::once_flag once;
  std::call_once(once, [] { gpr_set_log_function(grpcLogHook); });
}

uint64_t socketInode(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) return 0;
  return static_cast<uint64_t>(st.st_ino);
}

struct Descriptors {
  uint64_t open = 0, limit = 0;
};

Descriptors descriptors() {
  Descriptors d;
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0) d.limit = lim.rlim_cur;
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) {  // most likely none is free
    d.open = d.limit;
    return d;
  }
  while (const dirent* e = ::readdir(dir))
    if (e->d_name[0] != '.') ++d.open;
  ::closedir(dir);
  return d;
}

// `address` with its port replaced by `port`.
std::string withPort(const std::string& address, int port) {
  const size_t colon = address.rfind(':');
  return (colon == std::string::npos ? address : address.substr(0, colon)) + ":" + std::to_string(port);
}

}  // namespace

// ---- ConnectionGate ----

bool ConnectionGate::Admit(int fd) {
  const uint64_t inode = socketInode(fd);
  std::lock_guard g(mu_);
  ++accepted_;
  open_.erase(fd);  // a descriptor number closed and taken again
  if (cap_ > 0 && open_.size() >= static_cast<size_t>(cap_)) {
    const auto now = Steady::now();
    if (now - lastSweep_ >= kSweepEvery) {
      lastSweep_ = now;
      dropClosedLocked();
    }
    if (open_.size() >= static_cast<size_t>(cap_)) {
      ++refused_;
      fitBacklogLocked();
      return false;
    }
  }
  open_[fd] = inode;
  fitBacklogLocked();
  return true;
}

void ConnectionGate::fitBacklogLocked() {
  if (cap_ <= 0 || listeners_.empty()) return;
  if (ownBacklog_ == 0) {
    tcp_info info{};
    socklen_t len = sizeof info;
    // For a listening socket the kernel reports its queue's length as "sacked".
    if (::getsockopt(listeners_.front(), IPPROTO_TCP, TCP_INFO, &info, &len) != 0 || info.tcpi_sacked == 0)
      return;
    ownBacklog_ = static_cast<int>(info.tcpi_sacked);
  }
  const size_t room = open_.size() >= static_cast<size_t>(cap_) ? 0 : cap_ - open_.size();
  int want = kFullBacklog;
  while (want * 2 <= ownBacklog_ && static_cast<size_t>(want) * 2 <= room) want *= 2;
  if (room >= static_cast<size_t>(ownBacklog_)) want = ownBacklog_;
  if (want == (backlog_ ? backlog_ : ownBacklog_)) return;
  backlog_ = want;
  // listen() again on a listening socket changes only its queue's length.
  for (int fd : listeners_) ::listen(fd, want);
}

void ConnectionGate::dropClosedLocked() {
  for (auto it = open_.begin(); it != open_.end();) {
    if (socketInode(it->first) != it->second)
      it = open_.erase(it);
    else
      ++it;
  }
}

void ConnectionGate::AddListener(int fd) {
  std::lock_guard g(mu_);
  listeners_.push_back(fd);
}

void ConnectionGate::Reset() {
  std::lock_guard g(mu_);
  listeners_.clear();
  open_.clear();
  ownBacklog_ = backlog_ = 0;
}

ConnectionGate::Counts ConnectionGate::counts() const {
  std::lock_guard g(mu_);
  return {accepted_, refused_, open_.size()};
}

std::vector<int> ConnectionGate::listeners() const {
  std::lock_guard g(mu_);
  return listeners_;
}

void AddConnectionGate(grpc::ServerBuilder& builder, std::shared_ptr<ConnectionGate> gate) {
  builder.SetOption(std::make_unique<GateOption>(std::move(gate)));
}

int QueuedConnections(const std::vector<int>& fds) {
  int queued = 0;
  for (int fd : fds) {
    int listening = 0;
    socklen_t len = sizeof listening;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || !listening) continue;
    tcp_info info{};
    len = sizeof info;
    // For a listening socket the kernel reports its accept queue as "unacked".
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0)
      queued += static_cast<int>(info.tcpi_unacked);
  }
  return queued;
}

// ---- GuardedServer ----

GuardedServer::GuardedServer(GuardedServerOptions options, std::string address,
                             std::shared_ptr<grpc::ServerCredentials> creds, Configure configure)
    : options_(std::move(options)),
      address_(std::move(address)),
      creds_(std::move(creds)),
      configure_(std::move(configure)),
      gate_(std::make_shared<ConnectionGate>(options_.maxConnections)) {}

Result<std::unique_ptr<GuardedServer>> GuardedServer::Start(GuardedServerOptions options, std::string address,
                                                            std::shared_ptr<grpc::ServerCredentials> creds,
                                                            Configure configure) {
  hookGrpcLog();
  std::unique_ptr<GuardedServer> s(
      new GuardedServer(std::move(options), std::move(address), std::move(creds), std::move(configure)));
  {
    std::lock_guard g(s->mu_);
    if (Err e = s->buildLocked()) return Fail(e);
    s->address_ = withPort(s->address_, s->port_.load());  // a rebuild takes the same port
  }
  s->lastReport_ = Steady::now();
  {
    std::lock_guard f(failedAccepts().mu);
    s->lastFailures_ = s->failuresAtProgress_ =
        failedAccepts().count;  // older failures are not this server's
  }
  s->watch_ = std::jthread([raw = s.get()](std::stop_token stop) { raw->watch(stop); });
  return s;
}

GuardedServer::~GuardedServer() {
  Stop();
}

Err GuardedServer::buildLocked() {
  grpc::ServerBuilder builder;
  int port = 0;
  builder.AddListeningPort(address_, creds_, &port);
  // A second server on the same port is an error, not a shared listener.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  AddConnectionGate(builder, gate_);
  auto keep = configure_(builder);
  auto server = builder.BuildAndStart();
  if (!server || port == 0) return Errorf("listen tcp %s: the gRPC server could not bind", address_);
  keep_ = std::move(keep);
  server_ = std::move(server);
  port_ = port;
  return Err();
}

Err GuardedServer::rebuildLocked() {
  if (server_) {
    server_->Shutdown(std::chrono::system_clock::now() + options_.rebuildGrace);
    server_.reset();
  }
  keep_.reset();
  gate_->Reset();
  if (Err e = buildLocked()) return e;
  ++rebuilds_;
  return Err();
}

Err GuardedServer::Rebuild() {
  std::lock_guard g(mu_);
  if (stopped_) return Err::New("the server is stopped");
  return rebuildLocked();
}

uint64_t GuardedServer::rebuilds() const {
  std::lock_guard g(mu_);
  return rebuilds_;
}

void GuardedServer::Wait() {
  std::unique_lock lk(mu_);
  stoppedCv_.wait(lk, [&] { return stopped_; });
}

void GuardedServer::Stop(Duration grace) {
  {
    std::lock_guard g(mu_);
    if (stopped_) return;
    stopped_ = true;
  }
  watch_.request_stop();
  if (watch_.joinable()) watch_.join();
  std::lock_guard g(mu_);
  if (server_) server_->Shutdown(std::chrono::system_clock::now() + grace);
  stoppedCv_.notify_all();
}

void GuardedServer::watch(std::stop_token stop) {
  while (!stop.stop_requested()) {
    {
      std::unique_lock lk(sleepMu_);
      sleepCv_.wait_for(lk, stop, options_.checkEvery, [] { return false; });
    }
    if (stop.stop_requested()) return;
    check();
  }
}

Duration GuardedServer::busyTime() const {
  if (options_.busyTime) return options_.busyTime();
  // The process's CPU time (its ended threads' included), plus the time its threads
  // waited in the run queue (the second field of each one's schedstat): a thread
  // starved of a core is as busy as one that runs.
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  Duration sum = std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
  if (DIR* dir = ::opendir("/proc/self/task")) {
    while (const dirent* e = ::readdir(dir)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream in(std::string("/proc/self/task/") + e->d_name + "/schedstat");
      uint64_t run = 0, wait = 0;
      if (in >> run >> wait) sum += std::chrono::nanoseconds(wait);
    }
    ::closedir(dir);
  }
  return sum;
}

std::string GuardedServer::stallCause(int queued, Steady::time_point now, Duration cpu) {
  const Duration stalled = now - *stalledSince_;
  {
    auto& f = failedAccepts();
    std::lock_guard g(f.mu);
    if (f.count != failuresAtProgress_ && stalled >= options_.checkEvery) return "failed accept: " + f.reason;
  }
  if (stalled < options_.stallAfter || now - loadSince_ < options_.stallAfter) return "";
  const double cores =
      std::chrono::duration<double>(cpu - cpuAtLoadSince_) / std::chrono::duration<double>(now - loadSince_);
  if (cores >= options_.busyCores) {
    // A process that becomes idle later must stay so for a whole window.
    loadSince_ = now;
    cpuAtLoadSince_ = cpu;
    if (!busyReported_)
      log::R().Warnf("%s listener on %s: %d connections wait in its listen queue, none accepted for %s while the "
                     "process is busy (%.1f cores running or waiting for one): it is behind, not stopped, and is "
                     "left running",
                     options_.name, address_, queued, FormatDuration(stalled), cores);
    busyReported_ = true;
    return "";
  }
  return Sprintf("%d connections wait in its listen queue, none accepted for %s", queued,
                 FormatDuration(stalled));
}

void GuardedServer::check() {
  std::lock_guard g(mu_);
  if (stopped_) return;
  const auto now = Steady::now();
  const ConnectionGate::Counts c = gate_->counts();
  reportRefusals(now, c);

  bool stuck = !server_;  // a rebuild that failed is tried again
  if (server_) {
    const int queued = QueuedConnections(gate_->listeners());
    if (queued == 0 || c.accepted != lastAccepted_) {
      // A failure since the last check may have come after this interval's accepts.
      stalledSince_.reset();
      failuresAtProgress_ = lastFailures_;
      busyReported_ = false;
    } else if (!stalledSince_) {
      stalledSince_ = loadSince_ = now;
      cpuAtLoadSince_ = busyTime();
    } else if (const std::string cause = stallCause(queued, now, busyTime()); !cause.empty()) {
      stuck = true;
      if (!stallReported_)
        log::R().Errorf("%s listener on %s stopped accepting: %s; rebuilding the server", options_.name,
                        address_, cause);
      stallReported_ = true;
    }
    lastAccepted_ = c.accepted;
  }
  {
    std::lock_guard f(failedAccepts().mu);
    lastFailures_ = failedAccepts().count;
  }
  if (!stuck) return;

  const Descriptors d = descriptors();
  if (d.limit > 0 && d.open + kRebuildRoom > d.limit) {
    if (!waitReported_)
      log::R().Warnf("%s server on %s: the rebuild waits for free descriptors (%d of %d open)", options_.name,
                     address_, d.open, d.limit);
    waitReported_ = true;
    return;
  }
  if (Err e = rebuildLocked()) {
    if (!rebuildFailReported_)
      log::R().Errorf("%s server on %s could not be rebuilt, trying again: %s", options_.name, address_, e);
    rebuildFailReported_ = true;
    return;
  }
  log::R().Infof("%s server on %s rebuilt: it accepts connections again", options_.name, address_);
  stalledSince_.reset();
  stallReported_ = waitReported_ = rebuildFailReported_ = busyReported_ = false;
  lastAccepted_ = gate_->counts().accepted;
}

void GuardedServer::reportRefusals(Steady::time_point now, const ConnectionGate::Counts& c) {
  if (now - lastReport_ < options_.reportEvery) return;
  if (c.refused > lastRefused_)
    log::R().Warnf("%s on %s refused %d connections in the last %s: %d open, at most %d", options_.name,
                   address_, c.refused - lastRefused_, FormatDuration(now - lastReport_), c.open,
                   gate_->cap());
  lastRefused_ = c.refused;
  lastReport_ = now;
}

}  // namespace zerra::grpcapi
