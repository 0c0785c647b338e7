// Loading the service plug-ins from a directory, and the plug-ins' lock objects and
// Redis clients.
#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "common/service_lock.h"
#include "controller/server/server.h"
#include "modules/locker/locker.h"
#include "testing/fixture/core.h"
#include "testing/fixture/default_logs.h"
#include "testing/fixture/minimal_conf.h"
#include "testing/fixture/server.h"
#include "testing/fixture/tempdir.h"
#include "testing/plugins/steer/control.h"

namespace zerra::server {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using zerra::testing::SteerControl;

// Sets up a plug-in directory, a configuration directory and a server on a fake clock. A test puts
// files in place, names the services and steers the copies, then calls Load. Services must be
// added before the server is made.
class Loader {
 public:
  Loader() {
    fs::create_directories(pluginDir);
    fs::create_directories(confDir);
  }
  // Finish runs while the clock, logs and directories still exist. A test that has dropped the
  // server itself skips it.
  ~Loader() {
    if (srv) srv->Finish();
  }

  // Copies a built plug-in into the plug-in directory under `name`; each copy is a
  // loaded object of its own.
  void Put(const std::string& src, const std::string& name) {
    fs::copy_file(src, pluginDir + "/" + name, fs::copy_options::overwrite_existing);
  }
  void Write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }
  // The steering of a copy of the steer plug-in; the loader opens the same object.
  SteerControl& Control(const std::string& name) {
    // dlopen gives the already loaded object for a file it knows, so the steering set here is what
    // the loader's plug-in sees. The file must be in place first. The handle is not closed, which
    // keeps the object and its control in memory.
    void* h = dlopen((pluginDir + "/" + name).c_str(), RTLD_NOW | RTLD_LOCAL);
    EXPECT_NE(h, nullptr) << dlerror();
    auto fn = reinterpret_cast<zerra::testing::SteerControlFn>(dlsym(h, zerra::testing::kSteerControlSymbol));
    return *fn();
  }
  // A copy of the steer plug-in for the configured service `name`.
  SteerControl& Steer(const std::string& name) {
    // The copy has to exist before Control can open it.
    Put(STEER_PLUGIN, name + ".so");
    Service(name);
    return Control(name + ".so");
  }
  void Service(const std::string& name, config::ServiceDBs db = {}) {
    // The values are fixed so that a test can find them again in the service record.
    conf.Services.push_back({.Name = name, .AutoStart = true, .AutoStop = false, .Timeout = 7, .DB = db});
  }
  void Make() {
    Options o;
    o.clock = &clock;
    o.PluginDir = pluginDir;
    o.ServiceConfigPaths = {confDir};
    // The server gets a copy of the configuration as it is now; services added afterwards are
    // unknown to it.
    srv = std::make_shared<ZERRAServer>(std::make_shared<const config::Conf>(conf), o);
  }
  void Load() {
    // A test may call Make itself when it needs the server before loading.
    if (!srv) Make();
    // Holds for failing plug-ins too: loadServices reports them in the log, not in its result.
    EXPECT_FALSE(srv->loadServices());
  }
  std::string Log() const { return logs.Read("rlog"); }
  // Until a task of the server has logged `text` (its log line is the only sign).
  void WaitForLog(const std::string& text) const {
    // Real time, since the fake clock stands still here. After 30 s the wait gives up without
    // failing; the caller's own check of the log then does.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (Log().find(text) == std::string::npos && std::chrono::steady_clock::now() < until)
      std::this_thread::yield();
  }
  bool Loaded(const std::string& name) const {
    auto s = srv->ServiceMap.Get(name);
    // The record alone is not enough: it exists without a controller while Init runs.
    return s && (*s)->Controller;
  }

  FakeClock clock;
  zerra::testing::DefaultLogs logs;
  zerra::testing::TempDir dir{"zerra-plugins"};
  std::string pluginDir = dir.File("services");
  std::string confDir = dir.File("config");
  config::Conf conf;
  // Declared last, so it is destroyed before the clock and directories it works with.
  std::shared_ptr<ZERRAServer> srv;
};

// A plug-in call that holds until the test opens the gate.
class Gate {
 public:
  std::function<void()> Hold() const {
    // The call gets its own shares of the state, because a call left behind on a detached thread
    // can outlive the gate.
    return [entered = entered_, once = once_, opened = opened_] {
      // A promise can be set only once, and a held call may be entered more than once.
      std::call_once(*once, [&] { entered->set_value(); });
      opened.wait();
    };
  }
  // Usable once per gate, as get_future may be taken only once.
  void AwaitHeld() { entered_->get_future().wait(); }
  void Open() { open_.set_value(); }

 private:
  std::shared_ptr<std::promise<void>> entered_ = std::make_shared<std::promise<void>>();
  std::shared_ptr<std::once_flag> once_ = std::make_shared<std::once_flag>();
  // A gate destroyed unopened also lets its callers go: the broken promise makes the future ready,
  // and wait does not throw.
  std::promise<void> open_;
  std::shared_future<void> opened_ = open_.get_future().share();
};

