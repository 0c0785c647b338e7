/*
 * Implements the command tree and the runner that drives it. Execute climbs to the root and hands
 * the words to a Runner, which walks them down the tree to one command, gives the remaining words
 * to the flag parser, and then runs checks, hooks and the action in a fixed order. Flags, streams
 * and hooks are looked up from the current command towards the root, so a nearer setting wins. The
 * default help and version flags and the help command are added lazily, just before a run or a
 * usage text needs them.
 */
#include "modules/cmdline/command.h"

#include <algorithm>
#include <iostream>
#include <utility>

#include "base/printf.h"

namespace zerra::cmdline {

const Err kAlreadyReported = Err::New("already reported");

// Sees only the words left after flags and their values are taken out. With Exactly(2), three
// words give "accepts 2 arg(s), received 3". The size is cast to int to compare it with the signed
// n_.
Err Args::Check(const Command& cmd, const std::vector<std::string>& words) const {
  switch (kind_) {
    case kNone:
      if (!words.empty()) return Errorf("unknown command %q for %q", words[0], cmd.CommandPath());
      return Err();
    case kExactly:
      if (static_cast<int>(words.size()) != n_)
        return Errorf("accepts %d arg(s), received %d", n_, static_cast<int>(words.size()));
      return Err();
    case kAny:
      return Err();
  }
  return Err();
}

Command::Command(std::string use_line, std::string short_text)
    : use(std::move(use_line)), short_help(std::move(short_text)) {}

// Takes ownership and sets the back pointer that path, flag, stream and hook lookups climb. The
// returned reference stays valid when children_ grows, because the vector holds pointers and the
// command itself does not move.
Command& Command::AddCommand(std::unique_ptr<Command> child) {
  child->parent_ = this;
  children_.push_back(std::move(child));
  return *children_.back();
}

// The command is only kept aside here; AddHelpCommand moves it into the tree. It must be set
// before that happens, as help_added_ lets it happen once.
void Command::SetHelpCommand(std::unique_ptr<Command> help) {
  help_command_ = std::move(help);
}

// Without a blank, find gives npos and substr returns the whole use line.
std::string Command::Name() const {
  size_t end = use.find(' ');
  return use.substr(0, end);
}

std::string Command::CommandPath() const {
  return parent_ ? parent_->CommandPath() + " " + Name() : Name();
}

Command& Command::Root() {
  return parent_ ? parent_->Root() : *this;
}

// Resolved at each call, so a stream set on the root later still reaches the commands below that
// have none of their own.
std::ostream& Command::Out() const {
  if (out_) return *out_;
  return parent_ ? parent_->Out() : std::cout;
}

std::ostream& Command::ErrOut() const {
  if (err_) return *err_;
  return parent_ ? parent_->ErrOut() : std::cerr;
}

// Children are tried in the order added, each by name and then by aliases, so an earlier child's
// alias wins over a later child's name.
Command* Command::FindChild(std::string_view word) const {
  for (const auto& c : children_) {
    if (c->Name() == word) return c.get();
    for (const auto& a : c->aliases)
      if (a == word) return c.get();
  }
  return nullptr;
}

// The command's local flags come first, then persistent flags from this command up to the root. A
// nearer flag therefore hides one of the same name further up; a parent's local flags are not
// seen.
Flag* Command::FindFlag(std::string_view name) const {
  if (Flag* f = local_.Find(name)) return f;
  for (const Command* c = this; c; c = c->parent_)
    if (Flag* f = c->persistent_.Find(name)) return f;
  return nullptr;
}

Flag* Command::FindShortFlag(char letter) const {
  if (Flag* f = local_.FindShort(letter)) return f;
  for (const Command* c = this; c; c = c->parent_)
    if (Flag* f = c->persistent_.FindShort(letter)) return f;
  return nullptr;
}

bool Command::Changed(std::string_view name) const {
  Flag* f = FindFlag(name);
  return f && f->Changed();
}

// Can be called repeatedly, since FindFlag finds the flag added the first time. A visible flag
// named help or version, inherited ones included, suppresses the default one, and the letters h
// and v are taken only when free.
void Command::AddDefaultFlags() {
  if (!FindFlag("help")) {
    Flag& f = local_.Bool(&help_flag_, "help", "help for " + Name());
    if (!FindShortFlag('h')) f.Short('h');
  }
  if (!parent_ && !version.empty() && !FindFlag("version")) {
    Flag& f = local_.Bool(&version_flag_, "version", "version for " + Name());
    if (!FindShortFlag('v')) f.Short('v');
  }
}

// ---- help and usage ----

std::vector<const Command*> Command::ListedChildren() const {
  std::vector<const Command*> out;
  for (const auto& c : children_)
    if (!c->hidden) out.push_back(c.get());
  return out;
}

// The pointer comparison drops a persistent flag that a nearer one of the same name hides, so the
// help lists only flags this command can really reach.
std::vector<const Flag*> Command::InheritedFlags() const {
  std::vector<const Flag*> out;
  for (const Command* c = parent_; c; c = c->parent_)
    for (const auto& f : c->persistent_.All())
      if (FindFlag(f->Name()) == f.get()) out.push_back(f.get());
  return out;
}

namespace {

// Takes the vector by value because it sorts it. Both prefixes are eight characters long, so names
// line up with or without a short letter. Usage texts start three blanks after the longest left
// part.
void WriteFlagLines(std::string& out, std::vector<const Flag*> flags) {
  std::sort(flags.begin(), flags.end(), [](const Flag* a, const Flag* b) { return a->Name() < b->Name(); });
  std::vector<std::string> left;
  size_t width = 0;
  for (const Flag* f : flags) {
    std::string l = f->Shorthand() ? std::string("  -") + f->Shorthand() + ", --" : "      --";
    l += f->Name();
    if (auto t = f->TypeWord(); !t.empty()) l += " " + t;
    width = std::max(width, l.size());
    left.push_back(std::move(l));
  }
  for (size_t i = 0; i < flags.size(); ++i) {
    std::string line = left[i] + std::string(width - left[i].size() + 3, ' ') + flags[i]->Usage();
    if (!flags[i]->DefaultText().empty()) line += " (default " + flags[i]->DefaultText() + ")";
    out += line + "\n";
  }
}

}  // namespace

// The default flags and help command go in first so that they appear in the lists built below.
std::string Command::UsageText() {
  AddDefaultFlags();
  AddHelpCommand();
  std::string out = "Usage:\n";
  auto listed = ListedChildren();
  if (run) {
    // The parent's path is joined with the full use line, not just the name: "leaf <id>" under
    // zerractl prints as "zerractl leaf <id> [flags]". The suffix is left out when the use line
    // already has it.
    std::string line = parent_ ? parent_->CommandPath() + " " + use : use;
    if (line.find("[flags]") == std::string::npos) line += " [flags]";
    out += "  " + line + "\n";
  }
  if (!listed.empty()) out += "  " + CommandPath() + " [command]\n";
  if (!aliases.empty()) {
    out += "\nAliases:\n  " + Name();
    for (const auto& a : aliases) out += ", " + a;
    out += "\n";
  }
  if (!example.empty()) out += "\nExamples:\n" + example + (example.back() == '\n' ? "" : "\n");
  if (!listed.empty()) {
    size_t width = 0;
    for (const Command* c : listed) width = std::max(width, c->Name().size());
    out += "\nAvailable Commands:\n";
    for (const Command* c : listed)
      out += "  " + c->Name() + std::string(width - c->Name().size() + 3, ' ') + c->short_help + "\n";
  }
  std::vector<const Flag*> own;
  for (const auto& f : local_.All()) own.push_back(f.get());
  for (const auto& f : persistent_.All()) own.push_back(f.get());
  if (!own.empty()) {
    out += "\nFlags:\n";
    WriteFlagLines(out, own);
  }
  if (auto inherited = InheritedFlags(); !inherited.empty()) {
    out += "\nGlobal Flags:\n";
    WriteFlagLines(out, inherited);
  }
  if (!listed.empty())
    out += "\nUse \"" + CommandPath() + " [command] --help\" for more information about a command.\n";
  return out;
}

// Trailing blanks and newlines are trimmed so that exactly one empty line separates the
// description from the usage.
std::string Command::HelpText() {
  std::string text = long_help.empty() ? short_help : long_help;
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text.empty() ? UsageText() : text + "\n\n" + UsageText();
}

namespace {

std::string JoinWords(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

// Walks down from the root, not from the help command, and with no words shows the root's own
// help. On an unknown word the error quotes the whole topic. The text goes to the help command's
// stream, whichever command it describes.
Err ShowHelp(Command& self, const std::vector<std::string>& topic) {
  Command* target = &self.Root();
  for (const auto& word : topic) {
    Command* next = target->FindChild(word);
    if (!next) return Errorf("unknown help topic %q", JoinWords(topic));
    target = next;
  }
  self.Out() << target->HelpText();
  return Err();
}

}  // namespace

void Command::AddHelpCommand() {
  // Only the root gets a help command, and a root without sub-commands gets one only if
  // SetHelpCommand supplied it.
  if (parent_ || help_added_ || (children_.empty() && !help_command_)) return;
  help_added_ = true;
  auto help = std::move(help_command_);
  if (!help) {
    help = std::make_unique<Command>("help [command]", "Help about any command");
    help->long_help = "Help provides help for any command in the application.";
    // Makes Steps skip the persistent hooks, so a failing pre-run hook cannot block this help
    // command. A replacement from SetHelpCommand is not marked and does run them.
    help->default_help_ = true;
    help->run = ShowHelp;
  }
  AddCommand(std::move(help));
}

// ---- running ----

class Runner {
 public:
  explicit Runner(Command& root) : root_(root) {}

