/*
 * Runs a small echo service over a loopback gRPC connection and checks what the client receives
 * against what the server logs. Say goes through HandleUnary and Count through a ServerStream, so
 * both kinds of call are covered from the handler's error to the decoded record. A fake clock
 * shared by the service and the logs makes the logged durations exact. Streams report their start
 * and end on a queue, which lets a test wait for the server side instead of sleeping.
 */
#include "common/grpc_error.h"

#include <grpcpp/grpcpp.h>

#include <chrono>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/handoff.h"
#include "base/queue.h"
#include "common/error_handler.h"
#include "common/testdata/echo.grpc.pb.h"
#include "modules/errors/errors.h"
#include "modules/log/log.h"
#include "testing/fixture/default_logs.h"
#include "testing/fixture/grpc_loopback.h"
#include "testing/fixture/log_env.h"
#include "testing/fixture/server.h"

namespace zerra::common {
namespace {
using namespace std::chrono_literals;
using ::testing::ElementsAre;

const auto* const kLogEnv = ::testing::AddGlobalTestEnvironment(new zerra::testing::LogEnv);

constexpr int kStarted = 0, kDone = 1;

// Writes n replies, then ends with a record of fail_code (or OK). A negative n
// keeps the stream idle until the client leaves. Reports its end to `done`.
class CountStream final : public ServerStream<test::CountReply> {
 public:
  CountStream(APICall call, const test::CountRequest& req, BoundedQueue<int>& done)
      : ServerStream(std::move(call)), left_(req.n()), fail_code_(req.fail_code()), done_(done) {
    HandOff(this);  // this class's own fields too, not only the base's
    // Writing, or even finishing, from the constructor is allowed: gRPC holds operations back
    // until the reactor has been returned to it.
    Next();
  }
  void OnWritten(bool ok) override {
    // A broken stream takes no more writes, but it must still be finished or OnDone would not
    // come.
    if (!ok) return FinishWith(Err::New("stream write failed"));
    Next();
  }
  void OnDone() override {
    // The queue belongs to the service and outlives the stream; the send has to come before the
    // delete because done_ is a field of this object.
    done_.TrySend(kDone);
    delete this;
  }

 private:
  void Next() {
    // Neither writes nor finishes, so only the base's OnCancelled can end this stream.
    if (left_ < 0) return;
    if (left_ == 0) return FinishWith(fail_code_.empty() ? Err() : NewError(fail_code_));
    // With n = 2 the client gets 2, then 1; the next round finds 0 and finishes. The reply is a
    // field because gRPC reads it until the write is done.
    reply_.set_i(left_--);
    StartWrite(&reply_);
  }
  int left_;
  std::string fail_code_;
  BoundedQueue<int>& done_;
  test::CountReply reply_;
};

class EchoService final : public test::Echo::CallbackService {
 public:
  explicit EchoService(FakeClock& clock) : clock_(clock) {}

  grpc::ServerUnaryReactor* Say(grpc::CallbackServerContext* ctx, const test::SayRequest* req,
                                test::SayReply* resp) override {
    // Capturing by reference works here because HandleUnary runs the handler before it returns.
    return HandleUnary<test::Echo>(ctx, kManagerGrpc, [&]() -> Err {
      // Advances the clock between the start and the finish of the call, which the API log then
      // shows as 1.503ms.
      clock_.Advance(1503us);
      if (!req->fail_code().empty())
        return NewError(req->fail_code(), errors::WithMeta("id", req->text()),
                        errors::WithReason("no such node"));
      if (!req->fail_plain().empty()) return Err::New(req->fail_plain());
      resp->set_text(req->text());
      return {};
    });
  }

  grpc::ServerWriteReactor<test::CountReply>* Count(grpc::CallbackServerContext*,
                                                    const test::CountRequest* req) override {
    // Sent before the reactor exists, so a stream's kStarted is queued ahead of its kDone.
    streams.TrySend(kStarted);
    return new CountStream(StartCall<test::Echo>(kControllerGrpc), *req, streams);
  }

