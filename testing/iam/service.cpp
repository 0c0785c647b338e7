/*
 * Takes a call through one path: its request is recorded, a script is taken if one is set, and the
 * answer comes from the script, a registered handler or a refusal. Held unary calls and
 * client-information streams are reactors that own themselves until OnDone, and the service keeps
 * them in registries under streams_mu_. Code that ends or feeds reactors first copies their shared
 * pointers out of the registry and then acts without that lock, because a finishing reactor comes
 * back through Forget. Where both service locks are needed, calls_mu_ is taken inside streams_mu_,
 * so the reverse order would risk a deadlock. After Close, Reopen has to run before streams and
 * held calls are accepted again.
 */
#include "testing/iam/service.h"

#include <deque>

#include "base/handoff.h"

namespace zerra::testing::iam_standin {

// Both macro arguments are the same stringizer, so streaming and unary calls land in one table;
// the lookup relies on Index numbering calls in list order.
std::string_view CallName(Call c) {
  static constexpr std::string_view kNames[] = {
#define ZERRA_IAM_NAME(name, req, rep) #name,
      ZERRA_IAM_CALLS(ZERRA_IAM_NAME, ZERRA_IAM_NAME)
#undef ZERRA_IAM_NAME
  };
  return kNames[Index(c)];
}

// One client-information stream. gRPC owns the reactor until OnDone; the
// registry and pushers may hold it a little longer. Decisions are taken under
// the stream's lock, gRPC is called outside it: a write or finish may complete
// inline and re-enter.
class InfoStream final : public grpc::ServerWriteReactor<::iam::ClientInfo> {
 public:
  explicit InfoStream(IamService* service) : service_(service) {}

  // A deliberate ownership cycle: gRPC gets only a raw pointer, so the object holds itself until
  // OnDone breaks the cycle.
  void Adopt(std::shared_ptr<InfoStream> self) { self_ = std::move(self); }

  // Queues a message; while the first message is held, nothing is written. A
  // client that leaves more than the limit unread is dropped, as a real server
  // drops a consumer too slow for its pushes.
  void Send(const ::iam::ClientInfo& info) {
    std::unique_lock lock(mu_);
    if (finish_requested_) return;
    const size_t size = info.ByteSizeLong();
    // The sum covers queued messages but not the one in flight. With the default limit of
    // 4,194,304 bytes and 4,194,000 queued, a 304-byte message still fits and a 305-byte one drops
    // the stream.
    if (queued_bytes_ + size > service_->UnreadPushLimit()) return DropLocked(lock);
    queue_.emplace_back(info, size);
    queued_bytes_ += size;
    WriteNextLocked(lock);
  }

  void HoldFirst(::iam::ClientInfo first) {
    std::lock_guard lock(mu_);
    held_first_ = std::move(first);
  }
  bool ReleaseFirst() {
    std::unique_lock lock(mu_);
    if (!held_first_) return false;
    // Goes ahead of pushes queued meanwhile. Its size is 0 because HoldFirst never added it to
    // queued_bytes_, so nothing must be subtracted later.
    queue_.emplace_front(std::move(*held_first_), 0);
    // Must be cleared before WriteNextLocked, which refuses to start anything while a held message
    // exists.
    held_first_.reset();
    WriteNextLocked(lock);
    return true;
  }

  // Ends the stream once the write in flight (if any) is done.
  void End(grpc::Status status) {
    std::unique_lock lock(mu_);
    if (finish_requested_) return;
    // From here on Send and WriteNextLocked do nothing and no later ending replaces status_, which
    // is why it can be read after the unlock.
    finish_requested_ = true;
    status_ = std::move(status);
    queue_.clear();
    queued_bytes_ = 0;
    if (writing_) return;  // OnWriteDone finishes
    lock.unlock();
    Finish(status_);
  }

