// zerracli's enroll family: node identities, enrollment tokens, bootstrap
// scripts, enrollment status and unbinding, one management call per command.
// It mounts before start-up asks the controller anything, so it is there even
// when the rest of the tree is not.
#pragma once

#include <string_view>

#include "controller/proto/management/zerra_management.pb.h"
#include "modules/cmdline/command.h"

namespace zerra::cli::cmd {

// Adds `enroll` and its seven commands under `root`.
void MountEnroll(cmdline::Command& root);

// The node type a create-node word names: exact lower-case words, anything else
// TYPE_UNKNOWN for the controller to refuse.
::zerra_management::Node_Type nodeTypeOfWord(std::string_view word);

}  // namespace zerra::cli::cmd
