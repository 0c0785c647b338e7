// The node-facing endpoint: the service zerra.Controller that node agents call over
// mutual TLS, and the gRPC server that serves it.
//
// A node opens RegisterServiceNode and keeps it open: the controller answers the
// registration, registers the stream (which sends the SYNC_OPS lists), then sends
// a CHECK at once and one every servicenode.keep_alive; an accepted CHECK is the
// node's heartbeat. Everything upward arrives in the three unary calls. No gRPC
// callback thread waits: registration, the unary calls and any heartbeat that may
// wait run on the endpoint's worker pool (a heartbeat that only touches memory is
// recorded where its CHECK's write ended), and each stream is a reactor, not a thread.
//
//   auto running = grpcapi::StartControllerServer(conf, srv);   // tests and the daemon
//   if (!running) return running.error();
//   (*running)->Wait();                                        // or Stop()
//
// StartController is the blocking form: it serves until the server stops.
#pragma once

#include <grpcpp/grpcpp.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/err.h"
#include "base/keyed_lanes.h"
#include "base/worker_pool.h"
#include "common/grpc_error.h"
#include "controller/api/grpc/guarded_server.h"
#include "controller/config/config.h"
#include "controller/server/server.h"
#include "proto/controller.grpc.pb.h"

namespace zerra::grpcapi {

// Answers every method with status Unimplemented and "method <name> not implemented".
class UnimplementedControllerServer : public zerra::Controller::CallbackService {
 public:
  grpc::ServerWriteReactor<zerra::Payload>* RegisterServiceNode(
      grpc::CallbackServerContext* ctx, const zerra::SnRegistrationRequest* req) override;
  grpc::ServerUnaryReactor* UpdateServiceState(grpc::CallbackServerContext* ctx,
                                               const zerra::UpdateServiceStateRequest* req,
                                               zerra::Empty* resp) override;
  grpc::ServerUnaryReactor* SendMessage(grpc::CallbackServerContext* ctx,
                                        const zerra::SendMessageRequest* req, zerra::Empty* resp) override;
  grpc::ServerUnaryReactor* ReplyNotification(grpc::CallbackServerContext* ctx,
                                              const zerra::ReplyNotificationRequest* req,
                                              zerra::Empty* resp) override;
};

struct ControllerServerOptions {
  // Threads of the endpoint's pool (heartbeats, the later steps of a session, unary
  // calls). Both pools start whole and keep their size, so the endpoint's threads are
  // the same for ten nodes and for twenty thousand, however the load comes and goes.
  size_t PoolThreads = 32;
  // Threads that run registrations. A registration waits on the store and briefly on
  // "topology", so a storm of them waits here instead of filling the pool that runs
  // the connected nodes' CHECKs.
  size_t RegistrationThreads = 4;
  // A node's messages for plug-ins (SendMessage): at most this many of one node are
  // inside plug-ins at a time, so a plug-in that blocks holds that many threads of
  // the pool, not all of them. The node's further calls wait behind its own, in order,
  // holding no thread.
  size_t PluginCallsPerNode = 1;
  // Calls of one node that may wait so; past them a call is refused with
  // "zerra.node.busy".
  size_t PluginCallQueuePerNode = 64;
  // Bytes of one node's messages inside plug-ins and waiting together; past them a
  // call is refused with "zerra.node.busy" too, unless the node has none (a message
  // up to the largest a node may send always gets in). Messages may be as large as
  // grpc.grpc_c.max_recv_msg_size, so the count alone would let one node hold that
  // many times over.
  size_t PluginQueueBytesPerNode = size_t{64} << 20;
  // The longest identifier or name a node's unary call may carry (node and request
  // ids, service name, message type). A longer one is refused before anything else,
  // and without being repeated in the answer or the logs.
  size_t MaxCallNameBytes = 256;
  // The largest registration a node may send (its info and services as encoded). A
  // larger one is refused before anything else: it would be logged, answered service
  // by service and kept with the node's record.
  size_t MaxRegistrationBytes = size_t{1} << 20;
  // The CHECK ticks of all streams fall on multiples of this on the monotonic clock
  // (each stream's second CHECK comes up to this much late, the later ones one
  // keep-alive apart): thousands of streams then share a few timer wake-ups a second
  // and write their CHECKs in bursts, instead of one wake-up and one lone write each.
  // The deadlines of a stream's sends are checked on the same grid lines (a send
  // fails up to one step after its deadline). Zero: each stream ticks on its own
  // beat and each deadline is checked when it comes.
  Duration CheckGrid = std::chrono::milliseconds(50);
  // For tests: a write this answers true for fails as a broken stream's would.
  std::function<bool(const zerra::Payload&)> FailWrite;
};

class controllerServer final : public UnimplementedControllerServer {
 public:
  // `server` must outlive every call: stop the gRPC server before finishing it.
  explicit controllerServer(std::shared_ptr<server::ZERRAServer> server,
                            ControllerServerOptions options = {});
  ~controllerServer() override;

