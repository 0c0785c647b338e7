// The handler frame: caller classes, the errors handlers make, GetInfo and
// UpdatePort, called directly over the scripted core and, for a few rows, over
// the management gRPC registration.
#include "controller/api/grpc/management.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <latch>
#include <set>
#include <stdexcept>
#include <thread>

#include "base/json.h"
#include "base/version.h"
#include "common/error_handler.h"
#include "common/grpc_error.h"
#include "controller/proto/management/client.h"
#include "controller/proto/management/grpc_service.h"
#include "controller/proto/management/methods.h"
#include "controller/server/server.h"
#include "modules/errors/errors.h"
#include "modules/locker/locker.h"
#include "service-api/controller/api.h"
#include "testing/fixture/caller_classes.h"
#include "testing/fixture/fake_backend.h"
#include "testing/fixture/grpc_loopback.h"
#include "testing/fixture/log_env.h"
#include "testing/fixture/minimal_conf.h"
#include "testing/fixture/tempdir.h"

namespace zerra::grpcapi {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;
using zerra::testing::FakeBackend;
using zerra::testing::FakeCallContext;
using zerra::testing::ReadFile;
using zerra::testing::TempDir;

// Registered from a namespace-scope initialiser, so it runs before main and therefore before
// RUN_ALL_TESTS. GoogleTest takes ownership of the environment, which is why nothing here deletes
// it.
const auto* const kLogEnv = ::testing::AddGlobalTestEnvironment(new zerra::testing::LogEnv);

// Kept in lower-case hyphenated form: OwnOrAdministratorClass relies on account IDs being compared
// as text, so another spelling of the same ID counts as another account.
constexpr std::string_view kAliceID = "6f1c2d3e-4a5b-4c6d-8e7f-901a2b3c4d5e";

// The parsed ID is dereferenced without a check, so kAliceID must stay a well-formed UUID.
structs::User Alice() {
  structs::User u;
  u.ID = *uuid::StringToUUID(kAliceID);
  u.Username = "alice";
  return u;
}

// Gives the structured record held by an error. The two helpers below test the pointer first, so
// an error without a record fails with its message instead of a null dereference.
std::shared_ptr<errors::Error> Rec(const Err& e) {
  return e.As<errors::Error>();
}

// Code, meta, reason and trace of two records match.
void ExpectSameRecord(const Err& got, const Err& want) {
  // The trace ID is compared as well, so an error rebuilt with the same code and reason does not
  // pass for the one handed in. A failed ASSERT leaves only this helper; the calling test goes on.
  auto g = Rec(got), w = Rec(want);
  ASSERT_TRUE(g && w) << got.Message();
  EXPECT_EQ(g->Code, w->Code);
  EXPECT_EQ(g->Meta, w->Meta);
  EXPECT_EQ(g->Reason, w->Reason);
  EXPECT_EQ(g->TraceID, w->TraceID);
}

// The whole meta map is compared, so leaving out the last argument asserts that the error has no
// meta at all. The trace ID is checked only for being present, because the expected value is not
// known to the caller.
void ExpectError(const Err& e, std::string_view code, std::string_view reason,
                 const std::map<std::string, std::string>& meta = {}) {
  auto r = Rec(e);
  ASSERT_TRUE(r) << e.Message();
  EXPECT_EQ(r->Code, code);
  EXPECT_EQ(r->Reason, reason);
  EXPECT_EQ(r->Meta, meta);
  EXPECT_FALSE(r->TraceID.empty());
}

// A plug-in that reports a version, or throws when asked for it.
class VersionedPlugin : public capi::ZERRAServiceController, public capi::StaticResource {
 public:
  // Passing nullopt selects the throwing variant of Version().
  explicit VersionedPlugin(std::optional<commonapi::Version> version) : version_(version) {}

  commonapi::Version Version() override {
    if (!version_) throw std::runtime_error("version lost");
    return *version_;
  }
  // Uses the aliasing constructor: the result shares ownership with the plug-in but points at its
  // StaticResource base, so holding the resource keeps the whole plug-in alive.
  std::shared_ptr<capi::StaticResource> StaticResource() override {
    return std::shared_ptr<capi::StaticResource>(shared_from_this(), this);
  }
  // Written by hand over self_ rather than inherited from std::enable_shared_from_this. It returns
  // null for an object that was not built through Make.
  std::shared_ptr<VersionedPlugin> shared_from_this() { return self_.lock(); }
  // self_ can be set only after make_shared returns, since the owning pointer does not exist
  // inside the constructor. It is a weak pointer because a strong one would make the plug-in own
  // itself and never be freed.
  static std::shared_ptr<VersionedPlugin> Make(std::optional<commonapi::Version> version) {
    auto p = std::make_shared<VersionedPlugin>(version);
    p->self_ = p;
    return p;
  }

