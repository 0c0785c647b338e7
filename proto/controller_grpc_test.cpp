// The generated node protocol over a real gRPC connection: the registration
// stream carries the answer and a command, and a state report is answered.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "proto/controller.grpc.pb.h"
#include "testing/fixture/grpc_loopback.h"

namespace zerra {
namespace {

using ::zerra::testing::CallByPath;
using ::zerra::testing::ListWriter;
using ::zerra::testing::LoopbackGrpc;

// Answers a registration with the services it was asked about, then one CHECK.
class FakeController final : public Controller::CallbackService {
 public:
  grpc::ServerWriteReactor<Payload>* RegisterServiceNode(grpc::CallbackServerContext*,
                                                         const SnRegistrationRequest* request) override {
    std::vector<std::string> names;
    for (const auto& [name, version] : request->services()) names.push_back(name);
    // Iteration order of a protobuf map is unspecified. Sorting fixes the order of the answer, so
    // the test can check services by index.
    std::sort(names.begin(), names.end());

    std::vector<Payload> payloads(2);
    auto* answer = payloads[0].mutable_sn_registration_response();
    answer->set_node_id(request->node_name() + "-id");
    for (const auto& name : names) {
      auto* service = answer->add_services();
      service->set_name(name);
      // One accepted and one refused name let the test see both values of the flag.
      service->set_registered(name == "dns");
      service->set_timeout(30);
    }
    payloads[1].mutable_notification()->set_zerra_command("CHECK");
    // The reactor is allocated on the heap because gRPC goes on using it after this method has
    // returned; a local object would be gone before the first write.
    return new ListWriter<Payload>(std::move(payloads));
  }

  grpc::ServerUnaryReactor* UpdateServiceState(grpc::CallbackServerContext* context,
                                               const UpdateServiceStateRequest* request, Empty*) override {
    {
      // gRPC runs handlers on its own threads while the test reads from another, so both sides
      // take the mutex. The request is copied because the list outlives the call. The lock is
      // released before the call is finished.
      std::lock_guard lock(mu_);
      reports_.push_back(*request);
    }
    auto* reactor = context->DefaultReactor();
    reactor->Finish(grpc::Status::OK);
    return reactor;
  }

  // Returns a copy made under the lock, so the caller can examine it without holding the mutex.
  std::vector<UpdateServiceStateRequest> reports() {
    std::lock_guard lock(mu_);
    return reports_;
  }

 private:
  std::mutex mu_;
  std::vector<UpdateServiceStateRequest> reports_;
};

// A ClientContext serves one call only, so each call gets a new one. The ten-second deadline turns
// a call that hangs into a failed status instead of a blocked test run.
std::unique_ptr<grpc::ClientContext> ContextWithDeadline() {
  auto context = std::make_unique<grpc::ClientContext>();
  context->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  return context;
}

TEST(NodeProtocolGrpc, RegistrationStreamThenStateReport) {
  // Declared before the loopback connection, which holds a pointer to it, and therefore destroyed
  // after it.
  FakeController service;
  LoopbackGrpc grpc(&service);
  ASSERT_TRUE(grpc.ok());
  auto stub = Controller::NewStub(grpc.channel());

  SnRegistrationRequest request;
  request.set_node_name("edge-1");
  request.set_version("v1.4");
  (*request.mutable_services())["dns"] = "v1.0";
  (*request.mutable_services())["ntp"] = "v2.1.3";
  // Has to outlive the stream, which keeps using the context until Finish.
  auto context = ContextWithDeadline();
  auto stream = stub->RegisterServiceNode(context.get(), request);

  Payload first;
  ASSERT_TRUE(stream->Read(&first));
  ASSERT_EQ(first.payload_case(), Payload::kSnRegistrationResponse);
  const auto& answer = first.sn_registration_response();
  EXPECT_EQ(answer.node_id(), "edge-1-id");
  ASSERT_EQ(answer.services_size(), 2);
  EXPECT_EQ(answer.services(0).name(), "dns");
  EXPECT_TRUE(answer.services(0).registered());
  EXPECT_EQ(answer.services(0).timeout(), 30);
  EXPECT_EQ(answer.services(1).name(), "ntp");
  EXPECT_FALSE(answer.services(1).registered());

  Payload second;
  ASSERT_TRUE(stream->Read(&second));
  ASSERT_EQ(second.payload_case(), Payload::kNotification);
  EXPECT_EQ(second.notification().zerra_command(), "CHECK");
  // Both messages share one oneof, so a payload with a notification cannot carry a registration
  // answer as well.
  EXPECT_FALSE(second.has_sn_registration_response());

  Payload none;
  // A failed Read is how the client learns that the server has ended the stream. Finish comes
  // after it, because only then is the final status due.
  EXPECT_FALSE(stream->Read(&none));
  auto status = stream->Finish();
  EXPECT_TRUE(status.ok()) << status.error_message();

  UpdateServiceStateRequest report;
  report.set_id("edge-1-id");
  report.set_service_name("dns");
  report.set_state(4);
  report.set_err("disk full");
  Empty reply;
  auto unary_context = ContextWithDeadline();
  status = stub->UpdateServiceState(unary_context.get(), report, &reply);
  EXPECT_TRUE(status.ok()) << status.error_message();

  // The same call by its literal path, as a node agent of another code base makes it.
  report.set_state(5);
  status = CallByPath(grpc.channel(), "/zerra.Controller/UpdateServiceState", report, &reply);
  EXPECT_TRUE(status.ok()) << status.error_message();

  // The two calls ran one after the other, so the reports stand in call order: state 4 from the
  // stub, then state 5 from the literal path.
  auto reports = service.reports();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].service_name(), "dns");
  EXPECT_EQ(reports[0].state(), 4);
  EXPECT_EQ(reports[0].err(), "disk full");
  EXPECT_EQ(reports[1].state(), 5);
}

}  // namespace
}  // namespace zerra
