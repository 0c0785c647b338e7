// Management calls per second when every call blocks for a while (as operations
// that wait on a named lock, the store or the IAM server do), with 64 callers at
// once over loopback gRPC.
#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <memory>
#include <thread>

#include "controller/proto/management/client.h"
#include "controller/proto/management/grpc_service.h"

namespace {

namespace pb = ::zerra_management;
using namespace zerra::management;

// With 64 callers this caps the rate at 64 / 0.005 s = 12,800 calls per second; four threads alone
// would reach only 800.
constexpr auto kBlocking = std::chrono::milliseconds(5);

class Blocking final : public UnimplementedManagementServer {
 public:
  zerra::Result<pb::ControllerInfo> GetInfo(CallContext&, const pb::Empty&) override {
    std::this_thread::sleep_for(kBlocking);
    return pb::ControllerInfo();
  }
};

// Members are destroyed in reverse order, so the gRPC server goes before the service it uses, and
// the pool outlives both.
struct Server {
  Server() : service(NewManagementService(std::make_shared<Blocking>(), pool, PlainCall)) {
    grpc::ServerBuilder builder;
    int port = 0;
    // Port 0 lets the system choose a free port. The number is filled in by BuildAndStart, so the
    // channel can only be created after it.
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    builder.RegisterService(service.get());
    server = builder.BuildAndStart();
    channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
  }
  ~Server() { server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(5)); }

  // The upper limit lies above the 64 callers, leaving room for a thread per blocked call.
  zerra::WorkerPool pool{{.min_threads = 4, .max_threads = 256}};
  std::unique_ptr<grpc::Service> service;
  std::unique_ptr<grpc::Server> server;
  std::shared_ptr<grpc::Channel> channel;
};

void BM_BlockingCalls(benchmark::State& state) {
  // Shared by all caller threads. Thread 0 creates it before the loop, whose start waits for every
  // thread, so the others may use the pointer only inside the loop.
  static Server* server = nullptr;
  if (state.thread_index() == 0) server = new Server;
  const Operation& op = *FindOperation("GetInfo");
  for (auto _ : state) {
    // A client context serves one call only.
    grpc::ClientContext ctx;
    pb::ControllerInfo info;
    grpc::Status status = CallOperation(*server->channel, op, ctx, pb::Empty(), &info);
    if (!status.ok()) state.SkipWithError(status.error_message().c_str());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel("handler blocks 5ms, " + std::to_string(state.threads()) + " callers");
  // The loop's end also waits for all threads, so no call is still running here.
  if (state.thread_index() == 0) {
    delete server;
    server = nullptr;
  }
}
BENCHMARK(BM_BlockingCalls)->Threads(64)->UseRealTime()->MinTime(2);

}  // namespace

BENCHMARK_MAIN();