TEST(LoadServices, ScansTheDirectoryInNameOrder) {
  Loader l;
  // Put in reverse order, so that the log order checked below has to come from sorting.
  l.Put(STEER_PLUGIN, "beta.so");
  l.Put(STEER_PLUGIN, "alpha.so");
  l.Write(l.pluginDir + "/readme.txt", "hi");
  l.Write(l.confDir + "/alpha.conf", "a: 1\n");
  l.Service("alpha");
  l.Service("gamma");  // listed, no file
  // Taken before loading, so that both copies exist as loaded objects whose calls can be counted,
  // whether the server opens them or not.
  SteerControl& alpha = l.Control("alpha.so");
  SteerControl& beta = l.Control("beta.so");
  l.Load();

  const std::string log = l.Log();
  // The positions in the log show the order in which the entries were visited.
  const size_t a = log.find("[DEBUG]: service alpha.so found in the dir"),
               b = log.find("[DEBUG]: service beta.so found in the dir"),
               r = log.find("[DEBUG]: service readme.txt found in the dir");
  ASSERT_NE(a, std::string::npos) << log;
  EXPECT_LT(a, b);
  EXPECT_LT(b, r);
  EXPECT_THAT(log, HasSubstr("[INFO ]: start loading NodeService [alpha] at [" + l.pluginDir + "/alpha.so]"));
  EXPECT_THAT(log, HasSubstr("[WARN ]: service [beta] not found in the config, skipping..."));
  EXPECT_THAT(log, HasSubstr("[WARN ]: [readme.txt] not a .so file, skipping..."));
  // A configured service without a file leaves no trace: the scan goes by directory entries.
  EXPECT_THAT(log, Not(HasSubstr("gamma")));
  EXPECT_THAT(alpha.Calls(), ElementsAre("Init", "Start:a: 1\n"));
  // A plug-in missing from the configuration is not called at all.
  EXPECT_TRUE(beta.Calls().empty());

  auto rec = l.srv->ServiceMap.Get("alpha");
  ASSERT_TRUE(rec && (*rec)->Controller);
  EXPECT_TRUE((*rec)->AutoStart);
  EXPECT_FALSE((*rec)->AutoStop);
  EXPECT_EQ((*rec)->Timeout, 7);
  EXPECT_FALSE(l.srv->ServiceMap.Get("beta"));
  EXPECT_FALSE(l.srv->ServiceMap.Get("gamma"));
}

// One plug-in file and one configured service per row.
struct Row {
  // Describes one load: the file to place, the service to configure, what to change before loading
  // and what must be seen afterwards.
  std::string name;
  std::string file;  // the entry in the plug-in directory
  std::string src;   // a built plug-in, or "" for a text file
  std::string service;
  // May be empty; the control is null for a row that does not use the steer plug-in.
  std::function<void(Loader&, SteerControl*)> setup;
  std::vector<std::string> lines;  // each in the runtime log
  bool loaded;
  std::vector<std::string> calls;  // of a steer plug-in
  bool recorded;                   // the settings, once the configuration text is read
};

