// Many simulated nodes in one process, started from a bundle file, with shared
// counters. Nodes cost no thread each: one timer thread paces the start and
// the delayed replies; everything else runs on gRPC's callback threads.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "base/err.h"
#include "testing/node/counters.h"
#include "testing/node/node.h"
#include "testing/node/timer.h"

namespace zerra::testing::node {

// One line of a bundle file: base64(node id), base64(certificate PEM) and
// base64(key PEM), separated by blanks. Blank lines and lines starting with '#'
// are skipped.
struct BundleEntry {
  std::string id;
  std::string cert_pem;
  std::string key_pem;
};

std::string BundleLine(const BundleEntry& entry);  // without the line end
Result<std::vector<BundleEntry>> ReadBundle(const std::string& path);

std::string Base64Encode(std::string_view in);
bool Base64Decode(std::string_view in, std::string& out);

// Raises the soft open-file limit to the hard one. Returns the limit now in
// force; `warning` says so when it is below `wanted`.
uint64_t RaiseOpenFileLimit(uint64_t wanted, std::string& warning);

struct FleetOptions {
  std::string target;
  std::string server_ca_pem;
  std::string server_name;
  SnRegistrationRequest registration{};  // node_name is set to each node's id when empty
  std::map<std::string, Reply> replies{};
  double connect_rate = 0;  // nodes per second; 0: all at once
  bool record = false;      // keep each node's records (tests)
  Retry retry{};            // retrying refused registrations
  Duration reconnect{0};    // reopening answered streams that ended (NodeOptions::reconnect)
};

class Fleet {
 public:
  // `timer` paces the start and the delayed replies; it must outlive the fleet.
  Fleet(FleetOptions options, std::vector<BundleEntry> nodes, Timer& timer);
  ~Fleet();

  // Opens every node's registration stream, at once or at the connect rate.
  void Start();
  // Closes every stream abruptly and waits (at most `timeout`) until all have ended.
  // Connects still queued by a paced Start are dropped.
  bool Disconnect(std::chrono::milliseconds timeout);
  // Disconnect, then Start again.
  bool Reconnect(std::chrono::milliseconds timeout);
  // Churn: `count` nodes picked at random drop their streams, wait (at most
  // `timeout`) until those ended, and connect again at once. False when a stream
  // did not end in time.
  bool Bounce(size_t count, std::chrono::milliseconds timeout);
  void Pause();
  void Resume();

  // Waits until every node's first stream has been answered or has ended.
  bool WaitSettled(std::chrono::milliseconds timeout, std::stop_token stop = {});

  size_t size() const { return nodes_.size(); }
  Node& node(size_t i) { return *nodes_[i]; }
  Counters& counters() { return counters_; }

 private:
  FleetOptions opts_;
  Timer& timer_;
  Counters counters_;
  std::vector<std::unique_ptr<Node>> nodes_;
  // Paced starts still queued on the timer connect only while the gate is open and
  // no Disconnect came after the Start that queued them.
  struct Gate {
    std::mutex mu;
    bool open = true;
    uint64_t start = 0;  // bumped by Disconnect
  };
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
  std::mt19937_64 rng_{std::random_device{}()};
};

}  // namespace zerra::testing::node