  BoundedQueue<int> streams{16};  // kStarted and kDone of each stream

 private:
  FakeClock& clock_;
};

class GrpcErrorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The clock must be in place before a call starts, since APICall reads it both at its creation
    // and at its finish.
    log::SetClock(&clock_);
    InitErrorHandler();
  }
  // Runs before the fixture's fields are destroyed, so the logs let go of clock_ while it still
  // exists.
  void TearDown() override { log::SetClock(nullptr); }

  // A fresh context for each call, as gRPC does not allow one to be reused. The deadline turns a
  // hang into a failed test.
  std::unique_ptr<grpc::ClientContext> Context() {
    auto ctx = std::make_unique<grpc::ClientContext>();
    ctx->set_deadline(std::chrono::system_clock::now() + 10s);
    return ctx;
  }

  // Fields are destroyed in reverse order: the server goes before the service it serves, and the
  // service before the clock it refers to.
  FakeClock clock_;
  zerra::testing::DefaultLogs logs_;
  EchoService service_{clock_};
  zerra::testing::LoopbackGrpc grpc_{&service_};
};

TEST_F(GrpcErrorTest, UnaryRecordReachesClientAndApiLog) {
  ASSERT_TRUE(grpc_.ok());
  auto stub = test::Echo::NewStub(grpc_.channel());
  test::SayRequest req;
  test::SayReply resp;

  req.set_text("hi");
  grpc::Status ok = stub->Say(Context().get(), req, &resp);
  ASSERT_TRUE(ok.ok()) << ok.error_message();
  EXPECT_EQ(resp.text(), "hi");

  req.set_text("n1");
  req.set_fail_code("zerra.node.not_found");
  grpc::Status failed = stub->Say(Context().get(), req, &resp);
  EXPECT_EQ(failed.error_code(), grpc::StatusCode::UNKNOWN);
  auto rec = DecodeGRPCError(failed).As<errors::Error>();
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Code, "zerra.node.not_found");
  EXPECT_EQ(rec->Meta, (std::map<std::string, std::string>{{"id", "n1"}}));
  EXPECT_EQ(rec->Reason, "no such node");
  EXPECT_THAT(rec->Chain, ElementsAre("zerra"));  // both sides are zerra
  // The record survives the trip through JSON unchanged: marshalling the decoded one gives the
  // very text that was sent.
  EXPECT_EQ(rec->Marshal(), failed.error_message());

  // The handler looks at fail_code first, so it has to be cleared for the plain error to be
  // reached.
  req.set_fail_code("");
  req.set_fail_plain("disk full");
  grpc::Status plain = stub->Say(Context().get(), req, &resp);
  auto plain_rec = DecodeGRPCError(plain).As<errors::Error>();
  EXPECT_EQ(plain_rec->Code, "shared.system.internal");
  EXPECT_EQ(plain_rec->Reason, "disk full");

  // The server logs before it sends the status, so all three lines are there once the last call
  // has returned.
  EXPECT_EQ(logs_.Read("alog"),
            "[INFO ]: [managerGrpc] /zerra.test.Echo/Say -> OK (1.503ms) \n"
            "[ERROR]: [managerGrpc] /zerra.test.Echo/Say -> Unknown (1.503ms): " +
                failed.error_message() +
                " \n"
                "[ERROR]: [managerGrpc] /zerra.test.Echo/Say -> Unknown (1.503ms): " +
                plain.error_message() + " \n");
}