// Each row gets a fresh Loader, so file modes, log text and recorded calls do not carry over
// between rows.
TEST(LoadServices, OnePlugInPerRow) {
  // Stands in the expected lines for the path of the row's plug-in, known only once the temporary
  // directory exists.
  const std::string text = "{path}";
  const std::vector<Row> rows = {
      {"dotted name",
       "x.y.so",
       STEER_PLUGIN,
       "x.y",
       nullptr,
       {"[INFO ]: start loading NodeService [x.y] at [{path}]"},
       true,
       {"Init", "Start:"},
       true},
      {"upper-case extension",
       "x.SO",
       STEER_PLUGIN,
       "x",
       nullptr,
       {"[WARN ]: [x.SO] not a .so file, skipping..."},
       false,
       {},
       false},
      {"text file",
       "z.so",
       "",
       "z",
       nullptr,
       {"[DEBUG]: service [z] failed to open, error: plugin {path}: not a complete shared object",
        "[WARN ]: NodeService [z] load failed from [{path}], Err: plugin {path}: not a complete"},
       false,
       {},
       false},
      {"no constructor",
       "n.so",
       NOCTOR_PLUGIN,
       "n",
       nullptr,
       {"[DEBUG]: service [n] lookup error: plugin: symbol NewZERRAServiceController not found in plugin "
        "{path} \n",
        "[WARN ]: NodeService [n] load failed from [{path}], Err: plugin: symbol NewZERRAServiceController "
        "not "
        "found in plugin {path} \n"},
       false,
       {},
       false},
      {"another boundary",
       "foreign.so",
       FOREIGN_PLUGIN,
       "foreign",
       nullptr,
       {"[WARN ]: NodeService [foreign] load failed from [{path}], Err: fail to load service [foreign] \n"},
       false,
       {},
       false},
      {"Init fails",
       "s.so",
       STEER_PLUGIN,
       "s",
       [](Loader&, SteerControl* c) { c->failInit = "no init"; },
       {"[DEBUG]: service [s] init error: no init \n",
        "[WARN ]: NodeService [s] load failed from [{path}], Err: no init \n"},
       false,
       {"Init"},
       true},
      {"Init throws",
       "s.so",
       STEER_PLUGIN,
       "s",
       [](Loader&, SteerControl* c) { c->throwInit = true; },
       {"[DEBUG]: service [s] init error: plugin {path}: Init threw: steer: Init threw \n"},
       false,
       {"Init"},
       true},
      {"constructor throws",
       "s.so",
       STEER_PLUGIN,
       "s",
       [](Loader&, SteerControl* c) { c->throwConstructor = true; },
       {"[DEBUG]: service [s] init error: plugin {path}: the constructor made no controller \n"},
       false,
       {},
       true},
      {"Start fails",
       "s.so",
       STEER_PLUGIN,
       "s",
       [](Loader& l, SteerControl* c) {
         // A failed Start must be followed by Finish, and the text written here must arrive in
         // Start unchanged.
         c->failStart = "no start";
         l.Write(l.confDir + "/s.conf", "k: v");
       },
       {"[DEBUG]: service [s] start error: no start \n",
        "[WARN ]: NodeService [s] load failed from [{path}], Err: no start \n"},
       false,
       {"Init", "Start:k: v", "Finish"},
       true},
      {"a file of the user that only the user can change",
       "s.so",
       STEER_PLUGIN,
       "s",
       [](Loader& l, SteerControl*) { fs::permissions(l.pluginDir + "/s.so", fs::perms(0644)); },
       {"[INFO ]: start loading NodeService [s] at [{path}]"},
       true,
       {"Init", "Start:"},
       true},
      {"a file anyone can change",
       "s.so",
       STEER_PLUGIN,
       "s",
       [](Loader& l, SteerControl*) { fs::permissions(l.pluginDir + "/s.so", fs::perms(0666)); },
       {"[DEBUG]: service [s] failed to open, error: plugin file {real}: writable by group or others \n",
        "[WARN ]: NodeService [s] load failed from [{path}], Err: plugin file {real}: writable by group or "
        "others \n"},
       false,
       {},
       false},
      {"a file the group can change",
       "s.so",
       STEER_PLUGIN,
       "s",
       [](Loader& l, SteerControl*) { fs::permissions(l.pluginDir + "/s.so", fs::perms(0775)); },
       {"[WARN ]: NodeService [s] load failed from [{path}], Err: plugin file {real}: writable by group or "
        "others \n"},
       false,
       {},
       false},
      {"a folder anyone can change",
       "s.so",
       STEER_PLUGIN,
       "s",
       [](Loader& l, SteerControl*) { fs::permissions(l.pluginDir, fs::perms(0777)); },
       {"[WARN ]: NodeService [s] load failed from [{path}], Err: plugin folder {dir}: writable by group or "
        "others \n"},
       false,
       {},
       false},
      {"a link to a file in a folder anyone can change",
       "s.so",
       STEER_PLUGIN,
       "s",
       [](Loader& l, SteerControl*) {
         // The entry's own folder stays in order; only the folder behind the link is open to
         // others, so the check has to look at both.
         const std::string open = l.dir.File("open");
         fs::create_directories(open);
         fs::rename(l.pluginDir + "/s.so", open + "/s.so");
         // The link takes the old name, so the scan still finds "s.so".
         fs::create_symlink(open + "/s.so", l.pluginDir + "/s.so");
         fs::permissions(open, fs::perms(0777));
       },
       {"[WARN ]: NodeService [s] load failed from [{path}], Err: plugin folder {open}: writable by group or "
        "others \n"},
       false,
       {},
       false},
      {"configuration unreadable",
       "s.so",
       STEER_PLUGIN,
       "s",
       [](Loader& l, SteerControl*) { fs::create_directories(l.confDir + "/s.conf"); },
       {"[ERROR]: fail to get service config due to: ", "[WARN ]: NodeService [s] load failed from [{path}]"},
       false,
       {},
       false},
  };
  // The order in the loop matters: the file is placed, then opened for steering, then changed by
  // the setup, then loaded.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Loader l;
    const std::string path = l.pluginDir + "/" + row.file;
    if (row.src.empty())
      l.Write(path, "not a shared object\n");
    else
      l.Put(row.src, row.file);
    // Before the setup, which may move the file away or set the steering.
    SteerControl* control = row.src == STEER_PLUGIN ? &l.Control(row.file) : nullptr;
    l.Service(row.service);
    if (row.setup) row.setup(l, control);
    l.Load();

    const std::string log = l.Log();
    // Worked out after the load, when links are in place. Errors of the path checks name the
    // resolved path, hence {real} beside {path}. The weak form is used because most rows have no
    // "open" folder.
    const std::map<std::string, std::string> texts = {
        {text, path},
        {"{real}", fs::weakly_canonical(path).string()},
        {"{dir}", fs::canonical(l.pluginDir).string()},
        {"{open}", fs::weakly_canonical(l.dir.File("open")).string()}};
    // Taken by value, since the placeholders are replaced in the copy.
    for (std::string line : row.lines) {
      for (const auto& [from, to] : texts)
        for (size_t at; (at = line.find(from)) != std::string::npos;) line.replace(at, from.size(), to);
      EXPECT_THAT(log, HasSubstr(line));
    }
    EXPECT_EQ(l.Loaded(row.service), row.loaded);
    // Not just without a controller: a failed load must leave no record at all.
    if (!row.loaded) {
      EXPECT_FALSE(l.srv->ServiceMap.Get(row.service));
    }
    if (control) {
      EXPECT_EQ(control->Calls(), row.calls);
    }
    // The three settings maps are filled one after another with no way out in between, so the
    // Redis one tells for all.
    std::lock_guard g(l.srv->redisForServicesLock);
    EXPECT_EQ(l.srv->redisConfigsForServices.contains(row.service), row.recorded);
  }
}

