// The HTTP front end over real HTTP, served by Start: the web interfaces'
// fallback and runtime configuration, static assets, plug-in mounts, the
// topology-file and bootstrap-script routes, the access log, and the server's
// limits.
#include "controller/api/restful/instance.h"

#include <httplib.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <filesystem>
#include <mutex>
#include <thread>

#include "base/json.h"
#include "common/error_handler.h"
#include "modules/errors/errors.h"
#include "testing/fixture/default_logs.h"
#include "testing/fixture/http_loopback.h"
#include "testing/fixture/log_env.h"
#include "testing/fixture/tempdir.h"

namespace zerra::restful {
namespace {

namespace pb = ::zerra_management;
using ::testing::HasSubstr;
using ::testing::Not;

// GoogleTest takes ownership of the environment, so nothing here deletes it. The constant exists
// so that the registration runs during static initialization, before the tests start.
const auto* const kLogEnv = ::testing::AddGlobalTestEnvironment(new zerra::testing::LogEnv);

// The head tags are upper case on purpose: the page gets its tag only if the search for the
// closing head tag ignores letter case.
constexpr char kIndex[] = "<html><HEAD><title>z</title></HEAD><body></body></html>";
// The exact text for the public base "/". Tests compare it byte for byte, so the key order and
// spacing are part of what they pin down.
constexpr char kTag[] =
    R"(<script>window.__ZERRA_RUNTIME_CONFIG__ = {"publicBase":"/","apiBase":"/api/v1","assetBase":"/api/v1/static/"};</script>)";

// The three operations the router's own routes call, and GetInfo; export of
// "block" waits until released.
class TestServer : public management::UnimplementedManagementServer {
 public:
  // Leaves no record, so a test can use "/api/v1/info" as a probe and still expect Calls() to be
  // empty afterwards.
  Result<pb::ControllerInfo> GetInfo(management::CallContext&, const pb::Empty&) override {
    return pb::ControllerInfo();
  }
  // Records before the token check, so Calls() also holds the calls that were then refused.
  Result<pb::Empty> ImportTopoFromFile(management::CallContext& ctx, const pb::NetworkTopo& req) override {
    Record("import " + req.raw_data(), ctx);
    if (Err e = Refuse(ctx)) return Fail(e);
    return pb::Empty();
  }
  // Notes only how many identifiers arrived and checks no token, so tests can call it with an
  // empty token or with none.
  Result<pb::Node_List> GetNodesByIds(management::CallContext& ctx, const pb::Node_GetReq& req) override {
    Record("nodes " + std::to_string(req.node_ids_size()), ctx);
    return pb::Node_List();
  }
  // The order decides the answer: record, block, token check, then the empty identifier. Record
  // locks mu_ itself and has to return before the lock below is taken, since std::mutex is not
  // recursive.
  Result<pb::NetworkTopo> ExportTopoFile(management::CallContext& ctx, const pb::Network_Id& req) override {
    Record("export " + req.network_id(), ctx);
    if (req.network_id() == "block") {
      std::unique_lock g(mu_);
      ++blocked_;
      cv_.notify_all();
      // The wait gives up mu_ while it sleeps, so further calls can still record themselves and
      // raise blocked_. Only this server thread is held.
      cv_.wait(g, [&] { return released_; });
    }
    if (Err e = Refuse(ctx)) return Fail(e);
    // Reached only with a token: an empty identifier without one answers token_missing instead.
    if (req.network_id().empty()) return Fail(common::NewError("shared.request.required_field_missing"));
    pb::NetworkTopo out;
    out.set_raw_data("networks: []\n");
    return out;
  }
  // Does not check the caller's token; what counts is the enrollment token in the request, and
  // "good" is the one value accepted.
  Result<pb::Enrollment_Script> FetchBootstrapScript(management::CallContext& ctx,
                                                     const pb::Enrollment_ScriptReq& req) override {
    Record("script " + req.token(), ctx);
    if (req.token() != "good")
      return Fail(common::NewError("zerra.enrollment.token_invalid", errors::WithReason("unknown token")));
    pb::Enrollment_Script out;
    out.set_content("#!/bin/sh\necho hi\n");
    // The node identifier and expiry are filled in so that BootstrapScript can prove that neither
    // shows up in a response header.
    out.set_node_id("node-7");
    out.set_cert_not_after(12345);
    return out;
  }