  // From here to Stop the overrides give fixed, inert answers; only Version() is scripted by the
  // tests.
  std::vector<capi::Command> CLICommands(capi::ServiceOpsCallback) override { return {}; }
  Result<commonapi::HttpHandler> WebHandler(const std::string&) override { return Fail(Err::New("none")); }
  void Finish() override {}
  Result<std::map<std::string, std::string>> GetMetrics(const std::string&) override { return {}; }
  Err HandleMessageFromNode(const std::string&, const std::string&, const capi::Bytes&) override {
    return {};
  }
  Err Init(std::shared_ptr<capi::ZERRAController>) override { return {}; }
  Err Start(const std::string&) override { return {}; }
  Err Stop() override { return {}; }

 private:
  std::optional<commonapi::Version> version_;
  std::weak_ptr<VersionedPlugin> self_;
};

// A zerra.conf with its certificates in a folder of its own, a ConfState over
// it, the scripted core, and the server.
class FrameTest : public ::testing::Test {
 protected:
  // The file has to be written before Init reads it. The two listen addresses live outside the
  // fixture and keep what an earlier test stored, so each test sets both again before it builds
  // the server.
  void SetUp() override {
    dir_.Write("conf/zerra.conf", zerra::testing::MinimalConfText(dir_, "certs"));
    auto conf = state_.Init({ConfDir()});
    ASSERT_TRUE(conf) << conf.error().Message();
    // Pins the address the tests take as their starting point; if the minimal configuration
    // changed its port, this fails first rather than many later expectations.
    ASSERT_EQ((*conf)->API.GrpcControllerUrl, ":52762");
    grpcUrlController().Store(":52762");
    grpcUrlPendingController().Store("");
    srv_ = std::make_shared<managementServer>(backend_, state_);
  }

  std::string ConfDir() const { return dir_.File("conf"); }
  std::string ConfFile() const { return dir_.File("conf/zerra.conf"); }
  // The node-facing address a fresh start would read from the file.
  std::string SavedAddress() const {
    // Reads the file through a new ConfState, so the answer comes from disk and not from what
    // state_ holds in memory. A load failure comes back as text in angle brackets, which matches
    // no expected address and shows the reason in the test output.
    config::ConfState restarted;
    auto conf = restarted.Init({ConfDir()});
    if (!conf) return "<" + conf.error().Message() + ">";
    return (*conf)->API.GrpcControllerUrl;
  }

  // Sets both the resolved caller and the administrator answer, so one test can switch the same
  // user between the two roles.
  void AsAdmin(bool admin = true) {
    backend_->SetCaller(Alice());
    backend_->SetAdmin(admin);
  }
  // Calls the handler directly, with no gRPC layer or worker pool between. The port is passed as
  // the full uint32, so values above 65535 reach the handler's own check.
  Result<pb::Empty> UpdatePort(uint32_t port) {
    pb::UpdatePortReq req;
    req.set_port(port);
    return srv_->UpdatePort(ctx_, req);
  }
  Result<pb::ControllerInfo> GetInfo() { return srv_->GetInfo(ctx_, pb::Empty()); }

