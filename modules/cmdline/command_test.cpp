/*
 * Drives command trees end to end: a test passes words to the root's Execute, then checks the
 * returned status and error, the captured output and the variables that the flags write. The
 * shared fixture binds its flags to its own members, and its recording hooks and actions append
 * their names to one list, so a check on that list covers both what ran and in which order. Flag
 * values and changed marks outlast a run, so cases that depend on them build a fresh tree.
 */
#include "modules/cmdline/command.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "base/printf.h"

using namespace std::chrono_literals;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using zerra::Err;
using zerra::cmdline::Args;
using zerra::cmdline::Command;
using zerra::cmdline::kAlreadyReported;
using zerra::cmdline::Outcome;

namespace {

using Words = std::vector<std::string>;

// A small tree: root (version, pre- and post-run hooks, persistent loginU) > group >
// leaf (every flag kind, no words), one (exactly one word), any (any words), login
// (-u); and a sub-tree with its own pre-run hook.
struct Tree {
  Command root{"root", "the root"};
  std::ostringstream out, err;
  Words hooks;  // which hooks and actions ran, in order
  bool changed_on = false;
  // What the leaf action returns. The default value means success; a test sets it before Run to
  // make the action fail.
  Err action_result;

  // The flags keep raw pointers to these members and the hooks capture this, so a Tree must stay
  // where it was built: a copy would still write into the original.
  std::string login_u, id, username, a, b;
  Words tags, accts, words;
  bool on = false;
  int64_t n = 0;
  double f = 0;
  std::chrono::nanoseconds d{}, timeout{};

  Tree() {
    root.version = "v26.10.5";
    root.SetOut(out);
    root.SetErr(err);
    root.persistent_pre_run = Record("root-pre");
    root.persistent_post_run = Record("root-post");
    root.PersistentFlags().Text(&login_u, "loginU", "login user");
    // Registering the flag stores 30s in timeout at once, before any command line is read.
    root.PersistentFlags().Duration(&timeout, "timeout", "call timeout", 30s);

    auto& group = root.AddCommand(std::make_unique<Command>("group", "a group"));
    auto& leaf = group.AddCommand(std::make_unique<Command>("leaf", "a leaf"));
    leaf.args = Args::None();
    leaf.run = [this](Command& c, const Words&) {
      hooks.push_back("leaf");
      // Changed tells --on=false apart from an absent --on; the value is false in both cases.
      changed_on = c.Changed("on");
      return action_result;
    };
    auto& fl = leaf.Flags();
    fl.Text(&id, "id", "an id");
    fl.TextList(&tags, "tag", "tags");
    fl.CommaList(&accts, "acct", "accounts");
    fl.Bool(&on, "on", "switch");
    fl.Int(&n, "n", "count");
    fl.Float(&f, "f", "fraction");
    fl.Duration(&d, "d", "span");

    auto& req = group.AddCommand(std::make_unique<Command>("req", "required flags"));
    req.args = Args::None();
    req.run = Record("req");
    // b is added before a, while the expected refusal lists "a", "b", so the message cannot simply
    // follow the order of registration.
    req.Flags().Text(&b, "b", "bee").Required();
    req.Flags().Text(&a, "a", "ay").Required();

    auto& one = group.AddCommand(std::make_unique<Command>("one <word>", "one word"));
    one.args = Args::Exactly(1);
    one.run = Record("one");
    auto& any = group.AddCommand(std::make_unique<Command>("any", "any words"));
    any.run = [this](Command&, const Words& w) {
      words = w;
      return Err();
    };

    auto& login = root.AddCommand(std::make_unique<Command>("login", "log in"));
    login.run = Record("login");
    login.Flags().Text(&username, "username", "user").Short('u');
    // Both flags write the same member, so the one given last wins, but each keeps its own changed
    // mark.
    login.Flags().Text(&username, "user", "the same as --username");

    auto& sub = root.AddCommand(std::make_unique<Command>("sub", "own hook"));
    // Only the pre-run hook is set here, which leaves the root's post-run hook in force for
    // commands below sub.
    sub.persistent_pre_run = Record("sub-pre");
    auto& sleaf = sub.AddCommand(std::make_unique<Command>("sleaf", "leaf under sub"));
    sleaf.run = Record("sleaf");
  }

  // The result fits pre-run, post-run and action alike. The name is captured by value because the
  // hook outlives this call.
  zerra::cmdline::Hook Record(std::string name) {
    return [this, name](Command&, const Words&) {
      hooks.push_back(name);
      return Err();
    };
  }