  // Returns a copy made under the lock, because server threads may append while the test looks at
  // the result.
  std::vector<std::string> Calls() {
    std::lock_guard g(mu_);
    return calls_;
  }
  std::vector<std::optional<std::string>> Tokens() {
    std::lock_guard g(mu_);
    return tokens_;
  }
  // blocked_ is never lowered, so n is the total number of "block" exports that have entered since
  // the start, not the number waiting now.
  void WaitBlocked(int n) {
    std::unique_lock g(mu_);
    cv_.wait(g, [&] { return blocked_ >= n; });
  }
  // Stays in force: a "block" export that arrives after this no longer waits.
  void Release() {
    std::lock_guard g(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  // Both lists grow under one lock, so entry i of tokens_ belongs to entry i of calls_. The token
  // stays optional to tell a missing header from an empty one.
  void Record(std::string call, management::CallContext& ctx) {
    std::lock_guard g(mu_);
    calls_.push_back(std::move(call));
    tokens_.push_back(ctx.Metadata("authorization"));
  }
  // Callers without a token are refused, as the handlers' caller check does.
  static Err Refuse(management::CallContext& ctx) {
    // A missing and an empty token are refused alike here, although Tokens() keeps them apart.
    if (ctx.Metadata("authorization").value_or("").empty())
      return common::NewError("shared.auth.token_missing");
    return Err();
  }

  // Guards all the fields below; cv_ signals changes of both blocked_ and released_.
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> calls_;
  std::vector<std::optional<std::string>> tokens_;
  int blocked_ = 0;
  bool released_ = false;
};

// A plug-in handler that answers its method and path, and counts its calls.
struct Plugin {
  // Shared with each handler made from this object, so the test reads the same counter that the
  // server's threads raise. It is atomic because those threads may run at the same time.
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
  commonapi::HttpHandler Handler(std::string name) const {
    // Captures copies of the name and of the counter's pointer, not this object, so the handler
    // does not depend on the Plugin's lifetime.
    return [name, calls = calls](const commonapi::HttpRequest& r) {
      ++*calls;
      commonapi::HttpResponse res;
      res.SetHeader("Content-Type", "text/plain");
      // Echoes the path and query as the plug-in gets them, which shows that the mount root is cut
      // off: "/service/a/x?k=v" comes back as "a PUT /x?k=v".
      res.Body = name + " " + r.Method + " " + r.Path + (r.RawQuery.empty() ? "" : "?" + r.RawQuery);
      return res;
    };
  }
};

// Gives each test its own web root, logs, management server and port. A test adjusts conf_ or the
// files first and then calls StartServer, because Start is handed the configuration at that point.
class FrontEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    web_.Write("zerra/index.html", kIndex);
    web_.Write("zerra/app.js", "console.log(1);\n");
    web_.Write("zerra/sub/inner.txt", "inner");
    // Lies beside the main interface's folder, not in it, so a request that climbs one level out
    // of "zerra" would find it.
    web_.Write("secret.txt", "top secret");
    web_.Write("a/index.html", "<p>plugin a</p>");
  }
  // Also runs after a failed ASSERT in the test body. Without the stop, destroying thread_ would
  // wait for a Start that never returns.
  void TearDown() override { StopServer(); }

  // Port 0 lets the system pick a free port, so tests can run side by side; the port really used
  // ends up in port_.
  void StartServer(const std::string& publicBase = "/", size_t maxBody = 1024,
                   const std::string& address = "127.0.0.1:0") {
    auto inst =
        NewInstance(srv_, controller::config::Web{.PublicBaseRaw = publicBase, .PublicBase = publicBase},
                    {.webRoot = web_.path()});
    ASSERT_TRUE(inst) << inst.error().Message();
    inst_ = std::move(*inst);
    // An Err converts to true when it holds an error, so ASSERT_FALSE means the mount succeeded.
    // All mounts come before the thread below calls Start.
    ASSERT_FALSE(inst_->AddService("a", a_.Handler("a")));
    ASSERT_FALSE(inst_->AddService("ab", ab_.Handler("ab")));
    // An empty handler is no error, yet the map checked next must not contain "none".
    ASSERT_FALSE(inst_->AddService("none", nullptr));
    ASSERT_EQ(inst_->services(),
              (std::map<std::string, std::string>{{"a", "/service/a"}, {"ab", "/service/ab"}}));
    stop_ = std::make_shared<StopHandle>();
    // The size and address are captured by value because the thread goes on after this function
    // has returned.
    thread_ = std::jthread([this, maxBody, address] {
      inst_->Start(address, conf_, {.maxBodyBytes = maxBody, .stop = stop_});
    });
    // Blocks until the port is bound, so tests need no retry loop. A Start that ended early
    // answers 0 and fails the next check.
    port_ = stop_->WaitServing();
    ASSERT_NE(port_, 0);
  }
  void StopServer() {
    // Makes a second call harmless: StartLogsItsLimitsAndItsEnd stops the server itself, and
    // TearDown then finds nothing to do.
    if (!stop_) return;
    stop_->Stop();
    // Assigning an empty jthread joins the old one, so Start has returned and logged its end once
    // this line is done. Stop has to come first, or the join would never finish.
    thread_ = {};
    stop_.reset();
  }

