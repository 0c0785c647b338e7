// For the stand-in's tests: certificates made on the fly, and a small server of
// the node protocol over mutual TLS that answers registrations, pushes what the
// test hands it down each stream, and records every call with its peer.
#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "proto/controller.grpc.pb.h"
#include "testing/fixture/testcerts.h"
#include "testing/node/fleet.h"

namespace zerra::testing::node {

namespace testcerts = zerra::testing::testcerts;

// The server CA and certificate (CN "zerrac"), and the node CA that issues node certificates.
class TestPki {
 public:
  TestPki();
  std::string server_ca_pem;
  std::string server_cert_pem;
  std::string server_key_pem;
  std::string node_ca_pem;
  // A node certificate with CN `id`, from the node CA.
  BundleEntry Node(const std::string& id) const;
  // The same from a CA the server does not trust.
  static BundleEntry Foreign(const std::string& id);
  // Options for a node `id` that trusts the server and presents `entry`.
  NodeOptions Options(const std::string& target, const BundleEntry& entry) const;

 private:
  testcerts::Key node_ca_key_;
  testcerts::Cert node_ca_cert_;
};

struct Peer {
  std::string address;      // "ipv4:127.0.0.1:port"
  std::string common_name;  // of the client certificate
};

template <class Request>
struct Call {
  Request request;
  Peer peer;
};

struct ServerStreamView {
  SnRegistrationRequest request;
  Peer peer;
  size_t writes_done = 0;  // writes that completed
  size_t queued = 0;       // payloads not yet written
  bool cancelled = false;  // the client went away
  bool done = false;
};

struct Seen {
  std::vector<ServerStreamView> streams;
  std::vector<Call<UpdateServiceStateRequest>> states;
  std::vector<Call<SendMessageRequest>> messages;
  std::vector<Call<ReplyNotificationRequest>> replies;
};

class TestController final : public Controller::CallbackService {
 public:
  using Answer = std::function<SnRegistrationResponse(const SnRegistrationRequest&, const Peer&)>;

  explicit TestController(const TestPki& pki);
  ~TestController() override;

  bool ok() const { return server_ != nullptr; }
  std::string target() const { return "127.0.0.1:" + std::to_string(port_); }
  // The registration answer; the default names the peer's common name as node id and
  // marks every requested service registered.
  void SetAnswer(Answer answer);
  // The next `n` registrations end at once with `status` and no answer.
  void RefuseNext(size_t n, grpc::Status status);

  // Writes `payload` down stream `index` (in arrival order) after what is queued.
  void Push(size_t index, Payload payload);
  void Push(size_t index, const Notification& notification);
  // Ends stream `index` with `status`.
  void Finish(size_t index, const grpc::Status& status);

  Seen seen() const;
  bool WaitFor(const std::function<bool(const Seen&)>& ready,
               std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
  bool WaitStreams(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(30)) const {
    return WaitFor([n](const Seen& s) { return s.streams.size() >= n; }, timeout);
  }

  grpc::ServerWriteReactor<Payload>* RegisterServiceNode(grpc::CallbackServerContext* context,
                                                         const SnRegistrationRequest* request) override;
  grpc::ServerUnaryReactor* UpdateServiceState(grpc::CallbackServerContext* context,
                                               const UpdateServiceStateRequest* request, Empty*) override;
  grpc::ServerUnaryReactor* SendMessage(grpc::CallbackServerContext* context,
                                        const SendMessageRequest* request, Empty*) override;
  grpc::ServerUnaryReactor* ReplyNotification(grpc::CallbackServerContext* context,
                                              const ReplyNotificationRequest* request, Empty*) override;

 private:
  class Writer;
  template <class Request>
  grpc::ServerUnaryReactor* Record(grpc::CallbackServerContext* context, const Request& request,
                                   std::vector<Call<Request>> Seen::*list);
  void PushLocked(size_t index, Payload payload);

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  Seen seen_;
  std::vector<Writer*> writers_;  // null once a stream is done
  Answer answer_;
  size_t refusals_ = 0;
  grpc::Status refusal_;
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
};

}  // namespace zerra::testing::node