  void OnWriteDone(bool ok) override {
    TakeOver(this);
    std::unique_lock lock(mu_);
    writing_ = false;
    // A failed write sets the status only if no ending was decided earlier; otherwise the first
    // decision stands.
    if (!ok && !finish_requested_) {
      finish_requested_ = true;
      status_ = grpc::Status(grpc::StatusCode::UNAVAILABLE, "stream write failed");
    }
    if (finish_requested_) {
      lock.unlock();
      Finish(status_);
      return;
    }
    WriteNextLocked(lock);
  }

  void OnCancel() override {
    TakeOver(this);
    End(grpc::Status::CANCELLED);
  }

  void OnDone() override {
    TakeOver(this);
    // Erasing wakes WaitForStreams. For a stream that a drop already unregistered, the erase finds
    // nothing and is harmless.
    service_->Forget(this);
    auto keep = std::move(self_);  // may be the last owner
  }

 private:
  // Starts the next write unless one is in flight; unlocks `lock`.
  void WriteNextLocked(std::unique_lock<std::mutex>& lock) {
    if (writing_ || held_first_ || finish_requested_ || queue_.empty()) return;
    // Set before the unlock, because StartWrite may complete inline and OnWriteDone then clears
    // it.
    writing_ = true;
    // gRPC reads the message until OnWriteDone, so it needs a place that outlives the queue entry
    // popped below.
    current_ = std::move(queue_.front().first);
    queued_bytes_ -= queue_.front().second;
    queue_.pop_front();
    lock.unlock();
    StartWrite(&current_);
  }

  // Unregisters the stream and ends it. A write held up by the client is left to
  // end with the connection; only that one message stays.
  void DropLocked(std::unique_lock<std::mutex>& lock) {
    finish_requested_ = true;
    status_ = grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, "the client leaves its pushes unread");
    queue_.clear();
    queued_bytes_ = 0;
    // Read under the lock to settle who finishes: with a write in flight OnWriteDone does it,
    // otherwise this function does. Finishing twice would break gRPC's contract.
    const bool writing = writing_;
    lock.unlock();
    // Forget takes streams_mu_, and the stream leaves the open count now, even if its client
    // learns of the end much later.
    service_->Forget(this);
    if (!writing) Finish(status_);
  }

  IamService* service_;
  std::shared_ptr<InfoStream> self_;
  std::mutex mu_;
  std::deque<std::pair<::iam::ClientInfo, size_t>> queue_;  // with each message's size
  // Sum of the sizes stored in queue_; must change together with it under mu_.
  size_t queued_bytes_ = 0;
  std::optional<::iam::ClientInfo> held_first_;
  ::iam::ClientInfo current_;  // the message in flight; untouched while writing_
  bool writing_ = false;
  bool finish_requested_ = false;
  grpc::Status status_;
};

// A unary call held by a script until released (or cancelled).
class HeldCall final : public grpc::ServerUnaryReactor {
 public:
  HeldCall(IamService* service, Call call, const google::protobuf::Message& request,
           google::protobuf::Message* reply, Script script)
      : service_(service), call_(call), request_(request), reply_(reply), script_(std::move(script)) {}

  void Adopt(std::shared_ptr<HeldCall> self) { self_ = std::move(self); }
  Call call() const { return call_; }

  // The answer is worked out at release, not on arrival, so realm changes made while the call was
  // held show in the reply. A call already cancelled does not reach its handler.
  void Answer() {
    if (!TakeTurn()) return;
    Finish(service_->Answer(call_, request_, reply_, &script_));
  }
  void End(grpc::Status status) {
    if (TakeTurn()) Finish(std::move(status));
  }

  void OnCancel() override {
    TakeOver(this);
    End(grpc::Status::CANCELLED);
  }
  void OnDone() override {
    TakeOver(this);
    service_->Forget(this);
    auto keep = std::move(self_);
  }

 private:
  // Release, Close and a cancellation may race. The exchange returns the old value, so the first
  // caller gets true, later ones get false, and Finish runs once.
  bool TakeTurn() {
    std::lock_guard lock(mu_);
    return !std::exchange(finished_, true);
  }