  // Makes a new client, and so a new connection, for each call; tests that need a kept-alive
  // connection build their own.
  httplib::Result Get(const std::string& path, httplib::Headers headers = {}) {
    httplib::Client c("127.0.0.1", port_);
    return c.Get(path, headers);
  }
  httplib::Result Post(const std::string& path, const std::string& body, httplib::Headers headers = {}) {
    httplib::Client c("127.0.0.1", port_);
    return c.Post(path, headers, body, "application/json");
  }
  // Sends the target byte for byte, so "..", "%2e%2e" and "%5c" reach the server without a client
  // library tidying them up. "Connection: close" asks the server to end the connection after its
  // answer.
  std::string Raw(const std::string& method, const std::string& target) {
    return zerra::testing::RawHttp(
        port_,
        method + " " + target + " HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  }
  size_t AccessLines() {
    const std::string alog = logs_.Read("alog");
    size_t n = 0;
    // Steps one byte past each hit before searching again, which cannot count a marker twice.
    for (size_t at = 0; (at = alog.find("[restful] ", at)) != std::string::npos; ++at) ++n;
    return n;
  }

  // The daemon's defaults, but for the connection cap (0: the server's own).
  controller::config::Restful conf_{.ReadHeaderTimeout = std::chrono::seconds(10)};
  // Members are destroyed in reverse order: thread_ is joined before stop_, inst_, srv_, the web
  // root and the logs go. Keep anything the serving thread uses declared above thread_.
  zerra::testing::DefaultLogs logs_;
  zerra::testing::TempDir web_{"zerra-web"};
  std::shared_ptr<TestServer> srv_ = std::make_shared<TestServer>();
  Plugin a_, ab_;
  std::unique_ptr<Instance> inst_;
  std::shared_ptr<StopHandle> stop_;
  std::jthread thread_;
  int port_ = 0;
};

// kIndex as the server should send it: two spaces, the tag and a newline go before the closing
// head tag, whose own upper case is kept. Change it together with kIndex.
std::string IndexWithTag(std::string_view tag = kTag) {
  return std::string("<html><HEAD><title>z</title>  ") + std::string(tag) + "\n</HEAD><body></body></html>";
}

TEST(RuntimeConfig, TagAndInjection) {
  EXPECT_EQ(runtimeConfigTag("/"), kTag);
  // An empty base counts as "/".
  EXPECT_EQ(runtimeConfigTag(""), kTag);
  EXPECT_EQ(
      runtimeConfigTag("/ui/"),
      R"(<script>window.__ZERRA_RUNTIME_CONFIG__ = {"publicBase":"/ui/","apiBase":"/ui/api/v1","assetBase":"/ui/api/v1/static/"};</script>)");
  EXPECT_THAT(runtimeConfigTag("/a<b>&/"), HasSubstr(R"("publicBase":"/a\u003cb\u003e\u0026/")"));
  EXPECT_EQ(injectRuntimeConfig("<p>no head</p>", "T"), "T\n<p>no head</p>");
  // The first closing tag wins, whatever its case, so the later lower-case one is left alone.
  EXPECT_EQ(injectRuntimeConfig("<head></HeAd></head>", "T"), "<head>  T\n</HeAd></head>");
  // An empty tag leaves the page untouched, without even the added newline.
  EXPECT_EQ(injectRuntimeConfig("<p>x</p>", ""), "<p>x</p>");
}

TEST(Fallback, PathsAndDescriptions) {
  // Only the last segment's extension counts, in any letter case: "/a.b/c.WOFF2" matches through
  // "WOFF2", not through the dot in its folder.
  for (const char* p : {"/index.html", "/assets/App.JS", "/x.webmanifest", "/a.b/c.WOFF2"})
    EXPECT_TRUE(isStaticAssetPath(p)) << p;
  // Near misses: a dot in a folder name only, an extension that is not on the list, and paths
  // whose last segment is empty.
  for (const char* p : {"/settings/users", "/a.b/c", "/x.exe", "/", "/api/v1/static/sub/"})
    EXPECT_FALSE(isStaticAssetPath(p)) << p;
  EXPECT_TRUE(serviceRootMatches("/service/a", "/service/a"));
  EXPECT_TRUE(serviceRootMatches("/service/a/x", "/service/a"));
  // A shared prefix is not enough; a "/" has to follow the root, or plug-in "a" would answer for
  // "ab".
  EXPECT_FALSE(serviceRootMatches("/service/ab", "/service/a"));
  EXPECT_EQ(boundDesc(std::chrono::nanoseconds::zero()), "unbounded");
  EXPECT_EQ(boundDesc(std::chrono::seconds(90)), "1m30s");
  EXPECT_EQ(headerCapDesc(0), "http-default");
  // 2 << 20 is 2097152 bytes, which is 2 whole megabytes.
  EXPECT_EQ(headerCapDesc(2 << 20), "2MB");
}

TEST_F(FrontEnd, IndexPageCarriesTheRuntimeConfiguration) {
  StartServer();
  auto r = Get("/settings/users");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(r->get_header_value("Cache-Control"), "no-store");
  EXPECT_EQ(r->body, IndexWithTag());

  // Read per request: a page without "</head>" gets the tag in front; no page is 404.
  web_.Write("zerra/index.html", "<p>bare</p>");
  EXPECT_EQ(Get("/x")->body, std::string(kTag) + "\n<p>bare</p>");
  std::filesystem::remove(web_.File("zerra/index.html"));
  EXPECT_EQ(Get("/x")->status, 404);
}

TEST_F(FrontEnd, PublicBaseChangesOnlyWhatTheBrowserIsTold) {
  StartServer("/ui/");
  // The request carries no "/ui" prefix: the base shapes the tag in the page, while the routes
  // stay where they are.
  auto r = Get("/anything");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, IndexWithTag(runtimeConfigTag("/ui/")));
  EXPECT_THAT(r->body, HasSubstr(R"("apiBase":"/ui/api/v1")"));
}

TEST_F(FrontEnd, Routing) {
  StartServer();
  const std::string index = IndexWithTag();
  struct Case {
    std::string method, target;
    int status;
    std::string body;  // "index" for the index page; empty: not checked
  };
  // The fallback page answers GET only, and not for paths that end in an asset extension or lie
  // below "/service". Refused static paths follow the same rule: "../secret.txt" gives 404 for its
  // extension, while "%2e%2e/secret" has none and gets the index page.
  const std::vector<Case> cases = {
      {"GET", "/index.html", 404, "404 page not found"},
      {"GET", "/assets/App.JS", 404, "404 page not found"},
      {"GET", "/api/v1/nope", 200, "index"},
      {"POST", "/api/v1/nope", 404, ""},
      {"HEAD", "/", 404, ""},
      {"GET", "/service", 404, ""},
      {"GET", "/service/unknown/x", 404, ""},
      {"GET", "/service/none", 404, ""},
      {"GET", "/service/none/x", 404, ""},
      {"GET", "/service/a/assets/x.js", 200, "a GET /assets/x.js"},
      {"GET", "/service/a/", 200, "a GET /"},
      {"PUT", "/service/a/x?k=v", 200, "a PUT /x?k=v"},
      {"GET", "/service/ab/x", 200, "ab GET /x"},
      {"GET", "/api/v1/static/app.js", 200, "console.log(1);\n"},
      {"GET", "/api/v1/static/missing.js", 404, "404 page not found"},
      {"GET", "/api/v1/static/missing", 200, "index"},
      {"GET", "/api/v1/static/sub/", 200, "index"},
      {"GET", "/api/v1/static/sub", 200, "index"},
      {"GET", "/api/v1/static/", 200, "index"},
      {"GET", "/api/v1/static/../secret.txt", 404, "404 page not found"},
      {"GET", "/api/v1/static/%2e%2e/secret", 200, "index"},
      {"GET", "/api/v1/static/../../../etc/passwd", 200, "index"},
      {"GET", "/api/v1/static/%2e%2e/%2e%2e/%2e%2e/etc/passwd", 200, "index"},
      {"GET", "/api/v1/static/sub%5c..%5c..%5csecret", 200, "index"},
      {"GET", "/api/v1/static/app.js%00.png", 404, "404 page not found"},
      {"POST", "/api/v1/enrollment/script", 404, "404 page not found"},
  };
  for (const Case& c : cases) {
    const std::string raw = Raw(c.method, c.target);
    SCOPED_TRACE(c.method + " " + c.target + "\n" + raw);
    EXPECT_TRUE(raw.starts_with("HTTP/1.1 " + std::to_string(c.status) + " "));
    const size_t at = raw.find("\r\n\r\n");
    const std::string body = at == std::string::npos ? "" : raw.substr(at + 4);
    if (c.body == "index") {
      EXPECT_EQ(body, index);
    } else if (!c.body.empty()) {
      EXPECT_EQ(body, c.body);
    }
    // Checked for every case, including those whose body is not compared, so an escape from the
    // static folder shows up even where the status looks right.
    EXPECT_THAT(body, Not(HasSubstr("top secret")));
  }
  // Static files, the fallback and plug-ins write no access-log line.
  EXPECT_EQ(AccessLines(), 0u);
}

TEST_F(FrontEnd, PluginMounts) {
  StartServer();
  // 308 makes the client repeat the request with the same method and body, so a POST or DELETE to
  // the bare root survives the redirect.
  for (const char* method : {"GET", "POST", "DELETE"}) {
    const std::string raw = Raw(method, "/service/a");
    EXPECT_TRUE(raw.starts_with("HTTP/1.1 308 ")) << raw;
    EXPECT_THAT(raw, HasSubstr("Location: /service/a/\r\n")) << method;
  }
  // The query has to move to the new location, or it would be lost on the way.
  EXPECT_THAT(Raw("GET", "/service/a?a=1"), HasSubstr("Location: /service/a/?a=1\r\n"));
  // The redirects are answered without running the handler.
  EXPECT_EQ(*a_.calls, 0);

  // Paths that climb out of the mount never reach the plug-in.
  for (const char* target :
       {"/service/a/../../x", "/service/a/%2e%2e/x", "/service/a/x/..", "/service/a/%00"}) {
    const std::string raw = Raw("GET", target);
    EXPECT_TRUE(raw.starts_with("HTTP/1.1 404 ")) << target;
    EXPECT_THAT(raw, HasSubstr("404 page not found")) << target;
  }
  EXPECT_EQ(*a_.calls, 0);
  EXPECT_EQ(*ab_.calls, 0);

  // The query reaches the plug-in undecoded, with "%20" as sent, so the plug-in does its own
  // decoding.
  auto r = Get("/service/ab/deep/x.css?q=%20");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "ab GET /deep/x.css?q=%20");
  EXPECT_EQ(r->get_header_value("Content-Type"), "text/plain");
  EXPECT_EQ(*ab_.calls, 1);
}

TEST_F(FrontEnd, StaticFiles) {
  StartServer();
  auto get = Get("/api/v1/static/app.js");
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 200);
  EXPECT_EQ(get->body, "console.log(1);\n");
  EXPECT_EQ(get->get_header_value("Content-Type"), "text/javascript; charset=utf-8");

