// The management service on a real gRPC server over loopback: overridden
// operations answer, the rest answer "not implemented", and a request that
// does not decode reaches neither the wrapper nor the implementation.
#include <google/protobuf/message.h>
#include <grpcpp/support/byte_buffer.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "common/error_handler.h"
#include "common/grpc_error.h"
#include "controller/proto/management/client.h"
#include "controller/proto/management/grpc_service.h"
#include "controller/proto/management/status.h"
#include "modules/errors/errors.h"
#include "modules/log/log.h"
#include "testing/fixture/default_logs.h"
#include "testing/fixture/grpc_loopback.h"
#include "testing/fixture/log_env.h"

namespace zerra::management {
namespace {

namespace pb = ::zerra_management;

// Allocated with new because GoogleTest takes ownership and deletes it. The initializer runs
// before main, so the environment is registered before any test starts.
const auto* const kLogEnv = ::testing::AddGlobalTestEnvironment(new zerra::testing::LogEnv);

// Puts an implementation behind a real gRPC server and calls it by operation name. Members are
// built in declaration order and destroyed in reverse: the server goes first, then the service it
// serves, then the pool the service was built with.
class TestServer {
 public:
  // The default wrapper logs and converts errors. Tests that check an operation's own status pass
  // PlainCall instead.
  explicit TestServer(std::shared_ptr<ManagementServer> impl, CallWrapper wrap = LoggedCall)
      : service_(NewManagementService(std::move(impl), pool_, std::move(wrap))), grpc_(service_.get()) {}

  // The name must be one from the operation list, since the lookup result is dereferenced
  // unchecked. An empty token sends no authorization header at all, which a handler can tell apart
  // from a header that is present.
  grpc::Status Call(std::string_view operation, const google::protobuf::Message& request,
                    google::protobuf::Message* response, const std::string& token = "") {
    // A gRPC client context serves one call only, so each call makes its own.
    grpc::ClientContext ctx;
    if (!token.empty()) ctx.AddMetadata("authorization", token);
    return CallOperation(*grpc_.channel(), *FindOperation(operation), ctx, request, response);
  }

  // Sends the bytes as they are, so the request need not be a valid message.
  grpc::Status CallRaw(std::string_view operation, const std::string& bytes) {
    // A byte buffer made from one slice skips protobuf encoding, so the server receives exactly
    // these bytes. The response stays undecoded and is dropped; callers get only the status.
    grpc::Slice slice(bytes);
    grpc::ByteBuffer request(&slice, 1), response;
    return zerra::testing::CallByPath(grpc_.channel(), std::string(FindOperation(operation)->full_method),
                                      request, &response);
  }