  IamService* service_;
  Call call_;
  const google::protobuf::Message& request_;  // gRPC's, valid until OnDone
  google::protobuf::Message* reply_;
  Script script_;
  std::shared_ptr<HeldCall> self_;
  std::mutex mu_;
  bool finished_ = false;
};

// Fills handlers_, which is read without a lock, so registration has to be over before calls
// arrive.
IamService::IamService(Realm& realm) : realm_(realm) {
  Serve<Call::JwtKeySetGet>([this](const ::iam::Empty&, ::iam::JwtKeySet* reply) {
    reply->set_key_set(realm_.KeySetText());
    return Err();
  });
  Serve<Call::ServiceList>([this](const ::iam::Empty&, ::iam::Services* reply) {
    for (const auto& s : realm_.Services()) {
      auto* w = reply->add_services();
      w->set_service_name(s.name);
      w->set_force_mfa(s.force_mfa);
    }
    return Err();
  });
  Serve<Call::ServiceMfaSet>([this](const ::iam::Service& req, ::iam::Empty*) {
    if (req.service_name().empty()) {
      return realm_.Error("shared.request.required_field_missing", "service name is empty",
                          {{"field", "service_name"}});
    }
    return realm_.SetServiceMfa(req.service_name(), req.force_mfa());
  });
  Serve<Call::TokenVerify>([this](const auto& req, auto* reply) { return realm_.Verify(req, reply); });
  Serve<Call::TokenRefresh>([this](const auto& req, auto* reply) { return realm_.Refresh(req, reply); });
  Serve<Call::TokenRevoke>([this](const auto& req, ::iam::Empty*) { return realm_.Revoke(req); });
  ServeAccountCalls(*this, realm_);
  ServeGroupCalls(*this, realm_);
  ServeLoginCalls(*this, realm_);
  // Revocations go through Push rather than PushNow, so HoldPushes can keep them back.
  realm_.OnRevoke([this](std::vector<std::string> tokens) {
    ::iam::ClientInfo info;
    for (auto& t : tokens) info.add_revoked_access_tokens(std::move(t));
    Push(info);
  });
}

IamService::~IamService() {
  // The callback captures this, and a realm that outlives the service would otherwise call into a
  // destroyed object.
  realm_.OnRevoke(nullptr);
}

grpc::Status IamService::StatusOf(const Err& e) const {
  auto record = e.As<errors::Error>();
  // An error without a structured record is wrapped in an internal one, so that the client gets
  // the JSON form in this case too.
  if (!record) record = realm_.Error("shared.system.internal", e.Message()).As<errors::Error>();
  return grpc::Status(grpc::StatusCode::UNKNOWN, record->Marshal());
}

std::optional<Script> IamService::Record(Call c, const Message& request) {
  // The request belongs to gRPC and goes away with the call; LastRequest needs a copy of its own.
  std::shared_ptr<Message> copy(request.New());
  copy->CopyFrom(request);
  std::lock_guard lock(calls_mu_);
  requests_[Index(c)] = std::move(copy);
  auto& script = scripts_[Index(c)];
  if (!script) return std::nullopt;
  Script taken = *script;
  // With times 2, the first call leaves 1 and the second reaches 0 and removes the script, so the
  // third is served normally. A value of -1 fails the first test and is not used up.
  if (script->times > 0 && --script->times == 0) script.reset();
  return taken;
}

void IamService::Counted(Call c) {
  std::lock_guard lock(calls_mu_);
  ++counts_[Index(c)];
  calls_cv_.notify_all();
}

