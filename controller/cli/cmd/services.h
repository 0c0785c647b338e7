// zerracli's service commands: the service lists, a branch per service plug-in
// (start, stop and reset on a network, a node group or nodes; the plug-in's own
// commands, or the generic `op` when it has none) and the operation callback the
// plug-ins' commands send through.
#pragma once

#include <string>
#include <vector>

#include "modules/cmdline/command.h"
#include "service-api/controller/cli.h"

namespace zerra::cli::cmd {

// Mounts `service` under the root, with a branch for every entry of `services`.
void addServiceCommand(cmdline::Command& root);
// The branch `service <name>` under `parent`. The plug-in's commands become
// commands of the command line whose actions get the flags and words parsed for
// them; one whose name is taken is skipped with a warning on standard error.
void addServiceCmd(cmdline::Command& parent, const std::vector<capi::Command>& commands,
                   const std::string& service);
void addServiceStartCmd(cmdline::Command& parent, const std::string& service);
void addServiceStopCmd(cmdline::Command& parent, const std::string& service);
void addServiceResetCmd(cmdline::Command& parent, const std::string& service);
void addServiceOpCmd(cmdline::Command& parent, const std::string& service);

// The operation callback handed to the plug-in of `service`. It refuses a bad
// scope or list; after sending it returns no error whatever the outcome, which it
// prints, and a failed send still makes the run end with status 1.
capi::ServiceOpsCallback getApplyCLIOpsCommandFunc(const std::string& service);

}  // namespace zerra::cli::cmd
