// A plain description of a plug-in's command-line commands, so no command-line
// library's types cross the plug-in boundary: the administration command line builds
// its own commands from it and calls the action with what it parsed.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/err.h"
#include "service-api/common/types.h"

namespace zerra::capi {

enum class FlagType { kString, kBool, kInt, kStringList };

struct Flag {
  std::string Name{};       // long name, without dashes
  std::string Shorthand{};  // one letter, or empty
  std::string Usage{};
  FlagType Type = FlagType::kString;
  std::string Default{};  // as text: "true", "10", "a,b"
  bool Required = false;
  bool Persistent = false;  // offered to the sub-commands too
};

// What the command line parsed for one run of an action.
class CommandContext {
 public:
  CommandContext() = default;
  CommandContext(std::map<std::string, std::vector<std::string>> flags, std::vector<std::string> args)
      : flags_(flags.begin(), flags.end()), args_(std::move(args)) {}

  // The positional arguments.
  const std::vector<std::string>& Args() const { return args_; }
  // The last value given for the flag (its default when not given); empty when unknown.
  std::string String(std::string_view name) const;
  std::vector<std::string> List(std::string_view name) const;
  // "true", "1", "yes" and "on" count as true, in any letter case.
  bool Bool(std::string_view name) const;
  Result<int64_t> Int(std::string_view name) const;

 private:
  std::map<std::string, std::vector<std::string>, std::less<>> flags_{};
  std::vector<std::string> args_{};
};

struct Command {
  std::string Use{};  // the name and the shape of its arguments: "restart <node id>..."
  std::vector<std::string> Aliases{};
  std::string Short{};
  std::string Long{};
  std::string Example{};
  std::vector<Flag> Flags{};
  // Runs the command; empty for a command that only groups sub-commands.
  std::function<Err(const CommandContext&)> Action{};
  std::vector<Command> Commands{};
};

// How a plug-in's command sends a service operation to the controller.
using ServiceOpsCallback =
    std::function<Err(commonapi::ServiceScope opScope, const std::vector<std::string>& opScopeList,
                      const std::string& opCmd, const std::string& opParams)>;

}  // namespace zerra::capi
