#include "testing/node/node.h"

#include "base/handoff.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <random>
#include <set>

namespace zerra::testing::node {
namespace {

constexpr auto kCallDeadline = std::chrono::seconds(30);

std::chrono::system_clock::time_point CallDeadline() {
  return std::chrono::system_clock::now() + kCallDeadline;
}

template <class Request>
grpc::Status Blocking(Controller::Stub& stub,
                      grpc::Status (Controller::Stub::*method)(grpc::ClientContext*, const Request&, Empty*),
                      const Request& request) {
  grpc::ClientContext context;
  context.set_deadline(CallDeadline());
  Empty response;
  return (stub.*method)(&context, request, &response);
}

}  // namespace

bool ExpectsReply(const std::string& command) {
  return command == "OPERATIONS" || command == "ADD_OPS" || command == "UPDATE_OP" || command == "DELETE_OPS";
}

Duration Retry::Backoff(int n, double unit) const {
  Duration d = std::max(first, Duration(1));
  for (int i = 1; i < n && d < longest; ++i) d = d > longest / 2 ? longest : d * 2;
  d = std::min(d, longest);
  unit = std::clamp(unit, 0.0, 1.0);
  return d / 2 + std::chrono::duration_cast<Duration>((d - d / 2) * unit);
}

size_t Records::Count(const std::string& command) const {
  size_t n = 0;
  for (const auto& r : received)
    n += r.payload.has_notification() && r.payload.notification().zerra_command() == command;
  return n;
}

// The registration stream. It holds itself open (a hold) for reads started from
// outside its reactions (Resume) and lets go once no more reads will come.
class Stream final : public grpc::ClientReadReactor<Payload> {
 public:
  Stream(Node::Core* core, int number) : core_(core), number_(number) {}
  void OnReadDone(bool ok) override;
  void OnDone(const grpc::Status& status) override;

  Node::Core* const core_;
  const int number_;
  grpc::ClientContext context_;
  SnRegistrationRequest request_;
  Payload incoming_;
  // Guarded by the node's mutex.
  bool reading_ = false;    // a read is in flight
  bool hold_ = false;       // the hold is still in place
  bool answered_ = false;   // the registration answer arrived
  bool cancelled_ = false;  // the node closed it itself
};

class Node::Core : public std::enable_shared_from_this<Core> {
 public:
  explicit Core(NodeOptions options)
      : opts_(std::move(options)), clock_(opts_.clock ? *opts_.clock : Clock::Real()), own_id_(opts_.id) {
    grpc::SslCredentialsOptions ssl;
    ssl.pem_root_certs = opts_.tls.server_ca_pem;
    ssl.pem_cert_chain = opts_.tls.cert_pem;
    ssl.pem_private_key = opts_.tls.key_pem;
    grpc::ChannelArguments args;
    // A connection of its own: N nodes are N peers to the controller.
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    if (!opts_.tls.server_name.empty()) args.SetSslTargetNameOverride(opts_.tls.server_name);
    channel_ = grpc::CreateCustomChannel(opts_.target, grpc::SslCredentials(ssl), args);
    stub_ = Controller::NewStub(channel_);
  }

  // Started under the lock, so Disconnect and Resume only ever see a started stream
  // (none of these calls runs a reaction inline).
  // `retry`: the retry armed as `generation`; it gives way to any Connect or
  // Disconnect made since.
  bool Connect(std::optional<uint64_t> retry = std::nullopt) {
    std::lock_guard lk(mu_);
    if (!retry)
      ++retry_generation_;
    else if (*retry != retry_generation_)
      return false;
    if (open_ || closed_) return false;
    stream_ = std::make_unique<Stream>(this, ++records_.streams);
    Stream* s = stream_.get();
    s->request_ = opts_.registration;
    s->reading_ = !paused_;
    s->hold_ = true;
    open_ = true;
    opened_at_ = clock_.Monotonic();
    if (opts_.counters) ++opts_.counters->started;
    HandOff(s);
    stub_->async()->RegisterServiceNode(&s->context_, &s->request_, s);
    s->AddHold();
    if (s->reading_) s->StartRead(&s->incoming_);
    s->StartCall();
    return true;
  }