  // Members are destroyed in reverse order, so the server goes before the backend and the
  // configuration state, and the folder goes last.
  TempDir dir_{"zerra-mgmt-frame"};
  config::ConfState state_;
  std::shared_ptr<FakeBackend> backend_ = std::make_shared<FakeBackend>();
  std::shared_ptr<managementServer> srv_;
  FakeCallContext ctx_{{{"authorization", "token-1"}}};
};

TEST_F(FrameTest, GetInfoIsPublicAndReportsVersionsAndPorts) {
  // A context without metadata, unlike ctx_, so there is no token from which a caller could be
  // resolved.
  FakeCallContext anonymous;
  auto info = srv_->GetInfo(anonymous, pb::Empty());
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_EQ(info->zerrac_version(), ProgramVersion);
  EXPECT_TRUE(info->service_versions().empty());
  // The running port is read out of the stored address ":52762"; the empty pending address is
  // reported as 0, not as an error.
  EXPECT_EQ(info->port(), 52762u);
  EXPECT_EQ(info->port_pending(), 0u);
  EXPECT_THAT(backend_->Calls(), ElementsAre("Services")) << "no caller is resolved";

  // The build part is optional in the version text: {1, 2} without a build gives "v1.2", and {1,
  // 2} with build {3, 4} gives "v1.2.3-4".
  backend_->AddService("a", VersionedPlugin::Make(commonapi::Version{1, 2, std::nullopt}));
  backend_->AddService("b", VersionedPlugin::Make(commonapi::Version{1, 2, commonapi::Build{3, 4}}));
  info = srv_->GetInfo(anonymous, pb::Empty());
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_EQ(info->service_versions().size(), 2u);
  EXPECT_EQ(info->service_versions().at("a"), "v1.2");
  EXPECT_EQ(info->service_versions().at("b"), "v1.2.3-4");

  // A plug-in that throws fails the call instead of the process.
  backend_->AddService("c", VersionedPlugin::Make(std::nullopt));
  ExpectError(srv_->GetInfo(anonymous, pb::Empty()).error(), "shared.system.internal",
              "cannot read the version of service c: version lost");
}

TEST_F(FrameTest, GetInfoReadsTheListenAddresses) {
  // The host part does not matter as long as one colon divides it from the port; an IPv6 host has
  // its own colons and so must stand in brackets.
  for (const char* address : {":52762", "0.0.0.0:52762", "[::1]:52762", "[::]:52762", "localhost:52762"}) {
    grpcUrlController().Store(address);
    auto info = GetInfo();
    ASSERT_TRUE(info) << address << ": " << info.error().Message();
    EXPECT_EQ(info->port(), 52762u) << address;
  }
  // One row: the running address, the pending address, and the exact reason expected.
  struct Bad {
    std::string running, pending, reason;
  };
  // Rows with the wrong shape fail as "grpc url": too many colons outside brackets, no colon, or
  // no colon after the closing bracket. Rows with the right shape but an unusable port fail as
  // "grpc port": not a number, empty, or twenty nines, which is more than 64 bits can hold. In the
  // last two rows the running address is fine, which shows that the pending one is parsed too.
  for (const auto& c : std::vector<Bad>{
           {"a:b:52762", "", "invalid grpc url: a:b:52762"},
           {"52762", "", "invalid grpc url: 52762"},
           {"[::1]52762", "", "invalid grpc url: [::1]52762"},
           {"::1:52762", "", "invalid grpc url: ::1:52762"},
           {":x", "", "invalid grpc port: :x"},
           {":", "", "invalid grpc port: :"},
           {"[::1]:", "", "invalid grpc port: [::1]:"},
           {":99999999999999999999", "", "invalid grpc port: :99999999999999999999"},
           {":52762", ":y", "invalid grpc port: :y"},
           {":52762", "a:b:1", "invalid grpc url: a:b:1"},
       }) {
    // Both addresses are stored for every row, so a bad pending value cannot carry over into the
    // next one.
    grpcUrlController().Store(c.running);
    grpcUrlPendingController().Store(c.pending);
    auto info = GetInfo();
    ASSERT_FALSE(info) << c.running << " / " << c.pending;
    ExpectError(info.error(), "shared.system.internal", c.reason);
  }
}

TEST_F(FrameTest, UpdatePortSavesThePendingPortForTheNextStart) {
  AsAdmin();
  auto done = UpdatePort(6000);
  ASSERT_TRUE(done) << done.error().Message();
  // The exact order matters: the caller is resolved and checked as administrator before the lock
  // is taken, and the lock is released before the call returns.
  EXPECT_THAT(backend_->Calls(), ElementsAre("GetCallerWithDeviceID", "IsUserAdmin " + std::string(kAliceID),
                                             "Lock port", "Unlock port"));
  EXPECT_FALSE(backend_->Held("port"));
  EXPECT_EQ(state_.Current()->API.GrpcControllerUrl, ":6000");
  EXPECT_EQ(SavedAddress(), ":6000");
  auto info = GetInfo();
  ASSERT_TRUE(info);
  // The saved port does not replace the running one: until a restart GetInfo reports 52762 as the
  // port and 6000 as pending.
  EXPECT_EQ(info->port(), 52762u);
  EXPECT_EQ(info->port_pending(), 6000u);

  // A restart: the saved address is the running one, nothing is pending.
  config::ConfState restarted;
  ASSERT_TRUE(restarted.Init({ConfDir()}));
  // Takes the address from the reloaded file, not from state_, so the test fails if the save
  // reached only memory.
  grpcUrlController().Store(restarted.Current()->API.GrpcControllerUrl);
  grpcUrlPendingController().Store("");
  info = managementServer(backend_, restarted).GetInfo(ctx_, pb::Empty());
  ASSERT_TRUE(info);
  EXPECT_EQ(info->port(), 6000u);
  EXPECT_EQ(info->port_pending(), 0u);
}

TEST_F(FrameTest, UpdatePortRefusesBeforeItSavesAnything) {
  // The file's text is kept so that the end of the test can show that none of the refused calls
  // rewrote it.
  const std::string before = ReadFile(ConfFile());
  AsAdmin(false);
  // Port 0 is invalid as well, yet the answer is the permission error: the administrator check
  // comes before the port check, so a caller without the right learns nothing about the value.
  ExpectError(UpdatePort(0).error(), "shared.auth.permission_denied", "caller [alice] is not supervisor");

  AsAdmin();
  // The values just outside the accepted range of 1 to 65535.
  for (uint32_t port : {0u, 65536u}) {
    auto r = UpdatePort(port);
    ASSERT_FALSE(r) << port;
    ExpectError(r.error(), "shared.request.param_invalid", "", {{"field", "port"}});
  }
  // Looks at every call recorded so far, so it has to stand before the part below, which does
  // reach Lock.
  for (const auto& call : backend_->Calls()) EXPECT_THAT(call, ::testing::Not(StartsWith("Lock"))) << call;

  // A plain error from the lock is turned into an internal record, with its message kept after the
  // "failed to lock: " prefix.
  const Err lockErr = Err::New("lock table gone");
  backend_->onLock = [&](std::string_view) { return lockErr; };
  ExpectError(UpdatePort(6000).error(), "shared.system.internal", "failed to lock: lock table gone");
  EXPECT_EQ(backend_->Calls().back(), "Lock port") << "nothing to release";

  // A refused update must leave all three places alone: the file, the configuration in memory and
  // the pending address.
  EXPECT_EQ(ReadFile(ConfFile()), before);
  EXPECT_EQ(state_.Current()->API.GrpcControllerUrl, ":52762");
  EXPECT_EQ(grpcUrlPendingController().Load(), "");
}

TEST_F(FrameTest, UpdatePortThatCannotSaveKeepsEverythingAndReleasesTheLock) {
  AsAdmin();
  // A first successful save makes 6000 the value to keep, which can be told apart from both the
  // starting 52762 and the failing 7000.
  ASSERT_TRUE(UpdatePort(6000));
  // The folder the configuration was read from is gone: the save cannot write.
  const std::string moved = dir_.File("moved");
  // Renamed rather than deleted, so the old file can still be read and compared after the failed
  // save.
  std::filesystem::rename(ConfDir(), moved);
  const std::string before = ReadFile(moved + "/zerra.conf");

  auto r = UpdatePort(7000);
  ASSERT_FALSE(r);
  EXPECT_EQ(errors::CodeOf(r.error()), "shared.system.internal");
  // Only the prefix is fixed; the text after it comes from the failed save.
  EXPECT_THAT(Rec(r.error())->Reason, StartsWith("failed to save config: "));
  EXPECT_EQ(ReadFile(moved + "/zerra.conf"), before);
  EXPECT_EQ(state_.Current()->API.GrpcControllerUrl, ":6000");
  // The pending address still names 6000, so it may change only once the save has succeeded;
  // otherwise GetInfo would announce a port that no restart would use.
  EXPECT_EQ(grpcUrlPendingController().Load(), ":6000");
  EXPECT_EQ(backend_->Calls().back(), "Unlock port");
  EXPECT_FALSE(backend_->Held("port"));
  EXPECT_EQ(GetInfo()->port_pending(), 6000u);
}

TEST_F(FrameTest, TheSamePortIsSavedAgain) {
  AsAdmin();
  ASSERT_TRUE(UpdatePort(6000));
  // A line the loader does not keep: it is gone once the file is written again.
  dir_.Write("conf/zerra.conf", ReadFile(ConfFile()) + "# marker\n");
  // Cleared so that a skipped save would show: if the handler returned early because the port is
  // unchanged, the marker would still be in the file and this would still be empty.
  grpcUrlPendingController().Store("");
  ASSERT_TRUE(UpdatePort(6000));
  EXPECT_THAT(ReadFile(ConfFile()), ::testing::Not(::testing::HasSubstr("# marker")));
  EXPECT_EQ(grpcUrlPendingController().Load(), ":6000");
}

// Saves are serialised by the "port" lock, so the file and the pending text end
// with the same call's port, while GetInfo without a lock always reads whole texts.
TEST_F(FrameTest, ConcurrentUpdatesEndWithOneCallsPort) {
  // The fake is scripted before any thread starts and is not changed while they run.
  AsAdmin();
  std::atomic<bool> writing{true};
  // Failures in the threads are counted here and checked once at the end, after the threads have
  // been joined.
  std::atomic<int> bad{0};
  std::vector<std::jthread> readers;
  for (int i = 0; i < 2; i++)
    readers.emplace_back([&] {
      while (writing.load()) {
        auto info = GetInfo();
        // 0 is valid, as a reader may run before the first save. After that the port must be one
        // the writers use, 6001 to 6008; a torn address text would fail to parse or give a port
        // outside that range.
        const uint32_t p = info ? info->port_pending() : 1;
        if (!info || (p != 0 && (p < 6001 || p > 6008))) bad++;
      }
    });
  {
    // The inner block joins the writers: its vector of jthreads is destroyed at the closing brace,
    // so all 8 times 3, or 24, updates are done before writing is cleared.
    std::vector<std::jthread> writers;
    for (uint32_t port = 6001; port <= 6008; port++)
      writers.emplace_back([&, port] {
        for (int i = 0; i < 3; i++)
          if (!UpdatePort(port)) bad++;
      });
  }
  writing = false;
  // Destroying the jthreads joins them, which has to come after writing is cleared, or the readers
  // would loop forever, and before bad is read for the last time.
  readers.clear();
  EXPECT_EQ(bad.load(), 0);
  const std::string pending = grpcUrlPendingController().Load();
  // Which port wins depends on scheduling, so the test asks only that the file, the configuration
  // in memory and the pending address agree.
  EXPECT_EQ(SavedAddress(), pending);
  EXPECT_EQ(state_.Current()->API.GrpcControllerUrl, pending);
  EXPECT_FALSE(backend_->Held("port"));
}

TEST_F(FrameTest, RefusalReachesAGrpcClientAsTheRecord) {
  AsAdmin();
  WorkerPool pool({.max_threads = 4});
  auto service = management::NewManagementService(srv_, pool);
  // Declared after the service it points to, so it is destroyed first.
  zerra::testing::LoopbackGrpc grpc(service.get());
  ASSERT_TRUE(grpc.ok());
  grpc::ClientContext ctx;
  ctx.AddMetadata("authorization", "token-1");
  // The port is left unset and so arrives as 0, which the handler refuses as an invalid parameter.
  pb::UpdatePortReq req;
  pb::Empty resp;
  grpc::Status status =
      management::CallOperation(*grpc.channel(), *management::FindOperation("UpdatePort"), ctx, req, &resp);
  // The client sees the general status UNKNOWN; the actual code, meta and trace ID travel as JSON
  // in the status message.
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNKNOWN);
  errors::Error record;
  // UnmarshalJSON returns an error object, so false here means that the message was parsed.
  ASSERT_FALSE(record.UnmarshalJSON(status.error_message())) << status.error_message();
  EXPECT_EQ(record.Code, "shared.request.param_invalid");
  EXPECT_EQ(record.Meta, (std::map<std::string, std::string>{{"field", "port"}}));
  EXPECT_FALSE(record.TraceID.empty());
}