  Outcome Run(Words w) { return root.Execute(std::move(w)); }
};

// Each block needs its own Tree: once a flag is marked changed, a later run would append to its
// list instead of replacing it.
TEST(CommandFlags, ValuesOfEveryKind) {
  {
    Tree t;
    EXPECT_EQ(t.Run({"group", "leaf", "--id", "a", "--id", "b"}).status, 0);
    EXPECT_EQ(t.id, "b");
  }
  {
    Tree t;
    // A TextList takes each occurrence whole, so the comma in "a,b" does not split it.
    t.Run({"group", "leaf", "--tag", "a,b", "--tag", "c"});
    EXPECT_THAT(t.tags, ElementsAre("a,b", "c"));
  }
  {
    Tree t;
    t.Run({"group", "leaf", "--acct", "a,b", "--acct", "c"});
    EXPECT_THAT(t.accts, ElementsAre("a", "b", "c"));
  }
  {
    Tree t;
    // The word received is a,"b,c" with its quotes; they protect the inner comma and are then
    // dropped, which leaves two values, not three.
    t.Run({"group", "leaf", "--acct", "a,\"b,c\""});
    EXPECT_THAT(t.accts, ElementsAre("a", "b,c"));
  }
  {
    Tree t;
    t.Run({"group", "leaf", "--on"});
    EXPECT_TRUE(t.on);
  }
  {
    Tree t;
    // Set after the constructor stored the default false, so the final false can only come from
    // the flag.
    t.on = true;
    EXPECT_EQ(t.Run({"group", "leaf", "--on=false"}).status, 0);
    EXPECT_FALSE(t.on);
    EXPECT_TRUE(t.changed_on);
  }
  {
    Tree t;
    // 0x10 is 16, and 1m30s is 60 + 30 = 90 seconds.
    t.Run({"group", "leaf", "--n", "0x10", "--f", "39.58", "--d", "1m30s"});
    EXPECT_EQ(t.n, 16);
    EXPECT_DOUBLE_EQ(t.f, 39.58);
    EXPECT_EQ(t.d, 90s);
  }
  {
    Tree t;
    // The first value parses to -5 and is then overwritten. The second has the magnitude 2^63,
    // which fits only as a negative number.
    t.Run({"group", "leaf", "--n=-0b101", "--n", "-9223372036854775808"});
    EXPECT_EQ(t.n, INT64_MIN);
  }
  {
    Tree t;
    // 0o17 is 8 + 7 = 15.
    t.Run({"group", "leaf", "--n", "0o17", "--id", "-5"});  // a value may begin with "-"
    EXPECT_EQ(t.n, 15);
    EXPECT_EQ(t.id, "-5");
  }
}

TEST(CommandFlags, ShortAndLongFormsOfOneFlag) {
  // "-u=alice" stands before the command that owns -u, so the command must be known before the
  // flag is resolved, and the "=" is not part of the value. In the last case bob is stored first
  // and alice replaces it.
  for (Words w :
       {Words{"login", "-u", "alice"}, Words{"login", "-ualice"}, Words{"login", "--username=alice"},
        Words{"-u=alice", "login"}, Words{"login", "--user", "bob", "-u", "alice"}}) {
    Tree t;
    EXPECT_EQ(t.Run(w).status, 0) << w[1];
    EXPECT_EQ(t.username, "alice");
  }
}

TEST(CommandFlags, PersistentFlagBeforeOrAfterTheCommandWords) {
  // In the first case "x" must be taken as the flag's value, not as the first command word.
  for (Words w : {Words{"--loginU", "x", "group", "leaf"}, Words{"group", "leaf", "--loginU", "x"},
                  Words{"group", "--loginU=x", "leaf"}}) {
    Tree t;
    EXPECT_EQ(t.Run(w).status, 0) << t.err.str();
    EXPECT_EQ(t.login_u, "x");
    EXPECT_THAT(t.hooks, ElementsAre("root-pre", "leaf", "root-post"));
  }
}

TEST(CommandFlags, WordsAfterDoubleDashAreNotFlags) {
  Tree t;
  // The any command has no --id flag, so the word gets through only because of the double dash,
  // which is itself not passed on.
  EXPECT_EQ(t.Run({"group", "any", "--", "--id"}).status, 0);
  EXPECT_THAT(t.words, ElementsAre("--id"));
}

// Refusals in default mode: "Error: <text>", the usage, status 1, no hook, no action.
TEST(CommandRefusals, PrintErrorAndUsageOnStandardError) {
  struct Case {
    Words words;
    std::string error;
  };
  // A bool flag never takes the next word, so in "--on false" the false is left over and refused
  // as a word. 9223372036854775808 is 2^63, one more than the largest value. "group bogus --zz"
  // shows that an unknown command is reported ahead of an unknown flag.
  const Case cases[] = {
      {{"group", "leaf", "--on", "false"}, "unknown command \"false\" for \"root group leaf\""},
      {{"group", "leaf", "extra"}, "unknown command \"extra\" for \"root group leaf\""},
      {{"group", "leaf", "--n", "abc"}, "invalid value \"abc\" for flag --n: not a whole number"},
      {{"group", "leaf", "--n", "9223372036854775808"},
       "invalid value \"9223372036854775808\" for flag --n: out of the range of a signed 64-bit number"},
      {{"group", "leaf", "--d", "5"}, "invalid value \"5\" for flag --d: not a duration such as 1m30s"},
      {{"group", "leaf", "--on=maybe"},
       "invalid value \"maybe\" for flag --on: not a boolean (true or false)"},
      {{"group", "leaf", "--acct", "a\"b"},
       "invalid value \"a\\\"b\" for flag --acct: bare \" in non-quoted field"},
      {{"group", "leaf", "--zz"}, "unknown flag: --zz"},
      {{"group", "leaf", "--id"}, "flag needs an argument: --id"},
      {{"login", "-x"}, "unknown shorthand flag: 'x' in -x"},
      {{"login", "-u"}, "flag needs an argument: 'u' in -u"},
      {{"group", "leaf", "--version"}, "unknown flag: --version"},
      {{"group", "one"}, "accepts 1 arg(s), received 0"},
      {{"group", "one", "x", "y"}, "accepts 1 arg(s), received 2"},
      {{"group", "bogus"}, "unknown command \"bogus\" for \"root group\""},
      {{"group", "bogus", "--zz", "1"}, "unknown command \"bogus\" for \"root group\""},
      {{"group", "--", "x"}, "unknown command \"x\" for \"root group\""},
      {{"bogus"}, "unknown command \"bogus\" for \"root\""},
  };
  for (const auto& c : cases) {
    Tree t;
    Outcome o = t.Run(c.words);
    EXPECT_EQ(o.status, 1) << c.error;
    EXPECT_EQ(o.err.Message(), c.error);
    // Only the start is compared, since the usage that follows differs from command to command.
    EXPECT_THAT(t.err.str(), testing::StartsWith("Error: " + c.error + "\nUsage:\n"));
    EXPECT_THAT(t.out.str(), IsEmpty());
    EXPECT_THAT(t.hooks, IsEmpty()) << c.error;
  }
}

TEST(CommandRefusals, UsageNamesTheRefusedCommand) {
  Tree t;
  t.Run({"group", "leaf", "extra"});
  EXPECT_THAT(t.err.str(), HasSubstr("  root group leaf [flags]\n"));
  // A persistent flag of the root also appears in the usage of a command two levels down.
  EXPECT_THAT(t.err.str(), HasSubstr("--loginU string"));
}

TEST(CommandRefusals, RequiredFlagsAfterTheHook) {
  Tree t;
  Outcome o = t.Run({"group", "req"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err.Message(), "required flag(s) \"a\", \"b\" not set");
  // The pre-run hook has already run when the missing flags are found; the action and the post-run
  // hook have not.
  EXPECT_THAT(t.hooks, ElementsAre("root-pre"));

  Tree given;
  // An empty value counts as given, whether as a separate empty word or after "=", because the
  // changed mark depends on a successful Set, not on the text.
  EXPECT_EQ(given.Run({"group", "req", "--a", "", "--b="}).status, 0) << given.err.str();
  EXPECT_THAT(given.hooks, ElementsAre("root-pre", "req", "root-post"));
}

TEST(CommandHelp, VersionHelpAndGroupsRunNoHook) {
  {
    Tree t;
    EXPECT_EQ(t.Run({"--version"}).status, 0);
    EXPECT_EQ(t.out.str(), "root version v26.10.5\n");
  }
  {
    Tree t;
    EXPECT_EQ(t.Run({"group", "leaf", "--help", "--n", "abc"}).status, 1);  // flags parse first
    Tree h;
    EXPECT_EQ(h.Run({"group", "leaf", "--help"}).status, 0);
    EXPECT_THAT(h.out.str(), testing::StartsWith("a leaf\n\nUsage:\n  root group leaf [flags]\n"));
    EXPECT_THAT(h.out.str(), HasSubstr("  -h, --help"));
    // loginU shows no default because an empty one has no help text, while timeout shows its 30s.
    EXPECT_THAT(h.out.str(), HasSubstr("Global Flags:\n      --loginU string      login user\n"
                                       "      --timeout duration   call timeout (default 30s)\n"));
    EXPECT_THAT(h.err.str(), IsEmpty());
    EXPECT_THAT(h.hooks, IsEmpty());
  }
  // A group has no action of its own, so naming it alone prints its help and succeeds, as do "help
  // group" and an empty command line.
  for (Words w : {Words{"group"}, Words{"help", "group"}, Words{}}) {
    Tree t;
    EXPECT_EQ(t.Run(w).status, 0);
    EXPECT_THAT(t.out.str(), HasSubstr("Available Commands:\n"));
    EXPECT_THAT(t.hooks, IsEmpty());
  }
  Tree t;
  t.Run({"group"});
  // Commands are listed in the order they were added, not sorted, and "one <word>" is listed by
  // its first word only.
  EXPECT_THAT(t.out.str(),
              HasSubstr("  leaf   a leaf\n  req    required flags\n  one    one word\n  any    any words\n"));
}

TEST(CommandHelp, HiddenReplacementOfTheHelpCommand) {
  Tree t;
  auto nohelp = std::make_unique<Command>("no-help");
  nohelp->hidden = true;
  nohelp->run = t.Record("no-help");
  // The replacement takes the place of the built-in help command, so "help" becomes an unknown
  // word.
  t.root.SetHelpCommand(std::move(nohelp));
  Outcome o = t.Run({"help"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err.Message(), "unknown command \"help\" for \"root\"");
  EXPECT_THAT(t.err.str(), Not(HasSubstr("no-help")));
  EXPECT_THAT(t.root.HelpText(), Not(HasSubstr("no-help")));
  EXPECT_THAT(t.root.HelpText(), Not(HasSubstr("Help about any command")));
  // The untouched tree shows that the line looked for above is normally present, so its absence
  // there means something.
  Tree plain;
  EXPECT_THAT(plain.root.HelpText(), HasSubstr("  help    Help about any command\n"));

  // Without an action the replacement is no command at all.
  Tree bare;
  auto hidden = std::make_unique<Command>("no-help");
  hidden->hidden = true;
  bare.root.SetHelpCommand(std::move(hidden));
  for (const std::vector<std::string>& words : {Words{"no-help"}, Words{"no-help", "leaf"}}) {
    Outcome refused = bare.Run(words);
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err.Message(), "unknown command \"no-help\" for \"root\"");
  }
  // The refusals before this leave the same tree usable for its other commands.
  EXPECT_EQ(bare.Run({"sub", "sleaf"}).status, 0);
}

// The hook on sub replaces the root's pre-run hook rather than adding to it. The post-run hook is
// looked up separately and is still found on the root.
TEST(CommandHooks, NearestPreRunHookOnly) {
  Tree t;
  EXPECT_EQ(t.Run({"sub", "sleaf"}).status, 0);
  EXPECT_THAT(t.hooks, ElementsAre("sub-pre", "sleaf", "root-post"));
}

TEST(CommandHooks, PostRunOnlyAfterSuccess) {
  Tree t;
  t.action_result = Err::New("boom");
  Outcome o = t.Run({"group", "leaf"});
  EXPECT_EQ(o.status, 1);
  // The action's error comes back as it was, without added text.
  EXPECT_EQ(o.err, t.action_result);
  EXPECT_THAT(t.hooks, ElementsAre("root-pre", "leaf"));
  EXPECT_THAT(t.err.str(), testing::StartsWith("Error: boom\nUsage:"));
}

TEST(CommandHooks, SilencedModeAndAlreadyReported) {
  {
    Tree t;
    // Silencing stops only the printing; status and error still reach the caller, who then has to
    // report them.
    t.root.silence_errors = true;
    Outcome o = t.Run({"group", "one"});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err.Message(), "accepts 1 arg(s), received 0");
    EXPECT_THAT(t.err.str(), IsEmpty());
    EXPECT_THAT(t.out.str(), IsEmpty());
  }
  {
    Tree t;
    // The mark is wrapped by %w, so it must be found through the chain of errors. Printing is
    // suppressed here although silence_errors keeps its default.
    t.action_result = zerra::Errorf("x: %w", kAlreadyReported);
    Outcome o = t.Run({"group", "leaf"});
    EXPECT_EQ(o.status, 1);
    EXPECT_TRUE(o.err.Is(kAlreadyReported));
    EXPECT_THAT(t.err.str(), IsEmpty());
  }
}

}  // namespace
