// zerracli's node and node-group commands: nodes created and changed from flags,
// the node printout with the IPMI key masked, a service's configuration on a
// node, and node groups with their members.
#pragma once

#include "modules/cmdline/command.h"

namespace zerra::cli::cmd {

// Mounts `node`, with its `group` family, on the root.
void addNodeCmd(cmdline::Command& root);

}  // namespace zerra::cli::cmd
