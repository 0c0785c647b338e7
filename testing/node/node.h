// One simulated service node: a client of the node protocol over its own mutual-TLS
// connection. It registers on a stream, records what arrives, answers the commands
// that expect a reply by a script, and makes the three unary calls on demand.
// Everything runs on gRPC's callback threads and the shared Timer: a node costs no
// thread of its own, so one process can hold thousands.
//
//   Timer timer;
//   Node node({.target = "127.0.0.1:7443", .tls = {...}, .timer = &timer});
//   node.SetReply("OPERATIONS", {.service_response = "ok"});
//   node.Connect();
//   ASSERT_TRUE(node.WaitForCommand("CHECK", 3, 10s));
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "base/clock.h"
#include "proto/controller.grpc.pb.h"
#include "testing/node/counters.h"
#include "testing/node/timer.h"

namespace zerra::testing::node {

// The commands a node answers with ReplyNotification.
bool ExpectsReply(const std::string& command);

// How a node answers one kind of command.
struct Reply {
  std::string framework_err{};
  std::string service_response{};
  std::string service_error{};
  Duration delay{0};                     // on the shared timer
  int count = 1;                         // 0: stay silent; 2: reply twice
  std::optional<std::string> node_id{};  // declare another node id than the node's own
};

// Retrying a registration that was refused or failed, as a node agent does: the n-th
// retry in a row waits a random time between half and all of
// min(first * 2^(n-1), longest), so a crowd of refused nodes spreads out instead of
// coming back at once. A registration answer starts the count again; a stream the
// node closed itself, or one that ended after its answer, is not retried.
struct Retry {
  Duration first{0};  // 0: no retries
  Duration longest{std::chrono::seconds(30)};
  int attempts = 0;  // retries in a row at most; 0: no limit

  // The wait before the n-th retry in a row (n >= 1), `unit` in [0, 1] picking it
  // from [d/2, d].
  Duration Backoff(int n, double unit) const;
};

struct NodeTls {
  std::string server_ca_pem;  // the controller's server CA
  std::string server_name;    // overrides the name checked in the server's certificate
  std::string cert_pem;       // the node's certificate; empty: none is presented
  std::string key_pem;
};

struct NodeOptions {
  std::string id;      // the node's own id; empty: the one its registration answer names
  std::string target;  // host:port
  NodeTls tls;
  SnRegistrationRequest registration;
  std::map<std::string, Reply> replies;  // by command; a command not listed gets Reply{}
  bool record = true;                    // keep every payload and stream end (a fleet only counts)
  Clock* clock = nullptr;                // arrival times; null: the real clock
  Timer* timer = nullptr;                // needed for delayed replies
  Counters* counters = nullptr;          // shared counters, optional
  Retry retry{};                         // needs the timer
  // A stream that ends after its registration answer, by any status, unless the node
  // closed it itself, is opened again after a random wait in [reconnect/2, reconnect],
  // as a node agent does; zero: it stays ended. Needs the timer. When streams keep
  // ending within retry.longest of their answers, the n-th in a row waits as the n-th
  // retry would with `reconnect` as the first back-off.
  Duration reconnect{0};
};

struct Received {
  int stream;   // 1 for the first registration stream, 2 after a reconnect, ...
  Duration at;  // monotonic arrival time on the node's clock
  Payload payload;
};

struct Ended {
  int stream;
  Duration at;
  grpc::StatusCode code;
  std::string message;
};

struct Records {
  std::vector<Received> received;
  std::vector<Ended> ended;
  int streams = 0;  // streams opened
  // Commands received so far with this zerra_command.
  size_t Count(const std::string& command) const;
};

class Node {
 public:
  explicit Node(NodeOptions options);
  // Cancels the stream and every call in flight and waits for them to end.
  ~Node();
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  // Opens a new registration stream. False when one is still open. A retry still
  // waiting is dropped.
  bool Connect();
  // Closes the stream abruptly (cancels it); the end is recorded when gRPC reports it.
  // A retry still waiting is dropped.
  void Disconnect();
  // Disconnects, waits for the end, and registers again on a new stream.
  bool Reconnect(std::chrono::milliseconds timeout);
  // Stops starting reads (the controller's writes then back up against flow
  // control); Resume starts them again.
  void Pause();
  void Resume();

  // Replaces the answer to `command`. Fails for a delay without a timer.
  bool SetReply(const std::string& command, Reply reply);

  // Blocking unary calls (not for gRPC callback threads); the node's own id goes in `id`.
  grpc::Status UpdateServiceState(const std::string& service, int64_t state, bool timeout,
                                  const std::string& err);
  grpc::Status SendMessage(const std::string& service, const std::string& type, const std::string& message);
  // Sent as given, a foreign node_id included.
  grpc::Status ReplyNotification(const ReplyNotificationRequest& request);

  // The node's own id: the configured one, else the last registration answer's.
  std::string id() const;
  bool streaming() const;  // a stream is open (not yet ended)
  Records records() const;

  // Wait (real time, at most `timeout`) until the records satisfy `ready`.
  bool WaitFor(const std::function<bool(const Records&)>& ready, std::chrono::milliseconds timeout) const;
  // ... until `n` commands `command` have arrived in all.
  bool WaitForCommand(const std::string& command, size_t n, std::chrono::milliseconds timeout) const;
  // ... until `n` streams have ended in all.
  bool WaitForEnds(size_t n, std::chrono::milliseconds timeout) const;
  // ... until no stream is open.
  bool WaitIdle(std::chrono::milliseconds timeout) const;

  class Core;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace zerra::testing::node
