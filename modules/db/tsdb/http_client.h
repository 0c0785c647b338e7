// The HTTP client of the server backends: libcurl easy handles kept in a pool,
// so concurrent requests each get a handle and connections are reused.
//
//   auto client = http::Client::New({.address = "http://127.0.0.1:8086", .timeout = 10s});
//   auto resp = (*client)->Do({.method = "POST", .path = "/query", .form = {{"q", "show databases"}}});
//
// Credentials travel only in headers, never in the URL, so no error text or log
// line can carry them.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/err.h"

namespace zerra::tsdb::http {

using Params = std::vector<std::pair<std::string, std::string>>;

struct Settings {
  std::string address;   // scheme, host and port: "http://127.0.0.1:8086"
  std::string username;  // basic authentication when not empty
  std::string password;
  std::string token;                     // "Authorization: Token <token>" when not empty
  std::chrono::milliseconds timeout{0};  // limit of each request; 0: none
  size_t maxBody = size_t{256} << 20;    // largest answer Do reads
};

struct Request {
  std::string method = "GET";
  std::string path;  // "/query"
  Params params;     // the URL's query
  Params form;       // an url-encoded body when not empty
  std::string body;  // the raw body otherwise
  std::string contentType;
  Params headers;
  std::optional<std::chrono::milliseconds> timeout;  // replaces the settings' limit; 0: none
  // Called once when the answer's headers have all arrived, before its body.
  std::function<void(long status)> onHeaders{};
};

struct Response {
  long status = 0;
  std::string body;
  std::string contentType;
};

// Sees every request before it is sent.
using Observer = std::function<void(const Request&)>;
// Gets the answer's status and each piece of its body as it arrives; false stops reading.
using BodyReader = std::function<bool(long status, std::string_view chunk)>;

class Client {
 public:
  static Result<std::shared_ptr<Client>> New(Settings settings);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The whole answer; a failure to reach the server or a larger body than the
  // settings allow is an error, any status is not.
  Result<Response> Do(const Request& req);
  // Hands the body over as it arrives; gives the status.
  Result<long> Stream(const Request& req, const BodyReader& reader);

  // Requests after closing fail; requests under way finish.
  Err Close();
  void SetObserver(Observer observer);
  const std::string& address() const { return settings_.address; }

 private:
  struct Handle;
  explicit Client(Settings settings) : settings_(std::move(settings)) {}
  Result<long> perform(const Request& req, size_t limit, const BodyReader& reader, std::string* contentType);
  Result<Handle*> take();
  void give(Handle* h);

  const Settings settings_;
  std::mutex mu_;
  std::vector<Handle*> idle_;
  bool closed_ = false;
  Observer observer_;
};

// Percent-encodes all but the unreserved characters.
std::string Escape(std::string_view s);
// "a=1&b=2" with both sides escaped.
std::string Encode(const Params& params);

}  // namespace zerra::tsdb::http