// GetInfo reads only memory: over gRPC it is answered while every thread of the
// call pool waits, with the versions read when the plug-ins were loaded.
TEST_F(FrameTest, GrpcGetInfoIsAnsweredWhileThePoolWaits) {
  backend_->AddService("a", VersionedPlugin::Make(commonapi::Version{1, 2, std::nullopt}));
  // With one thread, a single blocked job is enough to occupy the whole pool.
  WorkerPool pool({.max_threads = 1});
  auto service = management::NewManagementService(srv_, pool);
  zerra::testing::LoopbackGrpc grpc(service.get());
  ASSERT_TRUE(grpc.ok());
  // taken tells the test that the job is running; release keeps the job there until the call has
  // been answered.
  std::latch taken(1), release(1);
  ASSERT_TRUE(pool.Submit([&] {
    taken.count_down();
    release.wait();
  }));
  // Without this wait the job might still be queued, and GetInfo could be answered by a free
  // thread, proving nothing.
  taken.wait();

  grpc::ClientContext ctx;
  // If GetInfo did need the pool, the deadline would turn an endless wait into a failed status.
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  pb::ControllerInfo info;
  grpc::Status status =
      management::CallOperation(*grpc.channel(), *management::FindOperation("GetInfo"), ctx, pb::Empty(), &info);
  // Comes before the assertions because a failed ASSERT returns at once, and the worker would then
  // still be waiting on a latch that is being destroyed.
  release.count_down();
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(info.service_versions().at("a"), "v1.2");
  EXPECT_EQ(info.port(), 52762u);
  EXPECT_EQ(info.zerrac_version(), ProgramVersion);
}

