// zerracli's info, user, user-group and statistics commands: each maps its flags
// onto one management call and prints the answer for a person.
#pragma once

#include <string>

#include "modules/cmdline/command.h"

namespace zerra::cli::cmd {

// Replaces the framework's help command by a hidden one without action (the word
// help is no command; the help flags stay), then mounts `info`.
void addBasicCommand(cmdline::Command& root);
void addUserCommand(cmdline::Command& root);
void addGroupCommand(cmdline::Command& root);
void addStatsCommand(cmdline::Command& root);

// "unknown", "service" and "network" for "0", "1" and "2"; any other text unchanged.
std::string groupTypeTrans(const std::string& type);

}  // namespace zerra::cli::cmd
