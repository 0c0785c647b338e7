// The management server in process over a test implementation: its gRPC and HTTP
// listeners, calls that block without starving the others, the plug-in mounts and
// a port in use.
#include "controller/api/grpc/manager.h"

#include <gmock/gmock.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <latch>
#include <thread>

#include "controller/proto/management/client.h"
#include "testing/fixture/default_logs.h"

namespace zerra::grpcapi {
namespace {

using ::testing::HasSubstr;
namespace pb = ::zerra_management;

// GetInfo answers at once; UpdatePort waits until the test opens the gate.
class GatedServer : public management::UnimplementedManagementServer {
 public:
  Result<pb::ControllerInfo> GetInfo(CallContext&, const pb::Empty&) override {
    pb::ControllerInfo info;
    info.set_zerrac_version("v-test");
    return info;
  }
  Result<pb::Empty> UpdatePort(CallContext&, const pb::UpdatePortReq&) override {
    // The latch starts at 64, the number of UpdatePort calls the test sends. Counting a latch
    // below zero is undefined, so a test with more calls needs a larger start value.
    entered.count_down();
    gate.wait();
    return pb::Empty();
  }
  std::latch entered{64};
  std::latch gate{1};
};

class FixedResource : public capi::StaticResource {
 public:
  explicit FixedResource(Result<commonapi::HttpHandler> handler) : handler_(std::move(handler)) {}
  std::vector<capi::Command> CLICommands(capi::ServiceOpsCallback) override { return {}; }
  commonapi::Version Version() override { return {}; }
  Result<commonapi::HttpHandler> WebHandler(const std::string& dir) override {
    dirs.push_back(dir);
    return handler_;
  }
  // Filled on the serving thread while plug-ins are mounted. Reading it after WaitHttpServing is
  // fine, since mounting ends before the HTTP task starts.
  std::vector<std::string> dirs;

 private:
  Result<commonapi::HttpHandler> handler_;
};

controller::config::Conf LoopbackConf() {
  controller::config::Conf conf;
  // Port 0 lets the system pick free ports for the two listeners; the tests learn the real ones
  // from the control.
  conf.API = {.GrpcControllerUrl = ":52762", .GrpcManagerUrl = "127.0.0.1:0", .RestfulUrl = "127.0.0.1:0"};
  auto& m = conf.Grpc.Manager;
  // 4 << 20 is 4194304 bytes. The receive limit also becomes the HTTP front end's largest body
  // size.
  m.MaxRecvMsgSize = m.MaxSendMsgSize = 4 << 20;
  return conf;
}

class ManagerTest : public ::testing::Test {
 protected:
  // Serves on a thread until the test ends.
  void Serve(std::shared_ptr<management::ManagementServer> impl,
             std::map<std::string, std::shared_ptr<capi::StaticResource>> resources = {}) {
    // impl and resources are captured by value because Serve returns while the thread is still
    // serving. The thread writes result_, so a test may read it only after joining.
    serving_ = std::jthread([this, impl, resources] {
      result_ =
          serveManager(conf_, impl, resources, {.pool = &pool_, .webRoot = "/srv/web", .control = control_});
    });
    // Both waits give 0 when serveManager returns early, so a failed start shows up in the tests'
    // port checks and not as a hang.
    grpcPort_ = control_->WaitServing();
    httpPort_ = control_->WaitHttpServing();
  }
  // The stop must precede the join, because serveManager blocks until its server ends. Joining
  // here also finishes the thread before the members it uses are destroyed. A test that has joined
  // already leaves nothing joinable.
  void TearDown() override {
    control_->Stop();
    if (serving_.joinable()) serving_.join();
  }