  grpc::ServerWriteReactor<zerra::Payload>* RegisterServiceNode(
      grpc::CallbackServerContext* ctx, const zerra::SnRegistrationRequest* req) override;
  grpc::ServerUnaryReactor* UpdateServiceState(grpc::CallbackServerContext* ctx,
                                               const zerra::UpdateServiceStateRequest* req,
                                               zerra::Empty* resp) override;
  grpc::ServerUnaryReactor* SendMessage(grpc::CallbackServerContext* ctx,
                                        const zerra::SendMessageRequest* req, zerra::Empty* resp) override;
  grpc::ServerUnaryReactor* ReplyNotification(grpc::CallbackServerContext* ctx,
                                              const zerra::ReplyNotificationRequest* req,
                                              zerra::Empty* resp) override;

  server::ZERRAServer& server() const { return *server_; }
  WorkerPool& pool() { return pool_; }
  WorkerPool& registrationPool() { return registrations_; }
  // The plug-in calls of each node, on the pool.
  KeyedLanes& pluginCalls() { return pluginCalls_; }
  const ControllerServerOptions& options() const { return options_; }
  // Ends the pools: call after the gRPC server stopped.
  void StopPool() {
    registrations_.Stop();
    pool_.Stop();
  }

  class NodeSession;

 private:
  // Authenticates a SendMessage and queues its plug-in call on the node's lane; the
  // answer when the call ends here (refused, not authenticated), none when queued.
  std::optional<grpc::Status> admitMessage(grpc::CallbackServerContext* ctx,
                                           const zerra::SendMessageRequest* req,
                                           grpc::ServerUnaryReactor* reactor, const common::APICall& call);

  std::shared_ptr<server::ZERRAServer> server_;
  const ControllerServerOptions options_;
  WorkerPool pool_;
  WorkerPool registrations_;
  KeyedLanes pluginCalls_;
};

// One option of the gRPC server builder: a channel argument.
struct ServerOption {
  std::string name;
  int value = 0;
  friend bool operator==(const ServerOption&, const ServerOption&) = default;
};

// "grpc-default" for 0, else the whole megabytes and "MB".
std::string windowDesc(int32_t bytes);
// The stream window's option when it is above 0, then the connection window's.
std::vector<ServerOption> windowOptions(int32_t window, int32_t connWindow);
// The options of a node-facing or management server after its credentials and
// interceptors: limits, keep-alive, keep-alive enforcement, then the windows.
std::vector<ServerOption> serverOptions(const controller::config::GrpcServer& sizes,
                                        const controller::config::GrpcKeepalive& keepalive);
// The largest TLS record the node-facing server writes (the TLS maximum is 16 KiB,
// the transport's minimum 1 KiB). Node traffic is mostly messages of a few hundred
// bytes; each connection keeps an output buffer of this size for its whole life.
inline constexpr int kNodeTlsFrameBytes = 1024;
// The node-facing server's own options, for the cost of each of many connections:
// a smaller TLS output buffer, no channelz.
std::vector<ServerOption> nodeTransportOptions();
// "<name> transport on <addr>: max_recv=..MB max_send=..MB window=.. conn_window=..
// keepalive_time=.. min_time=.." on the runtime log.
void logEffectiveServerTransport(const std::string& name, const std::string& addr, int maxRecv, int maxSend,
                                 int32_t window, int32_t connWindow, Duration keepaliveTime,
                                 Duration minTime);
// The address gRPC listens on for a configured one: ":port" means every interface.
std::string listenAddress(const std::string& configured);

// A running node-facing server.
class RunningController {
 public:
  RunningController(std::unique_ptr<controllerServer> impl, std::unique_ptr<GuardedServer> server);
  ~RunningController();  // Stop()

  int port() const { return server_->port(); }  // the bound port (useful with port 0)
  // Blocks until the server stopped.
  void Wait();
  // Ends every call (open streams within `grace`) and the endpoint's pool. Idempotent.
  void Stop(Duration grace = std::chrono::seconds(1));
  controllerServer& impl() { return *impl_; }
  GuardedServer& guarded() { return *server_; }

 private:
  std::unique_ptr<controllerServer> impl_;
  std::unique_ptr<GuardedServer> server_;
  std::once_flag stopped_;
};

// Starts the node-facing server on api.grpc_c: mutual TLS with the server
// certificate of servicenode.mtls, client certificates required and verified
// against the node CA pool, the options of grpc.grpc_c, at most
// grpc.grpc_c.max_connections connections at once (0: no cap); logs the transport
// line and "controller gRPC server starting to listen on %s". A listener that
// cannot be opened is returned as an error and nothing is logged. The listener is
// watched and the server rebuilt on the same address when it stops accepting.
Result<std::unique_ptr<RunningController>> StartControllerServer(const controller::config::Conf& conf,
                                                                 std::shared_ptr<server::ZERRAServer> server,
                                                                 ControllerServerOptions options = {});
// The same, serving until the server stops; only an error ends it early.
Err StartController(const controller::config::Conf& conf, std::shared_ptr<server::ZERRAServer> server);

}  // namespace zerra::grpcapi
