// The fake as a program: its help text, and a write and a query served on its own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

#include "base/json.h"
#include "modules/db/tsdb/http_client.h"
#include "testing/fixture/server.h"

namespace zerra::testing {
namespace {

using ::testing::HasSubstr;

// Collects standard output only and drops the exit status. If the command cannot be started the
// result is empty, which then fails the caller's substring checks.
std::string Output(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

TEST(Influx2FakeProgram, HelpSaysItIsForDevelopmentAndTests) {
  const std::string help = Output(std::string(ZERRA_INFLUX2_FAKE_PROGRAM) + " --help");
  EXPECT_THAT(help, HasSubstr("for development and tests only"));
  EXPECT_THAT(help, HasSubstr("It is not a database"));
}

TEST(Influx2FakeProgram, ServesAWriteAndAnEmptyQueryAnswer) {
  ServerSpec spec;
  spec.name = "influx2-fake";
  spec.program = ZERRA_INFLUX2_FAKE_PROGRAM;
  // A port file left from an earlier run would make the ready check below pass before the new
  // process serves.
  spec.prepare = [](const ServerEnv& e) { unlink((e.dir + "/port").c_str()); };
  spec.args = [](const ServerEnv& e) {
    // The organisation, bucket and token here must match those the requests below use, or the
    // write gets 404 or 401 instead of 204.
    return std::vector<std::string>{
        "--port", std::to_string(e.port), "--token",      "t", "--org", "o", "--bucket",
        "b",      "--port-file",          e.dir + "/port"};
  };
  // The program writes this file only after Start has succeeded, so its presence means that the
  // port accepts connections.
  spec.ready = [](const ServerEnv& e) { return access((e.dir + "/port").c_str(), F_OK) == 0; };
  auto fake = StartServer(spec);
  ASSERT_TRUE(fake) << fake.error().Message();

  tsdb::http::Settings settings;
  settings.address = "http://" + (*fake)->address();
  settings.token = "t";
  auto client = tsdb::http::Client::New(settings);
  ASSERT_TRUE(client);
  tsdb::http::Request req;
  req.method = "POST";
  req.path = "/api/v2/write";
  req.params = {{"org", "o"}, {"bucket", "b"}, {"precision", "ns"}};
  req.body = "m v=1 1\n";
  auto write = (*client)->Do(req);
  ASSERT_TRUE(write) << write.error().Message();
  EXPECT_EQ(write->status, 204);
  req.path = "/api/v2/query";
  // The request object is reused: the method stays POST, while assigning params drops the bucket
  // and precision of the write.
  req.params = {{"org", "o"}};
  req.body = R"x({"query":"from(bucket:\"b\")","type":"flux"})x";
  req.contentType = "application/json";
  auto query = (*client)->Do(req);
  ASSERT_TRUE(query) << query.error().Message();
  EXPECT_EQ(query->status, 200);
  // The program scripts no answers, so even after a successful write a query gets an empty body;
  // the content type still says CSV.
  EXPECT_EQ(query->body, "");
  EXPECT_THAT(query->contentType, HasSubstr("text/csv"));

  // Without the token: 401 with a JSON error.
  settings.token.clear();
  auto anon = tsdb::http::Client::New(settings);
  tsdb::http::Request list;
  list.path = "/api/v2/buckets";
  auto denied = (*anon)->Do(list);
  // A refusal is an answer, not a transport error: Do succeeds and the 401 is in the status.
  ASSERT_TRUE(denied);
  EXPECT_EQ(denied->status, 401);
  EXPECT_EQ(json::Parse(denied->body)->at("code"), "unauthorized");
}

}  // namespace
}  // namespace zerra::testing
