#include "modules/redis/client.h"

#include <hiredis.h>
#include <openssl/evp.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include "base/printf.h"
#include "base/redact.h"

namespace zerra::redis {
namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

timeval ToTimeval(Duration d) {
  auto us = std::max<int64_t>(std::chrono::duration_cast<std::chrono::microseconds>(d).count(), 1000);
  return timeval{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
}

Reply Convert(const redisReply* r) {
  Reply out;
  switch (r->type) {
    case REDIS_REPLY_STRING:
      out.type = Reply::Type::kString;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_STATUS:
      out.type = Reply::Type::kStatus;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_INTEGER:
      out.type = Reply::Type::kInteger;
      out.integer = r->integer;
      break;
    case REDIS_REPLY_ARRAY:
      out.type = Reply::Type::kArray;
      out.elements.reserve(r->elements);
      for (size_t i = 0; i < r->elements; i++) out.elements.push_back(Convert(r->element[i]));
      break;
    default:
      break;
  }
  return out;
}

// "host:port" or "[v6]:port".
bool SplitAddr(std::string_view addr, std::string& host, int& port) {
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  std::string_view h = addr.substr(0, colon), p = addr.substr(colon + 1);
  if (h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), port);
  if (ec != std::errc() || end != p.data() + p.size() || port <= 0 || port > 65535 || h.empty()) return false;
  host = std::string(h);
  return true;
}

std::vector<std::string_view> ScriptArgs(std::string_view verb, std::string_view script,
                                         const std::string& nkeys, std::span<const std::string> keys,
                                         std::span<const std::string> args) {
  std::vector<std::string_view> v;
  v.reserve(3 + keys.size() + args.size());
  v.push_back(verb);
  v.push_back(script);
  v.push_back(nkeys);
  v.insert(v.end(), keys.begin(), keys.end());
  v.insert(v.end(), args.begin(), args.end());
  return v;
}

}  // namespace

struct Client::Conn {
  redisContext* ctx = nullptr;
  Duration timeout{-1};  // the socket timeout now set on ctx
  ~Conn() {
    if (ctx) redisFree(ctx);
  }
  bool broken() const { return ctx->err != 0; }
  // An idle connection has nothing to read; if it has, the server closed it (or
  // sent something we never asked for) and it is of no further use.
  bool idle_and_open() const {
    pollfd p{ctx->fd, POLLIN, 0};
    return poll(&p, 1, 0) == 0;
  }
};

Result<std::shared_ptr<Client>> Client::New(Options options) {
  std::string host;
  int port = 0;
  if (!SplitAddr(options.addr, host, port)) return Fail(Errorf("invalid redis address %q", RedactAddress(options.addr)));
  if (options.pool_size < 1) options.pool_size = 1;
  return std::shared_ptr<Client>(new Client(std::move(options), std::move(host), port));
}

Client::Client(Options options, std::string host, int port)
    : opts_(std::move(options)), shown_(RedactAddress(opts_.addr)), host_(std::move(host)), port_(port) {}

Client::~Client() = default;

Result<Reply> Client::Do(std::span<const std::string_view> args, Duration timeout) {
  if (args.empty()) return Fail(Errorf("redis %s: empty command", shown_));
  SteadyTime deadline =
      std::chrono::steady_clock::now() + (timeout > Duration::zero() ? timeout : opts_.io_timeout);
  auto conn = Acquire(deadline);
  if (!conn) return Fail(conn.error());
  auto reply = Exchange(**conn, args, deadline, timeout > Duration::zero());
  Release(std::move(*conn));
  return reply;
}

Result<Reply> Client::Do(std::initializer_list<std::string_view> args, Duration timeout) {
  return Do(std::span(args.begin(), args.size()), timeout);
}

Result<Reply> Client::Do(const std::vector<std::string>& args, Duration timeout) {
  std::vector<std::string_view> v(args.begin(), args.end());
  return Do(std::span<const std::string_view>(v), timeout);
}

Result<Reply> Client::Eval(std::string_view script, std::span<const std::string> keys,
                           std::span<const std::string> args, Duration timeout) {
  std::string nkeys = std::to_string(keys.size());
  auto v = ScriptArgs("EVAL", script, nkeys, keys, args);
  return Do(std::span<const std::string_view>(v), timeout);
}

Result<Reply> Client::EvalSha(std::string_view sha1, std::span<const std::string> keys,
                              std::span<const std::string> args, Duration timeout) {
  std::string nkeys = std::to_string(keys.size());
  auto v = ScriptArgs("EVALSHA", sha1, nkeys, keys, args);
  return Do(std::span<const std::string_view>(v), timeout);
}

Err Client::Ping(Duration timeout) {
  auto reply = Do({"PING"}, timeout);
  if (!reply) return reply.error();
  if (reply->str != "PONG") return Errorf("redis %s: unexpected answer to PING: %q", shown_, reply->str);
  return {};
}