 private:
  // The limit must stay at 32 or more: the blocking test parks that many calls in handlers at the
  // same moment, and with fewer threads they would never all be inside.
  WorkerPool pool_{{.max_threads = 64}};  // outlives the server
  std::unique_ptr<grpc::Service> service_;
  zerra::testing::LoopbackGrpc grpc_;
};

class GetInfoOnly : public UnimplementedManagementServer {
 public:
  Result<pb::ControllerInfo> GetInfo(CallContext& ctx, const pb::Empty&) override {
    std::lock_guard lock(mu);
    method = ctx.FullMethod();
    token = ctx.Metadata("authorization").value_or("<none>");
    pb::ControllerInfo info;
    info.set_zerrac_version("v26.10.5");
    (*info.mutable_service_versions())["dns"] = "1.0";
    info.set_port(52762);
    return info;
  }
  std::mutex mu;
  std::string method, token;
};

// PlainCall lets the UNIMPLEMENTED code through to the client; under the logging wrapper the same
// failure arrives as UNKNOWN.
TEST(ManagementService, OverrideAnswersAndTheRestIsNotImplemented) {
  auto impl = std::make_shared<GetInfoOnly>();
  TestServer server(impl, PlainCall);

  pb::ControllerInfo info;
  grpc::Status status = server.Call("GetInfo", pb::Empty(), &info, "tok-1");
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(info.zerrac_version(), "v26.10.5");
  EXPECT_EQ(info.service_versions().at("dns"), "1.0");
  EXPECT_EQ(info.port(), 52762u);
  {
    std::lock_guard lock(impl->mu);
    EXPECT_EQ(impl->method, "/zerra_management.Management/GetInfo");
    EXPECT_EQ(impl->token, "tok-1");
  }

  pb::UpdatePortReq port;
  port.set_port(1234);
  pb::Empty empty;
  status = server.Call("UpdatePort", port, &empty);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(status.error_message(), "method UpdatePort not implemented");
}

TEST(ManagementService, EveryOperationOfTheBaseAnswersNotImplemented) {
  TestServer server(std::make_shared<UnimplementedManagementServer>(), PlainCall);
  auto* factory = google::protobuf::MessageFactory::generated_factory();
  for (const Operation& op : kOperations) {
    // Messages are made from the descriptors in the operation table, so the loop covers each entry
    // without naming its types. The factory keeps the prototype; the copy from New() belongs to
    // the caller.
    std::unique_ptr<google::protobuf::Message> request(factory->GetPrototype(op.request())->New());
    std::unique_ptr<google::protobuf::Message> response(factory->GetPrototype(op.response())->New());
    grpc::Status status = server.Call(op.name, *request, response.get());
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNIMPLEMENTED) << op.name;
    EXPECT_EQ(status.error_message(), "method " + std::string(op.name) + " not implemented");
  }
}

class CountingFlowInit : public UnimplementedManagementServer {
 public:
  // The request is copied because the reference is only good for the call. CopyFrom clears the
  // target first, so nothing from an earlier value survives.
  Result<pb::Auth_FlowInitRes> AuthFlowInit(CallContext&, const pb::Auth_FlowInitReq& request) override {
    calls++;
    std::lock_guard lock(mu);
    seen.CopyFrom(request);
    pb::Auth_FlowInitRes res;
    res.set_state(pb::Auth::FLOW_STATE_VERIFY_REQUIRED);
    return res;
  }
  // Atomic, so tests can read the count without taking the lock that guards the copied request.
  std::atomic<int> calls = 0;
  std::mutex mu;
  pb::Auth_FlowInitReq seen;
};

TEST(ManagementService, EmptyBodyReachesTheOperationAsAZeroMessage) {
  auto impl = std::make_shared<CountingFlowInit>();
  // A value planted beforehand makes the size check below meaningful: it becomes 0 only if the
  // operation ran and replaced the message.
  impl->seen.set_username("stale");
  TestServer server(impl, PlainCall);

  ASSERT_TRUE(server.CallRaw("AuthFlowInit", "").ok());
  ASSERT_EQ(impl->calls, 1);
  std::lock_guard lock(impl->mu);
  // Zero bytes are a valid encoding in which every field is unset, so the sub-message is absent
  // and the enum reads as its zero value.
  EXPECT_EQ(impl->seen.ByteSizeLong(), 0u);
  EXPECT_FALSE(impl->seen.has_device_info());
  EXPECT_EQ(impl->seen.device_info().name(), "");  // read through the absent message
  EXPECT_EQ(impl->seen.method(), pb::Auth::CREDENTIAL_METHOD_UNSPECIFIED);
}

// The registration as the management server makes it: every decoded call is
// timed, converted and logged; an undecodable one is refused before that.
class ManagementLoggedCalls : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fake clock that nothing advances makes each call last 0s, so whole log lines can be
    // compared as text.
    log::SetClock(&clock_);
    common::InitErrorHandler();
  }
  // The clock is a member and dies with the fixture, so logging must let go of it before then.
  void TearDown() override { log::SetClock(nullptr); }

  FakeClock clock_;
  zerra::testing::DefaultLogs logs_;
};

