// A service plug-in for command-line tests only. Built three ways:
//   default           two commands: `apply` hands its flags to the operation
//                     callback and prints what it returned; `echo` prints what
//                     the command line parsed for it, or fails or throws on demand.
//   CLIOPS_BARE       no commands.
//   CLIOPS_CLASH      commands named like the branch's own and like each other.
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "service-api/controller/plugin.h"

namespace {

using namespace zerra;

// Separates words by one space inside brackets: {"a", "b"} gives "[a b]" and an empty list gives
// "[]".
std::string Join(const std::vector<std::string>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) out += (i ? " " : "") + v[i];
  return out + "]";
}

void Say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  // Flushed at once, so a line is not left in the buffer when stdout is a pipe and the command
  // fails later.
  std::fflush(stdout);
}

// Marked maybe_unused because the CLIOPS_BARE build never calls it. The callback is captured by
// value, since the action runs after this function has returned.
[[maybe_unused]] capi::Command Apply(const capi::ServiceOpsCallback& callback) {
  return {
      .Use = "apply",
      .Short = "Send an operation through the callback",
      .Flags = {{.Name = "scope", .Usage = "scope number", .Type = capi::FlagType::kInt, .Required = true},
                {.Name = "id", .Usage = "scope ids", .Type = capi::FlagType::kStringList},
                {.Name = "cmd", .Usage = "operation"},
                {.Name = "params", .Usage = "parameters"}},
      .Action =
          [callback](const capi::CommandContext& ctx) {
            auto scope = ctx.Int("scope");
            // A scope that cannot be read ends the action here, before the callback is called.
            if (!scope) return scope.error();
            Err e = callback(static_cast<commonapi::ServiceScope>(*scope), ctx.List("id"), ctx.String("cmd"),
                             ctx.String("params"));
            // The callback's error is printed and not returned, so the command itself succeeds
            // even when the operation failed; "<nil>" stands for no error.
            Say("callback returned: " + (e ? e.Message() : std::string("<nil>")));
            return Err();
          },
  };
}

// Prints every flag of `echo` and `echo deeper` as the action sees it.
Err PrintContext(const capi::CommandContext& ctx) {
  // Both switches are tested before anything is printed, so a failing run leaves no partial
  // output. With both set, the returned error wins over the exception.
  if (ctx.Bool("fail")) return Err::New("echo failed on purpose");
  if (ctx.Bool("throw")) throw std::runtime_error("echo threw on purpose");
  auto count = ctx.Int("count");
  Say("args=" + Join(ctx.Args()));
  // A count that cannot be read does not stop the command: the error text is printed where the
  // number would be. With the defaults alone this line reads "text=hello loud=false count=3".
  Say("text=" + ctx.String("text") + " loud=" + (ctx.Bool("loud") ? "true" : "false") +
      " count=" + (count ? std::to_string(*count) : count.error().Message()));
  Say("tag=" + Join(ctx.List("tag")) + " must=" + ctx.String("must") + " where=" + ctx.String("where"));
  return Err();
}

// Neither the CLIOPS_BARE nor the CLIOPS_CLASH build uses this command, hence maybe_unused. The
// flags cover the string, switch, number and list types, defaults, a required flag and a
// persistent one.
[[maybe_unused]] capi::Command Echo() {
  return {
      .Use = "echo [word]...",
      .Aliases = {"e"},
      .Short = "Print what was parsed",
      .Long = "Print every flag and word as the command received them.",
      .Example = "  zerracli service ops echo -t hi --must x a b",
      .Flags = {{.Name = "text", .Shorthand = "t", .Usage = "a text", .Default = "hello"},
                {.Name = "loud", .Usage = "a switch", .Type = capi::FlagType::kBool},
                {.Name = "count", .Usage = "a number", .Type = capi::FlagType::kInt, .Default = "3"},
                {.Name = "tag", .Usage = "a list", .Type = capi::FlagType::kStringList, .Default = "x,y"},
                {.Name = "must", .Usage = "required", .Required = true},
                {.Name = "where", .Usage = "inherited", .Default = "here", .Persistent = true},
                {.Name = "fail", .Usage = "fail", .Type = capi::FlagType::kBool},
                {.Name = "throw", .Usage = "throw", .Type = capi::FlagType::kBool}},
      .Action = PrintContext,
      .Commands = {{.Use = "deeper",
                    .Short = "Sees the persistent flag",
                    .Action =
                        [](const capi::CommandContext& ctx) {
                          // `deeper` declares no flags itself, so the value can only come from the
                          // persistent flag of its parent.
                          Say("where=" + ctx.String("where"));
                          return Err();
                        }}},
  };
}

class Resource : public capi::StaticResource {
 public:
  // The build macro picks the command set at compile time; the callback matters only to builds
  // that include `apply`.
  std::vector<capi::Command> CLICommands(capi::ServiceOpsCallback callback) override {
#if defined(CLIOPS_BARE)
    (void)callback;
    return {};
#elif defined(CLIOPS_CLASH)
    capi::Command start{
        .Use = "start", .Short = "the plug-in's start", .Action = [](const capi::CommandContext&) {
          Say("plug-in start ran");
          return Err();
        }};
    // A copy of `apply` with just the short text changed: it keeps the same Use, which makes it
    // collide with the other `apply` in the returned list, while the text still tells the two
    // apart.
    capi::Command again = Apply(callback);
    again.Short = "a second apply";
    return {start, Apply(callback), again};
#else
    return {Apply(callback), Echo()};
#endif
  }
  commonapi::Version Version() override {
    // The result is dereferenced without a check, so the literal has to be one that InitVersion
    // accepts.
    return *commonapi::InitVersion("v0.0.1");
  }
  Result<commonapi::HttpHandler> WebHandler(const std::string&) override {
    return Fail(Err::New("no web handler"));
  }
};

// Every lifecycle call succeeds and does nothing; what the plug-in offers comes from the Resource
// that StaticResource creates anew on each call.
class Plugin : public capi::ZERRAServiceController {
 public:
  void Finish() override {}
  Result<std::map<std::string, std::string>> GetMetrics(const std::string&) override {
    return std::map<std::string, std::string>{};
  }
  Err HandleMessageFromNode(const std::string&, const std::string&, const capi::Bytes&) override {
    return {};
  }
  Err Init(std::shared_ptr<capi::ZERRAController>) override { return {}; }
  Err Start(const std::string&) override { return {}; }
  std::shared_ptr<capi::StaticResource> StaticResource() override { return std::make_shared<Resource>(); }
  Err Stop() override { return {}; }
};

}  // namespace

ZERRA_SERVICE_PLUGIN(Plugin)