  // An error prints the usage of cmd_, the deepest command reached before the failure. With
  // silence_errors nothing is printed, but the error and status 1 still go back to the caller.
  Outcome Run(const std::vector<std::string>& words) {
    root_.AddHelpCommand();
    Err e = Steps(words);
    if (!e) return {};
    if (e.Is(kAlreadyReported)) return {e, 1};
    if (!root_.silence_errors) root_.ErrOut() << "Error: " << e.Message() << "\n" << cmd_->UsageText();
    return {e, 1};
  }

 private:
  Err Steps(const std::vector<std::string>& words) {
    cmd_ = &root_;
    std::vector<std::string> rest;
    // Find must come first because it sets cmd_, which decides the flags that the later steps can
    // see.
    if (Err e = Find(words, rest)) return e;
    // Adding these after Find does no harm to the walk: a --help not yet defined counts there as a
    // flag without a value.
    cmd_->AddDefaultFlags();
    std::vector<std::string> positional;
    if (Err e = ParseFlags(rest, positional)) return e;
    // Tested before the argument rule, hooks and required flags, so help works on an otherwise
    // incomplete command line.
    if (cmd_->help_flag_) {
      cmd_->Out() << cmd_->HelpText();
      return Err();
    }
    if (cmd_->version_flag_) {
      cmd_->Out() << cmd_->Name() << " version " << cmd_->version << "\n";
      return Err();
    }
    if (!cmd_->run) {
      if (!positional.empty()) return Errorf("unknown command %q for %q", positional[0], cmd_->CommandPath());
      // Printing help here counts as success with status 0, and neither hooks nor the
      // required-flag check run.
      cmd_->Out() << cmd_->HelpText();
      return Err();
    }
    // Comes before the pre-run hook, so a wrong number of words fails without the hook having run.
    if (Err e = cmd_->args.Check(*cmd_, positional)) return e;
    bool hooks = !cmd_->default_help_;
    if (hooks) {
      if (const Hook* pre = Nearest(&Command::persistent_pre_run))
        if (Err e = (*pre)(*cmd_, positional)) return e;
    }
    // Follows the pre-run hook, so the hook runs even when a required flag is missing, and its own
    // error is reported first.
    if (Err e = CheckRequired()) return e;
    if (Err e = cmd_->run(*cmd_, positional)) return e;
    if (hooks) {
      if (const Hook* post = Nearest(&Command::persistent_post_run))
        if (Err e = (*post)(*cmd_, positional)) return e;
    }
    return Err();
  }

