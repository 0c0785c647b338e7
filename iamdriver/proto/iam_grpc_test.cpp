// The generated IAM client over a real gRPC connection: the client-information
// stream delivers what the server pushes, and a unary call is answered.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "proto/iam.grpc.pb.h"
#include "testing/fixture/grpc_loopback.h"

namespace iam {
namespace {

using ::testing::ElementsAre;
using ::zerra::testing::CallByPath;
using ::zerra::testing::ListWriter;
using ::zerra::testing::LoopbackGrpc;

constexpr char kKeySet[] = R"({"keys":[]})";

// Pushes the first client information and a later one with revoked tokens; the
// later one carries a country-code mode the schema does not list.
class FakeIam final : public Iam::CallbackService {
 public:
  grpc::ServerWriteReactor<ClientInfo>* ClientConnect(grpc::CallbackServerContext*, const Empty*) override {
    // Each message is filled separately, so whatever the second leaves unset arrives as its
    // default and is not inherited from the first.
    std::vector<ClientInfo> infos(2);
    infos[0].set_version("2.7.1");
    infos[0].set_rename_enabled(true);
    infos[0].set_phone_support_type(ClientInfo::COUNTRY_CODE_MODE_EXCLUDE);
    infos[0].add_phone_support_list("86");
    auto* service = infos[0].add_supported_services();
    service->set_service_name("zerra");
    service->set_force_mfa(true);
    // The listed modes jump from 2 to 4, so 3 has no enumerator and needs a cast. Proto3 enums are
    // open, which lets the number survive the trip.
    infos[1].set_phone_support_type(static_cast<ClientInfo::CountryCodeMode>(3));
    infos[1].add_revoked_access_tokens("tok-1");
    infos[1].add_revoked_access_tokens("tok-2");
    // The reactor must outlive this method because the stream is written after it returns, hence
    // the heap allocation and the moved list.
    return new ListWriter<ClientInfo>(std::move(infos));
  }

  grpc::ServerUnaryReactor* JwtKeySetGet(grpc::CallbackServerContext* context, const Empty*,
                                         JwtKeySet* reply) override {
    reply->set_key_set(kKeySet);
    auto* reactor = context->DefaultReactor();
    // The reply is filled before Finish, which releases it for sending. The default reactor
    // belongs to the context, so nothing is deleted here.
    reactor->Finish(grpc::Status::OK);
    return reactor;
  }
};

// The ten-second deadline turns a stalled call into a failed status instead of a hung test. A
// client context serves one call only, so the stream and the unary call each get their own.
std::unique_ptr<grpc::ClientContext> ContextWithDeadline() {
  auto context = std::make_unique<grpc::ClientContext>();
  context->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  return context;
}

TEST(IamGrpc, ClientInfoStreamThenKeySet) {
  FakeIam service;
  LoopbackGrpc grpc(&service);
  ASSERT_TRUE(grpc.ok());
  std::unique_ptr<Iam::StubInterface> client = Iam::NewStub(grpc.channel());

  auto context = ContextWithDeadline();
  auto stream = client->ClientConnect(context.get(), Empty());

  ClientInfo first;
  ASSERT_TRUE(stream->Read(&first));
  EXPECT_EQ(first.version(), "2.7.1");
  EXPECT_TRUE(first.rename_enabled());
  EXPECT_EQ(first.phone_support_type(), ClientInfo::COUNTRY_CODE_MODE_EXCLUDE);
  EXPECT_THAT(first.phone_support_list(), ElementsAre("86"));
  ASSERT_EQ(first.supported_services_size(), 1);
  EXPECT_EQ(first.supported_services(0).service_name(), "zerra");
  EXPECT_TRUE(first.supported_services(0).force_mfa());
  EXPECT_TRUE(first.revoked_access_tokens().empty());

  ClientInfo second;
  ASSERT_TRUE(stream->Read(&second));
  EXPECT_EQ(static_cast<int>(second.phone_support_type()), 3);
  EXPECT_THAT(second.revoked_access_tokens(), ElementsAre("tok-1", "tok-2"));
  // The version was sent in the first message only, so the empty string shows that an update
  // stands alone.
  EXPECT_EQ(second.version(), "");

  ClientInfo none;
  // A failed Read marks the end of the stream but not the reason. Finish follows it to tell a
  // normal close from an error.
  EXPECT_FALSE(stream->Read(&none));
  auto status = stream->Finish();
  EXPECT_TRUE(status.ok()) << status.error_message();

  JwtKeySet keys;
  auto unary_context = ContextWithDeadline();
  status = client->JwtKeySetGet(unary_context.get(), Empty(), &keys);
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(keys.key_set(), kKeySet);

  // The same call by its literal path, as the IAM server knows it.
  JwtKeySet by_path;
  // The path is written out by hand, so this call does not depend on the name stored in the
  // generated stub.
  status = CallByPath(grpc.channel(), "/iam.Iam/JwtKeySetGet", Empty(), &by_path);
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(by_path.key_set(), kKeySet);
}

}  // namespace
}  // namespace iam