// Caller classes.

TEST_F(FrameTest, ResolutionErrorsPassUnchanged) {
  // Given a meta entry and a reason so that any wrapping or rewriting on the way through a caller
  // class shows up in the comparison.
  const Err resolution = common::NewError("shared.auth.access_token_expired", errors::WithMeta("k", "v"),
                                          errors::WithReason("token expired"));
  backend_->FailCaller(resolution);
  ExpectSameRecord(srv_->TokenCaller(ctx_).error(), resolution);
  ExpectSameRecord(srv_->ProfileCaller(ctx_).error(), resolution);
  ExpectSameRecord(srv_->AdminCaller(ctx_).error(), resolution);
  ExpectSameRecord(srv_->resolveTargetAccount(ctx_, "").error(), resolution);
  ExpectSameRecord(srv_->ItemRightCaller(ctx_, 1, "n1", kManage).error(), resolution);
  ExpectSameRecord(srv_->ListFilter(ctx_, 2, {"n1"}).error(), resolution);
  // A handler passes the error on in the same way as the caller classes it is built on.
  ExpectSameRecord(UpdatePort(6000).error(), resolution);
  // The prefix covers both ways of resolving a caller, GetCallerWithDeviceID and GetCallerByToken.
  for (const auto& call : backend_->Calls())
    EXPECT_THAT(call, StartsWith("GetCaller")) << "nothing is checked after a failed resolution";
}