  void Disconnect() {
    Stream* s = nullptr;
    bool release = false;
    {
      std::lock_guard lk(mu_);
      ++retry_generation_;
      if (!open_) return;
      s = stream_.get();
      s->cancelled_ = true;
      release = s->hold_ && !s->reading_;
      if (release) s->hold_ = false;
    }
    HandOff(s);
    s->context_.TryCancel();
    if (release) s->RemoveHold();
  }

  void Pause() {
    std::lock_guard lk(mu_);
    paused_ = true;
  }

  void Resume() {
    Stream* s = nullptr;
    {
      std::lock_guard lk(mu_);
      paused_ = false;
      if (!open_ || stream_->reading_ || !stream_->hold_) return;
      s = stream_.get();
      s->reading_ = true;
    }
    HandOff(s);
    s->StartRead(&s->incoming_);
  }

  void OnRead(Stream* s, bool ok) {
    if (!ok) {
      bool release = false;
      {
        std::lock_guard lk(mu_);
        s->reading_ = false;
        release = std::exchange(s->hold_, false);
      }
      HandOff(s);
      if (release) s->RemoveHold();
      return;
    }
    Handle(s->number_, std::move(s->incoming_));
    s->incoming_.Clear();
    bool more = false;
    {
      std::lock_guard lk(mu_);
      more = !paused_;
      s->reading_ = more;
    }
    HandOff(s);
    if (more) s->StartRead(&s->incoming_);
  }

  void OnEnd(Stream* s, const grpc::Status& status) {
    std::lock_guard lk(mu_);
    // Counted before the node reads as idle: whoever waits for that may free the counters.
    if (Counters* c = opts_.counters) {
      ++c->ended;
      size_t code = static_cast<size_t>(status.error_code());
      if (code < c->ended_by_code.size()) ++c->ended_by_code[code];
      if (!settled_) ++c->settled;
      c->Changed();
    }
    settled_ = true;
    if (s == stream_.get()) open_ = false;
    if (opts_.record)
      records_.ended.push_back({s->number_, clock_.Monotonic(), status.error_code(), status.error_message()});
    if (s == stream_.get() && !s->cancelled_) {
      if (s->answered_)
        ReconnectLocked(clock_.Monotonic() - answered_at_);
      else if (!status.ok())
        RetryLocked();
    }
    cv_.notify_all();
  }

  bool SetReply(const std::string& command, Reply reply) {
    if (reply.delay > Duration::zero() && !opts_.timer) return false;
    std::lock_guard lk(mu_);
    opts_.replies[command] = std::move(reply);
    return true;
  }

  // Sends `request` on gRPC's callback threads; the node waits for it only when it goes away.
  void SendReply(ReplyNotificationRequest request) {
    auto* call = new PendingCall{.request = std::move(request)};
    call->context.set_deadline(CallDeadline());
    {
      std::lock_guard lk(mu_);
      if (closed_) {
        delete call;
        return;
      }
      calls_.insert(call);
    }
    if (opts_.counters) ++opts_.counters->replies;
    HandOff(call);
    stub_->async()->ReplyNotification(&call->context, &call->request, &call->response,
                                      [this, call](grpc::Status status) { CallDone(call, status); });
  }

