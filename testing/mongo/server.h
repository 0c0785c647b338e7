// A MongoDB wire-protocol stand-in for development and tests: it speaks enough
// of the protocol for the MongoDB drivers (handshake, SCRAM authentication,
// CRUD, indexes, cursors, aggregation basics, GridFS) and keeps its data in
// memory, optionally in a data file across restarts. Real deployments use a
// real MongoDB server.
//
//   zerra::testing::MongoStandin mongo;            // a free port on 127.0.0.1
//   ASSERT_FALSE(mongo.Start());
//   mongoc_uri_new(mongo.uri().c_str());
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/err.h"

namespace zerra::testing {

namespace mongo {
class Store;
class Commands;
class Scram;
}  // namespace mongo

struct MongoStandinOptions {
  std::string bind = "127.0.0.1";
  int port = 0;      // 0: a free port, see port()
  std::string user;  // empty: no authentication
  std::string password;
  std::string data_file;                             // empty: memory only
  std::chrono::milliseconds flush_delay{200};        // how long a change may wait for the data file
  std::chrono::milliseconds expiry_interval{60000};  // how often expired documents are removed
  size_t max_connections = 512;
  // A connection that stops in the middle of a message for this long is closed.
  std::chrono::milliseconds stall_timeout{10000};
  // One that has not authenticated (when a user is set) and sends nothing for this
  // long is closed too, so idle sockets cannot take every connection slot. Longer
  // than the drivers' 10 s heartbeat: their monitoring connections never log in.
  std::chrono::milliseconds unauthenticated_idle{30000};
  Clock* clock = nullptr;  // the expiry's idea of time; nullptr: the real clock
};

class MongoStandin {
 public:
  explicit MongoStandin(MongoStandinOptions opts = {});
  ~MongoStandin();
  MongoStandin(const MongoStandin&) = delete;
  MongoStandin& operator=(const MongoStandin&) = delete;

  // Loads the data file (if any), binds and starts serving.
  Err Start();
  // Stops serving, closes every connection and writes the data file.
  void Stop();

  int port() const { return port_; }
  // mongodb://[user:password@]host:port/[?authSource=admin]
  std::string uri() const;
  // Writes the data file now (when there is one).
  Err Flush();

 private:
  void AcceptLoop(std::stop_token stop);
  void Serve(std::stop_token stop, int fd, int64_t connection_id);
  void JoinFinished(std::unique_lock<std::mutex>& lock);
  void Housekeeping(std::stop_token stop);
  void ExpireDocuments(int64_t now_ms);

  MongoStandinOptions opts_;
  int port_ = 0;
  int listen_fd_ = -1;
  std::unique_ptr<mongo::Store> store_;
  std::unique_ptr<mongo::Scram> scram_;
  std::unique_ptr<mongo::Commands> commands_;

  // One thread per connection, at most max_connections of them.
  struct Connection {
    int fd = -1;  // -1 once the connection's thread has closed it
    std::jthread thread;
  };
  std::mutex conn_mu_;
  std::map<int64_t, Connection> conns_;
  std::vector<int64_t> finished_;  // connections whose threads are done, to be joined
  int64_t next_connection_id_ = 1;

  std::mutex flush_mu_;
  uint64_t flushed_version_ = 0;
  std::jthread acceptor_;
  std::jthread housekeeper_;
};

// mongodb://[user:password@]address/[?authSource=admin], user and password escaped.
std::string MongoUri(const std::string& address, const std::string& user, const std::string& password);

}  // namespace zerra::testing