TEST_F(FrameTest, AdministratorClass) {
  AsAdmin(false);
  ExpectError(srv_->AdminCaller(ctx_).error(), "shared.auth.permission_denied",
              "caller [alice] is not supervisor");
  AsAdmin(true);
  auto caller = srv_->AdminCaller(ctx_);
  ASSERT_TRUE(caller);
  EXPECT_EQ(caller->User.Username, "alice");
  EXPECT_EQ(caller->DeviceID, "device-1");
}

TEST_F(FrameTest, OwnOrAdministratorClass) {
  const std::string own(kAliceID);
  std::string upper = own;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  AsAdmin(false);
  // An empty target stands for the caller's own account, so both rows must give the same ID.
  for (const std::string& target : {std::string(), own}) {
    // Cleared for each row so that ElementsAre sees the calls of this row alone.
    backend_->ClearCalls();
    auto r = srv_->resolveTargetAccount(ctx_, target);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(*r, own);
    EXPECT_THAT(backend_->Calls(), ElementsAre("GetCallerWithDeviceID")) << "not asked whether administrator";
  }
  // The target is compared as text. The upper-case and braced spellings of Alice's own ID are
  // therefore refused for her as an ordinary user, and an administrator gets them back exactly as
  // given, as with a string that is no UUID at all.
  for (const std::string& other : {upper, "{" + own + "}", std::string("someone-else")}) {
    AsAdmin(false);
    ExpectError(srv_->resolveTargetAccount(ctx_, other).error(), "shared.auth.permission_denied",
                "caller [alice] cannot manage another account");
    AsAdmin(true);
    auto r = srv_->resolveTargetAccount(ctx_, other);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(*r, other) << "handed on unparsed";
  }
}

TEST_F(FrameTest, ItemRightClassPassesTheChecksError) {
  backend_->SetCaller(Alice());
  const Err notFound = common::NewError("zerra.node.not_found", errors::WithMeta("id", "n1"));
  const Err refused = common::NewError("shared.auth.permission_denied");
  for (const Err& want : {notFound, refused}) {
    // The hook holds want by reference, so it is replaced in each round and again after the loop,
    // before the next check runs.
    backend_->onCanUserOperateItem = [&](const structs::User& u, int, const std::string&,
                                         const std::vector<std::string>&) {
      EXPECT_EQ(u.Username, "alice");
      return want;
    };
    ExpectSameRecord(srv_->ItemRightCaller(ctx_, 2, "n1", kViewOrManage).error(), want);
  }
  // An empty Err means that the operation is allowed.
  backend_->onCanUserOperateItem = [](auto&&...) { return Err(); };
  auto ok = srv_->ItemRightCaller(ctx_, 3, "g1", kManage);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->Username, "alice");
  // The recorded text shows that the item type, the ID and the list of rights reach the check as
  // the handler gave them.
  EXPECT_THAT(backend_->Calls(), ::testing::Contains("CanUserOperateItem 2 n1 view,manage"));
  EXPECT_EQ(backend_->Calls().back(), "CanUserOperateItem 3 g1 manage");
}

TEST_F(FrameTest, ListFilterClass) {
  backend_->SetCaller(Alice());
  // Plays a user who has rights on n2 alone, whatever list is asked for.
  backend_->onGetUserAuthedItems = [](const structs::User&, int, const std::vector<std::string>& ids,
                                      const std::vector<std::string>&) {
    std::vector<std::string> out;
    for (const auto& id : ids)
      if (id == "n2") out.push_back(id);
    return out;
  };
  auto ids = srv_->ListFilter(ctx_, 2, {"n1", "n2", "n3"});
  ASSERT_TRUE(ids);
  EXPECT_THAT(*ids, ElementsAre("n2"));
  EXPECT_EQ(backend_->Calls().back(), "GetUserAuthedItems 2 n1,n2,n3 view,manage");

  // When IDs were asked for and none is left, the answer is a refusal and not an empty list.
  ExpectError(srv_->ListFilter(ctx_, 2, {"n1", "n3"}).error(), "shared.auth.permission_denied",
              "no permission to view any item");
}

TEST(HandlerErrors, EachCarriesItsCodeAndOption) {
  ExpectError(RequiredFieldMissing("name"), "shared.request.required_field_missing", "", {{"field", "name"}});
  ExpectError(ParamInvalid("port"), "shared.request.param_invalid", "", {{"field", "port"}});
  ExpectError(PermissionDenied("no"), "shared.auth.permission_denied", "no");
  ExpectError(Internal("step failed"), "shared.system.internal", "step failed");
  // A new error already carries this service's name as the first entry of its chain.
  EXPECT_EQ(Rec(Internal("x"))->Chain, std::vector<std::string>{"zerra"});
}

// Every operation by its caller class, called without "authorization": public
// operations resolve nobody; the others answer the resolution error once their
// handler exists, "not implemented" until then.
const std::map<std::string, std::string>& ClassOf() { return zerra::testing::CallerClassOf(); }