  // Stops everything in flight and waits for it; later timer tasks find the node closed.
  void Close() {
    {
      std::lock_guard lk(mu_);
      closed_ = true;
      for (auto* call : calls_) {
        call->context.TryCancel();
        HandOff(call);
      }
    }
    Disconnect();
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !open_ && calls_.empty(); });
  }

  std::string id() const {
    std::lock_guard lk(mu_);
    return own_id_;
  }

  bool streaming() const {
    std::lock_guard lk(mu_);
    return open_;
  }

  Records records() const {
    std::lock_guard lk(mu_);
    return records_;
  }

  bool WaitFor(const std::function<bool(const Records&)>& ready, std::chrono::milliseconds timeout) const {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return ready(records_); });
  }

  bool WaitIdle(std::chrono::milliseconds timeout) const {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return !open_; });
  }

  Controller::Stub& stub() { return *stub_; }

 private:
  struct PendingCall {
    grpc::ClientContext context{};
    ReplyNotificationRequest request{};
    Empty response{};
  };

  void Handle(int stream, Payload payload) {
    Counters* c = opts_.counters;
    std::vector<ReplyNotificationRequest> replies;
    Reply script;
    {
      std::lock_guard lk(mu_);
      if (payload.has_sn_registration_response()) {
        if (opts_.id.empty()) own_id_ = payload.sn_registration_response().node_id();
        if (stream_ && stream_->number_ == stream) stream_->answered_ = true;
        failures_ = 0;
        answered_at_ = clock_.Monotonic();
        if (c) {
          c->registration.Add(clock_.Monotonic() - opened_at_);
          ++c->registered;
          if (!settled_) ++c->settled;
          c->Changed();
        }
        settled_ = true;
      } else if (payload.has_notification()) {
        const Notification& n = payload.notification();
        if (c) {
          ++c->notifications;
          if (n.zerra_command() == "CHECK") ++c->checks;
          if (n.zerra_command() == "SYNC_OPS") ++c->sync_ops;
        }
        if (ExpectsReply(n.zerra_command())) {
          auto it = opts_.replies.find(n.zerra_command());
          if (it != opts_.replies.end()) script = it->second;
          ReplyNotificationRequest r;
          r.set_request_id(n.id());
          r.set_node_id(script.node_id.value_or(own_id_));
          r.set_framework_err(script.framework_err);
          r.set_service_response(script.service_response);
          r.set_service_error(script.service_error);
          replies.assign(static_cast<size_t>(std::max(script.count, 0)), r);
        }
      }
      if (opts_.record) records_.received.push_back({stream, clock_.Monotonic(), std::move(payload)});
      cv_.notify_all();
    }
    if (c && !replies.empty()) ++c->answered;
    for (auto& r : replies) {
      if (script.delay > Duration::zero() && opts_.timer) {
        opts_.timer->After(script.delay, [weak = weak_from_this(), r = std::move(r)]() mutable {
          if (auto core = weak.lock()) core->SendReply(std::move(r));
        });
      } else {
        SendReply(std::move(r));
      }
    }
  }

  // The registration of the current stream was refused or failed: connect again
  // after the back-off, unless the node connects, disconnects or closes meanwhile.
  void RetryLocked() {
    const Retry& r = opts_.retry;
    if (r.first <= Duration::zero() || !opts_.timer || closed_) return;
    if (r.attempts > 0 && failures_ >= r.attempts) return;
    const Duration wait = r.Backoff(++failures_, std::uniform_real_distribution<double>(0, 1)(rng_));
    if (opts_.counters) ++opts_.counters->retries;
    opts_.timer->After(wait, [weak = weak_from_this(), generation = retry_generation_] {
      if (auto core = weak.lock()) core->Connect(generation);
    });
  }

  // The answered stream ended without the node closing it, `lived` after its answer:
  // open a new one after a short random wait, so a crowd whose streams ended together
  // does not come back at once. Streams that keep ending before the longest retry
  // back-off has passed wait longer each time, up to that back-off, so a controller
  // too busy to keep them is not kept busier by their returns. A Connect or Disconnect
  // made meanwhile drops it.
  void ReconnectLocked(Duration lived) {
    const Duration first = opts_.reconnect;
    if (first <= Duration::zero() || !opts_.timer || closed_) return;
    const Retry growing{.first = first, .longest = std::max(first, opts_.retry.longest)};
    drops_ = lived >= growing.longest ? 1 : drops_ + 1;
    const Duration wait = growing.Backoff(drops_, std::uniform_real_distribution<double>(0, 1)(rng_));
    opts_.timer->After(wait, [weak = weak_from_this(), generation = retry_generation_] {
      auto core = weak.lock();
      if (core && core->Connect(generation) && core->opts_.counters) ++core->opts_.counters->reconnects;
    });
  }

  void CallDone(PendingCall* call, const grpc::Status& status) {
    TakeOver(call);
    if (!status.ok() && opts_.counters) ++opts_.counters->reply_failures;
    // Deleted under the lock: its context holds the channel, whose last reference
    // must go with the node, not on a gRPC thread.
    std::lock_guard lk(mu_);
    calls_.erase(call);
    delete call;
    cv_.notify_all();
  }

  NodeOptions opts_;  // replies guarded by mu_
  Clock& clock_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<Controller::Stub> stub_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  Records records_;
  std::string own_id_;
  std::unique_ptr<Stream> stream_;  // the open stream, or the last one
  bool open_ = false;
  bool paused_ = false;
  bool closed_ = false;
  bool settled_ = false;  // the first stream was answered or ended
  Duration opened_at_{};  // when the latest stream was opened
  std::set<PendingCall*> calls_;
  int failures_ = 0;                 // registrations refused or failed in a row
  int drops_ = 0;                    // answered streams in a row that ended early
  Duration answered_at_{};           // when the latest registration answer arrived
  uint64_t retry_generation_ = 0;    // bumped by Connect and Disconnect: a waiting retry gives way
  std::mt19937_64 rng_{std::random_device{}()};
};