  // Only one hook of a kind runs: a hook on a nearer command replaces those above it rather than
  // adding to them. The member pointer selects the pre-run or post-run field.
  const Hook* Nearest(Hook Command::*which) const {
    for (Command* c = cmd_; c; c = c->parent_)
      if (c->*which) return &(c->*which);
    return nullptr;
  }

  // True when flag word `w` (as the command `c` sees its flags) takes the next word as its value.
  static bool TakesNextWord(const Command& c, const std::string& w) {
    // Has to agree with LongFlag and ShortFlags, or the walk would take a flag's value for a
    // command word. An unknown flag counts as taking no value; ParseFlags reports it later if the
    // walk itself succeeds.
    if (w.starts_with("--")) {
      if (w.find('=') != std::string::npos) return false;
      const Flag* f = c.FindFlag(std::string_view(w).substr(2));
      return f && f->Kind() != FlagKind::kBool;
    }
    // Reads a group of letters from the left. With a boolean flag a and a text flag o, "-ao" takes
    // the next word, while "-aofile" already carries the value "file".
    for (size_t i = 1; i < w.size(); ++i) {
      const Flag* f = c.FindShortFlag(w[i]);
      if (!f) return false;
      if (f->Kind() == FlagKind::kBool) {
        if (i + 1 < w.size() && w[i + 1] == '=') return false;
        continue;
      }
      return i + 1 == w.size();
    }
    return false;
  }

