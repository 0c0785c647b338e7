// The management API's front ends under concurrent load, beside bare servers in
// the same run. The server under test is assembled as the daemon assembles it:
// the management gRPC service on the daemon's call pool and the HTTP front end
// with the REST mount and the access log, over one management implementation,
// with the four logs written to a temporary folder as in production. A scripted
// core stands in for the controller core, so the figures are the front ends'.
//
//   build/bench/api_bench [--seconds N] [--only "REST GetInfo 64"]   (N seconds per row, 5 by default)
//
// Reads: GetInfo (small, public) and GetNodesOfNetwork through the daemon's handler
// over 1,000 canned node records. Baselines: a bare cpp-httplib server answering
// the same bytes as the REST envelope, and a bare gRPC callback echo whose reply is as large as the
// binary answer, both with the daemon's server settings. Clients are closed
// loops at concurrency 1, 8 and 64 (REST: one keep-alive connection each; gRPC:
// that many outstanding calls over 1 or 8 channels), in this process.
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <httplib.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/latency.h"
#include "bench/thread_peak.h"
#include "common/testdata/echo.grpc.pb.h"
#include "controller/api/grpc/controller_server.h"
#include "controller/api/grpc/management.h"
#include "controller/api/grpc/manager.h"
#include "controller/api/restful/instance.h"
#include "modules/log/log.h"
#include "testing/fixture/fake_backend.h"
#include "testing/fixture/grpc_loopback.h"
#include "testing/fixture/tempdir.h"
#include "testing/fixture/testcerts.h"

namespace zerra::bench {
namespace {

namespace pb = ::zerra_management;
namespace config = controller::config;
using SteadyClock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kNodes = 1000;
constexpr int kHeld = 32;  // calls held in the saturation row, per transport
constexpr int kSaturationConcurrency = 8;
constexpr size_t kMaxGrpcClientThreads = 8;  // completion queues of the gRPC load generator
constexpr auto kCallDeadline = 10s;

// ---- Process figures -------------------------------------------------------

// What each open descriptor refers to, the listing's own included.
std::map<std::string, std::string> Descriptors() {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec))
    out[e.path().filename().string()] = std::filesystem::read_symlink(e.path(), ec).string();
  return out;
}

double Seconds(const timeval& t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

double ProcessCpu() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return Seconds(u.ru_utime) + Seconds(u.ru_stime);
}

double ThreadCpu() {
  rusage u{};
  getrusage(RUSAGE_THREAD, &u);
  return Seconds(u.ru_utime) + Seconds(u.ru_stime);
}

std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

// ---- Closed-loop measurement -------------------------------------------------

struct Figures {
  double rps = 0, p50 = 0, p99 = 0;  // p50/p99 in microseconds
  double clientShare = 0;            // the load generator's threads' share of the process's CPU
  size_t errors = 0;
};

// One row's clients: a warm-up, then the window whose calls are counted. A call
// counts when it started and ended inside the window.
class Window {
 public:
  Window(SteadyClock::duration warmup, SteadyClock::duration length)
      : from_(SteadyClock::now() + warmup), to_(from_ + length), length_(length), cpu0_(ProcessCpu()) {}

  bool Open(SteadyClock::time_point now) const { return now < to_; }
  void Sample(SteadyClock::time_point start, SteadyClock::time_point end, std::vector<double>& mine) const {
    if (start >= from_ && end <= to_)
      mine.push_back(std::chrono::duration<double, std::micro>(end - start).count());
  }
  // A client thread's samples, CPU seconds and failed calls.
  void Merge(const std::vector<double>& mine, double cpu, size_t errors) {
    std::lock_guard g(mu_);
    us_.insert(us_.end(), mine.begin(), mine.end());
    clientCpu_ += cpu;
    errors_ += errors;
  }
  // After every client ended.
  Figures Result() {
    Figures f;
    const double process = ProcessCpu() - cpu0_;
    f.rps = static_cast<double>(us_.size()) / std::chrono::duration<double>(length_).count();
    f.p50 = Percentile(us_, 0.50);
    f.p99 = Percentile(us_, 0.99);
    f.clientShare = process > 0 ? clientCpu_ / process : 0;
    f.errors = errors_;
    return f;
  }

 private:
  SteadyClock::time_point from_, to_;
  SteadyClock::duration length_;
  double cpu0_;
  std::mutex mu_;
  std::vector<double> us_;
  double clientCpu_ = 0;
  size_t errors_ = 0;
};

