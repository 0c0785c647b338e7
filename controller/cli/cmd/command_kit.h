// Pieces every zerracli command family builds with.
#pragma once

#include <iostream>
#include <memory>
#include <string>
#include <string_view>

#include "base/err.h"
#include "controller/proto/management/client.h"
#include "modules/cmdline/command.h"

namespace zerra::cli::cmd {

// A unary operation of the management client.
template <class Req, class Reply>
using ClientCall = Result<Reply> (management::ManagementClient::*)(const management::CallOptions&,
                                                                   const Req&) const;

// A command that takes no positional words; without an action it prints its help.
inline std::unique_ptr<cmdline::Command> newCommand(std::string name, std::string short_help,
                                                    std::string long_help = {}) {
  auto c = std::make_unique<cmdline::Command>(std::move(name), std::move(short_help));
  c->long_help = std::move(long_help);
  c->args = cmdline::Args::None();
  return c;
}

// A failure line on standard output: the label, a blank and the error's text.
// The answer ends the run with status 1 and nothing more printed.
inline Err printFailure(std::string_view label, const Err& err) {
  std::cout << label << " " << err.Message() << "\n";
  return cmdline::kAlreadyReported;
}

}  // namespace zerra::cli::cmd