// A scripted error wins over a scripted reply, and both win over the handler. A script with
// neither, such as a plain hold, falls through to the handler.
grpc::Status IamService::Answer(Call c, const Message& request, Message* reply, const Script* script) const {
  if (script != nullptr && script->error) {
    return grpc::Status(grpc::StatusCode::UNKNOWN, script->error->Marshal());
  }
  if (script != nullptr && script->reply) {
    // CopyFrom requires equal message types, so a mismatched script becomes a readable status
    // instead of a protobuf failure.
    if (script->reply->GetDescriptor() != reply->GetDescriptor()) {
      return grpc::Status(grpc::StatusCode::INTERNAL, "scripted reply is a " + script->reply->GetTypeName() +
                                                          ", not a " + reply->GetTypeName());
    }
    reply->CopyFrom(*script->reply);
    return grpc::Status::OK;
  }
  const Handler& handler = handlers_[Index(c)];
  if (!handler) {
    auto record = realm_.Error("shared.request.not_supported",
                               "the stand-in does not serve " + std::string(CallName(c)));
    return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, record.As<errors::Error>()->Marshal());
  }
  if (Err e = handler(request, reply)) return StatusOf(e);
  return grpc::Status::OK;
}

grpc::ServerUnaryReactor* IamService::Unary(Call c, grpc::CallbackServerContext* context,
                                            const Message& request, Message* reply) {
  std::optional<Script> script = Record(c, request);
  if (script && script->hold) {
    auto held = std::make_shared<HeldCall>(this, c, request, reply, *script);
    held->Adopt(held);
    HandOff(held.get());  // gRPC's callbacks run on other threads
    bool stopping = false;
    {
      // Checking closed_ and inserting under one lock leaves no gap: either Close finds the call
      // in held_, or this call sees closed_ and ends itself, uncounted.
      std::lock_guard lock(streams_mu_);
      stopping = closed_;
      if (!stopping) held_[held.get()] = held;
      Counted(c);  // only once Release can find the call
    }
    if (stopping) held->End(grpc::Status(grpc::StatusCode::UNAVAILABLE, "the stand-in is stopping"));
    return held.get();
  }
  Counted(c);
  auto* reactor = context->DefaultReactor();
  reactor->Finish(Answer(c, request, reply, script ? &*script : nullptr));
  return reactor;
}

grpc::ServerWriteReactor<::iam::ClientInfo>* IamService::ClientConnect(grpc::CallbackServerContext*,
                                                                       const ::iam::Empty* request) {
  std::optional<Script> script = Record(Call::ClientConnect, *request);
  auto stream = std::make_shared<InfoStream>(this);
  stream->Adopt(stream);
  HandOff(stream.get());  // gRPC's callbacks run on other threads
  // An error takes precedence over a hold, and the stream ends unregistered, so it is counted as a
  // call but not as an open stream.
  if (script && script->error) {
    stream->End(grpc::Status(grpc::StatusCode::UNKNOWN, script->error->Marshal()));
    Counted(Call::ClientConnect);
    return stream.get();
  }
  ::iam::ClientInfo first;
  // A scripted reply of another type is ignored here and the realm's handshake is sent instead.
  if (script && script->reply && script->reply->GetDescriptor() == first.GetDescriptor()) {
    first.CopyFrom(*script->reply);
  } else {
    first = realm_.FirstClientInfo();
  }
  // The first message is queued before the stream is registered, so no push overtakes it.
  if (script && script->hold) {
    stream->HoldFirst(std::move(first));
  } else {
    stream->Send(first);
  }
  bool stopping = false;
  {
    std::lock_guard lock(streams_mu_);
    stopping = closed_;
    if (!stopping) {
      streams_[stream.get()] = stream;
      streams_cv_.notify_all();
    }
    Counted(Call::ClientConnect);  // only once Release can find a held first message
  }
  if (stopping) stream->End(grpc::Status(grpc::StatusCode::UNAVAILABLE, "the stand-in is stopping"));
  return stream.get();
}

void IamService::Forget(const InfoStream* s) {
  std::lock_guard lock(streams_mu_);
  streams_.erase(s);
  streams_cv_.notify_all();
}

void IamService::Forget(const HeldCall* h) {
  std::lock_guard lock(streams_mu_);
  held_.erase(h);
}

uint64_t IamService::Count(Call c) const {
  std::lock_guard lock(calls_mu_);
  return counts_[Index(c)];
}

std::shared_ptr<const google::protobuf::Message> IamService::LastRequest(Call c) const {
  std::lock_guard lock(calls_mu_);
  return requests_[Index(c)];
}

