// The command tree of both command lines. A command has a use line (its first
// word is the name), help texts, flags, an arguments rule, hooks and an action;
// the root runs the tree with Execute, which hands the exit status back to main.
//
//   cmdline::Command root("zerractl");
//   root.version = "v26.10.5";
//   auto& info = root.AddCommand(std::make_unique<cmdline::Command>("info", "Show information"));
//   info.args = cmdline::Args::None();
//   info.run = [](cmdline::Command& c, const std::vector<std::string>&) { ...; return Err(); };
//   return root.Execute(argc, argv).status;
//
// Order of work: find the command by its words (a group refuses a word that names
// none of its sub-commands); parse the flags; the help flag prints help; the root's
// version flag prints the version; a command without an action prints its help; the
// arguments rule; the nearest persistent pre-run hook; required flags; the action;
// after a successful action the nearest persistent post-run hook.
#pragma once

#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/err.h"
#include "modules/cmdline/flags.h"

namespace zerra::cmdline {

class Command;

// An action or hook: the command that runs and its positional words.
using Hook = std::function<Err(Command&, const std::vector<std::string>&)>;

// How many positional words a command takes.
class Args {
 public:
  static Args None() { return Args(kNone, 0); }
  static Args Exactly(int n) { return Args(kExactly, n); }
  static Args Any() { return Args(kAny, 0); }
  Err Check(const Command& cmd, const std::vector<std::string>& words) const;

 private:
  enum Kind { kNone, kExactly, kAny };
  Args(Kind k, int n) : kind_(k), n_(n) {}
  Kind kind_;
  int n_;
};

// An action returns this after printing its own failure line: the run ends with
// status 1 and the framework prints nothing more.
extern const Err kAlreadyReported;

// What Execute hands back: the error that ended the run (none on success) and the
// exit status for main.
struct Outcome {
  Err err;
  int status = 0;
};

class Command {
 public:
  explicit Command(std::string use_line, std::string short_text = {});
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  std::string use;  // "leaf <id>": the first word is the name
  std::string short_help;
  std::string long_help;
  std::string example;
  std::vector<std::string> aliases;
  bool hidden = false;  // left out of the list of sub-commands
  Args args = Args::Any();
  Hook persistent_pre_run;   // for this command and those below, unless a nearer one exists
  Hook run;                  // the action; a command without one prints its help
  Hook persistent_post_run;  // after a successful action

  // Root only.
  std::string version;          // non-empty: the --version flag exists
  bool silence_errors = false;  // print neither the error nor the usage; the caller reports

  // Sub-commands, in the order added. Returns the added command.
  Command& AddCommand(std::unique_ptr<Command> child);
  // Replaces the default "help [command]" command of the root.
  void SetHelpCommand(std::unique_ptr<Command> help);

  FlagSet& Flags() { return local_; }
  FlagSet& PersistentFlags() { return persistent_; }
  // A flag this command sees (its own, then the persistent ones up to the root).
  Flag* FindFlag(std::string_view name) const;
  bool Changed(std::string_view name) const;

  std::string Name() const;
  // The names from the root down to this command, separated by blanks.
  std::string CommandPath() const;
  Command* Parent() const { return parent_; }
  const std::vector<std::unique_ptr<Command>>& Commands() const { return children_; }
  Command& Root();
  // The sub-command named `word` (or with that alias), or none.
  Command* FindChild(std::string_view word) const;

  // Output streams: the command's own when set, else its parent's; standard output and error at the root.
  void SetOut(std::ostream& out) { out_ = &out; }
  void SetErr(std::ostream& err) { err_ = &err; }
  std::ostream& Out() const;
  std::ostream& ErrOut() const;

  std::string HelpText();
  std::string UsageText();

  // Runs the tree on the words after the program name. Root only.
  Outcome Execute(std::vector<std::string> words);
  Outcome Execute(int argc, char** argv);

 private:
  friend class Runner;
  bool IsGroup() const { return !run && !children_.empty(); }
  Flag* FindShortFlag(char letter) const;
  void AddDefaultFlags();
  void AddHelpCommand();
  std::vector<const Flag*> InheritedFlags() const;
  std::vector<const Command*> ListedChildren() const;

  Command* parent_ = nullptr;
  std::vector<std::unique_ptr<Command>> children_;
  std::unique_ptr<Command> help_command_;
  bool help_added_ = false;
  bool default_help_ = false;  // the framework's own help command: runs no hooks
  bool help_flag_ = false;
  bool version_flag_ = false;
  FlagSet local_;
  FlagSet persistent_;
  std::ostream* out_ = nullptr;
  std::ostream* err_ = nullptr;
};

}  // namespace zerra::cmdline