// During Init the plug-in finds its record (no controller yet) and its settings;
// the settings stay after a failed Init.
TEST(LoadServices, InitSeesItsRecordAndSettings) {
  Loader l;
  l.Put(STEER_PLUGIN, "alpha.so");
  config::ServiceDBs db;
  db.DocDB = {.Provider = "mongodb", .Url = "m:1", .Username = "u", .Password = "p", .DBName = "alpha"};
  db.TSDB = {.Provider = "influxdb",
             .Url = "i:2",
             .Username = "tu",
             .Password = "tp",
             .Organization = "o",
             .Token = "t",
             .DBName = "alpha-ts"};
  db.Redis.Url = "r:3";
  db.Redis.DB = 2;
  db.Redis.MaxRetry = 4;
  l.Service("alpha", db);
  SteerControl& c = l.Control("alpha.so");
  // Init fails after the hook below has looked around, which lets the test check what a failed
  // load leaves behind.
  c.failInit = "later";
  // The checks inside the hook prove nothing if it is not run; the flag shows that it was.
  bool seen = false;
  // Capturing by reference works because Load waits for Init to return.
  c.onInit = [&](std::shared_ptr<capi::ZERRAController> api) {
    seen = true;
    auto rec = l.srv->ServiceMap.Get("alpha");
    ASSERT_TRUE(rec);
    // The record is published before Init, the controller after it.
    EXPECT_FALSE((*rec)->Controller);
    {
      // Taking the lock inside Init would hang if the loader still held it during the call.
      std::lock_guard g(l.srv->docdbConfigsForServicesLock);
      EXPECT_EQ(
          l.srv->docdbConfigsForServices["alpha"],
          (DBConf{.DBType = "mongodb", .DBName = "alpha", .Url = "m:1", .Username = "u", .Password = "p"}));
    }
    {
      std::lock_guard g(l.srv->tsdbConfigsForServicesLock);
      EXPECT_EQ(l.srv->tsdbConfigsForServices["alpha"], (DBConf{.DBType = "influxdb",
                                                                .DBName = "alpha-ts",
                                                                .Url = "i:2",
                                                                .Username = "tu",
                                                                .Password = "tp",
                                                                .Organization = "o",
                                                                .Token = "t"}));
    }
    {
      std::lock_guard g(l.srv->redisForServicesLock);
      EXPECT_EQ(l.srv->redisConfigsForServices["alpha"], db.Redis);
    }
    // The object acts for the server being started.
    auto nets = api->GetNetworks();
    // An answer, even an empty one, shows that the weak link to the server leads somewhere during
    // Init.
    ASSERT_TRUE(nets) << nets.error().Message();
    EXPECT_TRUE(nets->empty());
    EXPECT_THAT(api->GetNodeByID("n").error().Message(), HasSubstr("zerra.node.not_found {id=n}"));
  };
  l.Load();
  EXPECT_TRUE(seen);
  EXPECT_FALSE(l.srv->ServiceMap.Get("alpha"));
  {
    std::lock_guard g(l.srv->docdbConfigsForServicesLock);
    EXPECT_TRUE(l.srv->docdbConfigsForServices.contains("alpha"));
  }
  // Keeps the plug-in's object beyond the server, as a plug-in with a task of its own could.
  std::shared_ptr<capi::ZERRAController> api = c.api;
  c.api.reset();
  // With the server gone, a call on the object must come back as an error.
  l.srv.reset();
  EXPECT_THAT(api->InitLocker().error().Message(), HasSubstr("the controller has shut down"));
}

