// The listener guard in one process: the connection gate's cap, the rebuild of a
// listener that gave up after a failed accept, and the descriptor budget's shares.
#include "controller/api/grpc/guarded_server.h"

#include <gmock/gmock.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "controller/api/grpc/controller_server.h"
#include "controller/api/grpc/descriptor_budget.h"
#include "testing/fixture/log_env.h"
#include "testing/fixture/server.h"

namespace zerra::grpcapi {
namespace {

using namespace std::chrono_literals;

const auto* const kLogEnv = ::testing::AddGlobalTestEnvironment(new testing::LogEnv);

// True when the server closed `fd` within `wait`.
bool ClosedByServer(int fd, std::chrono::milliseconds wait) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
  char c;
  return ::recv(fd, &c, 1, MSG_DONTWAIT) <= 0;
}

// The accept queue length of the listening socket `fd`.
int Backlog(int fd) {
  tcp_info info{};
  socklen_t len = sizeof info;
  return ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 ? static_cast<int>(info.tcpi_sacked) : -1;
}

// A unary call that reaches the server: the service answers every method Unimplemented.
grpc::StatusCode Call(int port, std::chrono::seconds deadline = 20s) {
  auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
  auto stub = zerra::Controller::NewStub(channel);
  grpc::ClientContext ctx;
  ctx.set_wait_for_ready(true);
  ctx.set_deadline(std::chrono::system_clock::now() + deadline);
  zerra::Empty out;
  return stub->SendMessage(&ctx, zerra::SendMessageRequest(), &out).error_code();
}

class GuardedServerTest : public ::testing::Test {
 protected:
  void Start(int cap) {
    auto s =
        GuardedServer::Start({.name = "grpc_t", .maxConnections = cap, .checkEvery = 100ms}, "127.0.0.1:0",
                             grpc::InsecureServerCredentials(), [this](grpc::ServerBuilder& b) {
                               b.RegisterService(&service_);
                               return std::shared_ptr<void>();
                             });
    ASSERT_TRUE(s) << s.error().Message();
    server_ = std::move(*s);
  }

  UnimplementedControllerServer service_;
  std::unique_ptr<GuardedServer> server_;
};

TEST_F(GuardedServerTest, GateRefusesAboveItsCapAndAdmitsOnceConnectionsClose) {
  Start(3);
  std::vector<int> fds;
  for (int i = 0; i < 5; ++i) {
    fds.push_back(testing::ConnectTcp("127.0.0.1", server_->port(), 1000));
    ASSERT_GE(fds.back(), 0);
  }
  int closed = 0;
  for (int fd : fds) closed += ClosedByServer(fd, 500ms) ? 1 : 0;
  EXPECT_EQ(closed, 2);
  EXPECT_EQ(server_->gate().counts().refused, 2u);
  EXPECT_EQ(server_->gate().counts().open, 3u);
  // A full server keeps a short queue, so a flood waits in the kernel.
  ASSERT_EQ(server_->gate().listeners().size(), 1u);
  const int listener = server_->gate().listeners()[0];
  EXPECT_EQ(Backlog(listener), ConnectionGate::kFullBacklog);

  // The listener still serves once the held connections are gone.
  for (int fd : fds) ::close(fd);
  std::this_thread::sleep_for(150ms);  // past the gate's sweep interval
  EXPECT_EQ(Call(server_->port()), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(server_->rebuilds(), 0u);
}

// Lowers the soft open-file limit to what is open now plus `room`; restores it.
class LowFileLimit {
 public:
  explicit LowFileLimit(int room) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit low = saved_;
    low.rlim_cur = static_cast<rlim_t>(OpenNow() + room);
    ::setrlimit(RLIMIT_NOFILE, &low);
  }
  ~LowFileLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  static int OpenNow() {
    int n = 0;
    for (int fd = 0; fd < 65536 && fd < static_cast<int>(sysconf(_SC_OPEN_MAX)); ++fd)
      if (::fcntl(fd, F_GETFD) != -1) n = fd + 1;
    return n;
  }

 private:
  rlimit saved_{};
};

TEST_F(GuardedServerTest, ListenerThatFailedAnAcceptIsRebuiltOnItsPort) {
  Start(0);
  const int port = server_->port();
  ASSERT_EQ(Call(port), grpc::StatusCode::UNIMPLEMENTED);

  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);
  std::vector<int> filler;
  {
    LowFileLimit low(8);
    for (int fd; (fd = ::dup(client)) >= 0;) filler.push_back(fd);
    ASSERT_EQ(errno, EMFILE);
    // The server's accept of this connection fails for want of a descriptor.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    std::this_thread::sleep_for(300ms);
    for (int fd : filler) ::close(fd);
  }
  ::close(client);

