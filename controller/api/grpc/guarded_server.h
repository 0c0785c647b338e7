// A gRPC server whose listener is watched. The distribution's gRPC stops accepting
// on a listener for good after one failed accept (a descriptor shortage is enough),
// so a listener whose queue stops draining is reported in the runtime log and its
// server is rebuilt on the same address. A gate on the server's sockets caps the
// connections at once: above the cap an accepted connection is closed at once,
// which costs the listener nothing; the refusals are reported, rate-limited.
//
//   auto server = GuardedServer::Start({.name = "grpc_m", .maxConnections = 64}, "127.0.0.1:0", creds,
//                                      [&](grpc::ServerBuilder& b) { b.RegisterService(&svc); return nullptr;
//                                      });
//   (*server)->Wait();   // until Stop()
//
// One watch thread per server, waking every checkEvery; nothing runs per connection.
#pragma once

#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "base/err.h"

namespace zerra::grpcapi {

// Counts a server's connections and refuses those above the cap (0: no cap).
class ConnectionGate {
 public:
  explicit ConnectionGate(int cap) : cap_(cap) {}

  // An accepted connection: false when it is refused.
  bool Admit(int fd);
  // A listening socket of the server.
  void AddListener(int fd);
  // A new server replaces the old one: its listeners and connections are gone.
  void Reset();

  struct Counts {
    uint64_t accepted = 0;  // admitted and refused
    uint64_t refused = 0;
    size_t open = 0;
  };
  Counts counts() const;
  std::vector<int> listeners() const;
  int cap() const { return cap_; }

  // Near its cap a server's listeners keep an accept queue no longer than the room
  // left (a power of two, at least this): a flood above the cap then waits in the
  // kernel instead of taking descriptors in a burst before the gate can refuse it.
  static constexpr int kFullBacklog = 8;

 private:
  void dropClosedLocked();
  void fitBacklogLocked();

  const int cap_;
  mutable std::mutex mu_;
  std::unordered_map<int, uint64_t> open_;  // descriptor -> socket inode
  std::vector<int> listeners_;
  int ownBacklog_ = 0;  // the queue length gRPC gave the listeners
  int backlog_ = 0;     // the one set now; 0 = gRPC's
  uint64_t accepted_ = 0, refused_ = 0;
  std::chrono::steady_clock::time_point lastSweep_{};
};

// Routes the sockets of the server that `builder` makes through `gate`.
void AddConnectionGate(grpc::ServerBuilder& builder, std::shared_ptr<ConnectionGate> gate);

// Connections waiting in the accept queues of the listening sockets `fds`.
int QueuedConnections(const std::vector<int>& fds);

struct GuardedServerOptions {
  std::string name;        // "grpc_c", "grpc_m": names the server in log lines
  int maxConnections = 0;  // 0 = no cap
  Duration checkEvery = std::chrono::seconds(1);
  // How long a queue may wait with no accept before the listener counts as stopped
  // when gRPC reported no failed accept (a slow process is not a stopped listener).
  Duration stallAfter = std::chrono::seconds(10);
  // Such a stall counts only while the process is nearly idle: one whose threads ran,
  // or waited for a core, at least this many cores' worth over the stall is slow (a
  // storm of connections on a crowded machine), not stopped, and a rebuild would end
  // every stream it serves.
  double busyCores = 0.5;
  // The time the process's threads ran or waited to run, summed; empty: the real one.
  std::function<Duration()> busyTime;
  Duration reportEvery = std::chrono::seconds(10);
  Duration rebuildGrace = std::chrono::seconds(1);  // for calls in flight at a rebuild
};

class GuardedServer {
 public:
  // Registers services and options on a fresh builder; what it returns lives as
  // long as the server that builder makes.
  using Configure = std::function<std::shared_ptr<void>(grpc::ServerBuilder&)>;

  // Builds and starts the server on `address`; fails when it cannot listen.
  static Result<std::unique_ptr<GuardedServer>> Start(GuardedServerOptions options, std::string address,
                                                      std::shared_ptr<grpc::ServerCredentials> creds,
                                                      Configure configure);
  ~GuardedServer();  // Stop()

  int port() const { return port_.load(); }  // the bound port, kept across rebuilds
  const std::string& address() const { return address_; }
  // Blocks until Stop().
  void Wait();
  // Ends the watch and the server (calls in flight get `grace`). Idempotent.
  void Stop(Duration grace = std::chrono::seconds(1));
  // Shuts the server down and builds it again on the same address.
  Err Rebuild();
  uint64_t rebuilds() const;
  ConnectionGate& gate() { return *gate_; }

 private:
  GuardedServer(GuardedServerOptions options, std::string address,
                std::shared_ptr<grpc::ServerCredentials> creds, Configure configure);
  Err buildLocked();
  Err rebuildLocked();
  void watch(std::stop_token stop);
  void check();
  void reportRefusals(std::chrono::steady_clock::time_point now, const ConnectionGate::Counts& c);
  // Why the listener counts as stopped, or "" while it may still be busy.
  std::string stallCause(int queued, std::chrono::steady_clock::time_point now, Duration cpu);
  Duration busyTime() const;

  const GuardedServerOptions options_;
  std::string address_;
  const std::shared_ptr<grpc::ServerCredentials> creds_;
  const Configure configure_;
  const std::shared_ptr<ConnectionGate> gate_;
  std::atomic<int> port_{0};

  mutable std::mutex mu_;
  std::condition_variable stoppedCv_;
  bool stopped_ = false;
  uint64_t rebuilds_ = 0;
  std::shared_ptr<void> keep_;            // outlives server_
  std::unique_ptr<grpc::Server> server_;  // null while a rebuild failed

  // The watch's own state (its thread only).
  uint64_t lastAccepted_ = 0, lastRefused_ = 0, failuresAtProgress_ = 0, lastFailures_ = 0;
  std::optional<std::chrono::steady_clock::time_point> stalledSince_;
  // The process's CPU time at the start of the window its load is measured over: the
  // stall's start, moved on while the process is busy.
  std::chrono::steady_clock::time_point loadSince_;
  Duration cpuAtLoadSince_{};
  std::chrono::steady_clock::time_point lastReport_;
  bool stallReported_ = false, waitReported_ = false, rebuildFailReported_ = false, busyReported_ = false;

  std::mutex sleepMu_;
  std::condition_variable_any sleepCv_;
  std::jthread watch_;
};

}  // namespace zerra::grpcapi
