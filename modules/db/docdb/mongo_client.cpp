#include "modules/db/docdb/mongo_client.h"

#include <mutex>

#include "base/redact.h"
#include "modules/db/docdb/mongo_query.h"

namespace zerra::docdb {
namespace {

using dbconfig::DBConf;

constexpr int32_t kServerSelectionTimeoutMS = 5000;

// Texts of the address that must not show up in a message: values of secret options,
// and options without "=" (where a secret holding "&" was cut, the driver names the rest).
std::vector<std::string> SecretFragments(std::string_view url) {
  std::vector<std::string> out;
  const size_t q = url.find('?');
  if (q == std::string_view::npos) return out;
  std::string_view query = url.substr(q + 1);
  while (!query.empty()) {
    const size_t end = query.find_first_of("&;");
    const std::string_view option = query.substr(0, end);
    const size_t eq = option.find('=');
    if (eq == std::string_view::npos) {
      out.emplace_back(option);
    } else if (SecretOption(option.substr(0, eq))) {
      out.emplace_back(option.substr(eq + 1));
    }
    if (end == std::string_view::npos) break;
    query.remove_prefix(end + 1);
  }
  return out;
}

// Whatever libmongoc or an address reports, the password never reaches an error text.
// (Secrets of one or two characters would match ordinary words; they are not looked for.)
Err Scrubbed(std::string text, const DBConf& conf) {
  std::vector<std::string> secrets = SecretFragments(conf.Url);
  secrets.push_back(conf.Password);
  secrets.push_back(PercentEncode(conf.Password));
  for (const std::string& secret : secrets)
    if (secret.size() >= 3)
      for (size_t at = 0; (at = text.find(secret, at)) != std::string::npos; at += 5)
        text.replace(at, secret.size(), "xxxxx");
  return Err::New(std::move(text));
}

// The driver checks the options (an authentication mechanism needs a user) while it
// reads the address, so the configured credentials go into the text it reads,
// escaped, in place of any user information the address holds. The text is never shown.
std::string DriverAddress(const DBConf& conf) {
  std::string_view rest = conf.Url;
  const size_t at = rest.substr(0, rest.find('?')).rfind('@');
  if (at != std::string_view::npos) rest.remove_prefix(at + 1);
  std::string out = "mongodb://";
  if (!conf.Username.empty()) out += PercentEncode(conf.Username) + ":" + PercentEncode(conf.Password) + "@";
  out += rest;
  return out;
}

// `socketTimeout` applies when useTimeout is set.
Result<UriPtr> MakeUri(const DBConf& conf, bool useTimeout, Duration socketTimeout) {
  if (conf.Username.find('\0') != std::string::npos || conf.Password.find('\0') != std::string::npos)
    return Fail(
        Err::New("invalid mongodb credentials: user name and password must be UTF-8 text without NUL"));
  bson_error_t error;
  UriPtr uri(mongoc_uri_new_with_error(DriverAddress(conf).c_str(), &error));
  if (!uri)
    return Fail(
        Scrubbed(Sprintf("invalid mongodb address %s: %s", RedactAddress(conf.Url), error.message), conf));
  bool ok = mongoc_uri_set_auth_source(uri.get(), "admin") &&
            mongoc_uri_set_option_as_bool(uri.get(), MONGOC_URI_DIRECTCONNECTION, true);
  // Under a deadline a call is tried once: a retry would start over with the time used up.
  if (useTimeout)
    ok = ok &&
         mongoc_uri_set_option_as_int32(
             uri.get(), MONGOC_URI_SOCKETTIMEOUTMS,
             static_cast<int32_t>(
                 std::chrono::duration_cast<std::chrono::milliseconds>(socketTimeout).count())) &&
         mongoc_uri_set_option_as_int32(uri.get(), MONGOC_URI_SERVERSELECTIONTIMEOUTMS,
                                        kServerSelectionTimeoutMS) &&
         mongoc_uri_set_option_as_bool(uri.get(), MONGOC_URI_RETRYREADS, false) &&
         mongoc_uri_set_option_as_bool(uri.get(), MONGOC_URI_RETRYWRITES, false);
  if (!ok) return Fail(Err::New("cannot set the mongodb connection options"));
  return uri;
}

Err Ping(MongoClient& client, const Deadline& d) {
  BsonDoc cmd = NewBsonDoc();
  if (!bson_append_int32(cmd.get(), "ping", -1, 1)) return Err::New("cannot build ping");
  if (Err e = d.AddMaxTime(cmd.get())) return e;
  auto lease = client.Acquire(d);
  if (!lease) return lease.error();
  bson_t reply;
  bson_error_t error;
  const bool ok = mongoc_client_command_simple(lease->get(), "admin", cmd.get(), nullptr, &reply, &error);
  bson_destroy(&reply);
  return ok ? Err{} : d.Failed(error);
}

Result<ClientPtr> Connect(const DBConf& conf, bool useTimeout, const Clock& clock,
                          const MongoConnectOptions& options) {
  MongoClient::Pools pools;
  auto release = [&] {
    for (const auto& [timeout, pool] : pools) mongoc_client_pool_destroy(pool);
  };
  for (Duration timeout : options.socketTimeouts) {
    auto uri = MakeUri(conf, useTimeout, timeout);
    if (!uri) {
      release();
      return Fail(uri.error());
    }
    bson_error_t error;
    mongoc_client_pool_t* pool = mongoc_client_pool_new_with_error(uri->get(), &error);
    if (!pool) {
      release();
      return Fail(MongoError(error));
    }
    mongoc_client_pool_set_error_api(pool, MONGOC_ERROR_API_VERSION_2);
    mongoc_client_pool_set_appname(pool, "zerra");
    pools.emplace_back(timeout, pool);
    if (!useTimeout) break;  // without deadlines one pool serves every call
  }
  if (pools.empty()) return Fail(Err::New("no mongodb connection pool configured"));
  auto client = std::make_shared<MongoClient>(std::move(pools), clock);
  const Deadline ping(clock, useTimeout || options.pingAlwaysBounded, options.pingDeadline);
  if (Err e = Ping(*client, ping)) return Fail(Errorf("failed pinging mongodb: %v", e));
  return client;
}

}  // namespace

Result<ClientPtr> ConnectMongo(const DBConf& conf, bool useTimeout, const Clock& clock,
                               const MongoConnectOptions& options) {
  static std::once_flag once;
  std::call_once(once, [] {
    mongoc_init();
    // The driver's own chatter (down to debug lines) stays out of the daemon's output.
    mongoc_log_set_handler(
        [](mongoc_log_level_t level, const char* domain, const char* message, void* data) {
          if (level <= MONGOC_LOG_LEVEL_WARNING) mongoc_log_default_handler(level, domain, message, data);
        },
        nullptr);
  });
  auto client = Connect(conf, useTimeout, clock, options);
  if (!client) return Fail(Scrubbed(client.error().Message(), conf));
  return client;
}

}  // namespace zerra::docdb
