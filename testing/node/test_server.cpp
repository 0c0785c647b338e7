/*
 * Runs a gRPC callback server over mutual TLS that records what nodes send and lets a test script
 * what each stream receives. Each registration gets a Writer that deletes itself when gRPC is done
 * with it; its index is the same in writers_ and seen_.streams. One mutex guards the record, the
 * writer slots and the writers' queues, and changes wake the threads in WaitFor. A stream can be
 * ended by the test, a cancel or the destructor, and MarkFinished lets just one of them call
 * Finish. HandOff before a reactor goes to gRPC pairs with TakeOver at the start of its callbacks.
 */
#include "testing/node/test_server.h"

#include "base/handoff.h"

namespace zerra::testing::node {
namespace {

// The common name stays empty when there is no auth context or the certificate has none. It is
// copied by length, since gRPC returns a view that need not end in a zero byte.
Peer PeerOf(grpc::CallbackServerContext* context) {
  Peer p{.address = context->peer(), .common_name = {}};
  auto auth = context->auth_context();
  if (auth) {
    auto cn = auth->FindPropertyValues("x509_common_name");
    if (!cn.empty()) p.common_name = std::string(cn.front().data(), cn.front().size());
  }
  return p;
}

// The node id is taken from the certificate, not from the request. The services come from a
// protobuf map, whose order is unspecified, so tests with several should not rely on their
// positions.
SnRegistrationResponse DefaultAnswer(const SnRegistrationRequest& request, const Peer& peer) {
  SnRegistrationResponse r;
  r.set_node_id(peer.common_name);
  for (const auto& [name, version] : request.services()) {
    auto* s = r.add_services();
    s->set_name(name);
    s->set_registered(true);
    s->set_timeout(30);
  }
  return r;
}

}  // namespace

// Two separate CAs: nodes check the server against one, the server checks nodes against the other.
// Only the node CA's key is kept, because Node() issues certificates later.
TestPki::TestPki() {
  auto server_ca_key = testcerts::NewKey("EC");
  auto server_ca = testcerts::SelfSigned(server_ca_key, "server CA");
  auto server_key = testcerts::NewKey("EC");
  server_ca_pem = testcerts::CertPEM(server_ca);
  server_cert_pem = testcerts::CertPEM(testcerts::Issue(server_key, "zerrac", server_ca_key, server_ca));
  server_key_pem = testcerts::KeyPKCS8PEM(server_key);
  node_ca_key_ = testcerts::NewKey("EC");
  node_ca_cert_ = testcerts::SelfSigned(node_ca_key_, "node CA");
  node_ca_pem = testcerts::CertPEM(node_ca_cert_);
}

BundleEntry TestPki::Node(const std::string& id) const {
  auto key = testcerts::NewKey("EC");
  return {.id = id,
          .cert_pem = testcerts::CertPEM(testcerts::Issue(key, id, node_ca_key_, node_ca_cert_)),
          .key_pem = testcerts::KeyPKCS8PEM(key)};
}

// The CA here has the same name as the real node CA but a fresh key, so its certificates look
// alike and still fail verification.
BundleEntry TestPki::Foreign(const std::string& id) {
  auto ca_key = testcerts::NewKey("EC");
  auto ca = testcerts::SelfSigned(ca_key, "node CA");
  auto key = testcerts::NewKey("EC");
  return {.id = id,
          .cert_pem = testcerts::CertPEM(testcerts::Issue(key, id, ca_key, ca)),
          .key_pem = testcerts::KeyPKCS8PEM(key)};
}

NodeOptions TestPki::Options(const std::string& target, const BundleEntry& entry) const {
  NodeOptions o;
  o.id = entry.id;
  o.target = target;
  o.tls = {.server_ca_pem = server_ca_pem,
           .server_name = "zerrac",
           .cert_pem = entry.cert_pem,
           .key_pem = entry.key_pem};
  o.registration.set_version("v1.0");
  o.registration.set_node_name(entry.id);
  return o;
}

// Writes the stream's queue one payload at a time. StartWrite is called under the
// controller's mutex (a write never completes inline), Finish outside it.
class TestController::Writer final : public grpc::ServerWriteReactor<Payload> {
 public:
  Writer(TestController* owner, size_t index) : owner_(owner), index_(index) {}

