/*
 * Serves a small part of the InfluxDB 2.x HTTP API from memory. The constructor registers the
 * routes, Start binds and runs the server on its own thread, and Stop ends it. Requests pass
 * through one wrapper that records them, applies a scripted delay, checks the token where the
 * route asks for it, and then gives either the scripted answer or the route's own. Test calls and
 * server threads share the data under mu_, which is not held while an answer sleeps, waits on a
 * gate or runs the query hook.
 */
#include "testing/influx2/fake.h"

#include <httplib.h>
#include <strings.h>

#include <algorithm>
#include <cstdio>

#include "base/printf.h"

namespace zerra::testing {

namespace {

// 64 MiB; httplib refuses a larger body itself, before a route handler sees it.
constexpr size_t kMaxBody = size_t{64} << 20;

void jsonAnswer(httplib::Response& res, int status, const json::Value& v) {
  res.status = status;
  res.set_content(json::Marshal(v), "application/json; charset=utf-8");
}

void fail(httplib::Response& res, int status, const std::string& code, const std::string& message) {
  jsonAnswer(res, status, {{"code", code}, {"message", message}});
}

json::Value bucketJson(const Influx2Bucket& b) {
  return {{"id", b.id}, {"orgID", b.orgID}, {"name", b.name}, {"retentionRules", b.retentionRules}};
}

// Copies everything out, because the recorded request outlives the httplib one.
Influx2Request record(const httplib::Request& req) {
  Influx2Request r{req.method, req.path, {}, {}, req.body};
  for (const auto& [k, v] : req.params) r.params.emplace(k, v);
  for (const auto& [k, v] : req.headers) r.headers.emplace(k, v);
  return r;
}

}  // namespace

std::string Influx2Request::Param(const std::string& name) const {
  auto it = params.find(name);
  return it == params.end() ? "" : it->second;
}

std::string Influx2Request::Header(const std::string& name) const {
  // HTTP header names ignore case but the map's order does not, so a find() could miss
  // "authorization"; hence the scan. With repeated headers the first match wins.
  for (const auto& [k, v] : headers) {
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
  }
  return "";
}

void Influx2Gate::Open() {
  {
    std::lock_guard lock(mu_);
    // Never reset, so a Wait that comes after Open returns at once, and one Open releases every
    // waiter.
    open_ = true;
  }
  cv_.notify_all();
}

void Influx2Gate::Wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return open_; });
}

Influx2Fake::Influx2Fake(Influx2FakeOptions options)
    : options_(std::move(options)), srv_(std::make_unique<httplib::Server>()) {
  srv_->set_payload_max_length(kMaxBody);
  routes();
}

Influx2Fake::~Influx2Fake() {
  Stop();
}

Result<int> Influx2Fake::Start() {
  if (options_.port == 0) {
    port_ = srv_->bind_to_any_port(options_.bind);
  } else if (srv_->bind_to_port(options_.bind, options_.port)) {
    port_ = options_.port;
  }
  // Covers both branches: bind_to_any_port gives a negative number on failure, and a failed
  // bind_to_port leaves port_ at 0.
  if (port_ <= 0) return Fail(Errorf("cannot listen on %s:%d", options_.bind, options_.port));
  // The bound socket queues connections that come before the thread listens.
  thread_ = std::thread([this] { srv_->listen_after_bind(); });
  return port_;
}

// The order matters: held answers must be released before the join, or a handler waiting on a gate
// would keep the server thread from ending. Setting stopping_ and copying gates_ under one lock
// leaves no gap, since newGate opens by itself any gate made afterwards. A second call finds the
// thread no longer joinable and skips the join.
void Influx2Fake::Stop() {
  std::vector<std::shared_ptr<Influx2Gate>> gates;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    gates = gates_;
  }
  cv_.notify_all();
  for (const auto& g : gates) g->Open();
  srv_->stop();
  if (thread_.joinable()) thread_.join();
}

// The caller holds mu_, which guards nextID_. Ids are 16 hex digits, so the first is
// "0000000000000001", and the buffer has room for the closing NUL.
std::string Influx2Fake::newID() {
  char id[17];
  std::snprintf(id, sizeof id, "%016llx", static_cast<unsigned long long>(nextID_++));
  return id;
}

