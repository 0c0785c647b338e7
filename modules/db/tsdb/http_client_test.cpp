// The shared HTTP client against a real influxd and a listener that never answers.
#include "modules/db/tsdb/http_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "testing/fixture/shared_server.h"

namespace zerra::tsdb::http {
namespace {

// Runs against the influxd that the shared fixture provides.
class HttpClientTest : public zerra::testing::SharedServerTest<zerra::testing::InfluxdSpec> {
 protected:
  std::shared_ptr<Client> New(Settings s = {}) {
    // The trailing slash makes these tests also cover the trimming in Client::New; without it the
    // URL would contain "//query".
    s.address = "http://" + server().address() + "/";
    return *Client::New(std::move(s));
  }
};

TEST_F(HttpClientTest, FormRequestsStreamAndObserver) {
  auto client = New();
  std::vector<Request> seen;
  client->SetObserver([&](const Request& r) { seen.push_back(r); });
  Request req{.method = "POST", .path = "/query", .form = {{"q", "show databases"}}};
  auto resp = client->Do(req);
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->status, 200);
  EXPECT_NE(resp->body.find("\"name\":\"databases\""), std::string::npos) << resp->body;
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].form, req.form);

  std::string streamed;
  long status = 0;
  // Sends the same request through Stream; its pieces must add up to the body that Do returned.
  auto st = client->Stream(req, [&](long s, std::string_view chunk) {
    status = s;
    streamed.append(chunk);
    return true;
  });
  ASSERT_TRUE(st);
  EXPECT_EQ(*st, 200);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(streamed, resp->body);

  // A raw body and URL parameters; the server answers its own errors with a status.
  auto w =
      client->Do({.method = "POST", .path = "/write", .params = {{"db", "nosuch db&x"}}, .body = "m v=1"});
  // A 404 is still a successful exchange for the client; just the status tells of the refusal.
  ASSERT_TRUE(w);
  EXPECT_EQ(w->status, 404);
  // The name comes back whole, which shows that the space and the '&' were escaped; a bare '&'
  // would have ended the db parameter at "nosuch db".
  EXPECT_NE(w->body.find("database not found: \\\"nosuch db\\u0026x\\\""), std::string::npos) << w->body;

  EXPECT_FALSE(client->Close());
  auto closed = client->Do(req);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().Message(), "http client is closed");
}

TEST_F(HttpClientTest, LimitsTheAnswer) {
  // The list of databases is longer than 16 bytes, so the transfer is cut off.
  auto client = New({.maxBody = 16});
  auto resp = client->Do({.method = "POST", .path = "/query", .form = {{"q", "show databases"}}});
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().Message(), "POST /query: answer larger than 16 bytes");
}

TEST_F(HttpClientTest, IgnoresProxiesOfTheEnvironment) {
  // The proxy address leads to a port where no proxy is expected, so a request that used it would
  // fail.
  for (const char* var : {"http_proxy", "HTTP_PROXY", "ALL_PROXY", "all_proxy"}) {
    setenv(var, "http://127.0.0.1:1", 1);
  }
  // An exemption left in the environment could hide that the proxy settings were being used.
  unsetenv("no_proxy");
  unsetenv("NO_PROXY");
  auto resp = New()->Do({.path = "/ping"});
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->status, 204);
}

TEST_F(HttpClientTest, ConcurrentRequestsShareTheClient) {
  auto client = New();
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        auto r = client->Do({.path = "/ping"});
        if (r && r->status == 204) ++ok;
      }
    });
  }
  for (auto& th : threads) th.join();
  // Eight threads with 25 requests each make 200.
  EXPECT_EQ(ok.load(), 200);
}

// A listener whose backlog takes the connection but that never answers.
TEST(HttpClientDeadline, EndsARequestThatGetsNoAnswer) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 4), 0);
  socklen_t len = sizeof addr;
  // The port was left at 0 for bind, so the system chose a free one; it is read back here for the
  // address.
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string address = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

  auto client = *Client::New({.address = address,
                              .username = "user",
                              .password = "s3cret-pw",
                              .timeout = std::chrono::milliseconds(200)});
  auto resp = client->Do({.path = "/ping"});
  // Closed before the assertions, since a failing ASSERT returns from the test at once.
  close(fd);
  ASSERT_FALSE(resp);
  EXPECT_TRUE(resp.error().Message().starts_with("GET /ping: ")) << resp.error().Message();
  // The error text must not carry the password.
  EXPECT_EQ(resp.error().Message().find("s3cret-pw"), std::string::npos);
}

}  // namespace
}  // namespace zerra::tsdb::http
