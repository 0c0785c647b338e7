// The MongoDB client both stores use (documents and time series): a pool of client
// connections to one server (libmongoc; a single client is not safe across threads),
// deadlines for each operation, and connecting with the configured address and
// credentials. Errors never hold the password.
#pragma once

#include <mongoc/mongoc.h>

#include <chrono>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/err.h"
#include "base/printf.h"
#include "base/text.h"
#include "modules/db/dbconfig/dbconfig.h"

namespace zerra::docdb {

inline constexpr int32_t kNamespaceNotFound = 26;

template <auto Destroy>
struct Free {
  template <class T>
  void operator()(T* p) const noexcept {
    Destroy(p);
  }
};
using UriPtr = std::unique_ptr<mongoc_uri_t, Free<mongoc_uri_destroy>>;
using DatabasePtr = std::unique_ptr<mongoc_database_t, Free<mongoc_database_destroy>>;
using CollectionPtr = std::unique_ptr<mongoc_collection_t, Free<mongoc_collection_destroy>>;
using CursorPtr = std::unique_ptr<mongoc_cursor_t, Free<mongoc_cursor_destroy>>;

inline Err MongoError(const bson_error_t& e) {
  return Err::New(e.message);
}

inline bool IsNamespaceNotFound(const bson_error_t& e) {
  return e.domain == MONGOC_ERROR_SERVER && e.code == kNamespaceNotFound;
}

// libmongoc takes names as C strings: a NUL byte would silently cut them short.
inline Err CheckName(std::string_view what, std::string_view name) {
  if (name.find('\0') != std::string_view::npos)
    return Errorf("invalid %s name %q: it must not hold a NUL byte", what, name);
  return {};
}

// The time an operation may take, measured on the provider's clock; none without useTimeout.
class Deadline {
 public:
  Deadline(const Clock& clock, bool on, Duration limit)
      : clock_(clock), on_(on), limit_(limit), end_(on ? clock.DeadlineAfter(limit) : Duration::zero()) {}

  bool on() const { return on_; }
  Duration Remaining() const { return on_ ? end_ - clock_.Monotonic() : Duration::max(); }
  Err Exceeded() const { return Errorf("deadline of %s exceeded", FormatDuration(limit_)); }
  Err Check() const { return on_ && Remaining() <= Duration::zero() ? Exceeded() : Err{}; }
  // What a failed driver call reports: the deadline's error once it has passed (the
  // socket gave up because the time was up), else the driver's own.
  Err Failed(const bson_error_t& e) const {
    return on_ && Remaining() <= Duration::zero() ? Exceeded() : MongoError(e);
  }
  Duration limit() const { return limit_; }
  // Tells the server how long it may take; an error when the time is already up.
  Err AddMaxTime(bson_t* cmd) const {
    if (!on_) return {};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(Remaining()).count();
    if (left <= 0) return Exceeded();
    return bson_append_int64(cmd, "maxTimeMS", -1, left) ? Err{} : Err::New("cannot set maxTimeMS");
  }

 private:
  const Clock& clock_;
  bool on_;
  Duration limit_;
  Duration end_;
};

// The pools of one provider. Operations hold a shared lock while they use a client,
// so disconnecting waits for them and later ones are refused. With deadlines there is
// one pool per socket timeout, so that no call waits on a silent server longer than
// its deadline (the driver of this version sets the timeout per pool only).
class MongoClient {
 public:
  using Pools = std::vector<std::pair<Duration, mongoc_client_pool_t*>>;  // ascending socket timeouts

  MongoClient(Pools pools, const Clock& clock) : pools_(std::move(pools)), clock_(clock) {}
  ~MongoClient() { destroy(); }
  MongoClient(const MongoClient&) = delete;
  MongoClient& operator=(const MongoClient&) = delete;

  const Clock& clock() const { return clock_; }

  // A client of a pool for the length of one operation.
  class Lease {
   public:
    Lease(std::shared_lock<std::shared_timed_mutex> lock, mongoc_client_pool_t* pool, mongoc_client_t* client)
        : lock_(std::move(lock)), pool_(pool), client_(client) {}
    ~Lease() {
      if (client_) mongoc_client_pool_push(pool_, client_);
    }
    Lease(Lease&& o) noexcept
        : lock_(std::move(o.lock_)), pool_(o.pool_), client_(std::exchange(o.client_, nullptr)) {}
    Lease& operator=(Lease&&) = delete;
    mongoc_client_t* get() const { return client_; }

   private:
    std::shared_lock<std::shared_timed_mutex> lock_;
    mongoc_client_pool_t* pool_;
    mongoc_client_t* client_;
  };

  // Under a deadline: the pool whose socket timeout fits the deadline, polled rather
  // than waited on.
  Result<Lease> Acquire(const Deadline& d) {
    std::shared_lock lock(mu_);
    if (pools_.empty()) return Fail(Err::New("client is disconnected"));
    if (!d.on())
      return Lease(std::move(lock), pools_.back().second, mongoc_client_pool_pop(pools_.back().second));
    mongoc_client_pool_t* pool = pools_.front().second;
    for (const auto& [timeout, p] : pools_)
      if (timeout <= d.limit()) pool = p;
    mongoc_client_t* client;
    Duration pause = std::chrono::milliseconds(1);
    while (!(client = mongoc_client_pool_try_pop(pool))) {
      if (d.Remaining() <= Duration::zero())
        return Fail(Errorf("waiting for a connection: %w", d.Exceeded()));
      std::this_thread::sleep_for(std::min(pause, d.Remaining()));
      pause = std::min<Duration>(pause * 2, std::chrono::milliseconds(50));
    }
    return Lease(std::move(lock), pool, client);
  }

  Err Close(const Deadline& d) {
    std::unique_lock lock(mu_, std::defer_lock);
    if (!d.on()) {
      lock.lock();
    } else if (!lock.try_lock_for(std::max(d.Remaining(), Duration::zero()))) {
      return Errorf("disconnecting from mongodb: %w", d.Exceeded());
    }
    destroy();
    return {};
  }

 private:
  void destroy() {
    for (const auto& [timeout, pool] : pools_) mongoc_client_pool_destroy(pool);
    pools_.clear();
  }

  std::shared_timed_mutex mu_;
  Pools pools_;
  const Clock& clock_;
};

using ClientPtr = std::shared_ptr<MongoClient>;

struct MongoConnectOptions {
  // With useTimeout, one pool per socket timeout (ascending), so that no call waits
  // on a silent server longer than its deadline; a call takes the largest that fits.
  std::vector<Duration> socketTimeouts;
  Duration pingDeadline = std::chrono::seconds(10);
  bool pingAlwaysBounded = false;  // the ping has its deadline even without useTimeout
};

// Connects to the server of a "mongodb" configuration (Url: host and port, with
// optional connection options; user and password authenticate against "admin",
// directly to that one server) and pings it: "failed pinging mongodb: %v".
Result<ClientPtr> ConnectMongo(const dbconfig::DBConf& conf, bool useTimeout, const Clock& clock,
                               const MongoConnectOptions& options);

}  // namespace zerra::docdb
