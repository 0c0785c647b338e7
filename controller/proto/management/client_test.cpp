// The management client: its operations against the service definition, over a
// fake caller and over a real channel to the scripted management server.
#include "controller/proto/management/client.h"

#include <gmock/gmock.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "base/printf.h"
#include "common/error_handler.h"
#include "common/grpc_error.h"
#include "modules/errors/errors.h"
#include "testing/fixture/log_env.h"
#include "testing/fixture/mgmt_server.h"

namespace zerra::management {
namespace {

namespace pb = ::zerra_management;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using zerra::testing::MgmtAnswer;
using zerra::testing::MgmtHold;
using zerra::testing::MgmtServer;

// gtest owns the environment and needs it registered before the tests run; initialising this
// global does that, and the variable has no other use.
const auto* const kLogEnv = ::testing::AddGlobalTestEnvironment(new zerra::testing::LogEnv);

// Records every call; answers a ControllerInfo numbered by the call, or `fail`.
class FakeCaller final : public UnaryCaller {
 public:
  // The request is kept as a bare address, which lets a test prove that it was passed on without a
  // copy, but it may be followed only while the test keeps that message alive. The size is taken
  // during the call, so it can still be checked after a temporary request is gone.
  struct Seen {
    std::string method;
    const google::protobuf::Message* request;
    size_t request_size;
    const google::protobuf::Descriptor* reply_type;
  };
  Err Call(std::string_view full_method, const google::protobuf::Message& request,
           google::protobuf::Message& reply, const CallOptions&) override {
    // Recorded before the failure check, so failed calls count too. The version set below is the
    // size after this push: the first call answers "1", the second "2".
    seen.push_back({std::string(full_method), &request, request.ByteSizeLong(), reply.GetDescriptor()});
    if (fail) return fail;
    // Other reply types give a null cast and stay empty, which still counts as success.
    if (auto* info = dynamic_cast<pb::ControllerInfo*>(&reply))
      info->set_zerrac_version(std::to_string(seen.size()));
    return {};
  }
  std::vector<Seen> seen;
  Err fail;
};

// Ties the operation list to the compiled service definition: the macro makes one call per list
// entry, and call i is then matched with the definition's method i. A missing, extra or reordered
// entry fails here.
TEST(ManagementClient, EveryOperationCallsItsMethodWithTheRequestAsGiven) {
  auto caller = std::make_shared<FakeCaller>();
  ManagementClient client = NewManagementClient(caller);
  // Keeps the requests alive after their calls, because the loop below compares the recorded
  // addresses and reads descriptors through them. Moving a unique_ptr into the vector leaves the
  // message itself where it was.
  std::vector<std::unique_ptr<google::protobuf::Message>> requests;
#define CALL_EACH(name, req, resp, verb, path)             \
  {                                                        \
    auto r = std::make_unique<pb::req>();                  \
    EXPECT_TRUE(client.name({}, *r).has_value()) << #name; \
    requests.push_back(std::move(r));                      \
  }
  ZERRA_MANAGEMENT_OPERATIONS(CALL_EACH)
#undef CALL_EACH

  const auto* service =
      google::protobuf::DescriptorPool::generated_pool()->FindServiceByName("zerra_management.Management");
  ASSERT_NE(service, nullptr);
  // A new operation changes this count as well as the list. Both counts are asserted, not just
  // expected, so that the loop cannot index past the end of seen.
  ASSERT_EQ(service->method_count(), 114);
  ASSERT_EQ(caller->seen.size(), 114u);
  for (int i = 0; i < service->method_count(); ++i) {
    const auto* m = service->method(i);
    const auto& seen = caller->seen[i];
    EXPECT_EQ(seen.method, "/zerra_management.Management/" + m->name());
    EXPECT_EQ(seen.request, requests[i].get()) << m->name();
    EXPECT_EQ(seen.request->GetDescriptor(), m->input_type()) << m->name();
    EXPECT_EQ(seen.reply_type, m->output_type()) << m->name();
    // The client makes unary calls only, so a streaming method in the definition would not fit it.
    EXPECT_FALSE(m->client_streaming() || m->server_streaming()) << m->name();
  }
}

TEST(ManagementClient, NewReplyPerCallAndTheCallersErrorUnchanged) {
  auto caller = std::make_shared<FakeCaller>();
  ManagementClient client = NewManagementClient(caller);
  auto first = client.GetInfo({}, pb::Empty());
  auto second = client.GetInfo({}, pb::Empty());
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->zerrac_version(), "1");
  EXPECT_EQ(second->zerrac_version(), "2");
  ASSERT_EQ(caller->seen.size(), 2u);
  EXPECT_EQ(caller->seen[0].method, "/zerra_management.Management/GetInfo");
  EXPECT_EQ(caller->seen[0].request_size, 0u);

  // From here on the fake fails without touching the reply; the client has to hand back this same
  // error with no text of its own around it.
  caller->fail = common::CallErr(grpc::Status(grpc::StatusCode::UNAVAILABLE, "x"));
  auto failed = client.GetInfo({}, pb::Empty());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), caller->fail);
  EXPECT_EQ(failed.error().Message(), "rpc error: code = Unavailable desc = x");
}

