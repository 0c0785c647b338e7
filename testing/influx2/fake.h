// A fake of the InfluxDB 2.x HTTP API, for development and tests only: it keeps
// organisations, buckets and written line-protocol bodies in memory, answers
// queries with annotated CSV that a test scripts, and records every request.
//
//   zerra::testing::Influx2Fake fake({.token = "t"});
//   ASSERT_TRUE(fake.Start());
//   fake.AddBucket("org", "b");
//   conf.Url = fake.address();
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/err.h"
#include "base/json.h"

namespace httplib {
class Server;
}

namespace zerra::testing {

struct Influx2FakeOptions {
  std::string token = "fake-token";  // "Authorization: Token <token>"; other requests get 401
  std::string bind = "127.0.0.1";
  int port = 0;  // 0: any free port
};

// One request as the fake received it.
struct Influx2Request {
  std::string method{};
  std::string path{};
  std::multimap<std::string, std::string> params{};
  std::multimap<std::string, std::string> headers{};
  std::string body{};

  std::string Param(const std::string& name) const;
  std::string Header(const std::string& name) const;
};

// What a route answers instead of its own answer. A status of 0 keeps the
// route's own answer and only applies the delay.
struct Influx2Script {
  int status = 0;
  std::string body{};
  std::string contentType = "application/json; charset=utf-8";
  std::chrono::milliseconds delay{0};  // before the headers are sent
};

// A gate a test opens; until then an answer that waits on it holds back. The
// fake opens every gate when it stops.
class Influx2Gate {
 public:
  void Open();
  void Wait();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

struct Influx2Bucket {
  std::string id{};
  std::string orgID{};
  std::string name{};
  json::Value retentionRules = json::Value::array();  // as the last creation or update sent them
};

class Influx2Fake {
 public:
  explicit Influx2Fake(Influx2FakeOptions options = {});
  ~Influx2Fake();
  Influx2Fake(const Influx2Fake&) = delete;
  Influx2Fake& operator=(const Influx2Fake&) = delete;

  // Binds and serves on a thread of its own; gives the port.
  Result<int> Start();
  // Stops serving, wakes held-back answers and joins the thread. Idempotent.
  void Stop();

  int port() const { return port_; }
  std::string address() const { return options_.bind + ":" + std::to_string(port_); }
  const std::string& token() const { return options_.token; }

  // Data. An organisation that does not exist yet is made by AddBucket.
  std::string AddOrg(const std::string& name);
  std::string AddBucket(const std::string& org, const std::string& name);
  void RemoveBucket(const std::string& name);
  std::optional<Influx2Bucket> Bucket(const std::string& name) const;
  // The line-protocol bodies written to a bucket of an organisation, joined.
  std::string Written(const std::string& org, const std::string& bucket) const;

  // Every request in order of arrival; Take also forgets them.
  std::vector<Influx2Request> Requests() const;
  std::vector<Influx2Request> Take();

  // Answers every later request of method and path (a route's own path, such as
  // "/api/v2/buckets/{id}") as scripted, until ClearScripts.
  void Script(const std::string& method, const std::string& route, Influx2Script script);
  void ClearScripts();
  // The annotated CSV of the next query without a text of its own (in order).
  void ScriptNextQuery(std::string csv);
  // The annotated CSV of every query with exactly this text.
  void ScriptQuery(const std::string& text, std::string csv);
  // The next query answer sends its headers, then holds its body until the gate opens.
  std::shared_ptr<Influx2Gate> HoldNextQueryBody();
  // The next query answer holds its headers until the gate opens.
  std::shared_ptr<Influx2Gate> HoldNextQueryHeaders();
  // Called when a query has arrived (after it is recorded), before it is answered.
  void OnQuery(std::function<void(const Influx2Request&)> hook);

 private:
  struct Org {
    std::string id;
    std::string name;
  };
  void routes();
  const Org* orgByName(const std::string& name) const;
  const Org* orgOf(const Influx2Request& r) const;
  std::string newID();
  std::shared_ptr<Influx2Gate> newGate();
  void sleepFor(std::chrono::milliseconds d);

  Influx2FakeOptions options_;
  std::unique_ptr<httplib::Server> srv_;
  std::thread thread_;
  int port_ = 0;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  uint64_t nextID_ = 1;
  std::vector<Org> orgs_;
  std::vector<Influx2Bucket> buckets_;
  std::map<std::pair<std::string, std::string>, std::string> written_;
  std::vector<Influx2Request> requests_;
  std::map<std::pair<std::string, std::string>, Influx2Script> scripts_;
  std::deque<std::string> nextQueries_;
  std::map<std::string, std::string> queryAnswers_;
  std::deque<std::shared_ptr<Influx2Gate>> bodyGates_;
  std::deque<std::shared_ptr<Influx2Gate>> headerGates_;
  std::vector<std::shared_ptr<Influx2Gate>> gates_;  // every gate handed out
  std::function<void(const Influx2Request&)> onQuery_;
};

}  // namespace zerra::testing
