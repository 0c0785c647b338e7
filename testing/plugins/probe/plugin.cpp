// A service plug-in for tests of the daemon process, steered by its own
// configuration file ("<service>.conf"), one "key=value" a line:
//
//   name=NAME                  the name its web handler answers with
//   web=echo|empty|fail        its web handler answers "<name> <method> <path>";
//                              gives no handler; fails
//   record=PATH                appends "Start", "Stop" and "Finish" as they are called
//   stop_gate=PATH             Stop writes PATH.waiting, then waits until PATH exists
//   point=COLLECTION           Start writes one point (field "value" = 1, tag "probe"
//                              = its name) into COLLECTION of its time-series database
//                              and records "Point" or "Point failed: <error>"
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "base/printf.h"
#include "service-api/controller/plugin.h"

namespace {

using namespace zerra;

std::map<std::string, std::string> parse(const std::string& text) {
  std::map<std::string, std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    const size_t eq = line.find('=');
    if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

class ProbeResource : public capi::StaticResource {
 public:
  ProbeResource(std::string name, std::string web) : name_(std::move(name)), web_(std::move(web)) {}
  std::vector<capi::Command> CLICommands(capi::ServiceOpsCallback) override { return {}; }
  commonapi::Version Version() override { return *commonapi::InitVersion("v0.0.1"); }
  Result<commonapi::HttpHandler> WebHandler(const std::string&) override {
    if (web_ == "fail") return Fail(Errorf("probe %s: web interface broken", name_));
    if (web_ == "empty") return commonapi::HttpHandler();
    return commonapi::HttpHandler([name = name_](const commonapi::HttpRequest& r) {
      commonapi::HttpResponse w;
      w.SetHeader("Content-Type", "text/plain");
      w.Body = Sprintf("%s %s %s", name, r.Method, r.Path);
      return w;
    });
  }

 private:
  std::string name_, web_;
};

class Probe : public capi::ZERRAServiceController {
 public:
  void Finish() override { record("Finish"); }
  Result<std::map<std::string, std::string>> GetMetrics(const std::string&) override {
    return std::map<std::string, std::string>{};
  }
  Err HandleMessageFromNode(const std::string&, const std::string&, const capi::Bytes&) override {
    return {};
  }
  Err Init(std::shared_ptr<capi::ZERRAController> api) override {
    api_ = std::move(api);
    return {};
  }
  Err Start(const std::string& config) override {
    settings_ = parse(config);
    if (!settings_["name"].empty()) name_ = settings_["name"];
    record("Start");
    if (const std::string coll = settings_["point"]; !coll.empty()) {
      const Err e = writePoint(coll);
      record(e ? "Point failed: " + e.Message() : "Point");
    }
    return {};
  }
  std::shared_ptr<capi::StaticResource> StaticResource() override {
    return std::make_shared<ProbeResource>(name_, settings_["web"]);
  }
  Err Stop() override {
    record("Stop");
    if (const std::string gate = settings_["stop_gate"]; !gate.empty()) {
      std::ofstream(gate + ".waiting") << "waiting\n";
      for (int i = 0; i < 6000 && access(gate.c_str(), F_OK) != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return {};
  }

 private:
  Err writePoint(const std::string& collName) {
    auto db = api_->InitTSDB("");
    if (!db) return db.error();
    auto coll = (*db)->FindOrCreateCollection(collName, std::nullopt);
    if (!coll) return coll.error();
    auto pt = (*coll)->NewPoint();
    pt->AddTag("probe", name_);
    pt->AddField("value", 1);
    return (*coll)->AddDataPoint(*pt);
  }

  void record(const std::string& call) {
    if (const std::string path = settings_["record"]; !path.empty())
      std::ofstream(path, std::ios::app) << call << "\n";
  }

  std::shared_ptr<capi::ZERRAController> api_;
  std::string name_ = "probe";
  std::map<std::string, std::string> settings_;
};

}  // namespace

ZERRA_SERVICE_PLUGIN(Probe)