// Operations whose handler is built; the handler issues add theirs.
const std::set<std::string> kBuilt = {
    "GetInfo", "UpdatePort",
    // the network tree
    "ImportTopoFromFile", "ExportTopoFile", "ListAvailableNetworks", "DisplayNetworks", "GetNetworkTopo",
    "GetNetworkAvailableTiers", "CreateNetwork", "UpdateNetwork", "DeleteNetwork",
    // nodes and interfaces
    "GetNodesByIds", "GetNodesOfNetwork", "GetNodesOfNodeGroup", "GetNodesWithoutNodeGroup", "CreateNode",
    "UpdateNode", "DeleteNode", "SetNodeServiceConfig", "AddNodeInterface", "UpdateNodeInterface",
    "RemoveNodeInterface",
    // node groups
    "GetNodeGroupsByIds", "ListNodeGroups", "CreateNodeGroup", "UpdateNodeGroup", "DeleteNodeGroup",
    // links, service lists, statistics and metrics
    "GetLinksOfNode", "CreateLink", "UpdateLink", "DeleteLink", "GetAllServices", "GetServicesOfNetwork",
    "GetServicesOfNodeGroup", "GetServicesOfNode", "GetStatsOfNetwork", "GetStatsOfNodes", "GetStatsOfServices",
    "GetMetricsOfService",
    // users and user groups
    "GetUsersByIDs", "ListUsers", "CreateUser", "UpdateUser", "DeleteUser", "GetUserGroups", "ListUserGroups",
    "CreateUserGroup", "UpdateUserGroup", "DeleteUserGroup", "AddUsersToGroup", "RemoveUsersFromGroup",
    // logins, code sends, tokens and password recovery
    "AuthListLoginMethods", "AuthListPhoneCountries", "AuthSendCodeToPhone", "AuthSendCodeToEmail",
    "AuthFlowInit", "AuthFlowGetChallenge", "AuthFlowVerify", "AuthFlowResume", "AuthRefreshToken",
    "AuthFlowMfaSetupInitiate", "AuthFlowMfaSetupConfirm", "AuthFlowMfaVerify", "AuthPasswordFlowInit",
    "AuthPasswordFlowSendCode", "AuthPasswordFlowVerify", "AuthPasswordFlowComplete", "AuthLogout",
    "AuthGetCurrentUser", "AuthResetPassword",
    // service commands on a scope
    "StartServiceOnNetwork", "StartServiceOnNodeGroup", "StartServiceOnNode", "StopServiceOnNetwork",
    "StopServiceOnNodeGroup", "StopServiceOnNode", "ResetServiceOnNetwork", "ResetServiceOnNodeGroup",
    "ResetServiceOnNode", "ApplyServiceOpsOnNetwork", "ApplyServiceOpsOnNodeGroup", "ApplyServiceOpsOnNode",
    // configuration operations
    "AddNodeConfigOps", "UpdateNodeConfigOp", "RemoveNodeConfigOps", "AddNodeGroupConfigOps",
    "UpdateNodeGroupConfigOp", "RemoveNodeGroupConfigOps",
    // enrollment
    "MintEnrollmentToken", "FetchBootstrapScript", "UnbindNode", "GetEnrollmentStatus", "ListEnrollmentTokens",
    "RevokeEnrollmentToken",
    // second factors, bindings and devices
    "AuthEnableUserMfa", "AuthDisableUserMfa", "AuthGenerateTotpQrCode", "AuthBindTotp", "AuthUnbindTotp",
    "AuthBindEmail", "AuthUnbindEmail", "AuthBindPhone", "AuthUnbindPhone", "AuthBindWeChat", "AuthUnbindWeChat",
    "AuthBindAppleId", "AuthUnbindAppleId", "AuthBindGoogleId", "AuthUnbindGoogleId", "AuthGetPasskeyBindChallenge",
    "AuthBindPasskey", "AuthUnbindPasskey", "DeviceUnbind", "DeviceRename"};