// A plug-in's version is read once, after its Init, and kept with its record: a
// reader never calls the plug-in. One without a static resource reads as v0.0; one
// whose Init failed is never asked.
TEST(LoadServices, VersionIsReadOnceWhenLoaded) {
  Loader l;
  SteerControl& versioned = l.Steer("alpha");
  // Two numbers and no third part, expected to read as "v1.4".
  versioned.version = commonapi::Version{1, 4, std::nullopt};
  SteerControl& bare = l.Steer("beta");
  SteerControl& failed = l.Steer("gamma");
  // The version is read only after a successful Init, so the count for this one must stay 0.
  failed.failInit = "no init";
  l.Load();

  auto alpha = l.srv->ServiceMap.Get("alpha");
  ASSERT_TRUE(alpha);
  ASSERT_TRUE((*alpha)->Version);
  EXPECT_EQ(*(*alpha)->Version, "v1.4");
  // Checked after loading: the one call is the loader's own.
  EXPECT_EQ(versioned.staticResourceCalls.load(), 1);
  // A reader that went to the plug-in would now see 9.9; the record must still say "v1.4".
  versioned.version = commonapi::Version{9, 9, std::nullopt};  // not asked again
  EXPECT_EQ(*(*l.srv->ServiceMap.Get("alpha"))->Version, "v1.4");

  auto beta = l.srv->ServiceMap.Get("beta");
  ASSERT_TRUE(beta && (*beta)->Controller);
  ASSERT_TRUE((*beta)->Version) << (*beta)->Version.error().Message();
  EXPECT_EQ(*(*beta)->Version, "v0.0");
  EXPECT_EQ(bare.staticResourceCalls.load(), 1);

  EXPECT_FALSE(l.srv->ServiceMap.Get("gamma"));
  EXPECT_EQ(failed.staticResourceCalls.load(), 0);
}