  // A lone "-" is an ordinary word. "--" does pass this test, so callers must check for it first.
  static bool IsFlagWord(const std::string& w) { return w.size() > 1 && w[0] == '-'; }

  // Walks the command words, skipping flags and their values. A command without an
  // action refuses the first word that names none of its sub-commands.
  Err Find(const std::vector<std::string>& words, std::vector<std::string>& rest) {
    // Marks the words that named commands. The others go to rest in their original order: for "--x
    // 1 info y", where info is a command and --x takes a value, rest is "--x 1 y".
    std::vector<bool> path(words.size(), false);
    const std::string* stray = nullptr;
    for (size_t i = 0; i < words.size(); ++i) {
      const std::string& w = words[i];
      // Nothing after "--" can name a command, so the next word, if there is one, counts as stray.
      if (w == "--") {
        if (i + 1 < words.size()) stray = &words[i + 1];
        break;
      }
      if (IsFlagWord(w)) {
        // Judged by the command reached so far, which does not yet know the flags of a command
        // named later in the line.
        if (TakesNextWord(*cmd_, w)) ++i;
        continue;
      }
      Command* child = cmd_->FindChild(w);
      // A hidden command with no action and nothing below it only holds a name.
      if (child && child->hidden && !child->run && child->children_.empty()) child = nullptr;
      if (!child) {
        stray = &w;
        break;
      }
      path[i] = true;
      cmd_ = child;
    }
    // A stray word is an error only for a command without an action. Otherwise it stays in rest
    // and is judged by the argument rule.
    if (stray && !cmd_->run) return Errorf("unknown command %q for %q", *stray, cmd_->CommandPath());
    for (size_t i = 0; i < words.size(); ++i)
      if (!path[i]) rest.push_back(words[i]);
    return Err();
  }

  static Err BadValue(const std::string& value, const std::string& flag, const Err& why) {
    return Errorf("invalid value %q for flag %s: %s", value, flag, why.Message());
  }

  Err ParseFlags(const std::vector<std::string>& words, std::vector<std::string>& positional) {
    // Flags and positional words may be mixed. LongFlag and ShortFlags receive i by reference and
    // move it past a value they take from the next word.
    for (size_t i = 0; i < words.size(); ++i) {
      const std::string& w = words[i];
      if (w == "--") {
        positional.insert(positional.end(), words.begin() + i + 1, words.end());
        break;
      }
      if (!IsFlagWord(w)) {
        positional.push_back(w);
        continue;
      }
      Err e = w.starts_with("--") ? LongFlag(words, i) : ShortFlags(words, i);
      if (e) return e;
    }
    return Err();
  }