struct Timing {
  SteadyClock::duration row = 5s;
  std::string only;  // measures only the table's rows whose "transport read concurrency" holds it
  SteadyClock::duration warmup() const { return std::max<SteadyClock::duration>(row / 10, 100ms); }
};

// `concurrency` clients, each on its own keep-alive connection, GET `path`
// until the window closes; an answer of another size counts as failed.
Figures RestLoad(int port, const std::string& path, int concurrency, const Timing& timing, size_t wantBytes) {
  Window window(timing.warmup(), timing.row);
  {
    std::vector<std::jthread> clients;
    for (int i = 0; i < concurrency; ++i)
      clients.emplace_back([&] {
        const double cpu0 = ThreadCpu();
        std::vector<double> mine;
        size_t errors = 0;
        {
          httplib::Client client("127.0.0.1", port);
          client.set_keep_alive(true);
          client.set_read_timeout(std::chrono::duration_cast<std::chrono::seconds>(kCallDeadline).count(), 0);
          for (auto start = SteadyClock::now(); window.Open(start); start = SteadyClock::now()) {
            auto res = client.Get(path);
            const auto end = SteadyClock::now();
            if (!res || res->status != 200 || res->body.size() != wantBytes)
              ++errors;
            else
              window.Sample(start, end, mine);
          }
        }
        window.Merge(mine, ThreadCpu() - cpu0, errors);
      });
  }
  return window.Result();
}

// Channels of their own connection each (no shared subchannel pool).
std::vector<std::shared_ptr<grpc::Channel>> Channels(int port, int count) {
  std::vector<std::shared_ptr<grpc::Channel>> out;
  for (int i = 0; i < count; ++i) {
    grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    args.SetMaxReceiveMessageSize(-1);
    auto ch = grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port),
                                        grpc::InsecureChannelCredentials(), args);
    ch->WaitForConnected(std::chrono::system_clock::now() + kCallDeadline);
    out.push_back(std::move(ch));
  }
  return out;
}

// One outstanding call of the gRPC load generator.
struct PendingCall {
  grpc::GenericStub* stub = nullptr;
  std::unique_ptr<grpc::ClientContext> ctx;
  std::unique_ptr<grpc::GenericClientAsyncResponseReader> reader;
  grpc::ByteBuffer reply;
  grpc::Status status;
  SteadyClock::time_point start;
};

// `concurrency` outstanding unary calls of `method`, spread over the channels and
// over up to kMaxGrpcClientThreads completion queues, each a thread.
Figures GrpcLoad(const std::vector<std::shared_ptr<grpc::Channel>>& channels, const std::string& method,
                 const grpc::ByteBuffer& request, int concurrency, const Timing& timing, size_t wantBytes) {
  Window window(timing.warmup(), timing.row);
  const size_t threads = std::min<size_t>(concurrency, kMaxGrpcClientThreads);
  std::vector<std::unique_ptr<grpc::GenericStub>> stubs;
  for (const auto& ch : channels) stubs.push_back(std::make_unique<grpc::GenericStub>(ch));
  {
    std::vector<std::jthread> clients;
    for (size_t t = 0; t < threads; ++t)
      clients.emplace_back([&, t] {
        const double cpu0 = ThreadCpu();
        std::vector<double> mine;
        size_t errors = 0;
        grpc::CompletionQueue cq;
        std::vector<std::unique_ptr<PendingCall>> calls;
        for (size_t i = t; i < static_cast<size_t>(concurrency); i += threads)
          calls.push_back(std::make_unique<PendingCall>(PendingCall{.stub = stubs[i % stubs.size()].get()}));
        auto begin = [&](PendingCall& c) {
          c.ctx = std::make_unique<grpc::ClientContext>();
          c.ctx->set_deadline(std::chrono::system_clock::now() + kCallDeadline);
          c.start = SteadyClock::now();
          c.reader = c.stub->PrepareUnaryCall(c.ctx.get(), method, request, &cq);
          c.reader->StartCall();
          c.reader->Finish(&c.reply, &c.status, &c);
        };
        for (auto& c : calls) begin(*c);
        size_t outstanding = calls.size();
        void* tag = nullptr;
        bool ok = false;
        while (outstanding > 0 && cq.Next(&tag, &ok)) {
          auto& c = *static_cast<PendingCall*>(tag);
          const auto end = SteadyClock::now();
          if (!ok || !c.status.ok() || c.reply.Length() != wantBytes)
            ++errors;
          else
            window.Sample(c.start, end, mine);
          if (window.Open(end))
            begin(c);
          else
            --outstanding;
        }
        cq.Shutdown();
        while (cq.Next(&tag, &ok)) {
        }
        window.Merge(mine, ThreadCpu() - cpu0, errors);
      });
  }
  return window.Result();
}

