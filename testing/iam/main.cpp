// zerra-iam-standin: the IAM server stand-in as a program.
#include <CLI/CLI.hpp>
#include <cstdio>

#include "base/file.h"
#include "testing/fixture/standin_main.h"
#include "testing/iam/seed.h"
#include "testing/iam/server.h"

namespace {

// "host:port" or "[v6]:port".
bool SplitListen(const std::string& listen, std::string& host, int& port) {
  // The last colon is the separator, as an IPv6 host has colons of its own: "[::1]:80" gives
  // "[::1]" and "80".
  size_t colon = listen.rfind(':');
  // A colon in first place would mean an empty host.
  if (colon == std::string::npos || colon == 0) return false;
  host = listen.substr(0, colon);
  // The brackets belong to the notation and not to the address, so "[::1]" becomes "::1". An empty
  // pair is left alone.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  try {
    // Counts the characters stoi has read, as it stops quietly at the first one that is no digit:
    // "80x" gives 80 with used at 2.
    size_t used = 0;
    port = std::stoi(listen.substr(colon + 1), &used);
    return used == listen.size() - colon - 1 && port >= 0 && port <= 65535;
  } catch (const std::exception&) {
    return false;
  }
}

// Returns the exit status, so that main can report and leave in one statement.
int Fail(const std::string& message) {
  std::fprintf(stderr, "zerra-iam-standin: %s\n", message.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string listen = "127.0.0.1:50426", seed_file, port_file, signing_key_file;
  zerra::testing::IamStandinOptions opts;
  CLI::App app{
      "zerra-iam-standin: a stand-in for the IAM server, for development and tests only.\n"
      "It serves the IAM protocol (iam.Iam) from memory: services, accounts from a seed file,\n"
      "RS256 access tokens signed with its own key, token verification, refresh and revocation.\n"
      "Real deployments use a real IAM server."};
  app.add_option("--listen", listen, "address to serve on, host:port (port 0: any free port)")
      ->capture_default_str();
  app.add_option("--tls-cert", opts.tls_cert_file, "serve TLS with this certificate (PEM)");
  app.add_option("--tls-key", opts.tls_key_file, "the certificate's private key (PEM)");
  app.add_option("--client-ca", opts.client_ca_file,
                 "require client certificates signed by this CA (mutual TLS)");
  app.add_option("--seed", seed_file, "YAML file of the services and accounts to start with");
  app.add_option("--port-file", port_file, "write the port to this file once serving");
  app.add_option("--signing-key", signing_key_file,
                 "sign tokens with this RSA private key (PEM) instead of a new one");
  app.add_flag("--allow-remote", opts.allow_remote, "allow a non-loopback listen address");
  // Returns from main by itself, after --help as well as after a wrong option.
  CLI11_PARSE(app, argc, argv);

  int port = 0;
  if (!SplitListen(listen, opts.bind, port)) return Fail("--listen wants host:port, got " + listen);
  opts.port = port;
  // Needs the host without its brackets, so it comes after SplitListen.
  if (!opts.allow_remote && !zerra::testing::IsLoopback(opts.bind)) {
    return Fail("refusing to listen on " + opts.bind +
                ": it holds credentials; pass --allow-remote to do it anyway");
  }
  // True when exactly one of the two is given.
  if (opts.tls_cert_file.empty() != opts.tls_key_file.empty())
    return Fail("--tls-cert and --tls-key go together");
  // The check above has passed, so a certificate here implies its key.
  if (!opts.client_ca_file.empty() && opts.tls_cert_file.empty()) return Fail("--client-ca needs --tls-cert");
  if (!seed_file.empty()) {
    // Files are read before the server starts, so a bad one ends the program before any port is
    // open.
    auto text = zerra::ReadFile(seed_file);
    if (!text) return Fail("cannot read the seed: " + text.error().Message());
    auto seed = zerra::testing::iam_standin::ParseSeed(*text);
    if (!seed) return Fail(seed.error().Message());
    opts.seed = std::move(*seed);
  }
  if (!signing_key_file.empty()) {
    auto pem = zerra::ReadFile(signing_key_file);
    if (!pem) return Fail("cannot read the signing key: " + pem.error().Message());
    opts.signing_key_pem = std::move(*pem);
  }

  // Comes before Start because new threads inherit the signal mask of the thread that creates
  // them.
  zerra::testing::BlockStopSignals();

  zerra::testing::IamStandin server(std::move(opts));
  auto serving = server.Start();
  if (!serving) return Fail(serving.error().Message());
  // An error means the port file could not be written. The server is already running then and has
  // to be stopped first.
  if (zerra::Err e = zerra::testing::AnnounceAndWait(*serving, port_file)) {
    server.Stop();
    return Fail("cannot write the port file: " + e.Message());
  }
  server.Stop();
  return 0;
}