  // HEAD is served for static files, although HEAD on "/" gets 404 in the Routing test.
  const std::string head = Raw("HEAD", "/api/v1/static/app.js");
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200 ")) << head;
  EXPECT_THAT(head, HasSubstr("Content-Type: text/javascript; charset=utf-8"));
  EXPECT_TRUE(head.ends_with("\r\n\r\n")) << head;  // headers only
  EXPECT_EQ(AccessLines(), 0u);
}

TEST_F(FrontEnd, AccessLogOncePerAPIRoute) {
  StartServer();
  ASSERT_EQ(Get("/api/v1/info")->status, 200);
  // The log is read as soon as the answer arrives, so the line has to be written before the answer
  // goes out.
  EXPECT_EQ(AccessLines(), 1u);
  // No token is sent, so the operation refuses; the status is still 200 because REST errors travel
  // in the envelope.
  ASSERT_EQ(Get("/api/v1/network/topo/file?networkId=n1")->status, 200);
  EXPECT_EQ(AccessLines(), 2u);
  // A failed request is logged too, and its token sits in the query, which the log line must leave
  // out.
  ASSERT_EQ(Get("/api/v1/enrollment/script?token=s3cret")->status, 400);
  EXPECT_EQ(AccessLines(), 3u);
  const std::string alog = logs_.Read("alog");
  EXPECT_THAT(alog, HasSubstr("[restful] GET /api/v1/info -> 200 ("));
  EXPECT_THAT(alog, HasSubstr("[restful] GET /api/v1/network/topo/file -> 200 ("));
  EXPECT_THAT(alog, HasSubstr("[restful] GET /api/v1/enrollment/script -> 400 ("));
  EXPECT_THAT(alog, Not(HasSubstr("s3cret")));
}

// The envelope a JSON answer holds.
json::Value Envelope(const httplib::Result& r) {
  // Uses EXPECT rather than ASSERT because ASSERT can only stand in a function that returns void.
  // A body that does not parse yields an empty value, so the caller's own comparison fails as
  // well.
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->get_header_value("Content-Type"), "application/json; charset=utf-8");
  auto v = json::Parse(r->body);
  EXPECT_TRUE(v) << r->body;
  return v ? *v : json::Value();
}

