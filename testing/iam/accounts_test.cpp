// The account calls through the client stub, on the fake clock.
#include <gmock/gmock.h>

#include "modules/uuid/uuid.h"
#include "testing/iam/test_util.h"

namespace zerra::testing::iam_test {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::SizeIs;
using A = ::iam::Account;

class AccountTest : public StandinTest {
 protected:
  void SetUp() override {
    StandinTest::SetUp();
    iam_->realm().SetPasswordIterations(1000);
  }
  template <class Req, class Rep>
  grpc::Status Do(grpc::Status (::iam::Iam::Stub::*method)(grpc::ClientContext*, const Req&, Rep*),
                  const Req& req, Rep* rep) {
    return ((*stub_).*method)(Context().get(), req, rep);
  }
  grpc::Status Create(const std::string& name, A* out, const std::string& email = "",
                      const std::string& code = "", bool skip = false) {
    A::CreateNormal req;
    req.set_service_name("zerra");
    req.set_username(name);
    req.set_email(email);
    req.set_email_code(code);
    req.set_skip_email_validation(skip);
    req.set_skip_phone_validation(true);
    return Do(&::iam::Iam::Stub::AccountCreateNormal, req, out);
  }
  ::iam::Code SendEmailCode(const std::string& email, bool when_exists_only = false) {
    A::EmailValidate req;
    req.set_service_name("zerra");
    req.set_email(email);
    req.set_send_when_exist_only(when_exists_only);
    ::iam::Code code;
    EXPECT_TRUE(Do(&::iam::Iam::Stub::AccountEmailCodeSend, req, &code).ok());
    return code;
  }
  A::Id Id(const std::string& service, const std::string& id) {
    A::Id req;
    req.set_service_name(service);
    req.set_id(id);
    return req;
  }
};

TEST_F(AccountTest, ErrorsCarryTheirCodeAndMeta) {
  A created;
  EXPECT_TRUE(
      IsStandinError(Create("", &created), "shared.request.required_field_missing", {{"field", "username"}}));
  EXPECT_TRUE(
      IsStandinError(Create("alice", &created), "shared.resource.already_exists", {{"field", "username"}}));

  A::GetReq get;
  get.set_service_name("zerra");
  get.set_username("nobody");
  A account;
  EXPECT_TRUE(IsStandinError(Do(&::iam::Iam::Stub::AccountGet, get, &account), "shared.account.not_found"));

  ::iam::Empty empty;
  EXPECT_TRUE(IsStandinError(Do(&::iam::Iam::Stub::AccountAddToService, Id("nope", ids_["alice"]), &empty),
                             "shared.service.not_found", {{"service", "nope"}}));

  A::SetPassword set;
  set.set_service_name("zerra");
  set.set_id(ids_["bob"]);
  set.set_new_password("first");
  ASSERT_TRUE(Do(&::iam::Iam::Stub::AccountPasswordSet, set, &empty).ok());
  set.set_new_password("second");
  EXPECT_TRUE(IsStandinError(Do(&::iam::Iam::Stub::AccountPasswordSet, set, &empty),
                             "shared.resource.state_invalid"));

  A::Rename rename;
  rename.set_service_name("zerra");
  rename.set_id(ids_["bob"]);
  rename.set_new_username("robert");
  EXPECT_TRUE(
      IsStandinError(Do(&::iam::Iam::Stub::AccountRename, rename, &empty), "shared.request.not_supported"));
  A::CreateNormal modify;
  EXPECT_TRUE(IsStandinError(Do(&::iam::Iam::Stub::AccountCreateModify, modify, &empty),
                             "shared.request.not_supported"));
  EXPECT_EQ(iam_->Calls(Call::AccountCreateModify), 1u);

  iam_->SetHandshake({.rename_enabled = true});
  ASSERT_TRUE(Do(&::iam::Iam::Stub::AccountRename, rename, &empty).ok());
  get.set_username("robert");
  ASSERT_TRUE(Do(&::iam::Iam::Stub::AccountGet, get, &account).ok());
  EXPECT_TRUE(account.username_modified());
  EXPECT_TRUE(account.password());
}

TEST_F(AccountTest, StartUpPattern) {
  A::GetReq get;
  get.set_service_name("zerra");
  get.set_username("admin");
  get.mutable_phone();  // the client always sends a phone, empty texts included
  A account;
  EXPECT_TRUE(IsStandinError(Do(&::iam::Iam::Stub::AccountGet, get, &account), "shared.account.not_found"));

  A created;
  ASSERT_TRUE(Create("admin", &created).ok());
  EXPECT_TRUE(uuid::StringToUUID(created.id()).has_value()) << created.id();
  ::iam::Empty empty;
  for (int i = 0; i < 2; ++i)
    ASSERT_TRUE(Do(&::iam::Iam::Stub::AccountAddToService, Id("echo", created.id()), &empty).ok());
  A::ListReq list;
  list.set_service_name("echo");
  ::iam::Accounts accounts;
  ASSERT_TRUE(Do(&::iam::Iam::Stub::AccountList, list, &accounts).ok());
  std::vector<std::string> names;
  for (const auto& a : accounts.accounts()) names.push_back(a.username());
  EXPECT_THAT(names, ElementsAre("alice", "admin"));  // creation order, one membership each

  A::ListByIDsReq by_ids;
  by_ids.set_service_name("zerra");
  by_ids.add_ids(ids_["bob"]);
  by_ids.add_ids("unknown");
  by_ids.add_ids(created.id());
  ASSERT_TRUE(Do(&::iam::Iam::Stub::AccountListByIDs, by_ids, &accounts).ok());
  ASSERT_THAT(accounts.accounts(), SizeIs(2));
  EXPECT_EQ(accounts.accounts(0).id(), ids_["bob"]);
  EXPECT_EQ(accounts.accounts(1).id(), created.id());
}

TEST_F(AccountTest, VerificationCodes) {
  const std::string kEmail = "carol@example.org";
  EXPECT_EQ(SendEmailCode(kEmail, /*when_exists_only=*/true).result(), ::iam::Code::ResultCodeSentOrIgnored);
  EXPECT_THAT(iam_->realm().Outbox(kEmail), SizeIs(0));

  EXPECT_EQ(SendEmailCode(kEmail).result(), ::iam::Code::ResultCodeSentOrIgnored);
  clock_.Advance(20500ms);
  ::iam::Code again = SendEmailCode(kEmail);
  EXPECT_EQ(again.result(), ::iam::Code::ResultCooldownRequired);
  EXPECT_EQ(again.next_allowed(), 40);  // 39.5 s rounded up
  auto outbox = iam_->realm().Outbox(kEmail);
  ASSERT_THAT(outbox, SizeIs(1));
  std::string code = outbox[0].code;
  EXPECT_THAT(code, SizeIs(6));

  A created;
  std::string wrong = code == "000000" ? "111111" : "000000";
  EXPECT_TRUE(IsStandinError(Create("carol", &created, kEmail, wrong), "shared.auth.unauthenticated"));
  ASSERT_TRUE(Create("carol", &created, kEmail, code).ok());
  EXPECT_EQ(created.email(), kEmail);
  EXPECT_TRUE(
      IsStandinError(Create("carol2", &created, kEmail, code), "shared.auth.unauthenticated"));  // used

  clock_.Advance(60s);
  SendEmailCode(kEmail);
  clock_.Advance(10min);
  EXPECT_TRUE(IsStandinError(Create("carol3", &created, kEmail, iam_->realm().Outbox(kEmail).back().code),
                             "shared.auth.unauthenticated"));  // expired
}

TEST_F(AccountTest, DeleteRevokesAndPushesTheServiceTokens) {
  grpc::ClientContext stream_context;
  auto stream = stub_->ClientConnect(&stream_context, ::iam::Empty());
  ::iam::ClientInfo info;
  ASSERT_TRUE(stream->Read(&info));
  auto zerra = Issue("zerra", ids_["alice"]), echo = Issue("echo", ids_["alice"]);
  ::iam::Empty empty;
  ASSERT_TRUE(Do(&::iam::Iam::Stub::AccountDelete, Id("zerra", ids_["alice"]), &empty).ok());
  ASSERT_TRUE(stream->Read(&info));
  EXPECT_THAT(info.revoked_access_tokens(), ElementsAre(zerra.access_token));

  ::iam::Authentication::TokenVerify verify;
  verify.set_service_name("zerra");
  verify.set_access_token(zerra.access_token);
  ::iam::Authentication::TokenVerifyResult result;
  EXPECT_TRUE(IsStandinError(Do(&::iam::Iam::Stub::TokenVerify, verify, &result),
                             "shared.auth.access_token_invalid"));
  verify.set_service_name("echo");
  verify.set_access_token(echo.access_token);
  EXPECT_TRUE(Do(&::iam::Iam::Stub::TokenVerify, verify, &result).ok());  // still in echo
  ::iam::Exist exist;
  ASSERT_TRUE(Do(&::iam::Iam::Stub::AccountExists, Id("zerra", ids_["alice"]), &exist).ok());
  EXPECT_FALSE(exist.exist());

  // Replacing a password ends every token of the account.
  A::SetPassword set;
  set.set_service_name("echo");
  set.set_id(ids_["alice"]);
  set.set_new_password("one");
  ASSERT_TRUE(Do(&::iam::Iam::Stub::AccountPasswordSet, set, &empty).ok());
  set.set_new_password("two");
  set.set_allow_overwrite(true);
  ASSERT_TRUE(Do(&::iam::Iam::Stub::AccountPasswordSet, set, &empty).ok());
  ASSERT_TRUE(stream->Read(&info));
  EXPECT_THAT(info.revoked_access_tokens(), ElementsAre(echo.access_token));
  stream_context.TryCancel();
}

TEST_F(AccountTest, BindingsMetadataAndDevices) {
  ::iam::Empty empty;
  A::UpdateEmail email;
  email.set_service_name("zerra");
  email.set_id(ids_["bob"]);
  email.set_email("bob@example.org");
  email.set_skip_email_validation(true);
  ASSERT_TRUE(Do(&::iam::Iam::Stub::AccountEmailUpdate, email, &empty).ok());
  A::UpdatePhone phone;
  phone.set_service_name("zerra");
  phone.set_id(ids_["bob"]);
  phone.mutable_phone()->set_country_code("86");
  phone.mutable_phone()->set_number("13800000000");
  EXPECT_TRUE(IsStandinError(Do(&::iam::Iam::Stub::AccountPhoneUpdate, phone, &empty),
                             "shared.auth.unauthenticated"));
  phone.set_skip_phone_validation(true);
  ASSERT_TRUE(Do(&::iam::Iam::Stub::AccountPhoneUpdate, phone, &empty).ok());
  A::UpdateMetadata metadata;
  metadata.set_service_name("zerra");
  metadata.set_id(ids_["bob"]);
  metadata.set_metadata(R"({ "type" : 1 })");
  ASSERT_TRUE(Do(&::iam::Iam::Stub::AccountMetadataUpdate, metadata, &empty).ok());

  ::iam::Device device;
  device.set_id("phone-of-bob");
  auto key = iam_->realm().AddDevice(ids_["bob"], device);
  ASSERT_TRUE(key);
  A::GetReq get;
  get.set_service_name("zerra");
  get.set_id(ids_["bob"]);
  A account;
  ASSERT_TRUE(Do(&::iam::Iam::Stub::AccountGet, get, &account).ok());
  EXPECT_EQ(account.email(), "bob@example.org");
  EXPECT_EQ(account.phone().number(), "13800000000");
  EXPECT_EQ(account.metadata(), R"({ "type" : 1 })");
  ASSERT_EQ(account.devices().size(), 1u);
  EXPECT_EQ(account.devices().begin()->first, *key);
  EXPECT_NE(*key, "phone-of-bob");
  EXPECT_EQ(account.devices().begin()->second.id(), "phone-of-bob");

  // Empty values with the skip flag remove the bindings.
  email.set_email("");
  phone.clear_phone();
  ASSERT_TRUE(Do(&::iam::Iam::Stub::AccountEmailUpdate, email, &empty).ok());
  ASSERT_TRUE(Do(&::iam::Iam::Stub::AccountPhoneUpdate, phone, &empty).ok());
  get.clear_id();
  get.set_email("bob@example.org");
  EXPECT_TRUE(IsStandinError(Do(&::iam::Iam::Stub::AccountGet, get, &account), "shared.account.not_found"));
  get.clear_email();
  get.set_id(ids_["bob"]);
  ASSERT_TRUE(Do(&::iam::Iam::Stub::AccountGet, get, &account).ok());
  EXPECT_FALSE(account.has_phone());
}

}  // namespace
}  // namespace zerra::testing::iam_test