  // With the owner's mutex held.
  void Enqueue(Payload payload) {
    // Payloads pushed after the stream was marked finished are dropped. While a write is in flight
    // a payload only joins the queue, and OnWriteDone picks it up.
    if (finished_) return;
    queue_.push_back(std::move(payload));
    owner_->seen_.streams[index_].queued = queue_.size();
    if (!writing_) WriteNextLocked();
  }

  // With the owner's mutex held; true when the caller must call Finish.
  bool MarkFinished() { return !std::exchange(finished_, true); }

  void OnWriteDone(bool ok) override {
    TakeOver(this);
    std::lock_guard lk(owner_->mu_);
    writing_ = false;
    if (ok) ++owner_->seen_.streams[index_].writes_done;
    owner_->cv_.notify_all();
    if (ok && !queue_.empty()) WriteNextLocked();
  }

  void OnCancel() override {
    TakeOver(this);
    bool finish = false;
    {
      std::lock_guard lk(owner_->mu_);
      owner_->seen_.streams[index_].cancelled = true;
      finish = MarkFinished();
      owner_->cv_.notify_all();
    }
    // A cancelled stream still needs its Finish before gRPC calls OnDone, unless another caller
    // has already claimed it.
    if (finish) {
      HandOff(this);
      Finish(grpc::Status::CANCELLED);
    }
  }

  void OnDone() override {
    TakeOver(this);
    {
      std::lock_guard lk(owner_->mu_);
      owner_->seen_.streams[index_].done = true;
      // The slot is cleared under the mutex before the delete, so a later Push or Finish finds
      // null. It is not erased, because that would shift the indexes of later streams.
      owner_->writers_[index_] = nullptr;
      owner_->cv_.notify_all();
    }
    delete this;
  }

 private:
  void WriteNextLocked() {
    // Needs a non-empty queue and no write in flight. The payload moves into a member because gRPC
    // uses the pointer until OnWriteDone.
    current_ = std::move(queue_.front());
    queue_.pop_front();
    owner_->seen_.streams[index_].queued = queue_.size();
    writing_ = true;
    HandOff(this);
    StartWrite(&current_);
  }

