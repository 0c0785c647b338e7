/*
 * Serves the MongoDB wire protocol over TCP from a store in memory. One thread accepts, one per
 * connection reads messages and hands parsed commands to commands_, and a housekeeper expires
 * documents and saves the store. conn_mu_ guards the connection table, and flush_mu_ keeps saves
 * from overlapping. Stop ends the acceptor, then the connections, then the housekeeper, so that
 * its last Flush comes after all their changes.
 */
#include "testing/mongo/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <shared_mutex>

#include "base/oserror.h"
#include "base/printf.h"
#include "base/text.h"
#include "testing/mongo/commands.h"
#include "testing/mongo/scram.h"
#include "testing/mongo/store.h"
#include "testing/mongo/wire.h"

namespace zerra::testing {

using namespace mongo;

MongoStandin::MongoStandin(MongoStandinOptions opts)
    : opts_(std::move(opts)), store_(std::make_unique<Store>()) {}

MongoStandin::~MongoStandin() {
  Stop();
}

Err MongoStandin::Start() {
  if (!opts_.data_file.empty()) {
    if (Err e = store_->Load(opts_.data_file)) return e;
    // Written once now, so that a data file that cannot be written fails the start, not a later change.
    if (Err e = store_->Save(opts_.data_file)) return e;
    flushed_version_ = store_->version();
  }
  if (!opts_.user.empty()) scram_ = std::make_unique<Scram>(opts_.user, opts_.password);
  // Commands gets plain pointers, so store_ and scram_ have to outlive it. The store itself is
  // created in the constructor and is the same one after a Stop and a new Start.
  commands_ = std::make_unique<Commands>(store_.get(), scram_.get());

  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(opts_.port));
  // inet_pton parses numeric addresses only, so this one name is translated by hand.
  std::string host = opts_.bind == "localhost" ? "127.0.0.1" : opts_.bind;
  if (inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1)
    return Errorf("mongo stand-in: bad bind address %q (an IPv4 address is expected)", opts_.bind);
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Errorf("mongo stand-in: socket: %s", ErrnoText(errno));
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // With port 0 the kernel chooses, and getsockname reads the chosen port back into addr.
  socklen_t len = sizeof addr;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 128) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // The message is built before close, which may overwrite errno.
    Err e = Errorf("mongo stand-in: listen on %s:%d: %s", opts_.bind, opts_.port, ErrnoText(errno));
    close(fd);
    return e;
  }
  listen_fd_ = fd;
  port_ = ntohs(addr.sin_port);
  opts_.port = port_;  // a start after Stop comes back on the same port
  acceptor_ = std::jthread([this](std::stop_token st) { AcceptLoop(st); });
  housekeeper_ = std::jthread([this](std::stop_token st) { Housekeeping(st); });
  return {};
}

void MongoStandin::Stop() {
  // Nothing is listening, either after an earlier Stop or because Start failed, so the destructor
  // can follow an explicit Stop.
  if (listen_fd_ < 0) return;
  acceptor_.request_stop();
  shutdown(listen_fd_, SHUT_RDWR);  // wakes the acceptor's poll
  if (acceptor_.joinable()) acceptor_.join();
  close(listen_fd_);
  listen_fd_ = -1;
  // The table is swapped out under the lock but joined after its release: an ending Serve takes
  // conn_mu_ itself, so joining with it held would deadlock. After the swap Serve finds no entry
  // and leaves finished_ alone.
  std::map<int64_t, Connection> conns;
  {
    std::lock_guard lock(conn_mu_);
    for (auto& [id, c] : conns_) {
      c.thread.request_stop();
      if (c.fd >= 0) shutdown(c.fd, SHUT_RDWR);  // wakes its read
    }
    conns.swap(conns_);
    finished_.clear();
  }
  conns.clear();  // joins every connection's thread
  housekeeper_.request_stop();
  if (housekeeper_.joinable()) housekeeper_.join();
  if (Err e = Flush()) std::fprintf(stderr, "mongo stand-in: %s\n", e.Message().c_str());
}

std::string MongoUri(const std::string& address, const std::string& user, const std::string& password) {
  // Escaping keeps a ':' or '@' in the credentials from being read as a separator: "ann" with
  // "p@s" gives "ann:p%40s@".
  std::string creds = user.empty() ? "" : PercentEncode(user) + ":" + PercentEncode(password) + "@";
  return "mongodb://" + creds + address + "/" + (user.empty() ? "" : "?authSource=admin");
}

std::string MongoStandin::uri() const {
  std::string host = opts_.bind == "0.0.0.0" || opts_.bind == "localhost" ? "127.0.0.1" : opts_.bind;
  return MongoUri(host + ":" + std::to_string(port_), opts_.user, opts_.password);
}

Err MongoStandin::Flush() {
  if (opts_.data_file.empty()) return {};
  std::lock_guard lock(flush_mu_);
  // Read before saving: if a change moves the version from 7 to 8 during the save, 7 is recorded
  // and the next Flush writes again. A failed save records nothing, so it is retried.
  uint64_t v = store_->version();
  if (v == flushed_version_) return {};
  if (Err e = store_->Save(opts_.data_file)) return e;
  flushed_version_ = v;
  return {};
}

