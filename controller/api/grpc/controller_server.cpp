#include "controller/api/grpc/controller_server.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <deque>
#include <functional>
#include <optional>
#include <stop_token>

#include "base/oserror.h"
#include "base/printf.h"
#include "base/text.h"
#include "common/error_handler.h"
#include "common/grpc_error.h"
#include "controller/api/grpc/management.h"
#include "controller/api/grpc/node_info.h"
#include "controller/api/grpc/node_writer.h"
#include "controller/server/node_stream.h"
#include "controller/server/peer_cert.h"
#include "modules/log/log.h"

namespace zerra::grpcapi {

namespace {

using commonapi::NodeState;
using zerra::Controller;

constexpr char kShuttingDown[] = "server is shutting down";

grpc::Status unimplemented(const char* method) {
  return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, Sprintf("method %s not implemented", method));
}

common::APICall unimplementedCall(const char* method) {
  return common::APICall(common::kControllerGrpc, Sprintf("/%s/%s", Controller::service_full_name(), method));
}

grpc::ServerUnaryReactor* finishUnimplemented(grpc::CallbackServerContext* ctx, const char* method) {
  auto* reactor = ctx->DefaultReactor();
  reactor->Finish(unimplementedCall(method).Finish(unimplemented(method)));
  return reactor;
}

// A stream answered at once with a status of its own.
class FinishedStream final : public common::ServerStream<zerra::Payload> {
 public:
  FinishedStream(common::APICall call, grpc::Status status) : ServerStream(std::move(call)) {
    FinishWith(std::move(status));
  }
  void OnDone() override {
    TakeOver(this);
    delete this;
  }
};

int clampMs(Duration d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

// Why `configured` cannot be listened on, as the system says it.
Err listenError(const std::string& configured) {
  const std::string addr = listenAddress(configured);
  const size_t colon = addr.rfind(':');
  std::string host = colon == std::string::npos ? "" : addr.substr(0, colon);
  const std::string port = colon == std::string::npos ? addr : addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  if (int rc =
          getaddrinfo(host.empty() || host == "::" ? nullptr : host.c_str(), port.c_str(), &hints, &found))
    return Errorf("listen tcp %s: %s", configured, gai_strerror(rc));
  int err = 0;
  const int fd = socket(found->ai_family, found->ai_socktype, found->ai_protocol);
  if (fd < 0)
    err = errno;
  else if (bind(fd, found->ai_addr, found->ai_addrlen) != 0)
    err = errno;
  if (fd >= 0) close(fd);
  freeaddrinfo(found);
  if (err) return Errorf("listen tcp %s: bind: %s", configured, ErrnoText(err));
  return Errorf("listen tcp %s: cannot listen", configured);
}

// The first of `fields` longer than `most` bytes, refused by its name and size only.
Err oversized(size_t most, std::initializer_list<std::pair<const char*, const std::string*>> fields) {
  for (const auto& [name, value] : fields)
    if (value->size() > most)
      return common::NewError("shared.request.param_invalid", errors::WithMeta("field", name),
                              errors::WithReason(Sprintf("%s of %d bytes is longer than the %d allowed", name,
                                                         value->size(), most)));
  return {};
}

}  // namespace

// ---- The unimplemented base ----

grpc::ServerWriteReactor<zerra::Payload>* UnimplementedControllerServer::RegisterServiceNode(
    grpc::CallbackServerContext*, const zerra::SnRegistrationRequest*) {
  return new FinishedStream(unimplementedCall("RegisterServiceNode"), unimplemented("RegisterServiceNode"));
}

grpc::ServerUnaryReactor* UnimplementedControllerServer::UpdateServiceState(
    grpc::CallbackServerContext* ctx, const zerra::UpdateServiceStateRequest*, zerra::Empty*) {
  return finishUnimplemented(ctx, "UpdateServiceState");
}

grpc::ServerUnaryReactor* UnimplementedControllerServer::SendMessage(grpc::CallbackServerContext* ctx,
                                                                     const zerra::SendMessageRequest*,
                                                                     zerra::Empty*) {
  return finishUnimplemented(ctx, "SendMessage");
}

grpc::ServerUnaryReactor* UnimplementedControllerServer::ReplyNotification(
    grpc::CallbackServerContext* ctx, const zerra::ReplyNotificationRequest*, zerra::Empty*) {
  return finishUnimplemented(ctx, "ReplyNotification");
}

// ---- One node's registration stream ----

// The reactor of one RegisterServiceNode call and the stream loop behind it. Its
// steps run one at a time, in order, on the endpoint's pool (a strand): the gRPC
// callbacks and the stop signal only post to it. The keep-alive ticker starts its
// CHECK itself, and a CHECK's write that ends with nothing to wait for records the
// heartbeat where it ended; everything else about it goes to the strand.
class controllerServer::NodeSession final : public common::ServerStream<zerra::Payload>,
                                            public std::enable_shared_from_this<NodeSession> {
 public:
  NodeSession(controllerServer& owner, grpc::CallbackServerContext* ctx,
              const zerra::SnRegistrationRequest& req, common::APICall call)
      : ServerStream(std::move(call)),
        owner_(owner),
        srv_(owner.server()),
        ctx_(ctx),
        req_(req),
        peer_(server::PeerOf(ctx->auth_context().get())) {}

  // Hands the reactor to gRPC: it lives until OnDone and the last step that holds it.
  NodeSession* Begin() {
    self_ = shared_from_this();
    writer_ = std::make_shared<NodeStreamWriter>(
        srv_.timers(),
        [this](const zerra::Payload* p) {
          if (owner_.options().FailWrite && owner_.options().FailWrite(*p))
            Post([this] { writer_->WriteDone(false); });
          else
            StartWrite(p);
        },
        owner_.options().CheckGrid);
    Post([this] { Register(); }, owner_.registrationPool());
    HandOff(this);  // this class's own fields too: gRPC may cancel the stream at once
    return this;
  }

  void OnDone() override {
    TakeOver(this);
    writer_->Close(Err::New("node stream ended"));
    self_.reset();  // may be the last reference
  }

 protected:
  void OnWritten(bool ok) override { writer_->WriteDone(ok); }

  // The node went away: the loop ends with OK (an unregistered stream ends with the
  // failure of its own send).
  void OnCancelled() override {
    Post([this] {
      if (ended_ || !registered_) return;
      srv_.UpdateHeartbeat(nodeID_, Time{}, commonapi::NodeStateOffline);
      End();
    });
  }

 private:
  using Weak = std::weak_ptr<NodeSession>;

  // Runs `step` after the steps posted before it, on `pool` when no step is under
  // way. When the pool refuses (it is stopping), the stream ends at once without
  // touching the node.
  void Post(std::function<void()> step) { Post(std::move(step), owner_.pool()); }
  void Post(std::function<void()> step, WorkerPool& pool) {
    {
      std::lock_guard g(strandMu_);
      steps_.push_back(std::move(step));
      if (draining_) return;
      draining_ = true;
    }
    if (pool.Submit([self = shared_from_this()] { self->Drain(); })) return;
    {
      std::lock_guard g(strandMu_);
      steps_.clear();
      draining_ = false;
    }
    Abandon();
  }
  void Drain() {
    for (;;) {
      std::function<void()> step;
      {
        std::lock_guard g(strandMu_);
        if (steps_.empty()) {
          draining_ = false;
          return;
        }
        step = std::move(steps_.front());
        steps_.pop_front();
      }
      step();
    }
  }
  // A callback that posts `step` while the session is still there.
  template <class Fn>
  static auto Later(Weak weak, Fn step) {
    return [weak = std::move(weak), step = std::move(step)](auto&&... args) {
      if (auto self = weak.lock()) self->Post([self, step, args...] { (self.get()->*step)(args...); });
    };
  }

  Duration sendTimeout() const { return srv_.options().NodeSendTimeout; }

  void Register() {
    if (const size_t size = req_.ByteSizeLong(); size > owner_.options().MaxRegistrationBytes)
      return Fail(common::NewError(
          "shared.request.param_invalid", errors::WithMeta("field", "registration"),
          errors::WithReason(Sprintf("registration of %d bytes is larger than the %d allowed", size,
                                     owner_.options().MaxRegistrationBytes))));
    const structs::Info info = convertNodeInfo(req_);
    const std::map<std::string, std::string> services(req_.services().begin(), req_.services().end());
    auto reg = srv_.RegisterServiceNode(peer_, req_.node_name(), req_.parent(), req_.network(), req_.type(),
                                        req_.version(), info, services);
    if (!reg) return Fail(reg.error());
    nodeID_ = reg->NodeID;
    zerra::Payload answer;
    auto* r = answer.mutable_sn_registration_response();
    r->set_node_id(reg->NodeID);
    for (const auto& s : reg->Responses) {
      auto* out = r->add_services();
      out->set_name(s.ServiceName);
      out->set_registered(s.Success);
      out->set_auto_start(s.AutoStart);
      out->set_auto_stop(s.AutoStop);
      out->set_timeout(s.Timeout);
      out->set_config(s.Config);
    }
    writer_->SendAsync(answer, srv_.clock().DeadlineAfter(sendTimeout()),
                       Later(weak_from_this(), &NodeSession::Answered));
  }

  void Answered(const Err& sent) {
    if (ended_) return;
    if (sent) return Fail(sent);
    auto entry = srv_.AddNotificationChannel(nodeID_, writer_);
    if (!entry) {
      log::R().Errorf("failed to add channel, %s", entry.error().Message());
      return Fail(entry.error());
    }
    entry_ = *entry;
    // An unbind (or a newer certificate) that came while the node registered found no
    // stream to stop. Asked again now that the stream is registered, the certificate is
    // either refused here or its revocation comes later and stops this stream.
    if (auto node = srv_.AuthenticateNodeMatching(peer_, nodeID_); !node) {
      srv_.DeleteNotificationChannel(nodeID_);
      return Fail(node.error());
    }
    registered_ = true;
    Duration period = srv_.Conf->ServiceNode.KeepAlive;
    if (period <= Duration::zero()) period = std::chrono::seconds(5);
    ticker_ = srv_.timers().Every(
        period,
        [weak = weak_from_this()] {
          if (auto self = weak.lock()) self->Tick();
        },
        owner_.options().CheckGrid);
    stop_.emplace(entry_->stop.get_token(), [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->Post([self] { self->Stopped(); });
    });
    checking_ = true;
    Check();
  }

  // On the timer's thread: at most one CHECK of the stream is under way. Queuing a
  // write never waits, so the CHECK starts here rather than on the pool.
  void Tick() {
    if (ended_ || checking_.exchange(true)) return;
    Check();
  }

  // On the strand or the timer's thread; the writer orders it among the other sends.
  void Check() {
    if (ended_) {
      checking_ = false;
      return;
    }
    log::R().Tracef("start sending CHECK command to node %s", nodeID_);
    zerra::Payload check;
    check.mutable_notification()->set_zerra_command("CHECK");
    writer_->SendAsync(check, srv_.clock().DeadlineAfter(sendTimeout()), [weak = weak_from_this()](const Err& e) {
      if (auto self = weak.lock()) self->Sent(e);
    });
  }

  // Where the CHECK's write ended (a gRPC thread, the timer's). The heartbeat of a
  // node that stays ONLINE touches only memory and is recorded here; whatever may
  // wait (a held node lock, a change of state to announce, a failure) goes on to
  // the strand.
  void Sent(const Err& sent) {
    log::R().Tracef("finish sending CHECK command to node %s", nodeID_);
    if (!sent && !ended_ && srv_.TryHeartbeat(nodeID_, srv_.clock().Now())) {
      checking_ = false;
      return;
    }
    Post([self = shared_from_this(), sent] { self->Checked(sent); });
  }

  void Checked(const Err& sent) {
    checking_ = false;
    if (ended_) return;
    if (sent) {
      log::R().Errorf("send channel err, %s", sent.Message());
      srv_.UpdateHeartbeat(nodeID_, Time{}, commonapi::NodeStateOffline);
      return End();
    }
    if (srv_.UpdateHeartbeat(nodeID_, srv_.clock().Now(), commonapi::NodeStateOnline)) End();
  }

  void Stopped() {
    if (ended_) return;
    log::R().Infof("notification stream for node %s stopped (unbound/kicked)", nodeID_);
    srv_.UpdateHeartbeat(nodeID_, Time{}, commonapi::NodeStateOffline);
    End();
  }

  // Every way out of the loop: the registration goes, the ticker stops, status OK.
  void End() {
    if (ended_.exchange(true)) return;
    srv_.timers().Cancel(ticker_);
    stop_.reset();
    srv_.DeleteNotificationChannel(nodeID_);
    CloseAndFinish({});
  }

  // Registration failed: no stream was registered.
  void Fail(const Err& err) {
    if (ended_.exchange(true)) return;
    CloseAndFinish(err);
  }

  // The pool is gone (shutdown): end without touching the node's state.
  void Abandon() {
    if (ended_.exchange(true)) return;
    if (auto t = ticker_.load()) srv_.timers().Cancel(t);
    if (registered_) srv_.DeleteNotificationChannel(nodeID_);
    CloseAndFinish({});
  }

  void CloseAndFinish(const Err& err) {
    // A write stuck against flow control would hold the status back: cancel it.
    if (writer_->Close(Err::New("node stream ended"))) ctx_->TryCancel();
    FinishWith(err);
  }

  controllerServer& owner_;
  server::ZERRAServer& srv_;
  grpc::CallbackServerContext* const ctx_;
  const zerra::SnRegistrationRequest& req_;  // gRPC keeps it until OnDone
  const std::optional<server::CallPeer> peer_;
  std::shared_ptr<NodeSession> self_;  // gRPC's reference, dropped in OnDone
  std::shared_ptr<NodeStreamWriter> writer_;

  std::mutex strandMu_;
  std::deque<std::function<void()>> steps_;
  bool draining_ = false;

  // Written by the strand before registered_ is set.
  std::string nodeID_;
  std::shared_ptr<server::serviceStream> entry_;
  std::optional<std::stop_callback<std::function<void()>>> stop_;
  std::atomic<common::TimerQueue::ID> ticker_{0};
  std::atomic<bool> registered_{false};
  std::atomic<bool> ended_{false};
  std::atomic<bool> checking_{false};
};

// ---- The endpoint ----

controllerServer::controllerServer(std::shared_ptr<server::ZERRAServer> server,
                                   ControllerServerOptions options)
    : server_(std::move(server)),
      options_(std::move(options)),
      pool_(
          {.min_threads = options_.PoolThreads, .max_threads = options_.PoolThreads, .name = "zerra-nodes"}),
      registrations_({.min_threads = options_.RegistrationThreads,
                      .max_threads = options_.RegistrationThreads,
                      .name = "zerra-register"}),
      pluginCalls_(pool_, {.in_flight = options_.PluginCallsPerNode,
                           .queued = options_.PluginCallQueuePerNode,
                           .weight = options_.PluginQueueBytesPerNode}) {
  HandOff(this);  // to the gRPC threads that run the handlers below
}

controllerServer::~controllerServer() {
  StopPool();
}

grpc::ServerWriteReactor<zerra::Payload>* controllerServer::RegisterServiceNode(
    grpc::CallbackServerContext* ctx, const zerra::SnRegistrationRequest* req) {
  TakeOver(this);
  auto session =
      std::make_shared<NodeSession>(*this, ctx, *req, common::StartCall<Controller>(common::kControllerGrpc));
  return session->Begin();
}

grpc::ServerUnaryReactor* controllerServer::UpdateServiceState(grpc::CallbackServerContext* ctx,
                                                               const zerra::UpdateServiceStateRequest* req,
                                                               zerra::Empty*) {
  TakeOver(this);
  return common::HandleUnaryOn<Controller>(pool_, ctx, common::kControllerGrpc, [this, ctx, req]() -> Err {
    if (Err e = oversized(options_.MaxCallNameBytes, {{"id", &req->id()}, {"service_name", &req->service_name()}}))
      return e;
    auto node = server_->AuthenticateNodeMatching(server::PeerOf(ctx->auth_context().get()), req->id());
    if (!node) return node.error();
    server_->UpdateNodeServiceState(req->id(), req->service_name(), commonapi::ServiceState(req->state()),
                                    req->timeout(), req->err());
    return {};
  });
}

// The node is authenticated on the pool; the plug-in call then waits its turn among
// the node's own calls, so a plug-in that blocks holds threads only for that node.
grpc::ServerUnaryReactor* controllerServer::SendMessage(grpc::CallbackServerContext* ctx,
                                                        const zerra::SendMessageRequest* req, zerra::Empty*) {
  TakeOver(this);
  auto* reactor = ctx->DefaultReactor();
  const common::APICall call = common::StartCall<Controller>(common::kControllerGrpc);
  const bool started = pool_.Submit([this, ctx, req, reactor, call] {
    std::optional<grpc::Status> answer;
    try {
      answer = admitMessage(ctx, req, reactor, call);
    } catch (...) {
      answer = call.Finish(common::CaughtError(std::current_exception()));
    }
    if (answer) reactor->Finish(std::move(*answer));
  });
  if (!started) reactor->Finish(call.Finish(grpc::Status(grpc::StatusCode::UNAVAILABLE, kShuttingDown)));
  return reactor;
}

std::optional<grpc::Status> controllerServer::admitMessage(grpc::CallbackServerContext* ctx,
                                                           const zerra::SendMessageRequest* req,
                                                           grpc::ServerUnaryReactor* reactor,
                                                           const common::APICall& call) {
  if (Err e = oversized(options_.MaxCallNameBytes, {{"id", &req->id()},
                                                    {"service_name", &req->service_name()},
                                                    {"message_type", &req->message_type()}}))
    return call.Finish(e);
  auto node = server_->AuthenticateNodeMatching(server::PeerOf(ctx->auth_context().get()), req->id());
  if (!node) return call.Finish(node.error());
  const std::string id = (*node)->ID;
  // Queued under the node the certificate names, whatever id the request declares.
  const bool queued = pluginCalls_.Submit(
      id,
      [this, req, reactor, call](bool run) {
        if (!run)
          return reactor->Finish(call.Finish(grpc::Status(grpc::StatusCode::UNAVAILABLE, kShuttingDown)));
        Err err;
        try {
          err = server_->HandleMessageFromServiceOnServiceNode(req->id(), req->service_name(),
                                                               req->message_type(), req->message());
        } catch (...) {
          err = common::CaughtError(std::current_exception());
        }
        reactor->Finish(call.Finish(err));
      },
      req->ByteSizeLong());
  if (queued) return std::nullopt;  // answered by the node's queue
  return call.Finish(common::NewError("zerra.node.busy", errors::WithMeta("id", id),
                                      errors::WithReason("too many calls of this node are waiting")));
}

grpc::ServerUnaryReactor* controllerServer::ReplyNotification(grpc::CallbackServerContext* ctx,
                                                              const zerra::ReplyNotificationRequest* req,
                                                              zerra::Empty*) {
  TakeOver(this);
  return common::HandleUnaryOn<Controller>(pool_, ctx, common::kControllerGrpc, [this, ctx, req]() -> Err {
    if (Err e = oversized(options_.MaxCallNameBytes,
                          {{"node_id", &req->node_id()}, {"request_id", &req->request_id()}}))
      return e;
    auto node = server_->AuthenticateNodeMatching(server::PeerOf(ctx->auth_context().get()), req->node_id());
    if (!node) return node.error();
    server_->deliverNodeReply(req->request_id(), req->node_id(), req->framework_err(),
                              req->service_response(), req->service_error());
    return {};
  });
}

// ---- The server ----

std::string windowDesc(int32_t bytes) {
  if (bytes == 0) return "grpc-default";
  return Sprintf("%dMB", bytes >> 20);
}

std::vector<ServerOption> windowOptions(int32_t window, int32_t connWindow) {
  // A set window is a fixed one: the transport stops growing windows by its
  // bandwidth probe. This transport has no connection-window setting of its own;
  // fixing the connection window therefore turns the probe off and nothing more.
  std::vector<ServerOption> out;
  if (window > 0) {
    out.push_back({GRPC_ARG_HTTP2_STREAM_LOOKAHEAD_BYTES, window});
    out.push_back({GRPC_ARG_HTTP2_BDP_PROBE, 0});
  }
  if (connWindow > 0) out.push_back({GRPC_ARG_HTTP2_BDP_PROBE, 0});
  return out;
}

std::vector<ServerOption> nodeTransportOptions() {
  return {
      // Each connection keeps a TLS output buffer of this size for its whole life.
      // Node traffic is small messages; a larger one goes out as more records.
      {GRPC_ARG_TSI_MAX_FRAME_SIZE, kNodeTlsFrameBytes},
      // No channelz: it registers every connection in one process-wide table
      // under one lock, and nothing here serves channelz.
      {GRPC_ARG_ENABLE_CHANNELZ, 0},
  };
}

std::vector<ServerOption> serverOptions(const controller::config::GrpcServer& sizes,
                                        const controller::config::GrpcKeepalive& keepalive) {
  std::vector<ServerOption> out;
  // 0 keeps the framework's own value.
  auto add = [&](const char* name, int value) {
    if (value > 0) out.push_back({name, value});
  };
  add(GRPC_ARG_MAX_RECEIVE_MESSAGE_LENGTH, sizes.MaxRecvMsgSize);
  add(GRPC_ARG_MAX_SEND_MESSAGE_LENGTH, sizes.MaxSendMsgSize);
  add(GRPC_ARG_MAX_CONNECTION_AGE_MS, clampMs(keepalive.MaxConnectionAge));
  add(GRPC_ARG_MAX_CONNECTION_AGE_GRACE_MS, clampMs(keepalive.MaxConnectionAgeGrace));
  add(GRPC_ARG_KEEPALIVE_TIME_MS, clampMs(keepalive.Time));
  add(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, clampMs(keepalive.Timeout));
  add(GRPC_ARG_HTTP2_MIN_RECV_PING_INTERVAL_WITHOUT_DATA_MS, clampMs(keepalive.MinTime));
  out.push_back({GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, keepalive.PermitWithoutStream ? 1 : 0});
  for (auto& o : windowOptions(sizes.InitialWindowSize, sizes.InitialConnWindowSize))
    out.push_back(std::move(o));
  return out;
}

void logEffectiveServerTransport(const std::string& name, const std::string& addr, int maxRecv, int maxSend,
                                 int32_t window, int32_t connWindow, Duration keepaliveTime,
                                 Duration minTime) {
  log::R().Infof(
      "%s transport on %s: max_recv=%dMB max_send=%dMB window=%s conn_window=%s keepalive_time=%s "
      "min_time=%s",
      name, addr, maxRecv >> 20, maxSend >> 20, windowDesc(window), windowDesc(connWindow),
      FormatDuration(keepaliveTime), FormatDuration(minTime));
}

std::string listenAddress(const std::string& configured) {
  if (!configured.empty() && configured.front() == ':') return "[::]" + configured;
  return configured;
}

RunningController::RunningController(std::unique_ptr<controllerServer> impl,
                                     std::unique_ptr<GuardedServer> server)
    : impl_(std::move(impl)), server_(std::move(server)) {}

RunningController::~RunningController() {
  Stop();
}

void RunningController::Wait() {
  server_->Wait();
}

void RunningController::Stop(Duration grace) {
  std::call_once(stopped_, [&] {
    // Open streams finish on the endpoint's pool, so it stops after the server.
    server_->Stop(grace);
    impl_->StopPool();
  });
}

Result<std::unique_ptr<RunningController>> StartControllerServer(const controller::config::Conf& conf,
                                                                 std::shared_ptr<server::ZERRAServer> server,
                                                                 ControllerServerOptions options) {
  const std::string url = conf.API.GrpcControllerUrl;
  grpcUrlController().Store(url);
  const auto& mtls = conf.ServiceNode.MTls;
  // gRPC would fall back to the system's trust store for an empty pool.
  if (mtls.NodeCA.empty()) return Fail(Err::New("servicenode.mtls.node_ca holds no certificate"));
  if (mtls.ServerCert.ChainPEM.empty() || mtls.ServerCert.KeyPEM.empty())
    return Fail(Err::New("servicenode.mtls has no server certificate and key"));
  grpc::SslServerCredentialsOptions tls(GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
  tls.pem_root_certs = mtls.NodeCA.PEM();
  tls.pem_key_cert_pairs.push_back({mtls.ServerCert.KeyPEM, mtls.ServerCert.ChainPEM});

  const auto& section = conf.Grpc.ServiceNode;
  auto impl = std::make_unique<controllerServer>(std::move(server), options);
  auto args = serverOptions(section, section.Keepalive);
  for (auto& o : nodeTransportOptions()) args.push_back(std::move(o));
  auto guarded = GuardedServer::Start({.name = "grpc_c", .maxConnections = section.MaxConnections},
                                      listenAddress(url), grpc::SslServerCredentials(tls),
                                      [args, service = impl.get()](grpc::ServerBuilder& builder) {
                                        for (const auto& o : args)
                                          builder.AddChannelArgument(o.name, o.value);
                                        builder.RegisterService(service);
                                        return std::shared_ptr<void>();
                                      });
  if (!guarded) return Fail(listenError(url));

  logEffectiveServerTransport("grpc_c", grpcUrlController().Load(), section.MaxRecvMsgSize,
                              section.MaxSendMsgSize, section.InitialWindowSize,
                              section.InitialConnWindowSize, section.Keepalive.Time,
                              section.Keepalive.MinTime);
  log::R().Infof("controller gRPC server starting to listen on %s", grpcUrlController().Load());
  return std::make_unique<RunningController>(std::move(impl), std::move(*guarded));
}

Err StartController(const controller::config::Conf& conf, std::shared_ptr<server::ZERRAServer> server) {
  auto running = StartControllerServer(conf, std::move(server));
  if (!running) return running.error();
  (*running)->Wait();
  return Err::New("controller gRPC server stopped");
}

}  // namespace zerra::grpcapi