  TestController* const owner_;
  const size_t index_;
  std::deque<Payload> queue_;
  Payload current_;
  bool writing_ = false;
  bool finished_ = false;
};

TestController::TestController(const TestPki& pki) : answer_(DefaultAnswer) {
  // A client without a certificate from the node CA fails in the handshake, before any handler
  // runs.
  grpc::SslServerCredentialsOptions tls(GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
  tls.pem_root_certs = pki.node_ca_pem;
  tls.pem_key_cert_pairs.push_back({pki.server_key_pem, pki.server_cert_pem});
  grpc::ServerBuilder builder;
  // Port 0 lets the system choose a free port, which is stored in port_ once the server starts. If
  // it is still 0 then, the listener failed and the server is dropped.
  builder.AddListeningPort("127.0.0.1:0", grpc::SslServerCredentials(tls), &port_);
  builder.RegisterService(this);
  server_ = builder.BuildAndStart();
  if (port_ == 0) server_.reset();
}

TestController::~TestController() {
  if (!server_) return;
  std::vector<Writer*> open;
  {
    std::lock_guard lk(mu_);
    // Open streams are claimed under the mutex but finished outside it, since their callbacks take
    // the same mutex. Ending them first spares Shutdown from waiting out its 5s for streams that
    // would stay open.
    for (auto* w : writers_)
      if (w && w->MarkFinished()) open.push_back(w);
  }
  for (auto* w : open) {
    HandOff(w);
    w->Finish(grpc::Status(grpc::StatusCode::UNAVAILABLE, "test server stops"));
  }
  server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(5));
}

void TestController::SetAnswer(Answer answer) {
  std::lock_guard lk(mu_);
  answer_ = std::move(answer);
}

void TestController::PushLocked(size_t index, Payload payload) {
  // An unknown index or a stream that has ended is ignored without an error.
  if (index < writers_.size() && writers_[index]) writers_[index]->Enqueue(std::move(payload));
}

void TestController::Push(size_t index, Payload payload) {
  std::lock_guard lk(mu_);
  PushLocked(index, std::move(payload));
}

void TestController::Push(size_t index, const Notification& notification) {
  Payload p;
  *p.mutable_notification() = notification;
  Push(index, std::move(p));
}

void TestController::Finish(size_t index, const grpc::Status& status) {
  Writer* w = nullptr;
  {
    std::lock_guard lk(mu_);
    if (index < writers_.size() && writers_[index] && writers_[index]->MarkFinished()) w = writers_[index];
  }
  if (w) {
    HandOff(w);
    w->Finish(status);
  }
}

void TestController::RefuseNext(size_t n, grpc::Status status) {
  std::lock_guard lk(mu_);
  // Replaces what is left of an earlier count instead of adding to it.
  refusals_ = n;
  refusal_ = std::move(status);
}

Seen TestController::seen() const {
  std::lock_guard lk(mu_);
  return seen_;
}

bool TestController::WaitFor(const std::function<bool(const Seen&)>& ready,
                             std::chrono::milliseconds timeout) const {
  std::unique_lock lk(mu_);
  // The predicate runs with the mutex held and on the live record, so it should read only what it
  // is passed.
  return cv_.wait_for(lk, timeout, [&] { return ready(seen_); });
}

grpc::ServerWriteReactor<Payload>* TestController::RegisterServiceNode(grpc::CallbackServerContext* context,
                                                                       const SnRegistrationRequest* request) {
  Peer peer = PeerOf(context);
  std::unique_lock lk(mu_);
  // Both vectors grow together under the mutex, refused streams included, which keeps the index
  // valid in each.
  size_t index = writers_.size();
  auto* w = new Writer(this, index);
  writers_.push_back(w);
  seen_.streams.push_back({.request = *request, .peer = peer});
  cv_.notify_all();
  HandOff(w);
  if (refusals_ > 0) {
    --refusals_;
    w->MarkFinished();
    const grpc::Status status = refusal_;
    // The status was copied first, so the mutex can be released before Finish. gRPC holds back
    // operations started before the reactor is returned, so the writer still exists at the return.
    lk.unlock();
    w->Finish(status);
    return w;
  }
  Payload answer;
  *answer.mutable_sn_registration_response() = answer_(*request, peer);
  // Queued under the same lock that made the stream visible, so no pushed payload can get ahead of
  // the answer.
  w->Enqueue(std::move(answer));
  return w;
}

// The member pointer selects the list to append to. Recording comes before Finish, so a client
// whose call has returned ok can rely on finding it in seen().
template <class Request>
grpc::ServerUnaryReactor* TestController::Record(grpc::CallbackServerContext* context, const Request& request,
                                                 std::vector<Call<Request>> Seen::*list) {
  {
    std::lock_guard lk(mu_);
    (seen_.*list).push_back({request, PeerOf(context)});
    cv_.notify_all();
  }
  auto* reactor = context->DefaultReactor();
  reactor->Finish(grpc::Status::OK);
  return reactor;
}

grpc::ServerUnaryReactor* TestController::UpdateServiceState(grpc::CallbackServerContext* context,
                                                             const UpdateServiceStateRequest* request,
                                                             Empty*) {
  return Record(context, *request, &Seen::states);
}

grpc::ServerUnaryReactor* TestController::SendMessage(grpc::CallbackServerContext* context,
                                                      const SendMessageRequest* request, Empty*) {
  return Record(context, *request, &Seen::messages);
}

grpc::ServerUnaryReactor* TestController::ReplyNotification(grpc::CallbackServerContext* context,
                                                            const ReplyNotificationRequest* request, Empty*) {
  return Record(context, *request, &Seen::replies);
}

}  // namespace zerra::testing::node