// Expects conn_mu_ to be held and returns with it held, but releases it while joining so that
// other connections can finish. The caller must not rely on anything it read from the table before
// the call.
void MongoStandin::JoinFinished(std::unique_lock<std::mutex>& lock) {
  std::vector<std::jthread> done;
  for (int64_t id : finished_) {
    auto it = conns_.find(id);
    if (it == conns_.end()) continue;
    done.push_back(std::move(it->second.thread));
    conns_.erase(it);
  }
  finished_.clear();
  lock.unlock();
  done.clear();  // joins threads that have returned (or are about to)
  lock.lock();
}

void MongoStandin::AcceptLoop(std::stop_token stop) {
  while (!stop.stop_requested()) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The timeout bounds how long a stop request can go unnoticed to about 100 ms.
    if (poll(&p, 1, 100) != 1) continue;
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::unique_lock lock(conn_mu_);
    // Comes before the count below, so that connections which have ended do not take up slots.
    JoinFinished(lock);
    if (conns_.size() >= opts_.max_connections) {
      close(fd);
      continue;
    }
    int64_t id = next_connection_id_++;
    // The lock is held until the entry is complete. A thread that ends at once waits for it in
    // Serve before looking up its entry.
    Connection& c = conns_[id];
    c.fd = fd;
    c.thread = std::jthread([this, fd, id](std::stop_token st) { Serve(st, fd, id); });
  }
}

void MongoStandin::Serve(std::stop_token stop, int fd, int64_t connection_id) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  Session session;
  session.connection_id = connection_id;
  Message m;
  int32_t reply_id = 0;
  // Evaluated again for each message, so the idle deadline moves forward every time, and the size
  // cap and deadline go away once the session has authenticated.
  auto limits = [&] {
    ReadLimits l;
    l.message_time = opts_.stall_timeout;
    if (scram_ && !session.authenticated) {
      l.max_size = kMaxUnauthenticatedMessageSize;
      l.idle_deadline = std::chrono::steady_clock::now() + opts_.unauthenticated_idle;
    }
    return l;
  };
  while (!stop.stop_requested() && ReadMessage(fd, &m, limits())) {
    ++reply_id;
    std::string out;
    if (m.opcode == kOpMsg) {
      auto req = ParseOpMsg(m);
      Doc reply = req ? commands_->Run(session, req->db, req->cmd) : ErrorReply(req.error());
      // The command has already run; the sender asked for no reply, and sending one would be taken
      // as the answer to a later request.
      if (req && req->more_to_come) continue;
      out = OpMsgReply(reply_id, m.request_id, reply);
    } else if (m.opcode == kOpQuery) {
      auto req = ParseOpQuery(m);
      Doc reply = req ? commands_->Run(session, req->db, req->cmd) : ErrorReply(req.error());
      out = OpReply(reply_id, m.request_id, reply);
    } else {
      break;  // compression is never offered; anything else is not spoken here
    }
    if (!WriteAll(fd, out)) break;
  }
  // Closing and setting -1 happen under one lock, so Stop cannot shut down a descriptor number
  // that has since been reused.
  std::lock_guard lock(conn_mu_);
  close(fd);
  if (auto it = conns_.find(connection_id); it != conns_.end()) {
    it->second.fd = -1;
    finished_.push_back(connection_id);
  }
}

void MongoStandin::ExpireDocuments(int64_t now_ms) {
  size_t removed = 0;
  {
    std::unique_lock w(store_->mu);
    for (const auto& [db, colls] : store_->databases())
      for (const auto& [name, coll] : colls) removed += coll->Expire(now_ms);
  }
  // Runs after the block above has released the store's lock, and only if something was removed.
  if (removed > 0) store_->Touch();
}

// Writes the data file shortly after changes and removes expired documents now and then.
void MongoStandin::Housekeeping(std::stop_token stop) {
  Clock& clock = opts_.clock ? *opts_.clock : Clock::Real();
  std::mutex mu;
  std::condition_variable_any cv;
  Duration flush_every = opts_.flush_delay, expire_every = opts_.expiry_interval;
  Duration next_flush = clock.DeadlineAfter(flush_every), next_expiry = clock.DeadlineAfter(expire_every);
  std::unique_lock lock(mu);
  while (!stop.stop_requested()) {
    // The predicate is constantly false, so the wait is for the nearer deadline or the stop token.
    clock.WaitUntil(
        cv, lock, std::min(next_flush, next_expiry), [] { return false; }, stop);
    if (stop.stop_requested()) break;
    Duration now = clock.Monotonic();
    if (now >= next_expiry) {
      // Expiry needs calendar time, while the schedule runs on monotonic time. It comes before the
      // flush, so when both are due the save follows the removals.
      ExpireDocuments(clock.Now().UnixMilli());
      next_expiry = AddSaturated(now, expire_every);
    }
    if (now >= next_flush) {
      if (Err e = Flush()) std::fprintf(stderr, "mongo stand-in: %s\n", e.Message().c_str());
      // Counted from now and not from the missed deadline, so a slow save is not followed by a
      // burst of catch-up passes.
      next_flush = AddSaturated(now, flush_every);
    }
  }
}

}  // namespace zerra::testing