// The four raw bytes are 0x0a (field 1, length-delimited: 1 << 3 | 2), the length 5, then "ab".
// The literal is split after \x05 because a and b are hex digits and would otherwise be read as
// part of the escape.
TEST_F(ManagementLoggedCalls, UndecodableRequestReachesNeitherOperationNorApiLog) {
  auto impl = std::make_shared<CountingFlowInit>();
  TestServer server(impl);

  // Field 1 claims five bytes and brings two.
  grpc::Status status = server.CallRaw("AuthFlowInit", std::string("\x0a\x05"
                                                                   "ab",
                                                                   4));
  EXPECT_FALSE(status.ok());
  EXPECT_EQ(impl->calls, 0);
  EXPECT_EQ(logs_.Read("alog"), "");

  // A valid call on the same server shows that the log does get written, so the empty log above
  // was not just a silent one. The exact match below also proves that the refused request added no
  // line later.
  pb::Auth_FlowInitRes res;
  ASSERT_TRUE(server.Call("AuthFlowInit", pb::Auth_FlowInitReq(), &res).ok());
  EXPECT_EQ(res.state(), pb::Auth::FLOW_STATE_VERIFY_REQUIRED);
  EXPECT_EQ(impl->calls, 1);
  EXPECT_EQ(logs_.Read("alog"),
            "[INFO ]: [managerGrpc] /zerra_management.Management/AuthFlowInit -> OK (0s) \n");
}

// With the logging wrapper the client sees UNKNOWN, and the status message carries an encoded
// record. Decoding it gives back the operation's text as Reason, under the code
// shared.system.internal.
TEST_F(ManagementLoggedCalls, ErrorsReachTheClientAsRecords) {
  TestServer server(std::make_shared<GetInfoOnly>());
  pb::Empty empty;
  grpc::Status status = server.Call("UpdatePort", pb::UpdatePortReq(), &empty);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNKNOWN);
  auto record = common::DecodeGRPCError(status).As<errors::Error>();
  ASSERT_TRUE(record);
  EXPECT_EQ(record->Code, "shared.system.internal");
  EXPECT_EQ(record->Reason, "method UpdatePort not implemented");
  // The log line holds the encoded status message as sent to the client, not just the readable
  // reason.
  EXPECT_EQ(logs_.Read("alog"),
            "[ERROR]: [managerGrpc] /zerra_management.Management/UpdatePort -> Unknown (0s): " +
                status.error_message() + " \n");
}