  // A boolean flag never takes the next word, so "--flag false" sets it to true and leaves "false"
  // positional; "--flag=false" passes the value. Other flags take the next word even if it starts
  // with a dash, and "--name=" passes an empty value.
  Err LongFlag(const std::vector<std::string>& words, size_t& i) {
    std::string_view body = std::string_view(words[i]).substr(2);
    size_t eq = body.find('=');
    std::string name(body.substr(0, eq));
    Flag* f = cmd_->FindFlag(name);
    if (!f) return Errorf("unknown flag: --%s", name);
    std::string value;
    if (eq != std::string_view::npos) {
      value.assign(body.substr(eq + 1));
    } else if (f->Kind() == FlagKind::kBool) {
      value = "true";
    } else if (i + 1 < words.size()) {
      value = words[++i];
    } else {
      return Errorf("flag needs an argument: --%s", name);
    }
    if (Err e = f->Set(value)) return BadValue(value, "--" + name, e);
    return Err();
  }

  Err ShortFlags(const std::vector<std::string>& words, size_t& i) {
    const std::string& w = words[i];
    for (size_t j = 1; j < w.size(); ++j) {
      Flag* f = cmd_->FindShortFlag(w[j]);
      if (!f) return Errorf("unknown shorthand flag: '%s' in %s", std::string(1, w[j]), w);
      std::string value;
      bool has_eq = j + 1 < w.size() && w[j + 1] == '=';
      // A boolean letter lets the group continue. A flag with a value uses up the rest of the
      // word, with or without "=": both "-ox" and "-o=x" give o the value "x".
      if (f->Kind() == FlagKind::kBool && !has_eq) {
        value = "true";
      } else if (j + 1 < w.size()) {
        value = w.substr(has_eq ? j + 2 : j + 1);
        // Ends the loop, as the remaining letters were the value.
        j = w.size();
      } else if (i + 1 < words.size()) {
        value = words[++i];
      } else {
        return Errorf("flag needs an argument: '%s' in %s", std::string(1, w[j]), w);
      }
      // The letter comes from the flag because j may already be past the end of the word.
      if (Err e = f->Set(value)) return BadValue(value, "-" + std::string(1, f->Shorthand()), e);
    }
    return Err();
  }

  // Covers the command's local flags and the persistent ones up to the root, skipping a flag
  // hidden by a nearer one, since the user could not set it. Names are sorted so that the message
  // does not depend on the order of definition.
  Err CheckRequired() const {
    std::vector<std::string> missing;
    auto check = [&](const FlagSet& set) {
      for (const auto& f : set.All())
        if (f->IsRequired() && !f->Changed() && cmd_->FindFlag(f->Name()) == f.get())
          missing.push_back(f->Name());
    };
    check(cmd_->local_);
    for (const Command* c = cmd_; c; c = c->parent_) check(c->persistent_);
    if (missing.empty()) return Err();
    std::sort(missing.begin(), missing.end());
    std::string names;
    // Joins with the inner quotes only; the format below adds the outer pair, so a and b print as
    // "a", "b".
    for (const auto& m : missing) names += (names.empty() ? "" : "\", \"") + m;
    return Errorf("required flag(s) \"%s\" not set", names);
  }

  Command& root_;
  Command* cmd_ = nullptr;
};

// Starts at the root even when called on a sub-command, so the words are read from the top of the
// tree.
Outcome Command::Execute(std::vector<std::string> words) {
  return Runner(Root()).Run(words);
}

Outcome Command::Execute(int argc, char** argv) {
  std::vector<std::string> words;
  // Starts at 1 because argv[0] is the program name; the root's name comes from its use line.
  for (int i = 1; i < argc; ++i) words.emplace_back(argv[i]);
  return Execute(std::move(words));
}

}  // namespace zerra::cmdline