void IamService::SetScript(Call c, Script s) {
  std::lock_guard lock(calls_mu_);
  // Zero uses means no script; stored as it is, it would count as unlimited in Record.
  if (s.times == 0) {
    scripts_[Index(c)].reset();
  } else {
    scripts_[Index(c)] = std::move(s);
  }
}

void IamService::ClearScript(Call c) {
  std::lock_guard lock(calls_mu_);
  scripts_[Index(c)].reset();
}

void IamService::Release(Call c) {
  std::vector<std::shared_ptr<HeldCall>> calls;
  std::vector<std::shared_ptr<InfoStream>> streams;
  {
    std::lock_guard lock(streams_mu_);
    for (auto it = held_.begin(); it != held_.end();) {
      if (it->second->call() == c) {
        // Moving the call out of the registry means a second Release cannot find it again.
        calls.push_back(std::move(it->second));
        it = held_.erase(it);
      } else {
        ++it;
      }
    }
    // Streams stay registered, since releasing only sends their first message; ReleaseFirst does
    // nothing for those without a held one.
    if (c == Call::ClientConnect) {
      for (const auto& [_, s] : streams_) streams.push_back(s);
    }
  }
  for (const auto& h : calls) h->Answer();
  for (const auto& s : streams) s->ReleaseFirst();
}

size_t IamService::OpenStreams() const {
  std::lock_guard lock(streams_mu_);
  return streams_.size();
}

bool IamService::WaitForCount(Call c, uint64_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(calls_mu_);
  return calls_cv_.wait_for(lock, timeout, [&] { return counts_[Index(c)] >= n; });
}

bool IamService::WaitForStreams(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(streams_mu_);
  // Compares for equality because streams come and go, while WaitForCount can use >= on counters
  // that only grow.
  return streams_cv_.wait_for(lock, timeout, [&] { return streams_.size() == n; });
}

void IamService::DropStreams() {
  std::map<const InfoStream*, std::shared_ptr<InfoStream>> streams;
  {
    std::lock_guard lock(streams_mu_);
    // The swap makes the open count zero at once, before the clients have seen the end.
    streams.swap(streams_);
    streams_cv_.notify_all();
  }
  for (const auto& [_, s] : streams) s->End(grpc::Status(grpc::StatusCode::UNAVAILABLE, "stream dropped"));
}

void IamService::HoldPushes(bool hold) {
  std::vector<::iam::ClientInfo> pending;
  {
    std::lock_guard lock(streams_mu_);
    pushes_held_ = hold;
    if (!hold) pending.swap(held_pushes_);
  }
  for (const auto& info : pending) PushNow(info);
}

void IamService::Push(const ::iam::ClientInfo& info) {
  {
    std::lock_guard lock(streams_mu_);
    if (pushes_held_) {
      held_pushes_.push_back(info);
      return;
    }
  }
  PushNow(info);
}

void IamService::PushNow(const ::iam::ClientInfo& info) {
  std::vector<std::shared_ptr<InfoStream>> streams;
  {
    std::lock_guard lock(streams_mu_);
    // Send may drop a slow stream and call Forget, which locks streams_mu_, so sending happens on
    // copies after the unlock.
    for (const auto& [_, s] : streams_) streams.push_back(s);
  }
  for (const auto& s : streams) s->Send(info);
}

void IamService::Reopen() {
  std::lock_guard lock(streams_mu_);
  closed_ = false;
}

void IamService::Close() {
  std::map<const HeldCall*, std::shared_ptr<HeldCall>> held;
  {
    std::lock_guard lock(streams_mu_);
    // Set before the registries are emptied, so that no stream or held call can register behind
    // the sweep.
    closed_ = true;
    held.swap(held_);
  }
  DropStreams();
  for (const auto& [_, h] : held)
    h->End(grpc::Status(grpc::StatusCode::UNAVAILABLE, "the stand-in is stopping"));
}

}  // namespace zerra::testing::iam_standin