// A client over a real channel to the scripted server.
class ClientOverChannel : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes gtest skip the test body, so no test runs against a server that
  // did not start.
  void SetUp() override { ASSERT_TRUE(server_.ok()); }
  // Makes a new channel each time. The receive limit defaults to 4 << 20, or 4194304 bytes, and
  // the send limit stays at that value.
  ManagementClient Client(int max_recv = 4 << 20) {
    return NewManagementClient(
        std::make_shared<ChannelCaller>(NewPlaintextChannel(server_.target(), max_recv, 4 << 20)));
  }
  MgmtServer server_;
};

TEST_F(ClientOverChannel, ScriptedReply) {
  pb::ControllerInfo want;
  want.set_zerrac_version("v26.10.5");
  (*want.mutable_service_versions())["dns"] = "1.2";
  want.set_port(52766);
  server_.Script("GetInfo", MgmtAnswer::Reply(want));
  auto got = Client().GetInfo({}, pb::Empty());
  ASSERT_TRUE(got) << got.error().Message();
  // Compares the whole message, so the map entry and the port must survive the trip as well as the
  // version.
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(*got, want)) << got->DebugString();
}

// A scripted error record arrives as JSON text inside the message of an Unknown status. The test
// checks that the code and the record can be recovered from that text, and that a plain status
// passes through without one.
TEST_F(ClientOverChannel, ErrorRecordsAndStatuses) {
  server_.Script("GetInfo", MgmtAnswer::Error("shared.auth.access_token_expired", {}, "r"));
  auto got = Client().GetInfo({}, pb::Empty());
  ASSERT_FALSE(got);
  const Err& e = got.error();
  EXPECT_THAT(e.Message(), StartsWith("rpc error: code = Unknown desc = {"));
  EXPECT_THAT(e.Message(), HasSubstr("\"code\":\"shared.auth.access_token_expired\""));
  EXPECT_THAT(e.Message(), HasSubstr("\"reason\":\"r\""));
  EXPECT_EQ(common::GRPCErrCode(e), "shared.auth.access_token_expired");
  auto record = common::DecodeGRPCError(e).As<errors::Error>();
  ASSERT_TRUE(record);
  ASSERT_FALSE(record->Chain.empty());
  EXPECT_EQ(record->Chain.back(), "zerra");
  // Wrapping with %w puts text in front of the error, yet the code is still found through the
  // wrapper.
  EXPECT_EQ(common::GRPCErrCode(Errorf("refresh: %w", e)), "shared.auth.access_token_expired");
  EXPECT_EQ(common::GRPCErrCode(Err()), "");

  server_.Script("GetInfo", MgmtAnswer::Status(grpc::StatusCode::UNAVAILABLE, "busy"));
  EXPECT_EQ(Client().GetInfo({}, pb::Empty()).error().Message(), "rpc error: code = Unavailable desc = busy");
}

// The client exists before the server stops, but its channel has not connected yet, so the refusal
// appears in the first call. Only the start of the message is compared, as the rest is gRPC's own
// wording. With no error record in the status, the code falls back to shared.system.internal.
TEST_F(ClientOverChannel, ServerDown) {
  ManagementClient client = Client();
  server_.Stop();
  auto got = client.GetInfo({}, pb::Empty());
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().Message(), StartsWith("rpc error: code = Unavailable desc = "));
  EXPECT_EQ(common::GRPCErrCode(got.error()), "shared.system.internal");
}

TEST_F(ClientOverChannel, DeadlinePassesWhileHeld) {
  auto hold = std::make_shared<MgmtHold>();
  server_.Script("GetInfo", MgmtAnswer::Hold(hold));
  CallOptions opts;
  // The deadline is a point in time, not a duration, so it is computed just before the call; with
  // the answer held back, these 200 ms are what ends it.
  opts.deadline = std::chrono::system_clock::now() + std::chrono::milliseconds(200);
  auto got = Client().GetInfo(opts, pb::Empty());
  // Released only once the call has ended, so that no reply can beat the deadline, and before the
  // assertions, since a failed ASSERT returns at once and would skip it.
  hold->Release();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "rpc error: code = DeadlineExceeded desc = Deadline Exceeded");
  ASSERT_EQ(server_.Calls().size(), 1u);
  // The server saw a deadline too, so it travelled with the request and was not merely kept by the
  // client.
  ASSERT_TRUE(server_.Calls()[0].deadline);
}

