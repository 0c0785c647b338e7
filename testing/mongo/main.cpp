// zerra-mongo-standin: the MongoDB wire-protocol stand-in as a program.
#include <signal.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <fstream>
#include <iostream>

#include "testing/mongo/server.h"

// Reads the options, starts the server and then sleeps until SIGTERM or SIGINT. Returns 2 for an
// unusable password setting, 1 when the server cannot start and 0 after a requested stop.
int main(int argc, char** argv) {
  zerra::testing::MongoStandinOptions opts;
  // Set before the option is registered, because capture_default_str records the value of that
  // moment for the help text.
  opts.port = 27017;
  std::string password_file;
  int expiry_seconds = 60;
  CLI::App app{
      "zerra-mongo-standin: a stand-in for a MongoDB server, for development and tests only.\n"
      "It speaks the MongoDB wire protocol well enough for the drivers (SCRAM authentication, CRUD,\n"
      "indexes, cursors, simple aggregations, GridFS) and keeps its data in memory, or in one data\n"
      "file with --data. It is not a database: real deployments use a real MongoDB server."};
  app.add_option("--port", opts.port, "TCP port to listen on (0: any free port)")->capture_default_str();
  app.add_option("--bind", opts.bind, "IPv4 address to listen on")->capture_default_str();
  app.add_option("--user", opts.user,
                 "the one user (authSource admin); without it no authentication is asked");
  app.add_option("--password", opts.password,
                 "that user's password (visible to other local users; see --password-file)");
  app.add_option("--password-file", password_file, "read the password from the first line of this file");
  app.add_option("--data", opts.data_file, "keep the data in this file across restarts (written atomically)");
  app.add_option("--expiry-interval", expiry_seconds, "seconds between removals of expired documents")
      ->capture_default_str();
  CLI11_PARSE(app, argc, argv);

  if (!password_file.empty()) {
    std::ifstream in(password_file);
    // This overwrites a value given with --password, so the file wins when both are present. A
    // completely empty file counts as unreadable, since getline finds no line.
    if (!in || !std::getline(in, opts.password)) {
      std::fprintf(stderr, "zerra-mongo-standin: cannot read the password file %s\n", password_file.c_str());
      return 2;
    }
  }
  // Checked after the file was read, so it covers a password from either source.
  if (opts.user.empty() && !opts.password.empty()) {
    std::fprintf(stderr, "zerra-mongo-standin: a password needs --user\n");
    return 2;
  }
  // Zero and negative intervals are raised to one second.
  opts.expiry_interval = std::chrono::seconds(std::max(1, expiry_seconds));

  // Signals are taken by sigwait below, not by whichever thread they hit.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  // Threads inherit the mask of the thread that creates them, so this has to run before the server
  // exists. A thread with SIGTERM unblocked could take it with the default action and end the
  // process without Stop.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // Otherwise a write to a connection the client has closed could end the process.
  signal(SIGPIPE, SIG_IGN);

  zerra::testing::MongoStandin server(opts);
  if (zerra::Err e = server.Start()) {
    std::fprintf(stderr, "zerra-mongo-standin: %s\n", e.Message().c_str());
    return 1;
  }
  // The port is asked of the server, because opts.port may be 0 for any free port.
  std::printf("zerra-mongo-standin (for development and tests only) listening on %s:%d%s\n",
              opts.bind.c_str(), server.port(), opts.user.empty() ? "" : " with authentication");
  // Output to a pipe is buffered in blocks, so without the flush a waiting parent process might
  // not see this line while the program sleeps in sigwait.
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  server.Stop();
  std::printf("zerra-mongo-standin stopped\n");
  return 0;
}