TEST_F(FrameTest, EveryOperationWithoutATokenByItsClass) {
  // Checks the table against the operations; the at() lookup in the loop below checks the other
  // direction by throwing for an operation that has no class.
  for (const auto& [name, cls] : ClassOf()) ASSERT_NE(management::FindOperation(name), nullptr) << name;
  const Err unauthenticated =
      common::NewError("shared.auth.unauthenticated", errors::WithReason("cannot find the token"));
  backend_->FailCaller(unauthenticated);
  FakeCallContext anonymous;
  for (const auto& method : management::Methods()) {
    const std::string name(method.op->name);
    const std::string& cls = ClassOf().at(name);
    backend_->ClearCalls();
    // New() on a prototype message returns an object the caller owns, so the unique_ptrs take it
    // at once. The request stays empty.
    std::unique_ptr<google::protobuf::Message> req(method.request->New()), resp(method.response->New());
    Err e = management::CallMethod(method, *srv_, anonymous, *req, *resp);
    // An operation not listed in kBuilt must give exactly this message, so a handler that gets
    // built without being added to the list fails here.
    if (!kBuilt.contains(name)) {
      EXPECT_EQ(e.Message(), "method " + name + " not implemented") << name;
      continue;
    }
    if (cls == "public") {
      // An empty request may miss a required field, or reach the unscripted core.
      if (auto r = e ? Rec(e) : nullptr) EXPECT_NE(r->Code, "shared.auth.unauthenticated") << name;
      for (const auto& call : backend_->Calls())
        EXPECT_THAT(call, ::testing::Not(StartsWith("GetCaller"))) << name;
    } else {
      // The empty request may lack required fields too, so getting exactly this error shows that
      // the caller is resolved before the fields are checked.
      ExpectSameRecord(e, unauthenticated);
    }
  }
}

// The seam over the real core: named locks, plug-ins and access rights reach it;
// a caller cannot be resolved without an IAM client.
TEST(ServerBackend, ForwardsLocksPluginsRightsAndCallers) {
  ASSERT_FALSE(locker::Init("standalone"));
  auto core =
      std::make_shared<server::ZERRAServer>(std::make_shared<const config::Conf>(), server::Options{});
  auto plugin = VersionedPlugin::Make(commonapi::Version{2, 0, std::nullopt});
  core->ServiceMap.Set("dns", std::make_shared<const server::Service>(server::Service{
                                  .Controller = plugin, .Version = server::ReadPluginVersion(*plugin)}));
  // A default-built Service has no plug-in or version set; Services() leaves it out, which is why
  // one entry is expected below.
  core->ServiceMap.Set("failed", std::make_shared<const server::Service>());
  auto backend = NewServerBackend(core);

  auto services = backend->Services();
  ASSERT_EQ(services.size(), 1u);
  EXPECT_EQ(services.at("dns"), "v2.0");

  // The core's own lock: a second holder gets it only after the seam released it.
  auto key = backend->Lock("port");
  ASSERT_TRUE(key) << key.error().Message();
  // Set just before the lock is released, so a second holder that sees it as false got the lock
  // while the seam still held it.
  std::atomic<bool> released{false};
  std::jthread other([&] {
    auto second = core->Lock("port");
    EXPECT_TRUE(released.load()) << "the lock was not held";
    if (second) core->Unlock("port", *second);
  });
  // Must come before Unlock: the other way round, the thread could take the lock and read false
  // although the locking was correct.
  released = true;
  backend->Unlock("port", *key);
  other.join();

  FakeCallContext ctx(std::map<std::string, std::string>{{"authorization", "token-1"}});
  // Without an IAM client no caller is resolved.
  EXPECT_EQ(errors::CodeOf(backend->GetCallerWithDeviceID(ctx).error()), "shared.system.internal");
  EXPECT_EQ(errors::CodeOf(backend->GetCallerByToken(ctx).error()), "shared.system.internal");
  // Without an IAM client nobody is an administrator; the core knows no network n1.
  EXPECT_FALSE(backend->IsUserAdmin(Alice().ID));
  // The error names a network, so the lookup reached the core's own data for item type 1 and did
  // not stop at a general refusal.
  Err refused = backend->CanUserOperateItem(Alice(), 1, "n1", kManage);
  EXPECT_EQ(errors::CodeOf(refused), "zerra.network.not_found") << refused.Message();
  EXPECT_TRUE(backend->GetUserAuthedItems(Alice(), 1, {"n1"}, kViewOrManage).empty());
  structs::User admin = Alice();
  // A "manage" access on the "zerra" service is enough by itself: n1 is still unknown to the core,
  // yet the check now passes and the filter keeps the ID.
  admin.Accesses = {{.Service = "zerra", .Operations = {"manage"}}};
  EXPECT_FALSE(backend->CanUserOperateItem(admin, 1, "n1", kManage));
  EXPECT_EQ(backend->GetUserAuthedItems(admin, 1, {"n1"}, kViewOrManage), std::vector<std::string>{"n1"});

  // This test does not use FrameTest's SetUp, so it has to replace whatever addresses earlier
  // tests left behind.
  grpcUrlController().Store(":52762");
  grpcUrlPendingController().Store("");
  managementServer srv(backend);
  auto info = srv.GetInfo(ctx, pb::Empty());
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_EQ(info->service_versions().at("dns"), "v2.0");
  pb::UpdatePortReq req;
  req.set_port(6000);
  // The port is valid, so the error is that of the failed caller resolution, and nothing is saved.
  EXPECT_EQ(errors::CodeOf(srv.UpdatePort(ctx, req).error()), "shared.system.internal");
}

}  // namespace
}  // namespace zerra::grpcapi