// ---- The server under test ---------------------------------------------------

// The core's answer of the large read: 1,000 online node records with one service's metadata.
std::vector<grpcapi::NodePtr> CannedNodes() {
  std::vector<grpcapi::NodePtr> nodes;
  for (int i = 0; i < kNodes; ++i) {
    structs::Node n;
    char id[40];
    std::snprintf(id, sizeof id, "6f1c2a3e-0000-4000-8000-%012d", i);
    n.ID = id;
    n.Name = "node-" + std::to_string(i);
    n.Type = std::string(commonapi::NodeTypeServer);
    n.ServiceNode = structs::ServiceNode{.State = commonapi::NodeStateOnline};
    n.Services["alpha"].Meta = R"({"version":"1.4.2","port":8443})";
    nodes.push_back(std::make_shared<const structs::Node>(std::move(n)));
  }
  return nodes;
}

// The scripted core: any caller may view the network, whose nodes are the canned
// records; nothing is recorded, so a long row does not grow the backend.
class BenchBackend final : public testing::FakeBackend {
 public:
  Result<structs::User> GetCallerByToken(management::CallContext&) override { return structs::User{}; }
  Err CanUserOperateItem(const structs::User&, int, const std::string&, const Ops&) override { return {}; }
  Result<std::vector<grpcapi::NodePtr>> GetNodesOfNetwork(const std::string&, bool) override { return nodes_; }

 private:
  const std::vector<grpcapi::NodePtr> nodes_ = CannedNodes();
};

// The daemon's handlers over the scripted core; AddNodeConfigOps waits until
// released (a configuration operation waiting on its nodes).
class BenchServer : public grpcapi::managementServer {
 public:
  BenchServer(std::shared_ptr<grpcapi::ManagementBackend> backend, config::ConfState& conf)
      : managementServer(std::move(backend), conf) {}

  Result<pb::Ops::Responses> AddNodeConfigOps(management::CallContext&,
                                              const pb::Node::SetConfigOp&) override {
    std::unique_lock lk(mu_);
    ++held_;
    cv_.notify_all();
    cv_.wait(lk, [&] { return released_; });
    --held_;
    return pb::Ops::Responses();
  }