  EXPECT_EQ(Call(port), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(server_->rebuilds(), 1u);
  EXPECT_EQ(server_->port(), port);
}

// A listen queue that does not move, with no failed accept behind it, stops the
// listener only in a nearly idle process: a busy one (a storm of connections) is
// behind, and rebuilding it would end every stream it serves. The queue here is a
// plain listener handed to the watch that nobody accepts on.
TEST(GuardedServerStall, AStillQueueIsRebuiltOnlyWhenTheProcessIsIdle) {
  struct Case {
    std::string name;
    double cores;  // the fake process's load during the stall
    uint64_t rebuilds;
  };
  for (const Case& c : std::vector<Case>{{"idle", 0.1, 1}, {"busy", 2.0, 0}, {"just busy", 0.6, 0}}) {
    SCOPED_TRACE(c.name);
    const auto start = std::chrono::steady_clock::now();
    auto cpu = [&c, start]() -> Duration {
      return std::chrono::duration_cast<Duration>((std::chrono::steady_clock::now() - start) * c.cores);
    };
    UnimplementedControllerServer service;
    auto s = GuardedServer::Start(
        {.name = "grpc_t", .checkEvery = 50ms, .stallAfter = 400ms, .busyTime = cpu}, "127.0.0.1:0",
        grpc::InsecureServerCredentials(), [&](grpc::ServerBuilder& b) {
          b.RegisterService(&service);
          return std::shared_ptr<void>();
        });
    ASSERT_TRUE(s) << s.error().Message();
    auto& server = **s;

    const int still = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(still, reinterpret_cast<sockaddr*>(&a), len), 0);
    ASSERT_EQ(::listen(still, 8), 0);
    ASSERT_EQ(::getsockname(still, reinterpret_cast<sockaddr*>(&a), &len), 0);
    const int client = testing::ConnectTcp("127.0.0.1", ntohs(a.sin_port), 1000);
    ASSERT_GE(client, 0);
    server.gate().AddListener(still);
    ASSERT_EQ(QueuedConnections({still}), 1);

    for (int i = 0; i < 40 && server.rebuilds() == 0; ++i) std::this_thread::sleep_for(50ms);  // 5 stall periods
    EXPECT_EQ(server.rebuilds(), c.rebuilds);
    EXPECT_EQ(Call(server.port()), grpc::StatusCode::UNIMPLEMENTED) << "the server serves either way";
    server.Stop();
    ::close(client);
    ::close(still);
  }
}

TEST(DescriptorBudgetTest, SharesFollowTheLimitAndTheSettings) {
  struct Row {
    const char* name;
    uint64_t limit;
    int restful, nodes, manager, reserve;  // settings (0: default)
    DescriptorBudget want;
  };
  const Row rows[] = {
      {"defaults at 20,000", 20000, 512, 0, 0, 0, {20000, 100, 19708, 64, 128, false}},
      {"defaults at 2^20", 1u << 20, 512, 0, 0, 0, {1u << 20, 512, 1042758, 64, 5242, false}},
      {"defaults at 200", 200, 512, 0, 0, 0, {200, 8, 56, 8, 128, false}},
      {"a small HTTP cap is kept", 20000, 20, 0, 0, 0, {20000, 20, 19788, 64, 128, false}},
      {"configured caps", 20000, 512, 5000, 10, 300, {20000, 100, 5000, 10, 300, false}},
      {"a node cap that does not fit", 1000, 512, 5000, 0, 0, {1000, 8, 856, 8, 128, true}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    controller::config::Conf conf;
    conf.Restful.MaxConnections = r.restful;
    conf.Grpc.ServiceNode.MaxConnections = r.nodes;
    conf.Grpc.Manager.MaxConnections = r.manager;
    conf.Grpc.DescriptorReserve = r.reserve;
    const DescriptorBudget b = ComputeDescriptorBudget(r.limit, conf);
    EXPECT_EQ(b, r.want) << DescribeDescriptorBudget(b);
    EXPECT_LE(uint64_t(b.Http) + b.Nodes + b.Manager + b.Reserve, r.limit);
  }
  EXPECT_EQ(
      DescribeDescriptorBudget({20000, 100, 19708, 64, 128, false}),
      "descriptor budget: open-file limit 20000 = restful 100 + grpc_c 19708 + grpc_m 64 + reserve 128");
}

}  // namespace
}  // namespace zerra::grpcapi
