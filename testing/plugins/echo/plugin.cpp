// A service plug-in for tests and development only: it echoes what it is sent. It
// shows what a plug-in needs: the boundary's headers, the shared library and the
// ZERRA_SERVICE_PLUGIN line.
#include <atomic>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include "base/printf.h"
#include "service-api/controller/plugin.h"

namespace {

using namespace zerra;

class EchoResource : public capi::StaticResource {
 public:
  std::vector<capi::Command> CLICommands(capi::ServiceOpsCallback callback) override {
    capi::Command say{
        .Use = "say <node id>... ",
        .Short = "Send a text to the echo service of some nodes",
        .Flags = {{.Name = "text", .Shorthand = "t", .Usage = "what to send", .Default = "hello"}},
        .Action =
            [callback](const capi::CommandContext& ctx) {
              // The positional words are the node ids, and the callback's error becomes the
              // command's own. `echo say n1 n2 -t hi` calls it with node scope, the ids n1 and n2,
              // "say" and "hi".
              return callback(commonapi::ServiceScopeNode, ctx.Args(), "say", ctx.String("text"));
            },
    };
    return {capi::Command{.Use = "echo", .Short = "The echo test service", .Commands = {say}}};
  }

  commonapi::Version Version() override { return *commonapi::InitVersion("v1.4.2-7"); }

  Result<commonapi::HttpHandler> WebHandler(const std::string& webRoot) override {
    // webRoot is copied into the handler, which is called after WebHandler has returned. A GET of
    // /x with body "b" and web root "/w" answers "GET /x from /w: b".
    return commonapi::HttpHandler([webRoot](const commonapi::HttpRequest& r) {
      commonapi::HttpResponse w;
      w.SetHeader("Content-Type", "text/plain");
      w.Body = Sprintf("%s %s from %s: %s", r.Method, r.Path, webRoot, r.Body);
      return w;
    });
  }
};

class Echo : public capi::ZERRAServiceController {
 public:
  void Finish() override {}
  Result<std::map<std::string, std::string>> GetMetrics(const std::string& networkID) override {
    // Returns the argument and the text saved by the last Start, so a caller can see that both
    // arrived; before any Start, config is empty.
    return std::map<std::string, std::string>{{"network", networkID}, {"config", config_}};
  }
  Err HandleMessageFromNode(const std::string& nodeID, const std::string& messageType,
                            const capi::Bytes& message) override {
    // Only the type "fail" gives an error, quoting the node and the message; other types are
    // accepted and dropped.
    if (messageType == "fail") return Errorf("echo: node %s sent %q", nodeID, message);
    return {};
  }
  Err Init(std::shared_ptr<capi::ZERRAController> api) override {
    api_ = std::move(api);
    // A null api is accepted: Init succeeds without a logger, and log_ keeps its default value.
    if (!api_) return {};
    auto logger = api_->InitLogger();
    // Without a logger Init fails with the logger's error, though api_ has already been stored.
    if (!logger) return logger.error();
    log_ = *logger;
    log_.R->Infof("echo service %s initialised", EchoResource().Version());
    return {};
  }
  Err Start(const std::string& config) override {
    config_ = config;
    return {};
  }
  std::shared_ptr<capi::StaticResource> StaticResource() override { return std::make_shared<EchoResource>(); }
  Err Stop() override { return {}; }

 private:
  std::shared_ptr<capi::ZERRAController> api_;
  logapi::Logger log_;
  std::string config_;
};

#ifdef ECHO_THROWS
// Throws out of every call, the constructor's first one included.
class ThrowingResource : public capi::StaticResource {
 public:
  std::vector<capi::Command> CLICommands(capi::ServiceOpsCallback) override {
    // Listing the commands succeeds; the exception comes only when the action runs. The lambda
    // spells out its return type because a body that only throws would be deduced as void.
    return {capi::Command{.Use = "boom", .Action = [](const capi::CommandContext&) -> Err {
                            throw std::runtime_error("action");
                          }}};
  }
  commonapi::Version Version() override { throw std::runtime_error("version"); }
  Result<commonapi::HttpHandler> WebHandler(const std::string&) override {
    // Here too, creating the handler works and calling it throws.
    return commonapi::HttpHandler(
        [](const commonapi::HttpRequest&) -> commonapi::HttpResponse { throw std::runtime_error("web"); });
  }
};

// StaticResource is the one override that returns normally, since the throwing members of
// ThrowingResource can be reached only through the object it hands out.
class Thrower : public capi::ZERRAServiceController {
 public:
  void Finish() override { throw std::runtime_error("finish"); }
  // Throws an int, which a handler for std::exception does not catch; a caller needs catch (...)
  // to stop it.
  Result<std::map<std::string, std::string>> GetMetrics(const std::string&) override { throw 42; }
  Err HandleMessageFromNode(const std::string&, const std::string&, const capi::Bytes&) override {
    throw std::runtime_error("message");
  }
  Err Init(std::shared_ptr<capi::ZERRAController>) override { throw std::runtime_error("init"); }
  Err Start(const std::string&) override { throw std::runtime_error("start"); }
  std::shared_ptr<capi::StaticResource> StaticResource() override {
    return std::make_shared<ThrowingResource>();
  }
  Err Stop() override { throw std::runtime_error("stop"); }
};
#endif

}  // namespace

#if defined(ECHO_THROWS)
extern "C" __attribute__((visibility("default"))) const char* ZERRAServiceAPIMark() {
  return ZERRA_SERVICE_API_MARK;
}
extern "C" __attribute__((visibility("default"))) capi::ZERRAServiceController* NewZERRAServiceController() {
  static std::atomic<int> calls = 0;
  // The counter starts at 0 and is shared by all calls into this loaded copy, so the first call
  // throws and each later one returns a Thrower. Being atomic, it lets exactly one caller see 0.
  if (calls++ == 0) throw std::runtime_error("constructor");
  return new Thrower();
}
#elif !defined(ECHO_FOREIGN_MARK)
ZERRA_SERVICE_PLUGIN(Echo)
#else
// Built as if against another boundary: everything else is the same.
extern "C" __attribute__((visibility("default"))) const char* ZERRAServiceAPIMark() {
  // The mark is supplied by the build through the macro, which also selects this branch.
  return ECHO_FOREIGN_MARK;
}
extern "C" __attribute__((visibility("default"))) capi::ZERRAServiceController* NewZERRAServiceController() {
  // The object is handed over as a raw pointer and nothing here keeps or deletes it.
  return new Echo();
}
#endif