void Stream::OnReadDone(bool ok) {
  TakeOver(this);
  core_->OnRead(this, ok);
}

void Stream::OnDone(const grpc::Status& status) {
  TakeOver(this);
  core_->OnEnd(this, status);
}

Node::Node(NodeOptions options) : core_(std::make_shared<Core>(std::move(options))) {}

Node::~Node() {
  core_->Close();
}

bool Node::Connect() {
  return core_->Connect();
}
void Node::Disconnect() {
  core_->Disconnect();
}

bool Node::Reconnect(std::chrono::milliseconds timeout) {
  core_->Disconnect();
  return core_->WaitIdle(timeout) && core_->Connect();
}

void Node::Pause() {
  core_->Pause();
}
void Node::Resume() {
  core_->Resume();
}
bool Node::SetReply(const std::string& command, Reply reply) {
  return core_->SetReply(command, std::move(reply));
}

grpc::Status Node::UpdateServiceState(const std::string& service, int64_t state, bool timeout,
                                      const std::string& err) {
  UpdateServiceStateRequest request;
  request.set_id(id());
  request.set_service_name(service);
  request.set_state(state);
  request.set_timeout(timeout);
  request.set_err(err);
  return Blocking(core_->stub(), &Controller::Stub::UpdateServiceState, request);
}

grpc::Status Node::SendMessage(const std::string& service, const std::string& type,
                               const std::string& message) {
  SendMessageRequest request;
  request.set_id(id());
  request.set_service_name(service);
  request.set_message_type(type);
  request.set_message(message);
  return Blocking(core_->stub(), &Controller::Stub::SendMessage, request);
}

grpc::Status Node::ReplyNotification(const ReplyNotificationRequest& request) {
  return Blocking(core_->stub(), &Controller::Stub::ReplyNotification, request);
}

std::string Node::id() const {
  return core_->id();
}
bool Node::streaming() const {
  return core_->streaming();
}
Records Node::records() const {
  return core_->records();
}

bool Node::WaitFor(const std::function<bool(const Records&)>& ready,
                   std::chrono::milliseconds timeout) const {
  return core_->WaitFor(ready, timeout);
}

bool Node::WaitForCommand(const std::string& command, size_t n, std::chrono::milliseconds timeout) const {
  return WaitFor([&](const Records& r) { return r.Count(command) >= n; }, timeout);
}

bool Node::WaitForEnds(size_t n, std::chrono::milliseconds timeout) const {
  return WaitFor([&](const Records& r) { return r.ended.size() >= n; }, timeout);
}

bool Node::WaitIdle(std::chrono::milliseconds timeout) const {
  return core_->WaitIdle(timeout);
}

}  // namespace zerra::testing::node