  // Waits (up to 10 s) until `n` calls are held.
  bool AwaitHeld(int n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 10s, [&] { return held_ >= n; });
  }
  void Hold() {
    std::lock_guard g(mu_);
    released_ = false;
  }
  void Release() {
    std::lock_guard g(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int held_ = 0;
  bool released_ = true;
};

// The logs as the daemon writes them ("<prefix>_<file>" in its folder), here in `dir`.
log::LoggerConfig ProductionLogs(const config::Log& l, const std::string& dir) {
  log::LoggerConfig c;
  c.Aconf = {.LogFile = dir + "/" + l.Prefix + "_" + l.ALog.FileName, .LogLevel = l.ALog.Level};
  c.Pconf = {.LogFile = dir + "/" + l.Prefix + "_" + l.PLog.FileName, .LogLevel = l.PLog.Level};
  c.Econf = {.LogFile = dir + "/" + l.Prefix + "_" + l.ELog.FileName, .LogLevel = l.ELog.Level};
  c.Rconf = {.LogFile = dir + "/" + l.Prefix + "_" + l.RLog.FileName,
             .FileLogLevel = l.RLog.Level,
             .StdLogLevel = "panic"};  // the console stays for the figures
  c.MaxRotateFileNum = l.Rotate.FileNum;
  c.MaxLogFileSize = l.Rotate.FileSize << 20;
  c.LogPrefix = l.Prefix;
  return c;
}

// The configuration of a production install with its defaults, listening on
// free loopback ports; the node-facing certificates it checks are made here.
Result<config::Conf> BenchConf(config::ConfState& state, const testing::TempDir& dir) {
  namespace certs = testing::testcerts;
  auto caKey = certs::NewKey("EC"), serverKey = certs::NewKey("EC"), nodeKey = certs::NewKey("EC");
  auto caCert = certs::SelfSigned(caKey, "server CA");
  const std::string text =
      "mode: pro\nservicenode:\n  mtls:\n"
      "    server_ca: " +
      dir.Write("server.crt", certs::CertPEM(caCert)) + "\n" + "    server_cert: " +
      dir.Write("server.pem", certs::CertPEM(certs::Issue(serverKey, "zerrac", caKey, caCert))) + "\n" +
      "    server_key: " + dir.Write("server.key", certs::KeyPKCS8PEM(serverKey)) + "\n" +
      "    node_ca: " + dir.Write("node.crt", certs::CertPEM(certs::SelfSigned(nodeKey, "node CA"))) + "\n" +
      "    node_ca_key: " + dir.Write("node-ca.key", certs::KeyPKCS8PEM(nodeKey)) + "\n";
  dir.Write("zerra.conf", text);
  auto conf = state.Init({dir.path()});
  if (!conf) return Fail(conf.error());
  config::Conf c = **conf;
  c.API.GrpcManagerUrl = c.API.RestfulUrl = "127.0.0.1:0";
  return c;
}

// The daemon's management server (gRPC and HTTP) over BenchServer, on a thread.
class ServerUnderTest {
 public:
  ServerUnderTest(const config::Conf& conf, std::shared_ptr<BenchServer> impl) : conf_(conf) {
    serving_ = std::jthread([this, impl] {
      result_ = grpcapi::serveManager(conf_, impl, {},
                                      {.pool = &pool_, .webRoot = webRoot_.path(), .control = control_});
    });
    grpcPort = control_->WaitServing();
    httpPort = control_->WaitHttpServing();
  }
  ~ServerUnderTest() {
    control_->Stop();
    serving_.join();
  }
  bool ok() const { return grpcPort > 0 && httpPort > 0; }
  Err result() const { return result_; }

  int grpcPort = 0, httpPort = 0;

 private:
  config::Conf conf_;
  testing::TempDir webRoot_{"zerra-api-bench-web"};
  WorkerPool pool_{grpcapi::ManagerPoolOptions()};
  std::shared_ptr<grpcapi::ManagerControl> control_ = std::make_shared<grpcapi::ManagerControl>();
  std::jthread serving_;
  Err result_;
};

// ---- Baselines -------------------------------------------------------------------

// cpp-httplib with the HTTP front end's pool size, keep-alive count and read
// timeout, and one GET route answering fixed bytes.
class BareHttp {
 public:
  BareHttp(const config::Restful& conf, std::string body, std::string contentType, bool noDelay = false)
      : body_(std::move(body)), type_(std::move(contentType)) {
    const restful::ServeOptions defaults;
    server_.set_tcp_nodelay(noDelay);
    server_.new_task_queue = [n = defaults.poolSize] { return new httplib::ThreadPool(n); };
    server_.set_keep_alive_max_count(defaults.keepAliveMaxCount);
    if (conf.ReadHeaderTimeout > Duration::zero())
      server_.set_read_timeout(std::chrono::duration_cast<std::chrono::microseconds>(conf.ReadHeaderTimeout));
    server_.Get("/bare",
                [this](const httplib::Request&, httplib::Response& res) { res.set_content(body_, type_); });
    port = server_.bind_to_any_port("127.0.0.1");
    if (port <= 0) return;
    serving_ = std::jthread([this] { server_.listen_after_bind(); });
    // A stop before the loop runs would be lost.
    for (int i = 0; i < 10000 && !server_.is_running(); ++i) std::this_thread::sleep_for(1ms);
  }
  ~BareHttp() {
    server_.stop();
    if (serving_.joinable()) serving_.join();
  }
  int port = -1;

 private:
  std::string body_, type_;
  httplib::Server server_;
  std::jthread serving_;
};

// Say answers on the callback thread with a reply of the size set.
class BareEcho final : public zerra::test::Echo::CallbackService {
 public:
  grpc::ServerUnaryReactor* Say(grpc::CallbackServerContext* ctx, const zerra::test::SayRequest*,
                                zerra::test::SayReply* reply) override {
    reply->set_text(*text_.load());
    auto* r = ctx->DefaultReactor();
    r->Finish(grpc::Status::OK);
    return r;
  }
  // A reply of `bytes` encoded.
  void SetReplySize(size_t bytes) {
    size_t n = bytes;
    zerra::test::SayReply probe;
    for (;;) {
      probe.set_text(std::string(n, 'x'));
      if (probe.ByteSizeLong() <= bytes || n == 0) break;
      --n;
    }
    text_.store(std::make_shared<const std::string>(n, 'x'));
  }

 private:
  std::atomic<std::shared_ptr<const std::string>> text_{std::make_shared<const std::string>()};
};

// The echo service with the management server's options of section grpc.grpc_m.
class BareGrpc {
 public:
  explicit BareGrpc(const config::GrpcManagerServer& section) {
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
    for (const auto& o : grpcapi::serverOptions(section, section.Keepalive))
      builder.AddChannelArgument(o.name, o.value);
    builder.RegisterService(&echo);
    server_ = builder.BuildAndStart();
  }
  ~BareGrpc() {
    if (server_) server_->Shutdown(std::chrono::system_clock::now() + 5s);
  }
  BareEcho echo;
  int port = 0;

 private:
  std::unique_ptr<grpc::Server> server_;
};

// ---- Rows ----------------------------------------------------------------------

grpc::ByteBuffer Serialized(const google::protobuf::Message& m) {
  std::string bytes = m.SerializeAsString();
  grpc::Slice slice(bytes);
  return grpc::ByteBuffer(&slice, 1);
}

struct Read {
  std::string name;      // "GetInfo"
  std::string restPath;  // "/api/v1/info"
  std::string method;    // "/zerra_management.Management/GetInfo"
  grpc::ByteBuffer request;
  std::string envelope;  // the REST answer, as the bare server repeats it
  std::string contentType;
  size_t binaryBytes = 0;  // the gRPC answer's encoded size
};

// Fetches one answer over each transport and keeps its bytes.
Err Probe(Read& read, int httpPort, const std::shared_ptr<grpc::Channel>& channel) {
  httplib::Client client("127.0.0.1", httpPort);
  auto res = client.Get(read.restPath);
  if (!res || res->status != 200) return Err::New("REST " + read.restPath + " failed");
  if (res->body.find(R"({"errCode":"",)") != 0) return Err::New("REST " + read.restPath + ": " + res->body);
  read.envelope = res->body;
  read.contentType = res->get_header_value("Content-Type");
  grpc::ByteBuffer reply;
  const grpc::Status status = testing::CallByPath(channel, read.method, read.request, &reply);
  if (!status.ok()) return Err::New("gRPC " + read.method + ": " + status.error_message());
  read.binaryBytes = reply.Length();
  return Err();
}

struct Row {
  std::string transport, read;
  int concurrency = 0;
  Figures ours, bare;
  std::string note;
};

std::string Micros(double us) {
  char buf[32];
  if (us >= 1000)
    std::snprintf(buf, sizeof buf, "%.2fms", us / 1000);
  else
    std::snprintf(buf, sizeof buf, "%.0fus", us);
  return buf;
}

void PrintHeader() {
  std::printf("%-9s %-17s %4s | %9s %8s %8s %5s | %9s %8s %8s | %6s %6s | %s\n", "transport", "read", "conc",
              "ours/s", "p50", "p99", "gen%", "bare/s", "p50", "p99", "rps x", "p99 x", "note");
}

void PrintRow(const Row& r) {
  const double rps = r.bare.rps > 0 ? r.ours.rps / r.bare.rps : 0;
  const double p99 = r.bare.p99 > 0 ? r.ours.p99 / r.bare.p99 : 0;
  std::string note = r.note;
  if (r.ours.errors + r.bare.errors > 0)
    note += (note.empty() ? "" : ", ") + std::to_string(r.ours.errors) + "/" + std::to_string(r.bare.errors) +
            " failed calls";
  std::printf("%-9s %-17s %4d | %9.0f %8s %8s %4.0f%% | %9.0f %8s %8s | %6.2f %6.2f | %s\n",
              r.transport.c_str(), r.read.c_str(), r.concurrency, r.ours.rps, Micros(r.ours.p50).c_str(),
              Micros(r.ours.p99).c_str(), 100 * r.ours.clientShare, r.bare.rps, Micros(r.bare.p50).c_str(),
              Micros(r.bare.p99).c_str(), rps, p99, note.c_str());
  std::fflush(stdout);
}

struct Transport {
  std::string name;  // "REST", "gRPC/1ch", "gRPC/8ch"
  int channels = 0;  // 0 for REST
};

const std::vector<Transport> kTransports = {{"REST", 0}, {"gRPC/1ch", 1}, {"gRPC/8ch", 8}};
constexpr int kConcurrency[] = {1, 8, 64};

// The load of one row on our server and on the matching bare one.
struct Bench {
  ServerUnderTest& sut;
  Timing timing;
  std::vector<std::shared_ptr<grpc::Channel>> ours1, ours8, bare1, bare8;

  const std::vector<std::shared_ptr<grpc::Channel>>& Ours(int channels) const {
    return channels == 1 ? ours1 : ours8;
  }
  const std::vector<std::shared_ptr<grpc::Channel>>& Bare(int channels) const {
    return channels == 1 ? bare1 : bare8;
  }

  Figures MeasureOurs(const Transport& t, const Read& read, int c) const {
    if (t.channels == 0) return RestLoad(sut.httpPort, read.restPath, c, timing, read.envelope.size());
    return GrpcLoad(Ours(t.channels), read.method, read.request, c, timing, read.binaryBytes);
  }
  Figures MeasureBare(const Transport& t, const Read& read, int c, int bareHttpPort) const {
    if (t.channels == 0) return RestLoad(bareHttpPort, "/bare", c, timing, read.envelope.size());
    static const grpc::ByteBuffer say = Serialized(zerra::test::SayRequest());
    return GrpcLoad(Bare(t.channels), "/zerra.test.Echo/Say", say, c, timing, read.binaryBytes);
  }
};

// Holds kHeld AddNodeConfigOps calls over each transport until destroyed.
class HeldCalls {
 public:
  HeldCalls(BenchServer& impl, int httpPort, const std::shared_ptr<grpc::Channel>& channel) : impl_(impl) {
    impl_.Hold();
    static const grpc::ByteBuffer req = Serialized(pb::Node::SetConfigOp());
    for (int i = 0; i < kHeld; ++i) {
      callers_.emplace_back([httpPort] {
        httplib::Client client("127.0.0.1", httpPort);
        client.set_read_timeout(60, 0);
        (void)client.Post("/api/v1/node/config_op", "{}", "application/json");
      });
      // Its 10 s deadline may end the client's wait; the server holds the call on.
      callers_.emplace_back([channel] {
        grpc::ByteBuffer reply;
        (void)testing::CallByPath(channel, "/zerra_management.Management/AddNodeConfigOps", req, &reply);
      });
    }
    held = impl_.AwaitHeld(2 * kHeld);
  }
  ~HeldCalls() {
    impl_.Release();
    callers_.clear();
  }
  bool held = false;

 private:
  BenchServer& impl_;
  std::vector<std::jthread> callers_;
};

// The table: every (transport, read, concurrency) on ours and on the matching bare server.
std::vector<Row> MeasureTable(const Bench& bench, const config::Conf& conf, BareGrpc& bareGrpc,
                              const std::vector<Read>& reads) {
  std::vector<Row> rows;
  PrintHeader();
  for (const Read& read : reads) {
    BareHttp bareHttp(conf.Restful, read.envelope, read.contentType);
    bareGrpc.echo.SetReplySize(read.binaryBytes);
    for (const Transport& t : kTransports)
      for (int c : kConcurrency) {
        const std::string label = t.name + " " + read.name + " " + std::to_string(c);
        if (label.find(bench.timing.only) == std::string::npos) continue;
        Row row{t.name, read.name, c, bench.MeasureOurs(t, read, c),
                bench.MeasureBare(t, read, c, bareHttp.port)};
        PrintRow(row);
        rows.push_back(row);
      }
  }
  return rows;
}

// Small answers of both HTTP servers above wait for the client's delayed
// acknowledgement (Nagle's algorithm is on); a bare server with TCP_NODELAY shows
// the figures without that wait.
std::vector<Row> MeasureNoDelayReference(const Bench& bench, const config::Conf& conf, const Read& getInfo,
                                         const std::vector<Row>& rows) {
  std::vector<Row> out;
  std::printf(
      "\nreference: the REST GetInfo rows against a bare cpp-httplib server with TCP_NODELAY (not the "
      "daemon's setting)\n");
  PrintHeader();
  BareHttp noDelay(conf.Restful, getInfo.envelope, getInfo.contentType, true);
  for (const Row& plain : rows) {
    if (plain.transport != "REST" || plain.read != getInfo.name) continue;
    Row row = plain;
    row.bare = RestLoad(noDelay.port, "/bare", plain.concurrency, bench.timing, getInfo.envelope.size());
    row.note = "bare with TCP_NODELAY";
    PrintRow(row);
    out.push_back(row);
  }
  return out;
}

// GetInfo at kSaturationConcurrency with kHeld calls held on each transport,
// printed under the plain row; the bare figures are the plain row's.
void MeasureSaturation(const Bench& bench, BenchServer& impl, const Read& getInfo,
                       const std::vector<Row>& rows) {
  std::printf(
      "\nsaturation: %d AddNodeConfigOps calls held over REST and %d over gRPC (blocked until the row "
      "ends) while GetInfo is measured at concurrency %d, beside the plain row\n",
      kHeld, kHeld, kSaturationConcurrency);
  PrintHeader();
  const auto heldChannel = Channels(bench.sut.grpcPort, 1)[0];  // none of the load's connections
  for (const Transport& t : kTransports) {
    auto plain = std::find_if(rows.begin(), rows.end(), [&](const Row& r) {
      return r.transport == t.name && r.read == getInfo.name && r.concurrency == kSaturationConcurrency;
    });
    if (plain == rows.end()) continue;
    Row row{t.name, getInfo.name, kSaturationConcurrency};
    {
      HeldCalls held(impl, bench.sut.httpPort, heldChannel);
      row.note = held.held ? "saturated" : "saturated (not every call was held)";
      row.ours = bench.MeasureOurs(t, getInfo, kSaturationConcurrency);
    }
    row.bare = plain->bare;  // the bare servers have no operation that blocks
    Row before = *plain;
    before.note = "plain";
    PrintRow(before);
    PrintRow(row);
  }
}

void PrintGoals(const std::vector<Row>& rows, const std::vector<Row>& reference) {
  std::printf("\ngoals (printed, not judged):\n");
  std::printf("  REST throughput on small cached reads >= 0.5 x bare cpp-httplib: GetInfo ours/bare");
  for (const Row& r : rows)
    if (r.transport == "REST" && r.read == "GetInfo")
      std::printf("  c%d %.2f", r.concurrency, r.ours.rps / r.bare.rps);
  std::printf("\n    against the bare server with TCP_NODELAY:");
  for (const Row& r : reference) std::printf("  c%d %.2f", r.concurrency, r.ours.rps / r.bare.rps);
  std::printf("\n  REST read p99 < 5 ms:");
  for (const Row& r : rows)
    if (r.transport == "REST")
      std::printf("  %s c%d %s", r.read.c_str(), r.concurrency, Micros(r.ours.p99).c_str());
  std::printf("\n");
}

// Every server and client of the run, from the configuration to the last row;
// `folder` is told the temporary folder of the configuration and the logs.
int MeasureAll(const Timing& timing, std::string& folder) {
  testing::TempDir dir("zerra-api-bench");
  folder = dir.path();
  config::ConfState state;
  auto conf = BenchConf(state, dir);
  if (!conf) {
    std::fprintf(stderr, "configuration: %s\n", conf.error().Message().c_str());
    return 1;
  }
  if (Err e = log::Init(ProductionLogs(conf->Log, dir.path()))) {
    std::fprintf(stderr, "logs: %s\n", e.Message().c_str());
    return 1;
  }
  struct EndLogs {
    ~EndLogs() { log::Default().Finish(); }  // closes the log files before the folder goes
  } endLogs;
  auto impl = std::make_shared<BenchServer>(std::make_shared<BenchBackend>(), state);
  ServerUnderTest sut(*conf, impl);
  BareGrpc bareGrpc(conf->Grpc.Manager);
  if (!sut.ok() || bareGrpc.port <= 0) {
    std::fprintf(stderr, "servers did not start: %s\n", sut.result().Message().c_str());
    return 1;
  }
  const Bench bench{sut,
                    timing,
                    Channels(sut.grpcPort, 1),
                    Channels(sut.grpcPort, 8),
                    Channels(bareGrpc.port, 1),
                    Channels(bareGrpc.port, 8)};
  pb::Node::ListReq listReq;
  listReq.set_network_id("R");
  listReq.set_include_subnetwork(true);
  std::vector<Read> reads = {
      {"GetInfo", "/api/v1/info", "/zerra_management.Management/GetInfo", Serialized(pb::Empty())},
      {"GetNodesOfNetwork", "/api/v1/node/network?network_id=R&include_subnetwork=true",
       "/zerra_management.Management/GetNodesOfNetwork", Serialized(listReq)}};
  for (Read& r : reads)
    if (Err e = Probe(r, sut.httpPort, bench.ours1[0])) {
      std::fprintf(stderr, "probe: %s\n", e.Message().c_str());
      return 1;
    }
  std::printf(
      "answers: GetInfo %zu B JSON envelope / %zu B binary; GetNodesOfNetwork (%d nodes) %zu B / %zu B\n",
      reads[0].envelope.size(), reads[0].binaryBytes, kNodes, reads[1].envelope.size(), reads[1].binaryBytes);
  std::printf(
      "settings of both sides: HTTP pool %zu threads, %zu requests per keep-alive connection, read timeout "
      "%s; gRPC options of grpc.grpc_m; management calls on the daemon's pool (%zu-%zu threads)\n",
      restful::ServeOptions().poolSize, restful::ServeOptions().keepAliveMaxCount,
      restful::boundDesc(conf->Restful.ReadHeaderTimeout).c_str(), grpcapi::ManagerPoolOptions().min_threads,
      grpcapi::ManagerPoolOptions().max_threads);
  std::printf(
      "gen%%: CPU of the load generator's threads against the process's; gRPC's poller is shared by both "
      "sides, so for gRPC it is a lower bound\n\n");
  const std::vector<Row> rows = MeasureTable(bench, *conf, bareGrpc, reads);
  if (!timing.only.empty()) return 0;
  const std::vector<Row> reference = MeasureNoDelayReference(bench, *conf, reads[0], rows);
  MeasureSaturation(bench, *impl, reads[0], rows);
  PrintGoals(rows, reference);
  return 0;
}

int Run(const Timing& timing) {
  const auto fdsBefore = Descriptors();
  const int threadsBefore = ProcessThreads();
  const auto started = SteadyClock::now();
  std::printf("api_bench: %u cores, load average %s, %.0f s per row after a %.1f s warm-up\n",
              std::thread::hardware_concurrency(), LoadAverage().c_str(),
              std::chrono::duration<double>(timing.row).count(),
              std::chrono::duration<double>(timing.warmup()).count());
  std::printf(
      "clients and servers run in this one process: every figure, ours and bare, shares the cores with "
      "its load generator\n");
  std::string folder;
  const int status = MeasureAll(timing, folder);

  // gRPC ends its own threads shortly after its last object goes.
  int threadsAfter = ProcessThreads();
  for (int i = 0; i < 50 && threadsAfter > threadsBefore; ++i) {
    std::this_thread::sleep_for(100ms);
    threadsAfter = ProcessThreads();
  }
  const auto fdsAfter = Descriptors();
  std::printf(
      "\nend: %.1f s in all, load average %s; threads %d before, %d after; open descriptors %zu before, %zu "
      "after\n",
      std::chrono::duration<double>(SteadyClock::now() - started).count(), LoadAverage().c_str(),
      threadsBefore, threadsAfter, fdsBefore.size() - 1, fdsAfter.size() - 1);
  bool onlyPoller = true;
  for (const auto& [fd, target] : fdsAfter) {
    if (fdsBefore.contains(fd) && fdsBefore.at(fd) == target) continue;
    if (target.starts_with("/proc/")) continue;  // the listing's own
    std::printf("  left open: %s -> %s\n", fd.c_str(), target.c_str());
    onlyPoller = onlyPoller && (target == "anon_inode:[eventpoll]" || target == "anon_inode:[eventfd]");
  }
  if (fdsAfter.size() > fdsBefore.size() && onlyPoller)
    std::printf(
        "  (gRPC's poller and its wakeup descriptor: made once by the process's first grpc_init and kept "
        "for its life; gRPC shut down: %s)\n",
        grpc_is_initialized() ? "no" : "yes");
  std::printf("  temporary folder %s: %s\n", folder.c_str(),
              std::filesystem::exists(folder) ? "still there" : "removed");
  return status;
}

}  // namespace
}  // namespace zerra::bench

int main(int argc, char** argv) {
  zerra::bench::Timing timing;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    int seconds = 0;
    if (a == "--only" && i + 1 < argc) {
      timing.only = argv[++i];
      continue;
    }
    if (a == "--seconds" && i + 1 < argc) {
      const std::string_view v = argv[++i];
      auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), seconds);
      if (ec == std::errc() && end == v.data() + v.size() && seconds >= 1 && seconds <= 600) {
        timing.row = std::chrono::seconds(seconds);
        continue;
      }
    }
    std::fprintf(
        stderr,
        "usage: %s [--seconds N] [--only TEXT]\n"
        "  N: 1 to 600 seconds per row, 5 by default\n"
        "  TEXT: measure only the rows whose \"transport read concurrency\" holds it (\"REST GetInfo 64\")\n",
        argv[0]);
    return 2;
  }
  return zerra::bench::Run(timing);
}