  testing::DefaultLogs logs_;
  controller::config::Conf conf_ = LoopbackConf();
  WorkerPool pool_{ManagerPoolOptions()};
  std::shared_ptr<ManagerControl> control_ = std::make_shared<ManagerControl>();
  std::jthread serving_;
  Err result_;
  int grpcPort_ = 0, httpPort_ = 0;
};

TEST_F(ManagerTest, BlockedCallsLeaveGetInfoAnsweringOverGrpcAndRest) {
  auto impl = std::make_shared<GatedServer>();
  Serve(impl);
  ASSERT_GT(grpcPort_, 0);
  ASSERT_GT(httpPort_, 0);
  auto channel =
      grpc::CreateChannel("127.0.0.1:" + std::to_string(grpcPort_), grpc::InsecureChannelCredentials());

  std::vector<std::jthread> blocked;
  std::atomic<int> answered = 0;
  // 64 calls exceed the pool's minimum of 8 threads, so it has to grow to run them all; its
  // maximum of 1024 leaves room for GetInfo.
  for (int i = 0; i < 64; ++i) {
    blocked.emplace_back([&] {
      // A client context serves one call only, so each thread makes its own.
      grpc::ClientContext ctx;
      pb::Empty reply;
      if (management::CallOperation(*channel, "/zerra_management.Management/UpdatePort", ctx,
                                    pb::UpdatePortReq(), &reply)
              .ok())
        ++answered;
    });
  }
  // Once this returns, all 64 handlers are inside UpdatePort and held at the gate, so the calls
  // below really compete with blocked ones.
  impl->entered.wait();

  grpc::ClientContext ctx;
  // Starvation then fails the test after ten seconds; without a deadline the call could wait
  // forever, as the gate opens further down.
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  pb::ControllerInfo info;
  auto status =
      management::CallOperation(*channel, "/zerra_management.Management/GetInfo", ctx, pb::Empty(), &info);
  EXPECT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(info.zerrac_version(), "v-test");

  httplib::Client http("127.0.0.1", httpPort_);
  http.set_read_timeout(10, 0);
  auto res = http.Get("/api/v1/info");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_THAT(res->body, HasSubstr(R"("zerracVersion":"v-test")"));

  impl->gate.count_down();
  // Destroying the jthreads joins them, so answered is final when it is compared.
  blocked.clear();
  EXPECT_EQ(answered, 64);
}

TEST_F(ManagerTest, MountsPluginInterfacesAndSkipsThoseWithout) {
  auto echo = std::make_shared<FixedResource>(commonapi::HttpHandler(
      [](const commonapi::HttpRequest& r) { return commonapi::HttpResponse{.Body = "echo " + r.Path}; }));
  // A resource that exists but returns an empty handler: it is still asked for its directory, yet
  // its path answers 404 like that of the null resource.
  auto empty = std::make_shared<FixedResource>(commonapi::HttpHandler());
  Serve(std::make_shared<GatedServer>(), {{"echo", echo}, {"empty", empty}, {"bare", nullptr}});
  ASSERT_GT(httpPort_, 0);
  EXPECT_EQ(echo->dirs, std::vector<std::string>{"/srv/web/echo"});
  EXPECT_EQ(empty->dirs, std::vector<std::string>{"/srv/web/empty"});

  httplib::Client http("127.0.0.1", httpPort_);
  http.set_read_timeout(30, 0);  // the race checker on a loaded machine slows the server many times over
  auto res = http.Get("/service/echo/page");
  ASSERT_TRUE(res);
  // The handler sees the path without its mount prefix: "/service/echo/page" arrives as "/page".
  EXPECT_EQ(res->body, "echo /page");
  for (const char* path : {"/service/empty/page", "/service/bare/page"}) {
    auto other = http.Get(path);
    ASSERT_TRUE(other);
    EXPECT_EQ(other->status, 404) << path;
  }
}

TEST_F(ManagerTest, FailingWebInterfaceStopsTheStartBeforeServing) {
  auto broken = std::make_shared<FixedResource>(Fail(Err::New("no web assets")));
  serving_ = std::jthread([&] {
    result_ = serveManager(conf_, std::make_shared<GatedServer>(), {{"broken", broken}},
                           {.pool = &pool_, .control = control_});
  });
  // The mount fails before HttpStarting and Attach, so both waits are released by the Detach on
  // the way out.
  EXPECT_EQ(control_->WaitServing(), 0);
  EXPECT_EQ(control_->WaitHttpServing(), 0);
  serving_.join();
  EXPECT_EQ(result_.Message(), "no web assets");
  EXPECT_THAT(logs_.Read("rlog"), ::testing::Not(HasSubstr("manager gRPC server starting to listen")));
}

TEST_F(ManagerTest, PortInUseFailsBeforeTheTransportLine) {
  Serve(std::make_shared<GatedServer>());
  ASSERT_GT(grpcPort_, 0);
  // The first server has logged its own transport line, which would spoil the check below.
  logs_.Clear("rlog");
  controller::config::Conf conf = conf_;
  conf.API.GrpcManagerUrl = "127.0.0.1:" + std::to_string(grpcPort_);
  // Runs on the test's own thread without a control, which works because the probe fails and the
  // call returns at once.
  Err err = serveManager(conf, std::make_shared<GatedServer>(), {}, {.pool = &pool_});
  EXPECT_THAT(err.Message(), HasSubstr("already in use"));
  EXPECT_THAT(logs_.Read("rlog"), ::testing::Not(HasSubstr("transport on")));
}

}  // namespace
}  // namespace zerra::grpcapi
