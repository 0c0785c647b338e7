// A Redis client that any number of threads may share. It keeps a small pool of
// connections, drops a connection after any I/O failure and checks an idle one
// before reuse, so calls after a server restart reach the new server.
//
//   auto db = redis::Client::New({.addr = "127.0.0.1:6379"});
//   auto reply = (*db)->Do({"SET", "k", "v", "NX", "PX", "30000"});
//   if (!reply) ...;              // connection failure or a server error reply
//   if (reply->IsNil()) ...;      // not set
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/err.h"

struct redisContext;

namespace zerra::redis {

struct Options {
  std::string addr;      // "host:port" or "[v6]:port"; shown without any user information
  std::string password;  // sent with AUTH when not empty; never part of an error or log text
  int db = 0;            // selected with SELECT when not 0
  Duration dial_timeout = std::chrono::seconds(5);
  Duration io_timeout = std::chrono::seconds(3);  // per call, unless the call gives its own
  int pool_size = 16;                             // connections open at most
};

struct Reply {
  enum class Type { kNil, kString, kStatus, kInteger, kArray };
  Type type = Type::kNil;
  std::string str;              // kString, kStatus
  int64_t integer = 0;          // kInteger
  std::vector<Reply> elements;  // kArray

  bool IsNil() const { return type == Type::kNil; }
  bool IsOk() const { return type == Type::kStatus && str == "OK"; }
};

// An error reply of the server ("NOSCRIPT ...", "WRONGTYPE ..."), reachable with
// err.As<redis::ServerError>(); connection failures are plain errors.
class ServerError : public ErrorRecord {
 public:
  explicit ServerError(std::string message) : message_(std::move(message)) {}
  std::string Text() const override { return message_; }
  const std::string& message() const { return message_; }

 private:
  std::string message_;
};

class Client {
 public:
  // Checks the options; connections are opened when first needed.
  static Result<std::shared_ptr<Client>> New(Options options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // One command and its reply. `timeout` bounds the whole call (waiting for a pooled
  // connection, connecting, writing, reading); zero means the client's io_timeout.
  Result<Reply> Do(std::span<const std::string_view> args, Duration timeout = {});
  Result<Reply> Do(std::initializer_list<std::string_view> args, Duration timeout = {});
  Result<Reply> Do(const std::vector<std::string>& args, Duration timeout = {});

  Result<Reply> Eval(std::string_view script, std::span<const std::string> keys,
                     std::span<const std::string> args, Duration timeout = {});
  Result<Reply> EvalSha(std::string_view sha1, std::span<const std::string> keys,
                        std::span<const std::string> args, Duration timeout = {});

  // PING; an error unless the server answers PONG.
  Err Ping(Duration timeout = {});

  // The address as error texts show it: without user information or secret options.
  const std::string& addr() const { return shown_; }

 private:
  struct Conn;
  explicit Client(Options options, std::string host, int port);
  Result<std::unique_ptr<Conn>> Acquire(std::chrono::steady_clock::time_point deadline);
  void Release(std::unique_ptr<Conn> conn);
  Result<std::unique_ptr<Conn>> Dial(std::chrono::steady_clock::time_point deadline);
  Result<Reply> Exchange(Conn& conn, std::span<const std::string_view> args,
                         std::chrono::steady_clock::time_point deadline, bool own_limit);
  Err IoError(const redisContext* ctx) const;

  Options opts_;
  std::string shown_;
  std::string host_;
  int port_;
  std::mutex mu_;
  std::condition_variable slot_freed_;
  std::vector<std::unique_ptr<Conn>> idle_;
  int open_ = 0;
};

// A server-side script run by its SHA-1 digest; sent in full only when the server
// does not know it yet (after a restart, or on a new server).
class Script {
 public:
  explicit Script(std::string source);
  const std::string& source() const { return source_; }
  const std::string& sha1() const { return sha1_; }

  Result<Reply> Run(Client& client, std::span<const std::string> keys, std::span<const std::string> args,
                    Duration timeout = {}) const;

 private:
  std::string source_;
  std::string sha1_;
};

}  // namespace zerra::redis
