// zerra-influx2-fake: the InfluxDB 2.x HTTP fake as a program.
#include <CLI/CLI.hpp>
#include <cstdio>

#include "testing/fixture/standin_main.h"
#include "testing/influx2/fake.h"

namespace {

// Returns the exit status, so that main can report and leave in one statement.
int Fail(const std::string& message) {
  std::fprintf(stderr, "zerra-influx2-fake: %s\n", message.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  zerra::testing::Influx2FakeOptions opts;
  std::string org = "zerra", port_file;
  std::vector<std::string> buckets;
  bool allow_remote = false;
  CLI::App app{
      "zerra-influx2-fake: a fake of the InfluxDB 2.x HTTP API, for development and tests only.\n"
      "It is not a database: organisations, buckets and written lines are kept in memory, and\n"
      "queries get an empty annotated-CSV answer. Real deployments use a real InfluxDB 2.x server."};
  app.add_option("--bind", opts.bind, "address to serve on")->capture_default_str();
  app.add_option("--port", opts.port, "port to serve on (0: any free port)")->capture_default_str();
  app.add_option("--token", opts.token, "the access token requests must carry")->capture_default_str();
  app.add_option("--org", org, "the organisation to start with")->capture_default_str();
  app.add_option("--bucket", buckets, "a bucket of the organisation to start with (repeatable)");
  app.add_option("--port-file", port_file, "write the port to this file once serving");
  app.add_flag("--allow-remote", allow_remote, "allow a non-loopback bind address");
  // The macro returns from main by itself on --help or a bad option, so nothing below runs then.
  CLI11_PARSE(app, argc, argv);

  // Checked before the fake is made, so a refused address is never bound.
  if (!allow_remote && !zerra::testing::IsLoopback(opts.bind)) {
    return Fail("refusing to listen on " + opts.bind + ": pass --allow-remote to do it anyway");
  }
  // Has to come before Start: a new thread inherits the signal mask of the thread that creates it.
  zerra::testing::BlockStopSignals();

  zerra::testing::Influx2Fake fake(opts);
  // The data is in place before Start, so the first request already finds it. AddBucket reuses the
  // organisation made here.
  if (!org.empty()) fake.AddOrg(org);
  for (const auto& b : buckets) fake.AddBucket(org, b);
  auto serving = fake.Start();
  if (!serving) return Fail(serving.error().Message());
  // A set error here means failure; the server is already running, so it is stopped before the
  // message and exit status 1.
  if (zerra::Err e = zerra::testing::AnnounceAndWait(*serving, port_file)) {
    fake.Stop();
    return Fail("cannot write the port file: " + e.Message());
  }
  fake.Stop();
  return 0;
}
