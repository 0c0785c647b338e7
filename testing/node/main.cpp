// zerra-node-standin: simulated service nodes as a program, driven on standard input.
#include <signal.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <thread>

#include "base/file.h"
#include "base/text.h"
#include "common/grpc_settings.h"
#include "testing/node/fleet.h"

namespace {

using namespace zerra::testing::node;

// Longest wait for streams to end, for disconnect, reconnect, churn and the shutdown after the
// command loop.
constexpr auto kWait = std::chrono::seconds(60);

// Keeps lines whole on standard output, which the ready thread and the command loop both write.
std::mutex out_mu;

// Flushes after each line, since output to a pipe is otherwise buffered and a program reading it
// would wait for its counter lines.
void Say(const std::string& line) {
  std::lock_guard lk(out_mu);
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// Writes to standard error, so standard output carries only what Say prints, and returns the exit
// code, so main can end with `return Fail(...)`.
int Fail(const std::string& message) {
  std::fprintf(stderr, "zerra-node-standin: %s\n", message.c_str());
  return 2;
}

bool ReadText(const std::string& path, std::string& out) {
  auto text = zerra::ReadFile(path);
  if (!text) return false;
  out = std::move(*text);
  return true;
}

// Turns the --reply and --reply-delay texts into a Reply. "silent" sets a count of 0, for which
// the node builds no answers; "error:disk full" gives the service error "disk full"; "ok" leaves
// the defaults. Other texts, an unreadable delay and a negative one return false.
bool ParseReply(const std::string& text, const std::string& delay, Reply& out) {
  if (text == "silent")
    out.count = 0;
  else if (text.starts_with("error:"))
    out.service_error = text.substr(6);
  else if (text != "ok")
    return false;
  if (!delay.empty() && !zerra::ParseDuration(delay, out.delay)) return false;
  return out.delay >= zerra::Duration::zero();
}

}  // namespace

int main(int argc, char** argv) {
  zerra::common::SkipLockOrderChecksInRelease();
  std::string ca_file, bundle_file, cert_file, key_file, reply = "ok", reply_delay, retry, retry_max = "30s",
                                                                     reconnect = "1s";
  std::vector<std::string> services;
  FleetOptions opts;
  std::string version = "v1.0";
  CLI::App app{
      "zerra-node-standin: simulated service nodes, for development and tests only.\n"
      "Each node registers with the controller over its own mutual-TLS connection, answers the\n"
      "commands that expect a reply by a fixed script and counts what it receives. It is not a\n"
      "node agent: real service nodes run the real agent.\n"
      "Commands on standard input: disconnect, reconnect, churn PERCENT, pause, resume, stats, latency,\n"
      "quit.\n"
      "Counter lines: 'ready ...' once every node was answered or ended, 'stats ...' per stats\n"
      "command, 'latency ...' per latency command, 'exit ...' at the end."};
  app.add_option("--target", opts.target, "the controller's node endpoint, host:port")->required();
  app.add_option("--server-ca", ca_file, "PEM file of the CA that issued the controller's certificate")
      ->required();
  app.add_option("--server-name", opts.server_name, "name to check in the controller's certificate");
  auto* bundle = app.add_option("--bundle", bundle_file,
                                "nodes, one per line: base64 node id, certificate PEM and key PEM");
  auto* cert = app.add_option("--cert", cert_file, "one node: its certificate (PEM file)");
  auto* key = app.add_option("--key", key_file, "one node: its private key (PEM file)");
  // Each option needs the other, so a lone --cert or --key is refused while parsing. Giving
  // neither these nor --bundle passes the parser and is caught further down.
  cert->needs(key);
  key->needs(cert);
  bundle->excludes(cert)->excludes(key);
  app.add_option("--version", version, "the agent version to register with")->capture_default_str();
  app.add_option("--service", services, "name=version of a service on the nodes (repeatable)");
  app.add_option("--reply", reply,
                 "answer to OPERATIONS, ADD_OPS, UPDATE_OP, DELETE_OPS: ok, silent or error:TEXT")
      ->capture_default_str();
  app.add_option("--reply-delay", reply_delay, "delay before each answer, e.g. 250ms or 2s");
  app.add_option("--connect-rate", opts.connect_rate, "nodes connected per second (0: all at once)")
      ->capture_default_str();
  app.add_option("--retry", retry,
                 "retry a refused or failed registration after this first back-off, e.g. 200ms (doubling, "
                 "with jitter)");
  app.add_option("--retry-max", retry_max, "the longest back-off between retries")->capture_default_str();
  app.add_option("--reconnect", reconnect,
                 "reopen a stream that ended after its registration answer (not closed by the node) after a "
                 "random wait of half to all of this, as a node agent does; 0 keeps it ended")
      ->capture_default_str();
  // The macro returns from main by itself on a parse error or --help.
  CLI11_PARSE(app, argc, argv);

  if (!ReadText(ca_file, opts.server_ca_pem)) return Fail("cannot read the server CA " + ca_file);
  opts.registration.set_version(version);
  for (const auto& s : services) {
    // Splits at the first '=', so "web=a=b" names service "web" with version "a=b". "web=" gives
    // an empty version, "=1" is refused, and a repeated name keeps its last version.
    size_t eq = s.find('=');
    if (eq == std::string::npos || eq == 0) return Fail("--service wants name=version, got " + s);
    (*opts.registration.mutable_services())[s.substr(0, eq)] = s.substr(eq + 1);
  }
  // --retry-max is read only when --retry is given. With 200ms and 30s the third back-off is 800ms
  // before jitter, which makes the wait 400ms to 800ms.
  if (!retry.empty() && (!zerra::ParseDuration(retry, opts.retry.first) ||
                         !zerra::ParseDuration(retry_max, opts.retry.longest) ||
                         opts.retry.first <= zerra::Duration::zero() || opts.retry.longest < opts.retry.first))
    return Fail("bad --retry or --retry-max");
  // Zero is accepted here, unlike for --retry: a node then leaves an ended stream closed.
  if (!zerra::ParseDuration(reconnect, opts.reconnect) || opts.reconnect < zerra::Duration::zero())
    return Fail("bad --reconnect");
  Reply script;
  if (!ParseReply(reply, reply_delay, script)) return Fail("bad --reply or --reply-delay");
  // These are the same four commands that ExpectsReply accepts; a node looks its script up under
  // the command's name.
  for (const char* command : {"OPERATIONS", "ADD_OPS", "UPDATE_OP", "DELETE_OPS"})
    opts.replies[command] = script;

  std::vector<BundleEntry> nodes;
  if (!bundle_file.empty()) {
    auto read = ReadBundle(bundle_file);
    if (!read) return Fail(read.error().Message());
    nodes = std::move(*read);
  } else if (!cert_file.empty()) {
    BundleEntry one;  // its id comes with the registration answer
    if (!ReadText(cert_file, one.cert_pem)) return Fail("cannot read " + cert_file);
    if (!ReadText(key_file, one.key_pem)) return Fail("cannot read " + key_file);
    nodes.push_back(std::move(one));
  } else {
    return Fail("give --bundle, or --cert and --key");
  }

  std::string warning;
  // Must run before the nodes are moved into the fleet, as it needs their number. Every node has a
  // connection of its own, so 100 nodes ask for 164 files, 64 of them to spare.
  uint64_t limit = RaiseOpenFileLimit(nodes.size() + 64, warning);
  if (!warning.empty()) std::fprintf(stderr, "zerra-node-standin: %s\n", warning.c_str());
  // A write to a closed pipe or socket then returns an error instead of ending the process.
  signal(SIGPIPE, SIG_IGN);

  // Declared before the fleet, so it is destroyed after it.
  zerra::testing::node::Timer timer;
  Fleet fleet(opts, std::move(nodes), timer);
  Say("zerra-node-standin (for development and tests only): " + std::to_string(fleet.size()) + " nodes to " +
      opts.target + ", open-file limit " + std::to_string(limit));
  fleet.Start();
  // Waits on its own thread, so commands are served before all nodes have settled. An expired hour
  // just starts another wait, and the line is printed at most once.
  std::jthread ready([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      if (fleet.WaitSettled(std::chrono::hours(1), stop)) {
        Say("ready " + fleet.counters().Line());
        return;
      }
    }
  });