// Adding a name that exists gives back its present id rather than making a second organisation.
std::string Influx2Fake::AddOrg(const std::string& name) {
  std::lock_guard lock(mu_);
  if (const Org* o = orgByName(name)) return o->id;
  orgs_.push_back({newID(), name});
  return orgs_.back().id;
}

std::string Influx2Fake::AddBucket(const std::string& org, const std::string& name) {
  // Has to run before the lock below: AddOrg takes mu_ itself, and a std::mutex cannot be locked
  // twice by one thread.
  const std::string orgID = AddOrg(org);
  std::lock_guard lock(mu_);
  buckets_.push_back({newID(), orgID, name});
  return buckets_.back().id;
}

// Matches by name alone, so buckets of that name go from every organisation. Text already written
// stays readable through Written.
void Influx2Fake::RemoveBucket(const std::string& name) {
  std::lock_guard lock(mu_);
  std::erase_if(buckets_, [&](const Influx2Bucket& b) { return b.name == name; });
}

std::optional<Influx2Bucket> Influx2Fake::Bucket(const std::string& name) const {
  std::lock_guard lock(mu_);
  for (const auto& b : buckets_) {
    if (b.name == name) return b;
  }
  return std::nullopt;
}

std::string Influx2Fake::Written(const std::string& org, const std::string& bucket) const {
  std::lock_guard lock(mu_);
  // Keyed by the organisation's name, not its id, the same pair that the write route stores under.
  auto it = written_.find({org, bucket});
  return it == written_.end() ? "" : it->second;
}

std::vector<Influx2Request> Influx2Fake::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<Influx2Request> Influx2Fake::Take() {
  std::lock_guard lock(mu_);
  // Copying and emptying happen under one lock, so no request arriving in between is lost.
  return std::exchange(requests_, {});
}

void Influx2Fake::Script(const std::string& method, const std::string& route, Influx2Script script) {
  std::lock_guard lock(mu_);
  // A later script for the same method and route replaces the earlier one.
  scripts_[{method, route}] = std::move(script);
}

void Influx2Fake::ClearScripts() {
  std::lock_guard lock(mu_);
  scripts_.clear();
}

void Influx2Fake::ScriptNextQuery(std::string csv) {
  std::lock_guard lock(mu_);
  nextQueries_.push_back(std::move(csv));
}

void Influx2Fake::ScriptQuery(const std::string& text, std::string csv) {
  std::lock_guard lock(mu_);
  queryAnswers_[text] = std::move(csv);
}

// The caller holds mu_. Every gate is also kept in gates_, because a query pops it from its queue
// before waiting and Stop must still be able to reach it.
std::shared_ptr<Influx2Gate> Influx2Fake::newGate() {
  auto g = std::make_shared<Influx2Gate>();
  gates_.push_back(g);
  if (stopping_) g->Open();
  return g;
}

std::shared_ptr<Influx2Gate> Influx2Fake::HoldNextQueryBody() {
  std::lock_guard lock(mu_);
  bodyGates_.push_back(newGate());
  return bodyGates_.back();
}

std::shared_ptr<Influx2Gate> Influx2Fake::HoldNextQueryHeaders() {
  std::lock_guard lock(mu_);
  headerGates_.push_back(newGate());
  return headerGates_.back();
}

void Influx2Fake::OnQuery(std::function<void(const Influx2Request&)> hook) {
  std::lock_guard lock(mu_);
  onQuery_ = std::move(hook);
}

// Call without mu_ held. The wait releases the mutex, so other requests go on meanwhile, and Stop
// cuts the delay short through cv_.
void Influx2Fake::sleepFor(std::chrono::milliseconds d) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, d, [this] { return stopping_; });
}

// The pointer is good only while mu_ stays held, because adding an organisation may move the
// elements of orgs_.
const Influx2Fake::Org* Influx2Fake::orgByName(const std::string& name) const {
  for (const auto& o : orgs_) {
    if (o.name == name) return &o;
  }
  return nullptr;
}

const Influx2Fake::Org* Influx2Fake::orgOf(const Influx2Request& r) const {
  const std::string id = r.Param("orgID");
  for (const auto& o : orgs_) {
    // A non-empty orgID decides alone, even if org names another organisation; the name counts
    // only when orgID is missing or empty.
    if (!id.empty() ? o.id == id : o.name == r.Param("org")) return &o;
  }
  return nullptr;
}