// The settings a plug-in finds are those the configuration filled in from
// default_dbs and redis where its own entry says nothing.
TEST(LoadServices, RecordedSettingsCarryTheConfigurationDefaults) {
  zerra::testing::TempDir confDir{"zerra-plugins-conf"};
  std::string text = zerra::testing::MinimalConfText(confDir);
  // The service's own entry sets nothing but the document database's name; the rest has to come
  // from the defaults.
  text +=
      "default_dbs:\n"
      "  doc: {provider: mongodb, url: \"m:1\", username: du, password: dp}\n"
      "  ts: {provider: influxdbv2, url: \"i:2\", username: tu, password: tp, organization: o, token: t}\n"
      "redis: {url: \"r:3\", password: rp, db: 4, max_retry: 6, retry_interval: 7, dial_timeout: 8}\n"
      "service:\n"
      "  - name: alpha\n"
      "    db: {doc: {dbname: own}}\n";
  confDir.Write("zerra.conf", text);
  // Goes through the real configuration decoding, as that is where the defaults are filled in.
  controller::config::ConfState state;
  auto decoded = state.Init({confDir.path()});
  ASSERT_TRUE(decoded) << decoded.error().Message();

  zerra::testing::CoreFixture core;
  // Only the services are taken over; the rest of the fixture's configuration stays as it is.
  core.conf.Services = (*decoded)->Services;
  // The start-up's own loading step; the hook only keeps the server for the plug-in's Init.
  ZERRAServer* starting = nullptr;
  // Runs inside Start, before the caller has the server, hence the pointer kept for the Init hook.
  core.options.ServiceLoader = [&](ZERRAServer& srv) {
    starting = &srv;
    EXPECT_FALSE(srv.loadServices());
  };
  core.options.ServiceConfigPaths = {confDir.path()};
  fs::copy_file(STEER_PLUGIN, core.options.PluginDir + "/alpha.so");
  // Opened before Start, so that the hook and the failure are set when the loader gets to the same
  // object.
  void* h = dlopen((core.options.PluginDir + "/alpha.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(h, nullptr) << dlerror();
  SteerControl& c =
      *reinterpret_cast<zerra::testing::SteerControlFn>(dlsym(h, zerra::testing::kSteerControlSymbol))();
  c.failInit = "later";

  // The name is the entry's own; provider, address, user and password are the defaults.
  const DBConf doc{.DBType = "mongodb", .DBName = "own", .Url = "m:1", .Username = "du", .Password = "dp"};
  // Neither the entry nor the defaults name this database, so it gets the service's name.
  const DBConf ts{.DBType = "influxdbv2",
                  .DBName = "alpha",
                  .Url = "i:2",
                  .Username = "tu",
                  .Password = "tp",
                  .Organization = "o",
                  .Token = "t"};
  config::RedisSettings redis;
  redis.Url = "r:3";
  redis.Password = "rp";
  redis.DB = 4;
  redis.MaxRetry = 6;
  // The raw fields hold the numbers as written, and the durations further down the same values as
  // seconds: 7 becomes 7 s.
  redis.RetryIntervalRaw = 7;
  redis.DialTimeoutRaw = 8;
  // Not in the text above, so 30 is the configuration's own default.
  redis.HealthCheckIntervalRaw = 30;
  redis.RetryInterval = std::chrono::seconds(7);
  redis.DialTimeout = std::chrono::seconds(8);
  redis.HealthCheckInterval = std::chrono::seconds(30);
  // Used twice, during Init and after the start-up, to show that the settings neither come late
  // nor vanish with the failed plug-in.
  const auto expectRecorded = [&](ZERRAServer& srv) {
    {
      std::lock_guard g(srv.docdbConfigsForServicesLock);
      EXPECT_EQ(srv.docdbConfigsForServices["alpha"], doc);
    }
    {
      std::lock_guard g(srv.tsdbConfigsForServicesLock);
      EXPECT_EQ(srv.tsdbConfigsForServices["alpha"], ts);
    }
    std::lock_guard g(srv.redisForServicesLock);
    // The stored type derives from RedisSettings; the cast compares just that part.
    EXPECT_EQ(static_cast<const config::RedisSettings&>(srv.redisConfigsForServices["alpha"]), redis);
  };
  bool seen = false;
  c.onInit = [&](std::shared_ptr<capi::ZERRAController>) {
    seen = true;
    ASSERT_NE(starting, nullptr);
    expectRecorded(*starting);
  };
  auto srv = core.Start();
  ASSERT_TRUE(srv) << srv.error().Message();
  EXPECT_TRUE(seen);
  EXPECT_FALSE((*srv)->ServiceMap.Get("alpha"));
  expectRecorded(**srv);
}

TEST(LoadServices, UnreadableDirectoryDoesNotStopTheStartUp) {
  zerra::testing::CoreFixture core;
  // Without the hook the start-up uses the server's own loading.
  core.options.ServiceLoader = nullptr;
  // A plain file where a directory is expected makes the listing fail.
  core.options.PluginDir = core.WriteFile("not-a-dir", "x");
  core.options.ServiceConfigPaths = {};
  auto srv = core.Start();
  // The start succeeds; the error line in the log is the only sign of the failure.
  ASSERT_TRUE(srv) << srv.error().Message();
  EXPECT_THAT(core.logs.Read("rlog"),
              HasSubstr("[ERROR]: Fail to read service dir " + core.options.PluginDir + ": "));
}

// A plug-in that never returns from Init or Start is dropped after its time and the
// next one loads; a Start left behind is followed by Finish once it ends.
TEST(LoadServices, InitOrStartThatDoesNotReturnIsLeftAfterItsTime) {
  // The same course for both calls; they differ in the name logged and in what happens once the
  // call ends.
  for (const bool inStart : {false, true}) {
    SCOPED_TRACE(inStart ? "Start" : "Init");
    Loader l;
    SteerControl& stuck = l.Steer("stuck");
    l.Steer("later");
    Gate gate;
    if (inStart)
      stuck.onStart = gate.Hold();
    else
      stuck.onInit = [hold = gate.Hold()](std::shared_ptr<capi::ZERRAController>) { hold(); };
    // Made on this thread, so the loading thread finds the server ready and does not create it.
    l.Make();

    // On another thread, since Load blocks until the clock has moved past the limit.
    auto loaded = std::async(std::launch::async, [&] { l.Load(); });
    // The deadline is fixed before the plug-in's thread starts. Once the call is known to be held,
    // moving the clock by the full limit is sure to reach it.
    gate.AwaitHeld();
    // The default limit of the options, which the log line below shows as 1m0s.
    l.clock.Advance(Options{}.PluginStartTimeout);
    loaded.get();
    const std::string call = inStart ? "start" : "init";
    EXPECT_THAT(l.Log(), HasSubstr("[DEBUG]: service [stuck] " + call +
                                   " error: no answer from the plug-in within 1m0s \n"));
    // The record is dropped at the timeout, while the plug-in's call is still running.
    EXPECT_FALSE(l.srv->ServiceMap.Get("stuck"));
    EXPECT_TRUE(l.Loaded("later")) << l.Log();

    // Only now may the held call end, after the loader has given up on it.
    gate.Open();
    if (inStart) {
      // Finish runs on the detached thread, so its arrival can only be waited for, in real time
      // and at most 30 s.
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (stuck.Calls().size() < 3 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
      EXPECT_THAT(stuck.Calls(), ElementsAre("Init", "Start:", "Finish"));
    } else {
      // An Init that overran gets no Finish: its timed call is given no late step.
      EXPECT_THAT(stuck.Calls(), ElementsAre("Init"));
    }
  }
}

// A plug-in whose Stop never returns is left after its time at shutdown, unfinished,
// and the others are still stopped and finished.
TEST(ServiceShutdown, AStopThatDoesNotReturnIsLeftAfterItsTime) {
  Loader l;
  SteerControl& stuck = l.Steer("stuck");
  SteerControl& fine = l.Steer("fine");
  Gate gate;
  // Set before loading, though it takes effect only at shutdown.
  stuck.onStop = gate.Hold();
  l.Load();
  ASSERT_TRUE(l.Loaded("stuck") && l.Loaded("fine")) << l.Log();

  // Finish blocks on the held Stop until the clock is moved, so it needs a thread of its own.
  auto finished = std::async(std::launch::async, [&] { l.srv->Finish(); });
  // The clock is moved only once Stop is held; a Stop that returned in time would prove nothing.
  gate.AwaitHeld();
  l.clock.Advance(Options{}.PluginStopTimeout);
  finished.get();
  EXPECT_THAT(l.Log(), HasSubstr("[WARN ]: service stuck failed to stop \n"));
  // No Finish for this one, as its Stop is still running.
  EXPECT_THAT(stuck.Calls(), ElementsAre("Init", "Start:", "Stop"));
  EXPECT_THAT(fine.Calls(), ElementsAre("Init", "Start:", "Stop", "Finish"));
  // Lets the abandoned thread end before the test does.
  gate.Open();
  // Drops the server here, so that the Loader's destructor does not call Finish a second time.
  l.srv.reset();
}

TEST(ServiceLocks, OnePerService) {
  Loader l;
  // No plug-in is loaded: the lock object depends only on the name asked for.
  l.Make();
  auto a = l.srv->getLockerForService("a");
  EXPECT_EQ(a, l.srv->getLockerForService("a"));
  EXPECT_NE(a, l.srv->getLockerForService("b"));
  auto* lock = dynamic_cast<common::ServiceLock*>(a.get());
  ASSERT_NE(lock, nullptr);
  // The service's name is part of the key, so equal keys of two services do not block each other.
  EXPECT_EQ(lock->initKey("k"), "service-a-lock-k");
}

// Places two plug-ins, but a test loads just the ones it configures; the other is skipped by the
// scan. The Redis settings use short, distinct times so that each wait on the fake clock can be
// told apart.
class ServiceRedis : public ::testing::Test {
 protected:
  void SetUp() override {
    l.Put(STEER_PLUGIN, "alpha.so");
    l.Put(STEER_PLUGIN, "beta.so");
  }
  config::RedisSettings Settings(const std::string& url) {
    config::RedisSettings r;
    r.Url = url;
    r.MaxRetry = 3;
    // Retry pause 2 s, dial timeout 1 s and health check 5 s: the tests below move the clock by
    // exactly these amounts.
    r.RetryInterval = std::chrono::seconds(2);
    r.DialTimeout = std::chrono::seconds(1);
    r.HealthCheckInterval = std::chrono::seconds(5);
    return r;
  }
  void Load(const config::RedisSettings& r) {
    config::ServiceDBs db;
    // Assigns just the RedisSettings part of the service's Redis entry and leaves its other fields
    // at their defaults.
    static_cast<config::RedisSettings&>(db.Redis) = r;
    l.Service("alpha", db);
    l.Load();
    // A failed assertion here leaves only this helper; the test goes on after the call.
    ASSERT_TRUE(l.Loaded("alpha")) << l.Log();
  }
  Loader l;
};

TEST_F(ServiceRedis, Errors) {
  l.Make();
  // No record under this name, so the first check refuses it.
  auto notLoaded = l.srv->initServiceRedis("zeta");
  ASSERT_FALSE(notLoaded);
  EXPECT_THAT(notLoaded.error().Message(), HasSubstr("shared.service.not_found {service=zeta}"));

  // A record put in by hand passes the first check but has no Redis settings, which leads to the
  // second error.
  l.srv->ServiceMap.Set("bare", std::make_shared<const Service>());
  auto noConf = l.srv->initServiceRedis("bare");
  ASSERT_FALSE(noConf);
  EXPECT_THAT(noConf.error().Message(), HasSubstr("shared.resource.not_found {service=bare}"));
  EXPECT_THAT(noConf.error().Message(), HasSubstr("redis config not found for service"));
}

TEST_F(ServiceRedis, ConnectsOnceAndHidesUserInformation) {
  auto redis = zerra::testing::StartServer(zerra::testing::RedisSpec());
  ASSERT_TRUE(redis) << redis.error().Message();
  // User information in front of the address: the connection must work without it and the log must
  // not show it.
  Load(Settings("user:secret-pw@" + (*redis)->address()));

  auto cli = l.srv->initServiceRedis("alpha");
  ASSERT_TRUE(cli) << cli.error().Message();
  EXPECT_FALSE((*cli)->Ping());
  EXPECT_THAT(l.Log(), HasSubstr("[INFO ]: [alpha] Redis connected to " + (*redis)->address() + " db 0 \n"));
  EXPECT_THAT(l.Log(), Not(HasSubstr("secret-pw")));
  EXPECT_THAT(l.Log(), Not(HasSubstr("user:")));

  // The first client stays in use; asking again is refused and does not open another connection.
  auto again = l.srv->initServiceRedis("alpha");
  ASSERT_FALSE(again);
  EXPECT_THAT(again.error().Message(), HasSubstr("shared.resource.already_exists {service=alpha}"));
  EXPECT_THAT(again.error().Message(), HasSubstr("redis already initialized"));

  // The health check pings on the server's clock and only logs; the client's own
  // reconnection brings it back.
  l.clock.BlockUntilWaiters(1);
  (*redis)->Stop();
  // Must be worked out only from the health check's own warning, as connecting logged no failure.
  const std::string failed = "[WARN ]: [alpha] Redis health check failed: ";
  // One full interval, which wakes the check for its first ping; the server is already stopped by
  // then.
  l.clock.Advance(std::chrono::seconds(5));
  l.WaitForLog(failed);
  EXPECT_THAT(l.Log(), HasSubstr(failed));
  ASSERT_FALSE((*redis)->Restart());
  // The client obtained before the stop is used again, without a new call to initServiceRedis.
  auto reply = (*cli)->Do({"SET", "k", "v"});
  ASSERT_TRUE(reply) << reply.error().Message();
  EXPECT_TRUE(reply->IsOk());
}

TEST_F(ServiceRedis, ClosedPortRetriesOnTheServerClock) {
  const zerra::testing::ClosedPort closed;
  const int port = closed.port();
  auto settings = Settings("127.0.0.1:" + std::to_string(port));
  Load(settings);
  Result<std::shared_ptr<redis::Client>> cli;
  // The call sleeps on the fake clock between attempts, so it runs beside the test, which moves
  // that clock.
  std::thread t([&] { cli = l.srv->initServiceRedis("alpha"); });
  // Waits until the first pause has begun; a step made earlier would not count towards it.
  l.clock.BlockUntilWaiters(1);
  l.clock.Advance(std::chrono::seconds(2));
  // The first pause has ended once the second warning is out.
  l.WaitForLog("attempt 2/3");
  // The second pause, entered after the warning for attempt 2.
  l.clock.BlockUntilWaiters(1);
  l.clock.Advance(std::chrono::seconds(2));
  t.join();
  // Three attempts with two pauses of 2 s make 4 s; a pause after the last attempt would leave the
  // thread waiting.
  EXPECT_EQ(l.clock.Monotonic(), std::chrono::seconds(4));
  ASSERT_FALSE(cli);
  EXPECT_THAT(cli.error().Message(), HasSubstr("shared.system.internal {service=alpha}"));
  const std::string log = l.Log();
  EXPECT_THAT(log, HasSubstr("[WARN ]: [alpha] Redis connection attempt 1/3 failed: "));
  EXPECT_THAT(log, HasSubstr("[WARN ]: [alpha] Redis connection attempt 2/3 failed: "));
  EXPECT_THAT(log, HasSubstr(", retrying in 2s..."));
  // The third failure is the returned error, not a warning with a retry.
  EXPECT_THAT(log, Not(HasSubstr("attempt 3/3")));
  std::lock_guard g(l.srv->redisForServicesLock);
  // Nothing is stored on failure, so a later request is not turned away as already initialized.
  EXPECT_FALSE(l.srv->redisClisForServices.contains("alpha"));
}

TEST_F(ServiceRedis, HealthCheckDisabled) {
  auto redis = zerra::testing::StartServer(zerra::testing::RedisSpec());
  ASSERT_TRUE(redis) << redis.error().Message();
  auto settings = Settings((*redis)->address());
  // An interval of 0 turns the check off; the client itself is still made.
  settings.HealthCheckInterval = Duration::zero();
  Load(settings);
  ASSERT_TRUE(l.srv->initServiceRedis("alpha"));
  EXPECT_THAT(l.Log(),
              HasSubstr("[INFO ]: [alpha] Redis health check disabled by redis.health_check_interval"));
  // No one sleeps on the clock, so no health check task was started.
  EXPECT_EQ(l.clock.Waiters(), 0u);
}

// A task a plug-in starts in Init asks for its lock object and Redis client while
// the next plug-in loads.
TEST_F(ServiceRedis, TaskFromInitWhileLoadingGoesOn) {
  auto redis = zerra::testing::StartServer(zerra::testing::RedisSpec());
  ASSERT_TRUE(redis) << redis.error().Message();
  auto settings = Settings((*redis)->address());
  // Without health checks, no background task stays waiting on the clock.
  settings.HealthCheckInterval = Duration::zero();
  config::ServiceDBs db;
  static_cast<config::RedisSettings&>(db.Redis) = settings;
  // Configured first, but the scan goes by file name, so alpha still loads before beta.
  l.Service("beta", db);
  // The service's lock object works through the locker module, which has to be set up before Lock
  // is called.
  ASSERT_FALSE(locker::Init("standalone", nullptr, l.clock));
  // Declared outside the hook, so that the thread goes on after Init has returned.
  std::jthread task;
  Result<std::shared_ptr<redis::Client>> cli;
  // Init only starts the task and returns, which lets the loader move on to beta while the task
  // asks for the lock object and the client.
  l.Control("alpha.so").onInit = [&](std::shared_ptr<capi::ZERRAController>) {
    task = std::jthread([&] {
      auto lock = l.srv->getLockerForService("alpha");
      EXPECT_EQ(lock->Lock("k", "me").Message(), "");
      EXPECT_EQ(lock->Unlock("k", "me").Message(), "");
      cli = l.srv->initServiceRedis("alpha");
    });
  };
  Load(settings);
  // The result is written by the task, so it may be read only after the join.
  task.join();
  EXPECT_TRUE(cli) << cli.error().Message();
  EXPECT_TRUE(l.Loaded("beta"));
}

}  // namespace
}  // namespace zerra::server
