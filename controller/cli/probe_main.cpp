// zerracli as tests run it (never installed): two hidden leaves beside enroll
// make one GetInfo through the start-up connection's interceptor.
#include <iostream>

#include "controller/cli/cmd/root.h"

namespace {

using zerra::Err;
using zerra::cmdline::Command;

// Prints its own failure line on standard output and returns kAlreadyReported, so the error needs
// no second message; the run still ends with status 1.
zerra::Err Probe(Command&, const std::vector<std::string>&) {
  auto client = zerra::cli::cmd::grpcCallInit();
  if (!client) {
    std::cout << "grpc Call failed with error: " << client.error().Message() << "\n";
    return zerra::cmdline::kAlreadyReported;
  }
  auto info = client->GetInfo({}, zerra_management::Empty());
  if (!info) {
    std::cout << "probe failed: " << info.error().Message() << "\n";
    return zerra::cmdline::kAlreadyReported;
  }
  std::cout << "ran\n";
  return Err();
}

// "probe" refuses arguments and "probe-req" needs --x, which lets tests fail a command at two
// different checks around the same body.
void AddProbes(Command& root) {
  auto probe = std::make_unique<Command>("probe", "one GetInfo");
  probe->hidden = true;
  probe->args = zerra::cmdline::Args::None();
  probe->run = Probe;
  root.AddCommand(std::move(probe));
  // Static because the flag keeps this address and is parsed after AddProbes has returned.
  static std::string x;
  auto req = std::make_unique<Command>("probe-req", "one GetInfo, with a required flag");
  req->hidden = true;
  req->run = Probe;
  req->Flags().Text(&x, "x", "required").Required();
  root.AddCommand(std::move(req));
}

}  // namespace

int main(int argc, char** argv) {
  return zerra::cli::cmd::Execute(argc, argv, AddProbes);
}