TEST_F(GrpcErrorTest, StreamEndsWithOneApiLogLine) {
  ASSERT_TRUE(grpc_.ok());
  auto stub = test::Echo::NewStub(grpc_.channel());
  test::CountRequest req;
  req.set_n(2);
  req.set_fail_code("shared.service.timeout");
  auto ctx = Context();
  auto reader = stub->Count(ctx.get(), req);
  test::CountReply reply;
  std::vector<int> got;
  while (reader->Read(&reply)) got.push_back(reply.i());
  grpc::Status failed = reader->Finish();
  EXPECT_THAT(got, ElementsAre(2, 1));
  EXPECT_EQ(failed.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(errors::CodeOf(DecodeGRPCError(failed)), "shared.service.timeout");

  req.set_fail_code("");
  auto ok_ctx = Context();
  auto ok_reader = stub->Count(ok_ctx.get(), req);
  // Reads to the end of the stream, so that Finish has only the final status left to collect.
  while (ok_reader->Read(&reply)) {
  }
  EXPECT_TRUE(ok_reader->Finish().ok());

  // Nothing advances the clock during Count, hence 0s in both lines.
  EXPECT_EQ(logs_.Read("alog"),
            "[ERROR]: [controllerGrpc] /zerra.test.Echo/Count -> Unknown (0s): " + failed.error_message() +
                " \n[INFO ]: [controllerGrpc] /zerra.test.Echo/Count -> OK (0s) \n");
}

TEST_F(GrpcErrorTest, IdleStreamEndsWhenItsClientLeaves) {
  ASSERT_TRUE(grpc_.ok());
  auto stub = test::Echo::NewStub(grpc_.channel());
  test::CountRequest req;
  req.set_n(-1);
  auto ctx = Context();
  auto reader = stub->Count(ctx.get(), req);
  std::optional<int> event;
  // Waits until the server has the call; cancelled earlier, it might never reach the handler and
  // no stream would be created.
  ASSERT_EQ(service_.streams.ReceiveFor(10s, event), QueueStatus::kOk);
  ASSERT_EQ(event, kStarted);
  ctx->TryCancel();
  // The client's own cancel already yields this status, so the server's side is proved by the
  // queue and the log below.
  EXPECT_EQ(reader->Finish().error_code(), grpc::StatusCode::CANCELLED);
  // OnDone follows the stream's Finish, which follows the log line, so after kDone the log can be
  // read without a race.
  ASSERT_EQ(service_.streams.ReceiveFor(10s, event), QueueStatus::kOk);
  EXPECT_EQ(event, kDone) << "the reactor is released";
  EXPECT_EQ(logs_.Read("alog"),
            "[ERROR]: [controllerGrpc] /zerra.test.Echo/Count -> Canceled (0s): the call was cancelled \n");
}

TEST_F(GrpcErrorTest, TransportFailureBecomesInternal) {
  const zerra::testing::ClosedPort closed;
  auto channel = grpc::CreateChannel(closed.address(), grpc::InsecureChannelCredentials());
  auto stub = test::Echo::NewStub(channel);
  test::SayReply resp;
  grpc::Status down = stub->Say(Context().get(), test::SayRequest(), &resp);
  ASSERT_EQ(down.error_code(), grpc::StatusCode::UNAVAILABLE);
  auto rec = DecodeGRPCError(down).As<errors::Error>();
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Code, "shared.system.internal");
  // The transport's message is no record in JSON form, so it is kept whole as the reason.
  EXPECT_EQ(rec->Reason, down.error_message());
  EXPECT_THAT(rec->Chain, ElementsAre("zerra"));
}

TEST_F(GrpcErrorTest, NoErrorNoStatusNoLog) {
  EXPECT_TRUE(ToGRPCError(Err()).ok());
  EXPECT_FALSE(DecodeGRPCError(grpc::Status::OK));
  // Neither direction touches the error instance when there is no error, so no record is logged.
  EXPECT_EQ(logs_.Read("rlog"), "");
  EXPECT_EQ(StatusCodeName(grpc::StatusCode::UNAUTHENTICATED), "Unauthenticated");
  EXPECT_EQ(StatusCodeName(grpc::StatusCode::CANCELLED), "Canceled");
}

}  // namespace
}  // namespace zerra::common