void Influx2Fake::routes() {
  // Every route records its request, checks the token and applies a script first.
  using Handler = std::function<void(const Influx2Request&, httplib::Response&)>;
  // Recording comes first, so requests refused with 401 show up in Requests too. The token check
  // comes before a scripted status: with a 503 scripted, a request without the token still waits
  // out the delay and then gets 401.
  auto route = [this](std::string method, std::string name, bool auth, Handler h) {
    // Method, name and handler are captured by value because the server calls this long after
    // routes() has returned.
    return [this, method, name, auth, h](const httplib::Request& req, httplib::Response& res) {
      Influx2Request r = record(req);
      std::optional<Influx2Script> script;
      {
        std::lock_guard lock(mu_);
        requests_.push_back(r);
        if (auto it = scripts_.find({method, name}); it != scripts_.end()) script = it->second;
      }
      if (script && script->delay.count() > 0) sleepFor(script->delay);
      if (auth && r.Header("Authorization") != "Token " + options_.token) {
        return fail(res, 401, "unauthorized", "unauthorized access");
      }
      if (script && script->status != 0) {
        res.status = script->status;
        res.set_content(script->body, script->contentType.c_str());
        return;
      }
      h(r, res);
    };
  };
  auto add = [&](const std::string& method, const std::string& path, bool auth, Handler h) {
    auto handler = route(method, path, auth, std::move(h));
    // httplib gets a regular expression that matches one path segment, while scripts are still
    // looked up under the literal "{id}" path.
    const std::string pattern = path == "/api/v2/buckets/{id}" ? R"(/api/v2/buckets/([^/]+))" : path;
    if (method == "GET") srv_->Get(pattern, handler);
    if (method == "POST") srv_->Post(pattern, handler);
    if (method == "PATCH") srv_->Patch(pattern, handler);
  };

  add("GET", "/ping", false, [](const Influx2Request&, httplib::Response& res) { res.status = 204; });

  add("GET", "/api/v2/orgs", true, [this](const Influx2Request& r, httplib::Response& res) {
    std::lock_guard lock(mu_);
    json::Value list = json::Value::array();
    const std::string want = r.Param("org");
    for (const auto& o : orgs_) {
      if (want.empty() || o.name == want) list.push_back({{"id", o.id}, {"name", o.name}});
    }
    jsonAnswer(res, 200, {{"orgs", list}});
  });

  add("GET", "/api/v2/buckets", true, [this](const Influx2Request& r, httplib::Response& res) {
    std::lock_guard lock(mu_);
    json::Value list = json::Value::array();
    const std::string want = r.Param("name");
    for (const auto& b : buckets_) {
      if (want.empty() || b.name == want) list.push_back(bucketJson(b));
    }
    jsonAnswer(res, 200, {{"buckets", list}});
  });

  add("POST", "/api/v2/buckets", true, [this](const Influx2Request& r, httplib::Response& res) {
    auto body = json::Parse(r.body);
    // The null default makes a missing field and one of the wrong type fail the same check, so the
    // conversions to string below cannot throw.
    if (!body || !body->is_object() || !body->value("orgID", json::Value()).is_string() ||
        !body->value("name", json::Value()).is_string()) {
      return fail(res, 400, "invalid", "a bucket needs orgID and name");
    }
    Influx2Bucket b{"", (*body)["orgID"], (*body)["name"],
                    body->value("retentionRules", json::Value::array())};
    std::lock_guard lock(mu_);
    if (std::none_of(orgs_.begin(), orgs_.end(), [&](const Org& o) { return o.id == b.orgID; })) {
      return fail(res, 404, "not found", "organization not found");
    }
    for (const auto& other : buckets_) {
      // Names are unique per organisation only; the same name in another one is accepted.
      if (other.name == b.name && other.orgID == b.orgID) {
        return fail(res, 422, "conflict", "bucket with name " + b.name + " already exists");
      }
    }
    // Taken after the checks, so a refused creation uses up no id.
    b.id = newID();
    buckets_.push_back(b);
    jsonAnswer(res, 201, bucketJson(b));
  });

  add("PATCH", "/api/v2/buckets/{id}", true, [this](const Influx2Request& r, httplib::Response& res) {
    const std::string id = r.path.substr(r.path.rfind('/') + 1);
    auto body = json::Parse(r.body);
    if (!body || !body->is_object()) return fail(res, 400, "invalid", "the body is not a JSON object");
    std::lock_guard lock(mu_);
    for (auto& b : buckets_) {
      if (b.id != id) continue;
      // A field that is absent or of another type leaves the stored value as it is, and the answer
      // shows the bucket after the update.
      if (auto n = body->find("name"); n != body->end() && n->is_string()) b.name = *n;
      if (auto rr = body->find("retentionRules"); rr != body->end() && rr->is_array()) b.retentionRules = *rr;
      return jsonAnswer(res, 200, bucketJson(b));
    }
    fail(res, 404, "not found", "bucket not found");
  });

  add("POST", "/api/v2/write", true, [this](const Influx2Request& r, httplib::Response& res) {
    std::lock_guard lock(mu_);
    const Org* org = orgOf(r);
    if (!org) return fail(res, 404, "not found", "organization not found");
    const std::string name = r.Param("bucket");
    if (std::none_of(buckets_.begin(), buckets_.end(),
                     [&](const Influx2Bucket& b) { return b.name == name && b.orgID == org->id; })) {
      return fail(res, 404, "not found", "bucket \"" + name + "\" not found");
    }
    // Bodies are appended as sent, with no separator and no parsing, so line breaks between writes
    // must come from the client.
    written_[{org->name, name}] += r.body;
    res.status = 204;
  });

  add("POST", "/api/v2/delete", true, [this](const Influx2Request& r, httplib::Response& res) {
    auto body = json::Parse(r.body);
    if (!body || !body->is_object() || !body->contains("start") || !body->contains("stop")) {
      return fail(res, 400, "invalid", "a delete needs start and stop");
    }
    std::lock_guard lock(mu_);
    // Only the request is checked; written_ keeps its text after a delete.
    if (!orgOf(r)) return fail(res, 404, "not found", "organization not found");
    res.status = 204;
  });

  add("POST", "/api/v2/query", true, [this](const Influx2Request& r, httplib::Response& res) {
    auto body = json::Parse(r.body);
    if (!body || !body->is_object() || !body->value("query", json::Value()).is_string()) {
      return fail(res, 400, "invalid", "a query needs a query text");
    }
    const std::string text = (*body)["query"];
    std::string csv;
    std::shared_ptr<Influx2Gate> headerGate, bodyGate;
    std::function<void(const Influx2Request&)> hook;
    {
      std::lock_guard lock(mu_);
      // An unknown organisation returns before anything is popped, so scripted answers and gates
      // remain for the next query.
      if (!orgOf(r)) return fail(res, 404, "not found", "organization not found");
      // An answer tied to this exact text wins and leaves the queue untouched. With neither a
      // match nor a queued answer, csv stays empty and the query still gets 200.
      if (auto it = queryAnswers_.find(text); it != queryAnswers_.end()) {
        csv = it->second;
      } else if (!nextQueries_.empty()) {
        csv = std::move(nextQueries_.front());
        nextQueries_.pop_front();
      }
      // Each gate holds one query; a query may take one of both kinds and then waits for its
      // headers first.
      if (!headerGates_.empty()) {
        headerGate = headerGates_.front();
        headerGates_.pop_front();
      }
      if (!bodyGates_.empty()) {
        bodyGate = bodyGates_.front();
        bodyGates_.pop_front();
      }
      hook = onQuery_;
    }
    // Runs on a copy and without mu_, so the hook may call methods that lock it, such as Requests
    // or ScriptNextQuery.
    if (hook) hook(r);
    if (headerGate) headerGate->Wait();
    res.status = 200;
    if (!bodyGate) {
      res.set_content(csv, "text/csv; charset=utf-8");
      return;
    }
    // httplib calls the provider after the handler has returned, when the headers are out. It
    // therefore owns a copy of the CSV and a share of the gate, and done() ends the chunked body.
    res.set_chunked_content_provider("text/csv; charset=utf-8",
                                     [csv, bodyGate](size_t, httplib::DataSink& sink) {
                                       bodyGate->Wait();
                                       sink.write(csv.data(), csv.size());
                                       sink.done();
                                       return true;
                                     });
  });
}

}  // namespace zerra::testing
