// The router: which route takes a request, middleware, the no-route handler, a
// handler that throws, and what a handler sees of a real HTTP request.
#include "controller/api/restful/router.h"

#include <httplib.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "testing/fixture/http_loopback.h"

namespace zerra::restful {
namespace {

using ::testing::ElementsAre;

// The text is captured by value, so the handler stays valid after this call returns. The request
// is ignored and the status is fixed at 200, which leaves the body as the one sign of which route
// ran.
Handler Answer(std::string text) {
  return [text](const Request&, ResponseWriter& w) { w.Write(200, "text/plain", text); };
}

// Sends one request straight through the router, with no socket, and joins status and body into
// one string such as "200 network", so a single comparison checks both. Path and target get the
// same text, so these requests carry no query.
std::string Serve(const Router& router, std::string_view method, std::string_view path) {
  Request req;
  req.method = method;
  req.path = path;
  req.target = path;
  ResponseWriter w;
  router.Serve(req, w);
  return std::to_string(w.Status()) + " " + w.Body();
}

TEST(Router, PicksTheRouteOfTheRequest) {
  Router router;
  auto api = router.NewGroup("/api/v1");
  api.HandlePrefix(kAnyMethod, "/auth", Answer("auth/*"));
  // The method takes part in the choice of prefix: GET "/auth/deep/x" lands here, while POST on
  // the same path falls back to the shorter "/auth", which takes it.
  api.HandlePrefix(kGet, "/auth/deep", Answer("auth/deep/*"));
  api.Handle("GET", "/auth/x", Answer("GET auth/x"));
  // Methods combine as bits, so one registration serves POST and PUT. The path is exact:
  // "/network/" with a trailing slash is not taken.
  api.Handle(kPost | kPut, "/network", Answer("network"));
  // This handler also writes 200, so an unmatched request shows up as "200 no route" and must be
  // told apart by its body.
  router.NoRoute(Answer("no route"));

  struct Case {
    std::string method, path, want;
  };
  // A prefix ends at a path segment: "/auth" takes "/auth", "/auth/" and "/auth/a/b" but not
  // "/authx". Letter case counts, and BREW misses even the route registered with kAnyMethod.
  for (const auto& c : std::vector<Case>{
           {"GET", "/api/v1/auth/x", "200 GET auth/x"},  // a literal wins over a prefix
           {"POST", "/api/v1/auth/x", "200 auth/*"},     // not for another method
           {"GET", "/api/v1/auth", "200 auth/*"},        // the prefix itself
           {"TRACE", "/api/v1/auth/", "200 auth/*"},
           {"CONNECT", "/api/v1/auth/a/b", "200 auth/*"},
           {"GET", "/api/v1/auth/deep/x", "200 auth/deep/*"},  // the longest prefix
           {"POST", "/api/v1/auth/deep/x", "200 auth/*"},
           {"GET", "/api/v1/authx", "200 no route"},
           {"GET", "/api/v1/Auth", "200 no route"},
           {"PUT", "/api/v1/network", "200 network"},
           {"DELETE", "/api/v1/network", "200 no route"},
           {"GET", "/api/v1/network/", "200 no route"},
           {"BREW", "/api/v1/auth", "200 no route"},
       })
    EXPECT_EQ(Serve(router, c.method, c.path), c.want) << c.method << " " << c.path;

  // With no NoRoute handler the router answers by itself. Serve puts the status before the body,
  // which is why 404 appears twice.
  Router bare;
  EXPECT_EQ(Serve(bare, "GET", "/x"), "404 404 page not found");
}

// A route keeps the middleware its group had when the route was added, so the order of Use and
// Handle calls below decides each expected trace. Moving one line changes the results.
TEST(Router, MiddlewareAppliesToRoutesAddedAfterIt) {
  Router router;
  std::vector<std::string> seen;
  // Every middleware made here appends to the same list, so the list shows their order relative to
  // each other. The name is copied because the parameter is gone once the outer lambda returns.
  auto trace = [&](std::string name) {
    return [&seen, name](const Request&, ResponseWriter&, const std::function<void()>& next) {
      seen.push_back(name + " in");
      next();
      // Reached when everything inside next() has returned, so nested middleware closes in
      // reverse: "a in", "b in", "b out", "a out".
      seen.push_back(name + " out");
    };
  };
  auto g = router.NewGroup("");
  g.Handle("GET", "/before", Answer("before"));
  g.Use(trace("a"));
  g.Handle("GET", "/one", Answer("one"));
  // The inner group is created after "a" was added and takes it over, so "/in/two" runs "a" around
  // "b".
  auto inner = g.NewGroup("/in");
  inner.Use(trace("b"));
  inner.Handle("GET", "/two", Answer("two"));
  // Never calls next, so the handler of "/three" does not run. "/one" and "/in/two" are already
  // registered and keep answering 200.
  g.Use([](const Request&, ResponseWriter& w, const std::function<void()>&) { w.Write(403, "", "stop"); });
  g.Handle("GET", "/three", Answer("three"));

  EXPECT_EQ(Serve(router, "GET", "/before"), "200 before");
  EXPECT_TRUE(seen.empty());
  EXPECT_EQ(Serve(router, "GET", "/one"), "200 one");
  EXPECT_THAT(seen, ElementsAre("a in", "a out"));
  seen.clear();
  EXPECT_EQ(Serve(router, "GET", "/in/two"), "200 two");
  EXPECT_THAT(seen, ElementsAre("a in", "b in", "b out", "a out"));
  seen.clear();
  EXPECT_EQ(Serve(router, "GET", "/three"), "403 stop") << "a middleware may answer and stop the chain";
  // Stopping the chain is an ordinary return, so the outer "a" still gets to its second entry.
  EXPECT_THAT(seen, ElementsAre("a in", "a out"));
}

// What handlers see of real requests, and what the client gets back.
TEST(HttpServer, HandsEveryMethodToTheRouter) {
  Router router;
  std::mutex mu;
  std::vector<std::string> seen;
  auto g = router.NewGroup("");
  // Each entry reads: method, path, query in brackets, body, the X-Test header or "-", and the
  // peer's address. An empty body leaves two blanks in a row.
  g.HandlePrefix(kAnyMethod, "/echo", [&](const Request& req, ResponseWriter& w) {
    {
      // The handler runs on another thread than the test, which is blocked in its client call. The
      // inner block releases the lock before the answer is written.
      std::lock_guard lock(mu);
      seen.push_back(std::string(req.method) + " " + std::string(req.path) + " [" +
                     std::string(req.RawQuery()) + "] " + std::string(req.body) + " " +
                     std::string(req.Header("x-test").value_or("-")) + " " + std::string(req.remoteAddr));
    }
    w.SetHeader("X-Seen", "yes");
    w.Write(200, "text/plain", "echo");
  });
  // Writes a complete answer before throwing, so the test can tell whether any of it reaches the
  // client.
  g.Handle("GET", "/throw", [](const Request&, ResponseWriter& w) {
    w.Write(200, "text/plain", "half");
    throw std::runtime_error("broken");
  });
  router.NoRoute(Answer("no route"));
  // Declared after the router, the mutex and the list that the handlers use, so it is destroyed
  // before them.
  zerra::testing::LoopbackHttp http(router);
  ASSERT_NE(http.port(), 0);
  {
    httplib::Client client("127.0.0.1", http.port());
    // Shows which parts are decoded: "%20" reaches the handler as a blank in the path, while "%2F"
    // stays as sent in the raw query. The header is sent as "X-Test" and found as "x-test".
    auto get = client.Get("/echo/a%20b?x=1&y=%2F", {{"X-Test", "t1"}});
    // A failed call gives an empty result, so the test must end here before the result is
    // dereferenced.
    ASSERT_TRUE(get);
    EXPECT_EQ(get->status, 200);
    EXPECT_EQ(get->body, "echo");
    EXPECT_EQ(get->get_header_value("X-Seen"), "yes");
    ASSERT_TRUE(client.Post("/echo", "{\"a\":1}", "application/json"));
    ASSERT_TRUE(client.Put("/echo", "p", "text/plain"));
    ASSERT_TRUE(client.Patch("/echo", "q", "text/plain"));
    ASSERT_TRUE(client.Delete("/echo"));
    ASSERT_TRUE(client.Options("/echo"));
    // The handler writes "echo" for HEAD as for the other methods, yet the client must get the
    // status and headers without a body.
    auto head = client.Head("/echo");
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200);
    EXPECT_TRUE(head->body.empty());
    // The client library reads no answer body for CONNECT: read it off the wire.
    for (const char* method : {"TRACE", "CONNECT"})
      EXPECT_THAT(
          zerra::testing::RawHttp(
              http.port(), std::string(method) + " /echo/x HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"),
          ::testing::AllOf(::testing::StartsWith("HTTP/1.1 200"), ::testing::EndsWith("\r\n\r\necho")))
          << method;
    auto thrown = client.Get("/throw");
    ASSERT_TRUE(thrown);
    EXPECT_EQ(thrown->status, 500);
    EXPECT_EQ(thrown->body, "") << "the handler's half answer is dropped";
    auto none = client.Get("/nothing");
    ASSERT_TRUE(none);
    EXPECT_EQ(none->body, "no route");
  }
  // The client sends one request at a time and waits for its answer, so the order is fixed.
  // "/throw" and "/nothing" leave no entry because only the "/echo" handler records.
  EXPECT_THAT(seen, ElementsAre("GET /echo/a b [x=1&y=%2F]  t1 127.0.0.1",
                                "POST /echo [] {\"a\":1} - 127.0.0.1", "PUT /echo [] p - 127.0.0.1",
                                "PATCH /echo [] q - 127.0.0.1", "DELETE /echo []  - 127.0.0.1",
                                "OPTIONS /echo []  - 127.0.0.1", "HEAD /echo []  - 127.0.0.1",
                                "TRACE /echo/x []  - 127.0.0.1", "CONNECT /echo/x []  - 127.0.0.1"));
}

// The limit is inclusive: with 1024 allowed, a body of 1024 bytes passes and one of 1025 gets 413
// without reaching the handler, so the count ends at 1.
TEST(HttpServer, RefusesBodiesOverTheLimit) {
  Router router;
  int calls = 0;
  router.NewGroup("").Handle("POST", "/in", [&](const Request&, ResponseWriter& w) {
    calls++;
    w.Write(200, "text/plain", "ok");
  });
  HttpServer server(router, {.maxBodyBytes = 1024});
  // Port 0 lets the system pick a free port, and Bind returns the one chosen. It must come before
  // the client, which needs that number.
  auto port = server.Bind("127.0.0.1", 0);
  ASSERT_TRUE(port);
  // Serve holds its thread until the server is stopped, so it runs beside the test.
  std::jthread serving([&] { server.Serve(); });
  {
    httplib::Client client("127.0.0.1", *port);
    auto small = client.Post("/in", std::string(1024, 'a'), "text/plain");
    ASSERT_TRUE(small);
    EXPECT_EQ(small->status, 200);
    auto big = client.Post("/in", std::string(1025, 'a'), "text/plain");
    ASSERT_TRUE(big);
    EXPECT_EQ(big->status, 413);
  }
  // Stop has to come before the join, which waits for Serve to return.
  server.Stop();
  serving.join();
  EXPECT_EQ(calls, 1);
}

// Handlers that wait hold neither the reading of other connections nor their
// answers: more waiting handlers than serving threads, while keep-alive clients
// keep being answered.
TEST(HttpServer, HandlersThatWaitLeaveTheOthersServed) {
  // Four waiting handlers are more than the 2 ioThreads and fewer than the 8 threads set below.
  // Eight quick clients with three requests each make 24 expected answers.
  constexpr int kWaiting = 4, kQuick = 8;
  Router router;
  std::mutex mu;
  std::condition_variable cv;
  // Both values are guarded by mu. The one condition variable works in two directions: handlers
  // announce that they entered, and the test announces the release.
  int entered = 0;
  bool released = false;
  auto g = router.NewGroup("");
  g.Handle("GET", "/wait", [&](const Request&, ResponseWriter& w) {
    std::unique_lock lock(mu);
    ++entered;
    cv.notify_all();
    // Waiting gives up the mutex, so the other handlers can enter meanwhile. The predicate covers
    // spurious wake-ups and a release that came first.
    cv.wait(lock, [&] { return released; });
    w.Write(200, "text/plain", "waited");
  });
  g.Handle("GET", "/quick", Answer("quick"));
  HttpServer server(router, {.threads = 8, .ioThreads = 2});
  auto port = server.Bind("127.0.0.1", 0);
  ASSERT_TRUE(port);
  std::jthread serving([&] { server.Serve(); });
  // Sized in advance, so each client thread writes only its own element and the vector never
  // reallocates under them.
  std::vector<std::string> waited(kWaiting);
  {
    std::vector<std::jthread> waiting;
    for (int i = 0; i < kWaiting; ++i)
      waiting.emplace_back([&, i] {
        httplib::Client client("127.0.0.1", *port);
        if (auto r = client.Get("/wait")) waited[i] = r->body;
      });
    auto release = [&] {
      {
        // Setting the flag under the mutex keeps a handler from missing the notification between
        // testing the predicate and going to sleep.
        std::lock_guard lock(mu);
        released = true;
      }
      cv.notify_all();
    };
    // Locals are destroyed in reverse order, so this one, declared after `waiting`, runs first.
    // Otherwise the joins would wait for handlers that nobody releases.
    struct Finally {
      std::function<void()> f;
      ~Finally() { f(); }
    } releaseOnExit{release};  // before the waiting clients are joined, also on a failed assertion
    {
      std::unique_lock lock(mu);
      // The quick clients start only once all four handlers are known to be waiting; without this
      // the test could pass without any contention.
      ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return entered == kWaiting; }));
    }
    std::atomic<int> answered{0};
    {
      // The end of this block joins the quick clients, so the counter is final when it is checked,
      // while the four handlers are still held.
      std::vector<std::jthread> quick;
      for (int i = 0; i < kQuick; ++i)
        quick.emplace_back([&] {
          httplib::Client client("127.0.0.1", *port);
          client.set_keep_alive(true);
          // A held answer becomes a missing count after two seconds instead of blocking the test.
          client.set_read_timeout(2, 0);
          for (int n = 0; n < 3; ++n)
            if (auto r = client.Get("/quick"); r && r->body == "quick") ++answered;
        });
    }
    EXPECT_EQ(answered, kQuick * 3) << "answers held behind handlers that wait";
  }
  EXPECT_THAT(waited, ::testing::Each(std::string("waited")));
  server.Stop();
  serving.join();
}

TEST(HttpServer, StopsBeforeAndWhileServing) {
  Router router;
  { zerra::testing::LoopbackHttp http(router); }  // stopped at once
  HttpServer server(router);
  ASSERT_TRUE(server.Bind("127.0.0.1", 0));
  // Stop comes before Serve here, and it must not be forgotten: Serve has to return false rather
  // than start and block.
  server.Stop();
  EXPECT_FALSE(server.Serve()) << "a stopped server does not serve";
}

}  // namespace
}  // namespace zerra::restful