TEST_F(FrontEnd, TopologyImport) {
  StartServer();
  const httplib::Headers auth = {{"X-Auth-Token", "t"}};
  // In turn: nothing, cut-off JSON, a field of the wrong type, and a top-level value that is not
  // an object. All have to be caught before the operation is called.
  for (const std::string body : {"", "{", R"({"networkTopo":5})", "[1]"}) {
    auto env = Envelope(Post("/api/v1/network/topo/file", body, auth));
    EXPECT_EQ(env["errCode"], "shared.request.malformed") << body;
    EXPECT_FALSE(env.value("errReason", "").empty()) << body;
  }
  EXPECT_TRUE(srv_->Calls().empty());

  // Text after the first JSON value and unknown fields are ignored. The missing networkTopo
  // becomes an empty string, hence the bare "import " in the record below.
  auto ok = Post("/api/v1/network/topo/file", R"({"x":1} trailing)", auth);
  EXPECT_EQ(ok->body, R"({"errCode":"","resp":{}})");
  EXPECT_EQ(ok->get_header_value("Content-Type"), "application/json; charset=utf-8");
  Post("/api/v1/network/topo/file", R"({"networkTopo":"networks:\n- a\n","other":[1]})", auth);
  EXPECT_EQ(srv_->Calls(), (std::vector<std::string>{"import ", "import networks:\n- a\n"}));

  // Without a token the operation refuses, and the answer is still 200 with the envelope.
  auto env = Envelope(Post("/api/v1/network/topo/file", "{}"));
  EXPECT_EQ(env["errCode"], "shared.auth.token_missing");
}

TEST_F(FrontEnd, TopologyExport) {
  StartServer();
  auto r = Get("/api/v1/network/topo/file?networkId=n-1", {{"X-Auth-Token", "t"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->get_header_value("Content-Disposition"), R"(attachment; filename="topo-n-1.yaml")");
  EXPECT_EQ(r->get_header_value("Content-Type"), "application/x-yaml");
  EXPECT_EQ(r->body, "networks: []\n");

  // The route passes a missing networkId on as an empty one, and the operation itself refuses it.
  EXPECT_EQ(Envelope(Get("/api/v1/network/topo/file", {{"X-Auth-Token", "t"}}))["errCode"],
            "shared.request.required_field_missing");
  EXPECT_EQ(Envelope(Get("/api/v1/network/topo/file?networkId=n-1"))["errCode"], "shared.auth.token_missing");
}

TEST_F(FrontEnd, BootstrapScript) {
  StartServer();
  // This route reports failure with a real 400 and plain text, unlike the routes that answer 200
  // with an envelope.
  auto bad = Get("/api/v1/enrollment/script?token=s3cret", {{"X-Auth-Token", "t"}});
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
  EXPECT_THAT(bad->get_header_value("Content-Type"), ::testing::StartsWith("text/plain"));
  EXPECT_THAT(bad->body, ::testing::StartsWith("enrollment script unavailable: "));
  EXPECT_THAT(bad->body, HasSubstr("zerra.enrollment.token_invalid"));
  const std::string alog = logs_.Read("alog");
  // The log line must carry the same error text as the answer, so the answer's own prefix is cut
  // off before comparing.
  EXPECT_THAT(alog, HasSubstr("[enroll] fetch bootstrap script failed: " +
                              bad->body.substr(std::string("enrollment script unavailable: ").size())));

  auto good = Get("/api/v1/enrollment/script?token=good");
  ASSERT_TRUE(good);
  EXPECT_EQ(good->status, 200);
  EXPECT_EQ(good->get_header_value("Content-Type"), "text/x-shellscript");
  EXPECT_EQ(good->body, "#!/bin/sh\necho hi\n");
  for (const auto& [k, v] : good->headers) {
    EXPECT_THAT(v, Not(HasSubstr("node-7"))) << k;
    EXPECT_THAT(v, Not(HasSubstr("12345"))) << k;
  }
  // The call carries no metadata, not even the token header.
  for (const auto& token : srv_->Tokens()) EXPECT_FALSE(token.has_value());
}

TEST_F(FrontEnd, BodyOverTheLimitIsRefusedBeforeAnyHandler) {
  StartServer("/", 64);
  // The text before the filling is 16 bytes and the ending 2, so 64 - 18 = 46 letters make exactly
  // 64 bytes. That length is still accepted; the one extra space below makes 65 and is refused.
  const std::string body = R"({"networkTopo":")" + std::string(64 - 18, 'x') + "\"}";
  ASSERT_EQ(body.size(), 64u);
  EXPECT_EQ(Post("/api/v1/network/topo/file", body + " ", {{"X-Auth-Token", "t"}})->status, 413);
  EXPECT_TRUE(srv_->Calls().empty());
  EXPECT_EQ(Post("/api/v1/network/topo/file", body, {{"X-Auth-Token", "t"}})->status, 200);
  EXPECT_EQ(srv_->Calls().size(), 1u);
}

TEST_F(FrontEnd, StartLogsItsLimitsAndItsEnd) {
  StartServer();
  // Joins the serving thread, so the closing line is in the log before it is read.
  StopServer();
  const std::string rlog = logs_.Read("rlog");
  EXPECT_THAT(rlog, HasSubstr("manager RESTFul server starting to listen on 127.0.0.1:0: read=unbounded "
                              "read_header=10s write=unbounded idle=unbounded max_header=http-default"));
  EXPECT_THAT(rlog, HasSubstr("manager RESTFul server on 127.0.0.1:0 stopped: server closed"));
}

TEST_F(FrontEnd, BarePortListensOnEveryInterface) {
  StartServer("/", 1024, ":0");
  auto r = Get("/api/v1/info");  // over 127.0.0.1
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_THAT(logs_.Read("rlog"), HasSubstr("manager RESTFul server starting to listen on :0: "));
}

TEST_F(FrontEnd, StartOnAPortInUseLogsAndReturns) {
  StartServer();
  const std::string address = "127.0.0.1:" + std::to_string(port_);
  // Runs on the test's own thread without a stop handle, so it returns only because the bind
  // fails. The first Start goes on serving meanwhile.
  inst_->Start(address, controller::config::Restful{});  // returns: the port is taken
  EXPECT_THAT(logs_.Read("rlog"),
              HasSubstr("manager RESTFul server on " + address + " stopped: cannot listen on"));
}

TEST_F(FrontEnd, BlockedCallsLeaveTheDefaultPoolRoom) {
  StartServer();
  std::vector<std::jthread> blocked;
  // Each client needs its own thread, since its request does not return until Release.
  for (int i = 0; i < 32; ++i)
    blocked.emplace_back([this] {
      httplib::Client c("127.0.0.1", port_);
      // Long enough that no blocked client gives up while the probe below runs.
      c.set_read_timeout(std::chrono::seconds(60));
      c.Get("/api/v1/network/topo/file?networkId=block", {{"X-Auth-Token", "t"}});
    });
  // Without this the probe might overtake the blocking calls and prove nothing.
  srv_->WaitBlocked(32);
  httplib::Client c("127.0.0.1", port_);
  c.set_read_timeout(std::chrono::seconds(5));
  auto info = c.Get("/api/v1/info");
  // Comes before the ASSERT: a failure returns at once, and leaving the scope joins clients that
  // would otherwise still be waiting.
  srv_->Release();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->status, 200);
}