TEST_F(ClientOverChannel, MetadataTravelsAsGiven) {
  CallOptions with;
  with.metadata = {{"authorization", "t"}, {"x-two", "a"}, {"x-two", "b"}};
  server_.Script("GetInfo", MgmtAnswer::Reply(pb::ControllerInfo()));
  server_.Script("GetInfo", MgmtAnswer::Reply(pb::ControllerInfo()));
  ManagementClient client = Client();
  ASSERT_TRUE(client.GetInfo(with, pb::Empty()));
  ASSERT_TRUE(client.GetInfo({}, pb::Empty()));
  auto calls = server_.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_THAT(calls[0].metadata["authorization"], ElementsAre("t"));
  // A repeated key keeps both values, in the order they were added.
  EXPECT_THAT(calls[0].metadata["x-two"], ElementsAre("a", "b"));
  // Metadata and deadline belong to one call's context, so nothing from the first call remains on
  // the client or channel for the second.
  EXPECT_EQ(calls[1].metadata.count("authorization"), 0u);
  EXPECT_FALSE(calls[1].deadline);
}

TEST_F(ClientOverChannel, ReplyOverTheReceiveLimit) {
  pb::ControllerInfo big;
  // 2 << 20 is 2097152 bytes: twice the 1 << 20 limit given to this client, yet below the usual 4
  // << 20, so it is the lowered limit that refuses the reply.
  big.set_zerrac_version(std::string(2 << 20, 'v'));
  server_.Script("GetInfo", MgmtAnswer::Reply(big));
  auto got = Client(1 << 20).GetInfo({}, pb::Empty());
  ASSERT_FALSE(got);
  auto call = got.error().As<common::CallError>();
  ASSERT_TRUE(call);
  EXPECT_EQ(call->status().error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
}

TEST_F(ClientOverChannel, ThreadsShareOneClient) {
  constexpr int kThreads = 8, kCalls = 20;
  // Queues 8 * 20 = 160 answers up front, one for each call; a call that found the queue empty
  // would get Unimplemented.
  for (int i = 0; i < kThreads * kCalls; ++i)
    server_.Script("GetInfo", MgmtAnswer::ReplyJSON(R"({"port":7})"));
  ManagementClient client = Client();
  std::atomic<int> answered{0};
  {
    // The jthreads join when this scope closes, so the count is final when it is read below.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&] {
        for (int i = 0; i < kCalls; ++i) {
          auto got = client.GetInfo({}, pb::Empty());
          if (got && got->port() == 7) answered++;
        }
      });
  }
  EXPECT_EQ(answered.load(), kThreads * kCalls);
}

TEST_F(ClientOverChannel, FixtureServesItsQueueInOrderThenNotImplemented) {
  server_.Script("GetInfo", MgmtAnswer::ReplyJSON(R"({"zerrac_version":"a"})"));
  server_.Script("GetInfo", MgmtAnswer::ReplyJSON(R"({"zerrac_version":"b"})"));
  ManagementClient client = Client();
  EXPECT_EQ(client.GetInfo({}, pb::Empty())->zerrac_version(), "a");
  EXPECT_EQ(client.GetInfo({}, pb::Empty())->zerrac_version(), "b");
  auto third = client.GetInfo({}, pb::Empty());
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().Message(), "rpc error: code = Unimplemented desc = method GetInfo not implemented");

  pb::User_ID id;
  id.set_id("u1");
  // Nothing is scripted for DeleteUser, so its result is ignored. The call is still recorded, as
  // the fourth: the GetInfo that was not implemented counts as well.
  client.DeleteUser({}, id);
  auto calls = server_.Calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[3].operation, "DeleteUser");
  EXPECT_EQ(calls[3].request_json, R"({"id":"u1"})");
}

TEST_F(ClientOverChannel, FixtureReleasesAHold) {
  auto hold = std::make_shared<MgmtHold>();
  server_.Script("GetInfo", MgmtAnswer::Hold(hold, MgmtAnswer::ReplyJSON(R"({"port":9})")));
  ManagementClient client = Client();
  Result<pb::ControllerInfo> got;
  // The call blocks until the hold is released, so it needs a thread of its own while this one
  // does the releasing.
  std::jthread call([&] { got = client.GetInfo({}, pb::Empty()); });
  // Waits for the call to reach the server, so that the release happens during the call and not
  // before it.
  ASSERT_TRUE(hold->AwaitHeld());
  hold->Release();
  // The other thread writes got; joining first makes it readable here.
  call.join();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->port(), 9u);
}

TEST_F(ClientOverChannel, FixtureStopsAndStartsOnTheSamePort) {
  // The channel is kept apart from the client because the test later waits on the channel itself
  // for the reconnection.
  auto channel = NewPlaintextChannel(server_.target(), 4 << 20, 4 << 20);
  ManagementClient client = NewManagementClient(std::make_shared<ChannelCaller>(channel));
  int port = server_.port();
  server_.Stop();
  EXPECT_FALSE(client.GetInfo({}, pb::Empty()));
  // A false result means that the server started; the calls below depend on it.
  ASSERT_FALSE(server_.Start());
  EXPECT_EQ(server_.port(), port);
  server_.Script("GetInfo", MgmtAnswer::ReplyJSON(R"({"port":1})"));
  // The channel backs off after the refused call; wait until it has reconnected.
  ASSERT_TRUE(channel->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(20)));
  auto got = client.GetInfo({}, pb::Empty());
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->port(), 1u);
}

}  // namespace
}  // namespace zerra::management