TEST(ManagementService, WrapperSeesTheCallAndDecidesTheStatus) {
  // Declared before the server, so it outlives it: the wrapper below holds a reference to it and
  // runs on server threads.
  struct Seen {
    std::mutex mu;
    std::string method, error;
    grpc::StatusCode code = grpc::StatusCode::OK;
  } seen;
  TestServer server(std::make_shared<GetInfoOnly>(), [&](const Operation& op, CallContext& ctx,
                                                         const Invoke& invoke) {
    // The operation runs before the lock is taken, so the lock covers only the recording.
    Err err = invoke();
    std::lock_guard lock(seen.mu);
    seen.method = std::string(ctx.FullMethod());
    seen.error = err.Message();
    // The code starts as OK and changes only if the error still carries its gRPC status, so the
    // UNIMPLEMENTED check below proves the wrapper got the original error, while the client gets
    // the status chosen here.
    if (auto status = err.As<StatusError>()) seen.code = status->code();
    return err ? grpc::Status(grpc::StatusCode::UNKNOWN, std::string(op.name) + " failed") : grpc::Status::OK;
  });

  pb::Empty empty;
  grpc::Status status = server.Call("AuthLogout", pb::Empty(), &empty);
  std::lock_guard lock(seen.mu);
  EXPECT_EQ(seen.method, "/zerra_management.Management/AuthLogout");
  EXPECT_EQ(seen.error, "method AuthLogout not implemented");
  EXPECT_EQ(seen.code, grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(status.error_message(), "AuthLogout failed");
}

// Fails in two ways, by returning an error without a gRPC code and by throwing.
class Failing : public UnimplementedManagementServer {
 public:
  Result<pb::ControllerInfo> GetInfo(CallContext&, const pb::Empty&) override {
    return Fail(Err::New("store unavailable"));
  }
  Result<pb::Empty> UpdatePort(CallContext&, const pb::UpdatePortReq&) override {
    throw std::runtime_error("boom");
  }
};

// Both failures arrive as UNKNOWN, but the text differs: a returned error keeps its message, while
// an exception is prefixed with the operation's name, as in "UpdatePort: boom".
TEST(ManagementService, ErrorsAndExceptionsOfAnOperationAnswerUnknown) {
  TestServer server(std::make_shared<Failing>(), PlainCall);
  pb::ControllerInfo info;
  grpc::Status status = server.Call("GetInfo", pb::Empty(), &info);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(status.error_message(), "store unavailable");

  pb::Empty empty;
  status = server.Call("UpdatePort", pb::UpdatePortReq(), &empty);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(status.error_message(), "UpdatePort: boom");
}

// GetInfo stays inside until `expected` calls are inside at once and the test says go.
class Gathering : public UnimplementedManagementServer {
 public:
  explicit Gathering(int expected) : expected_(expected) {}

  // Waiting releases the lock, which lets the other calls enter and be counted. The wait ends on
  // go_ alone; the expected number is checked in WaitAllInside. After 20 seconds without go_ the
  // call fails rather than hang the test.
  Result<pb::ControllerInfo> GetInfo(CallContext&, const pb::Empty&) override {
    std::unique_lock lock(mu_);
    inside_++;
    // Keeps the peak, because inside_ falls again as calls leave.
    most_ = std::max(most_, inside_);
    // Handlers and the test wait on the same variable for different conditions. Waking just one
    // could pick a handler, which would go back to sleep while the test missed the new count.
    changed_.notify_all();
    const bool met = changed_.wait_for(lock, std::chrono::seconds(20), [&] { return go_; });
    inside_--;
    if (!met) return Fail(Err::New("handlers never ran together"));
    return pb::ControllerInfo();
  }

  // On failure everyone is let go at once, so the test ends soon.
  bool WaitAllInside() {
    std::unique_lock lock(mu_);
    // The count can settle at the expected number because no call leaves before go_ is set, short
    // of its own timeout.
    const bool all = changed_.wait_for(lock, std::chrono::seconds(20), [&] { return inside_ == expected_; });
    if (!all) go_ = true;
    changed_.notify_all();
    return all;
  }
  // Setting the flag under the lock keeps a handler from missing it between checking and falling
  // asleep. It is never reset, so later calls pass straight through.
  void Go() {
    std::lock_guard lock(mu_);
    go_ = true;
    changed_.notify_all();
  }
  int most() {
    std::lock_guard lock(mu_);
    return most_;
  }

 private:
  const int expected_;
  std::mutex mu_;
  std::condition_variable changed_;
  int inside_ = 0, most_ = 0;
  bool go_ = false;
};

// Operations that block leave gRPC's callback threads free: all of them run at once,
// and a call on another server of the process is answered meanwhile.
TEST(ManagementService, BlockingOperationsRunTogetherAndLeaveOtherServersFree) {
  // Half of the pool's 64 threads, so the pool's limit does not hold any of these calls back.
  constexpr int kSlow = 32;
  auto slow = std::make_shared<Gathering>(kSlow);
  TestServer busy(slow, PlainCall);
  // This server has a pool of its own, so the blocked calls can delay it only through what gRPC
  // shares within the process.
  TestServer other(std::make_shared<GetInfoOnly>(), PlainCall);

  // Sized up front so each thread writes its own element, with no lock and no reallocation. The
  // index is captured by value because the loop goes on changing it.
  std::vector<grpc::Status> statuses(kSlow);
  std::vector<std::thread> callers;
  for (int i = 0; i < kSlow; i++)
    callers.emplace_back([&, i] {
      pb::ControllerInfo info;
      statuses[i] = busy.Call("GetInfo", pb::Empty(), &info);
    });
  const bool together = slow->WaitAllInside();
  pb::ControllerInfo info;
  // Must come between WaitAllInside and Go, while the 32 calls are still blocked; after Go a quick
  // answer would prove nothing.
  const grpc::Status quick = other.Call("GetInfo", pb::Empty(), &info);
  slow->Go();
  // Joining comes before the checks: the statuses are complete only then, and a thread still
  // joinable when its vector is destroyed would end the process.
  for (auto& t : callers) t.join();

  EXPECT_TRUE(together) << "at most " << slow->most() << " of " << kSlow << " ran at once";
  // Exactly 32: fewer means some calls had to wait for others to finish.
  EXPECT_EQ(slow->most(), kSlow);
  EXPECT_TRUE(quick.ok()) << quick.error_message();
  EXPECT_EQ(info.zerrac_version(), "v26.10.5");
  for (const auto& status : statuses) EXPECT_TRUE(status.ok()) << status.error_message();
}

}  // namespace
}  // namespace zerra::management