  std::string line;
  // End of input leaves the loop just as quit does.
  while (std::getline(std::cin, line)) {
    std::string command(zerra::TrimSpace(line));
    if (command.empty()) continue;
    if (command == "quit") break;
    if (command == "stats") {
      Say("stats " + fleet.counters().Line());
    } else if (command == "latency") {
      Say("latency registration=" + fleet.counters().registration.Text());
    } else if (command == "disconnect") {
      if (!fleet.Disconnect(kWait))
        std::fprintf(stderr, "zerra-node-standin: not every stream ended in time\n");
    } else if (command == "reconnect") {
      if (!fleet.Reconnect(kWait))
        std::fprintf(stderr, "zerra-node-standin: not every stream ended in time\n");
    } else if (command.starts_with("churn ")) {
      // Stays at -1 when stod throws, so text that is no number fails the range check below.
      double percent = -1;
      try {
        percent = std::stod(command.substr(6));
      } catch (const std::exception&) {
      }
      if (percent < 0 || percent > 100) {
        std::fprintf(stderr, "zerra-node-standin: churn wants a percentage, got %s\n", command.c_str());
        continue;
      }
      // Adding 0.5 before the cast rounds to the nearest node: 50 percent of 7 gives 4, 1 percent
      // of 10 gives 0.
      if (!fleet.Bounce(static_cast<size_t>(double(fleet.size()) * percent / 100 + 0.5), kWait))
        std::fprintf(stderr, "zerra-node-standin: not every stream ended in time\n");
      Say("churned " + fleet.counters().Line());
    } else if (command == "pause") {
      // A paused node still handles the read in flight, then starts no other until it is resumed.
      fleet.Pause();
    } else if (command == "resume") {
      fleet.Resume();
    } else {
      std::fprintf(
          stderr,
          "zerra-node-standin: unknown command %s (disconnect, reconnect, churn PERCENT, pause, resume, stats, "
          "latency, quit)\n",
          command.c_str());
    }
  }
  // Stopped and joined before the final disconnect: a stream that ends unanswered also counts as
  // settled, so the thread could otherwise print "ready" during shutdown.
  ready.request_stop();
  ready.join();
  // Comes before the exit line so that its counters include the streams ended here; a timeout does
  // not change the exit code.
  fleet.Disconnect(kWait);
  Say("exit " + fleet.counters().Line());
  return 0;
}