Result<std::unique_ptr<Client::Conn>> Client::Acquire(SteadyTime deadline) {
  std::unique_lock lk(mu_);
  for (;;) {
    while (!idle_.empty()) {
      std::unique_ptr<Conn> c = std::move(idle_.back());
      idle_.pop_back();
      if (c->idle_and_open()) return c;
      open_--;
    }
    if (open_ < opts_.pool_size) {
      open_++;
      lk.unlock();
      auto c = Dial(deadline);
      if (!c) {
        lk.lock();
        open_--;
        slot_freed_.notify_one();
      }
      return c;
    }
    if (slot_freed_.wait_until(lk, deadline) == std::cv_status::timeout && idle_.empty() &&
        open_ >= opts_.pool_size)
      return Fail(Errorf("redis %s: no free connection within the time limit", shown_));
  }
}

void Client::Release(std::unique_ptr<Conn> conn) {
  bool keep = !conn->broken();
  if (!keep) conn.reset();  // closes the socket outside the pool's mutex
  std::lock_guard g(mu_);
  if (keep)
    idle_.push_back(std::move(conn));
  else
    open_--;
  slot_freed_.notify_one();
}

Result<std::unique_ptr<Client::Conn>> Client::Dial(SteadyTime deadline) {
  auto left = deadline - std::chrono::steady_clock::now();
  if (left <= Duration::zero()) return Fail(Errorf("redis %s: i/o timeout", shown_));
  auto conn = std::make_unique<Conn>();
  conn->ctx =
      redisConnectWithTimeout(host_.c_str(), port_, ToTimeval(std::min<Duration>(left, opts_.dial_timeout)));
  if (conn->ctx == nullptr) return Fail(Errorf("redis %s: out of memory", shown_));
  if (conn->ctx->err) return Fail(Errorf("redis %s: %s", shown_, conn->ctx->errstr));
  redisEnableKeepAlive(conn->ctx);
  if (!opts_.password.empty()) {
    auto r = Exchange(*conn, std::initializer_list<std::string_view>{"AUTH", opts_.password}, deadline, true);
    if (!r) return Fail(Errorf("redis %s: AUTH: %w", shown_, r.error()));
  }
  if (opts_.db != 0) {
    std::string db = std::to_string(opts_.db);
    auto r = Exchange(*conn, std::initializer_list<std::string_view>{"SELECT", db}, deadline, true);
    if (!r) return Fail(Errorf("redis %s: SELECT %d: %w", shown_, opts_.db, r.error()));
  }
  return conn;
}

Result<Reply> Client::Exchange(Conn& conn, std::span<const std::string_view> args, SteadyTime deadline,
                               bool own_limit) {
  auto left = std::chrono::duration_cast<Duration>(deadline - std::chrono::steady_clock::now());
  if (left <= Duration::zero()) return Fail(Errorf("redis %s: i/o timeout", shown_));
  // A call with a limit of its own sets the socket timeout to what is left of it;
  // the others keep the usual one, which is then set only once per connection.
  Duration want = own_limit ? left : opts_.io_timeout;
  if (want != conn.timeout) {
    redisSetTimeout(conn.ctx, ToTimeval(want));
    conn.timeout = want;
  }

  std::vector<const char*> argv(args.size());
  std::vector<size_t> lens(args.size());
  for (size_t i = 0; i < args.size(); i++) {
    argv[i] = args[i].data();
    lens[i] = args[i].size();
  }
  auto* raw = static_cast<redisReply*>(
      redisCommandArgv(conn.ctx, static_cast<int>(args.size()), argv.data(), lens.data()));
  if (raw == nullptr) return Fail(IoError(conn.ctx));
  std::unique_ptr<redisReply, void (*)(void*)> reply(raw, freeReplyObject);
  if (raw->type == REDIS_REPLY_ERROR)
    return Fail(Err::FromRecord(std::make_shared<ServerError>(std::string(raw->str, raw->len))));
  return Convert(raw);
}

Err Client::IoError(const redisContext* ctx) const {
  if (ctx->err == REDIS_ERR_IO && (errno == EAGAIN || errno == EWOULDBLOCK))
    return Errorf("redis %s: i/o timeout", shown_);
  return Errorf("redis %s: %s", shown_, ctx->errstr);
}

Script::Script(std::string source) : source_(std::move(source)) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(source_.data(), source_.size(), digest, &n, EVP_sha1(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  for (unsigned int i = 0; i < n; i++) {
    sha1_ += kHex[digest[i] >> 4];
    sha1_ += kHex[digest[i] & 0xf];
  }
}

Result<Reply> Script::Run(Client& client, std::span<const std::string> keys,
                          std::span<const std::string> args, Duration timeout) const {
  auto reply = client.EvalSha(sha1_, keys, args, timeout);
  if (reply) return reply;
  auto server = reply.error().As<ServerError>();
  if (!server || !server->message().starts_with("NOSCRIPT")) return reply;
  return client.Eval(source_, keys, args, timeout);
}

}  // namespace zerra::redis