// ---- The bounds of what one client can make the server hold.

using zerra::testing::RawConnection;

// An answer without a line end comes back whole, so a failed comparison shows what arrived.
std::string StatusOf(const std::string& answer) {
  return answer.substr(0, answer.find("\r\n"));
}
std::string BodyOf(const std::string& answer) {
  const size_t at = answer.find("\r\n\r\n");
  return at == std::string::npos ? "" : answer.substr(at + 4);
}

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;  // shadow memory makes resident sizes meaningless
#else
constexpr bool kSanitized = false;
#endif

// Resident memory of this process, in bytes.
size_t ResidentBytes() {
  // The file gives sizes in pages, the total first and the resident part second, hence the
  // multiplication by the page size.
  std::ifstream statm("/proc/self/statm");
  size_t total = 0, resident = 0;
  statm >> total >> resident;
  return resident * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

TEST_F(FrontEnd, SlowHeadersHoldNoHandlerAndMeetOneDeadline) {
  // Set before StartServer, which hands conf_ to Start.
  conf_.ReadHeaderTimeout = std::chrono::seconds(1);
  StartServer();
  ASSERT_EQ(Get("/api/v1/info")->status, 200);  // the first call's one-time set-up is not measured
  // More half-sent requests than the handler pool has threads.
  std::vector<std::unique_ptr<RawConnection>> slow;
  for (int i = 0; i < 130; ++i) {
    slow.push_back(std::make_unique<RawConnection>(port_));
    ASSERT_TRUE(slow.back()->ok());
    // The blank line that ends the head is missing, so the server has to keep waiting for the
    // rest.
    ASSERT_TRUE(slow.back()->Send("GET /api/v1/info HTTP/1.1\r\nHost: x\r\n"));
  }
  httplib::Client c("127.0.0.1", port_);
  c.set_read_timeout(std::chrono::seconds(1));
  auto info = c.Get("/api/v1/info");
  ASSERT_TRUE(info) << "a normal request waits behind half-sent ones";
  EXPECT_EQ(info->status, 200);

  // A client that keeps sending header lines is still cut at the one deadline.
  RawConnection drip(port_, std::chrono::seconds(5));
  ASSERT_TRUE(drip.Send("GET /api/v1/info HTTP/1.1\r\n"));
  std::atomic<bool> done{false};
  std::jthread dripping([&] {
    for (int i = 0; i < 40 && !done; ++i) {
      if (!drip.Send("X-Drip: y\r\n")) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(drip.WaitClosed());
  done = true;
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

TEST_F(FrontEnd, DeclaredBodyOverTheDecoderLimitIsRefusedUnread) {
  StartServer("/", size_t{1} << 30);  // the daemon's: the gRPC receive limit, 1 GiB
  const size_t before = ResidentBytes();
  RawConnection conn(port_);
  // Declares 200000000 bytes but sends 5, so a prompt 413 can come only from the declared length.
  ASSERT_TRUE(conn.Send("POST /api/v1/auth/flow/init HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                        "Content-Length: 200000000\r\n\r\n{\"a\":"));
  const std::string answer = conn.ReadAnswer();
  EXPECT_EQ(StatusOf(answer), "HTTP/1.1 413 Payload Too Large");
  auto env = json::Parse(BodyOf(answer));
  ASSERT_TRUE(env) << answer;
  EXPECT_EQ((*env)["errCode"], "shared.request.param_invalid");
  EXPECT_EQ((*env)["errReason"], "request body too large");
  // The declared size must not be reserved up front: growth has to stay under 8 MiB.
  if (!kSanitized) EXPECT_LT(ResidentBytes(), before + (size_t{8} << 20));
  EXPECT_TRUE(srv_->Calls().empty());

  // A chunked body stops being read at the same limit.
  RawConnection chunked(port_, std::chrono::seconds(60));
  ASSERT_TRUE(chunked.Send("POST /api/v1/auth/flow/init HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"));
  std::jthread sender([&] {
    // The chunk size is hexadecimal: 100000 is 1048576, the 1 << 20 spaces that follow. Up to 40
    // MiB is offered and the closing chunk is never sent, so the refusal has to come in the middle
    // of the body.
    const std::string chunk = "100000\r\n" + std::string(1 << 20, ' ') + "\r\n";
    for (int i = 0; i < 40 && chunked.Send(chunk); ++i) {
    }
  });
  EXPECT_EQ(StatusOf(chunked.ReadAnswer()), "HTTP/1.1 413 Payload Too Large");
}

TEST_F(FrontEnd, OversizedHeadsAreRefusedEarly) {
  StartServer();
  // Two million header lines (some 24 MB): refused once the head passes its limit.
  RawConnection conn(port_);
  ASSERT_TRUE(conn.Send("GET /api/v1/info HTTP/1.1\r\nHost: x\r\n"));
  std::atomic<size_t> sent{0};
  std::jthread sender([&] {
    std::string lines;
    for (int i = 0; i < 1000; ++i) lines += "X-" + std::to_string(i % 10) + ": y\r\n";
    for (int i = 0; i < 2000; ++i) {
      if (!conn.Send(lines)) return;
      sent += lines.size();
    }
  });
  const std::string answer = conn.ReadAnswer();
  EXPECT_EQ(StatusOf(answer), "HTTP/1.1 431 Request Header Fields Too Large");
  EXPECT_EQ(json::Parse(BodyOf(answer)).value_or(json::Value())["errCode"], "shared.request.param_invalid")
      << answer;
  sender.join();
  EXPECT_LT(sent.load(), size_t{16} << 20) << "the server stops reading soon after the limit";

  // One field name or value over 64 KB, well under the head's limit: on a new
  // connection, after a request on a kept-alive one, and as the trailer of a
  // chunked body.
  const std::string kept = "GET /api/v1/info HTTP/1.1\r\nHost: x\r\n\r\n";
  // Both fields pass 65536 bytes, the first by its value and the second by its name.
  for (const std::string& field : {"X-Big: " + std::string(70000, 'a'), std::string(70000, 'X') + ": y"}) {
    for (const std::string& request :
         {"GET /api/v1/info HTTP/1.1\r\nHost: x\r\n" + field + "\r\n\r\n",
          kept + "GET /api/v1/info HTTP/1.1\r\nHost: x\r\n" + field + "\r\n\r\n",
          "POST /api/v1/auth/flow/init HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
          "2\r\n{}\r\n0\r\n" +
              field + "\r\n\r\n"}) {
      // Clipped so that a failure does not print the 70000-byte field.
      SCOPED_TRACE(request.substr(0, 40));
      RawConnection c(port_);
      ASSERT_TRUE(c.Send(request));
      // The first of the two requests is sound and has to be answered normally before the refusal
      // of the second.
      if (request.starts_with(kept)) {
        EXPECT_EQ(StatusOf(c.ReadAnswer()), "HTTP/1.1 200 OK");
      }
      EXPECT_EQ(StatusOf(c.ReadAnswer()), "HTTP/1.1 431 Request Header Fields Too Large");
    }
  }

  // A target over the URL limit; the envelope only under "/api/v1".
  const std::string longQuery = "?x=" + std::string((1 << 20) + 1, 'a');
  for (const std::string path : {"/api/v1/node", "/elsewhere"}) {
    RawConnection c(port_);
    ASSERT_TRUE(c.Send("GET " + path + longQuery + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    const std::string a = c.ReadAnswer();
    EXPECT_EQ(StatusOf(a), "HTTP/1.1 414 URI Too Long") << path;
    // The plain-text refusal does not parse as JSON, so parsing tells the two answer forms apart.
    EXPECT_EQ(json::Parse(BodyOf(a)).has_value(), path == "/api/v1/node") << BodyOf(a);
  }
  // The requests to "/api/v1/info" answered above do not count here, since GetInfo records
  // nothing.
  EXPECT_TRUE(srv_->Calls().empty());
}

TEST_F(FrontEnd, TheServersOwnRefusals) {
  StartServer();
  struct Case {
    std::string request, status, code;  // code "": a plain-text answer
  };
  // An unknown method gives 501; a header line without a colon and a length that is not a number
  // give 400. The last case repeats the first outside "/api/v1", where the envelope is not used.
  for (const Case& c : std::vector<Case>{
           {"BREW /api/v1/info HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 501 Not Implemented",
            "shared.request.not_supported"},
           {"GET /api/v1/info HTTP/1.1\r\nBad Header\r\n\r\n", "HTTP/1.1 400 Bad Request",
            "shared.request.malformed"},
           {"POST /api/v1/info HTTP/1.1\r\nContent-Length: x\r\n\r\n", "HTTP/1.1 400 Bad Request",
            "shared.request.malformed"},
           {"BREW /pot HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 501 Not Implemented", ""},
       }) {
    RawConnection conn(port_);
    ASSERT_TRUE(conn.Send(c.request));
    const std::string answer = conn.ReadAnswer();
    SCOPED_TRACE(c.request + "\n" + answer);
    EXPECT_EQ(StatusOf(answer), c.status);
    auto env = json::Parse(BodyOf(answer));
    if (c.code.empty()) {
      EXPECT_THAT(answer, HasSubstr("Content-Type: text/plain"));
    } else {
      ASSERT_TRUE(env);
      EXPECT_EQ((*env)["errCode"], c.code);
      // The line end right after the type shows that these answers carry no charset, unlike those
      // of the REST routes.
      EXPECT_THAT(answer, HasSubstr("Content-Type: application/json\r\n"));
    }
    EXPECT_TRUE(conn.WaitClosed()) << "a refused connection is closed";
  }
  // These requests never reach a route, so the access-log middleware does not run for them.
  EXPECT_EQ(AccessLines(), 0u);
}

TEST_F(FrontEnd, BodiesWithoutLengthOrJSONType) {
  StartServer("/", size_t{1} << 30);
  ASSERT_EQ(Get("/api/v1/info")->status, 200);  // the first call's one-time set-up is not measured
  // No Content-Length and no chunks: an empty body, answered at once on a kept connection.
  RawConnection conn(port_, std::chrono::seconds(5));
  ASSERT_TRUE(conn.Send("POST /api/v1/network/topo/file HTTP/1.1\r\nHost: x\r\nX-Auth-Token: t\r\n\r\n"));
  const std::string answer = conn.ReadAnswer();
  EXPECT_EQ(StatusOf(answer), "HTTP/1.1 200 OK");
  EXPECT_EQ(json::Parse(BodyOf(answer)).value_or(json::Value())["errCode"], "shared.request.malformed");

  // A JSON body typed as a form (what `curl -d` sends) is read as JSON, past 8 KiB too.
  const std::string topo(9000, 'n');
  httplib::Client c("127.0.0.1", port_);
  auto r = c.Post("/api/v1/network/topo/file", {{"X-Auth-Token", "t"}},
                  R"({"networkTopo":")" + topo + R"("})", "application/x-www-form-urlencoded");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, R"({"errCode":"","resp":{}})");
  EXPECT_EQ(srv_->Calls(), std::vector<std::string>{"import " + topo});

  // What curl sends with such a body: the server asks for it first.
  ASSERT_TRUE(conn.Send("POST /api/v1/network/topo/file HTTP/1.1\r\nHost: x\r\nX-Auth-Token: t\r\n"
                        "Content-Type: application/x-www-form-urlencoded\r\nExpect: 100-continue\r\n"
                        "Content-Length: 19\r\n\r\n"));
  EXPECT_EQ(conn.ReadAnswer(), "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(conn.Send(R"({"networkTopo":"c"})"));
  EXPECT_EQ(BodyOf(conn.ReadAnswer()), R"({"errCode":"","resp":{}})");
  EXPECT_EQ(srv_->Calls().back(), "import c");

  // Four hundred node identifiers in the query.
  std::string query;
  // Each identifier is 36 characters and its parameter name with separators 9, so the query is 400
  // * 45 = 18000 bytes long.
  for (int i = 0; i < 400; ++i)
    query += (i ? "&nodeIds=" : "?nodeIds=") + std::to_string(10000000 + i) + "-0000-4000-8000-000000000000";
  auto nodes = c.Get("/api/v1/node" + query, {{"X-Auth-Token", "t"}});
  ASSERT_TRUE(nodes);
  EXPECT_EQ(nodes->status, 200);
  EXPECT_EQ(json::Parse(nodes->body).value_or(json::Value())["errCode"], "") << nodes->body;
  EXPECT_EQ(srv_->Calls().back(), "nodes 400");
}

TEST_F(FrontEnd, StaticFilesStayInsideTheFolder) {
  // A relative link is resolved from its own folder, so this one points at the secret beside
  // "zerra". The third link stays inside the folder and has to keep working.
  std::filesystem::create_symlink("../secret.txt", web_.File("zerra/pw.txt"));
  std::filesystem::create_symlink("/etc", web_.File("zerra/etc"));
  std::filesystem::create_symlink("app.js", web_.File("zerra/alias.js"));
  StartServer();
  EXPECT_EQ(Get("/api/v1/static/pw.txt")->status, 404);
  // "passwd" has no extension, so a refusal may still answer 200 with the index page; the body is
  // what tells.
  EXPECT_THAT(Get("/api/v1/static/etc/passwd")->body, Not(HasSubstr("root:")));
  EXPECT_EQ(Get("/api/v1/static/etc/hostname.txt")->status, 404);
  auto inside = Get("/api/v1/static/alias.js");
  EXPECT_EQ(inside->status, 200);
  EXPECT_EQ(inside->body, "console.log(1);\n");
}

TEST_F(FrontEnd, AccessLogEscapesControlBytesAndEmptyTokensPass) {
  StartServer();
  ASSERT_EQ(Get("/api/v1/auth/x%1bY%0aZ")->status, 200);
  const std::string alog = logs_.Read("alog");
  // The path is logged decoded, but the escape and newline bytes appear as visible text, so a
  // request cannot start a log line of its own or steer a terminal.
  EXPECT_THAT(alog, HasSubstr("[restful] GET /api/v1/auth/x\\x1bY\\nZ -> 200 ("));
  EXPECT_THAT(alog, Not(HasSubstr("\x1b")));

  // An empty token header reaches the operation as an empty token, not as none.
  Get("/api/v1/node?nodeIds=a", {{"X-Auth-Token", ""}});
  Get("/api/v1/node?nodeIds=a");
  EXPECT_EQ(srv_->Tokens(), (std::vector<std::optional<std::string>>{"", std::nullopt}));
}

TEST_F(FrontEnd, ConnectionCapHoldsNewClientsInTheQueue) {
  conf_.MaxConnections = 4;
  StartServer();
  // Four connections, each answered once (so accepted) and then busy with half
  // a request that came with the first.
  std::vector<std::unique_ptr<RawConnection>> held;
  for (int i = 0; i < 4; ++i) {
    held.push_back(std::make_unique<RawConnection>(port_));
    // The second request lacks its closing blank line, which keeps the connection busy after the
    // first answer. An idle one would be closed to make room, as the second half shows.
    ASSERT_TRUE(held.back()->Send("GET /api/v1/info HTTP/1.1\r\nHost: x\r\n\r\n"
                                  "GET /api/v1/info HTTP/1.1\r\nHost: x\r\n"));
    EXPECT_EQ(StatusOf(held.back()->ReadAnswer()), "HTTP/1.1 200 OK");
  }
  auto late = std::async(std::launch::async, [this] {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(std::chrono::seconds(10));
    auto r = c.Get("/api/v1/info");
    return r ? r->status : -1;
  });
  // 300 ms is well below the 10 second header deadline, so none of the half-sent requests has been
  // cut off by then.
  EXPECT_EQ(late.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout)
      << "a fifth client waits while four connections are busy";
  held.pop_back();  // one closes
  EXPECT_EQ(late.get(), 200);

  // Idle keep-alive connections make room first.
  std::vector<std::unique_ptr<RawConnection>> idle;
  // Closes the three connections left from the first half, so the four idle ones below find free
  // places.
  for (auto& h : held) h.reset();
  for (int i = 0; i < 4; ++i) {
    idle.push_back(std::make_unique<RawConnection>(port_));
    ASSERT_TRUE(idle.back()->Send("GET /api/v1/info HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_EQ(StatusOf(idle.back()->ReadAnswer()), "HTTP/1.1 200 OK");
  }
  httplib::Client c("127.0.0.1", port_);
  c.set_read_timeout(std::chrono::seconds(5));
  auto r = c.Get("/api/v1/info");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // The first one opened has also been idle the longest, so it is the one to give up its place.
  EXPECT_TRUE(idle.front()->WaitClosed()) << "the oldest idle connection went";
}

}  // namespace
}  // namespace zerra::restful
