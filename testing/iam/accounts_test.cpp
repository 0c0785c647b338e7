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

// Fixture whose helpers fill in a request, send it through the stub and hand back either the raw
// status or the reply. Those returning grpc::Status leave the verdict to the test, so they also
// serve calls meant to fail. SendEmailCode, Get, AddDave and StartFlow expect success themselves
// and record a failure without stopping the test. The password-reset helpers chain on one flow
// token: StartFlow yields it, FlowSend and FlowVerify work on it, FlowComplete ends it.
class AccountTest : public StandinTest {
 protected:
  void SetUp() override {
    StandinTest::SetUp();
    // Set before a test body can add a password, so each test here runs with this count.
    iam_->SetPasswordIterations(1000);
  }
  // Takes a pointer to a stub method, and Req and Rep are deduced from both that pointer and the
  // arguments, so a request or reply of the wrong type does not compile.
  template <class Req, class Rep>
  grpc::Status Do(grpc::Status (::iam::Iam::Stub::*method)(grpc::ClientContext*, const Req&, Rep*),
                  const Req& req, Rep* rep) {
    // A gRPC client context serves one call only, hence a new Context() each time. The temporary
    // lives until the end of the full expression, which covers the whole blocking call.
    return ((*stub_).*method)(Context().get(), req, rep);
  }
  // Phone validation is skipped on each call because no phone is sent. With the defaults there is
  // no e-mail address or code either, so a test that wants the e-mail check must pass both.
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
  A Get(const std::string& id) {
    A::GetReq get;
    get.set_service_name("zerra");
    get.set_id(id);
    A account;
    EXPECT_TRUE(Do(&::iam::Iam::Stub::AccountGet, get, &account).ok());
    return account;
  }

  // dave: a password, an e-mail address and a phone, in zerra.
  std::string AddDave() {
    // Goes to iam_ directly instead of through the stub, so the address and phone are bound
    // without any verification code and both outboxes start empty.
    auto id = iam_->AddAccount({.username = "dave",
                                .password = "old-secret",
                                .email = "dave@example.org",
                                .phone_country_code = "86",
                                .phone_number = "13800000000",
                                .services = {"zerra"}});
    EXPECT_TRUE(id) << id.error().Message();
    // A failed add has already been recorded above; returning an empty id avoids dereferencing a
    // result that holds no value.
    return id ? *id : std::string();
  }
  // The password-reset steps, in service zerra.
  grpc::Status FlowInit(A::PasswordFlowInit req, A::PasswordFlowInitResult* out) {
    // The request is a by-value copy, so the service name is filled in without touching the
    // caller's object.
    req.set_service_name("zerra");
    return Do(&::iam::Iam::Stub::AccountPasswordFlowInit, req, out);
  }
  // Returns the token the later steps need. It suits accounts with some recovery method: for one
  // without, the call still succeeds but the token is empty.
  std::string StartFlow(const std::string& username) {
    A::PasswordFlowInit req;
    req.set_username(username);
    A::PasswordFlowInitResult init;
    EXPECT_TRUE(FlowInit(req, &init).ok());
    return init.flow_token();
  }
  grpc::Status FlowSend(const std::string& token, A::PasswordVerifyMethod method,
                        A::PasswordFlowSendCodeResult* out = nullptr) {
    A::PasswordFlowSendCode req;
    req.set_service_name("zerra");
    req.set_flow_token(token);
    req.set_method(method);
    A::PasswordFlowSendCodeResult ignored;
    // A caller that passes no out still needs a reply object for the stub to fill, and the local
    // one outlives the call.
    return Do(&::iam::Iam::Stub::AccountPasswordFlowSendCode, req, out ? out : &ignored);
  }
  // Serves both ways to verify: pass a code and leave old_password empty, or pass an empty code
  // and the old password.
  grpc::Status FlowVerify(const std::string& token, const std::string& code,
                          const std::string& old_password = "", A::PasswordFlowState* out = nullptr) {
    A::PasswordFlowVerify req;
    req.set_service_name("zerra");
    req.set_flow_token(token);
    req.set_code(code);
    req.set_old_password(old_password);
    A::PasswordFlowState ignored;
    return Do(&::iam::Iam::Stub::AccountPasswordFlowVerify, req, out ? out : &ignored);
  }
  grpc::Status FlowComplete(const std::string& token, const std::string& password) {
    A::PasswordFlowComplete req;
    req.set_service_name("zerra");
    req.set_flow_token(token);
    req.set_new_password(password);
    ::iam::Empty empty;
    return Do(&::iam::Iam::Stub::AccountPasswordFlowComplete, req, &empty);
  }
  grpc::Status FlowInspect(const std::string& token, A::PasswordFlowInspectResult* out) {
    A::PasswordFlowInspect req;
    req.set_service_name("zerra");
    req.set_flow_token(token);
    return Do(&::iam::Iam::Stub::AccountPasswordFlowInspect, req, out);
  }
  grpc::Status VerifyToken(const std::string& service, const std::string& token) {
    ::iam::Authentication::TokenVerify verify;
    verify.set_service_name(service);
    verify.set_access_token(token);
    ::iam::Authentication::TokenVerifyResult result;
    return Do(&::iam::Iam::Stub::TokenVerify, verify, &result);
  }
};

// A code that is not `code`.
std::string WrongCode(const std::string& code) {
  // The result differs from the input for each possible code: "123456" gives "000000", and
  // "000000" itself gives "111111". Both have six digits like a real code, so a refusal is about
  // the value and not the length.
  return code == "000000" ? "111111" : "000000";
}

// "method|masked target|country code" for each method.
std::vector<std::string> Describe(const google::protobuf::RepeatedPtrField<A::PasswordFlowMethod>& methods) {
  // One line of text per method lets a test compare kind, target and country code in a single
  // ordered match. Empty parts stay visible as in "1||", a method with neither target nor country
  // code.
  std::vector<std::string> out;
  for (const auto& m : methods)
    out.push_back(std::to_string(m.method()) + "|" + m.masked_target() + "|" + m.country_code());
  return out;
}

TEST_F(AccountTest, ErrorsCarryTheirCodeAndMeta) {
  A created;
  EXPECT_TRUE(
      IsStandinError(Create("", &created), "shared.request.required_field_missing", {{"field", "username"}}));
  EXPECT_TRUE(
      IsStandinError(Create("alice", &created), "shared.resource.already_exists", {{"field", "username"}}));

  // The same GetReq is used again at the end of the test with the new username, after the rename
  // has gone through.
  A::GetReq get;
  get.set_service_name("zerra");
  get.set_username("nobody");
  A account;
  EXPECT_TRUE(IsStandinError(Do(&::iam::Iam::Stub::AccountGet, get, &account), "shared.account.not_found"));

  ::iam::Empty empty;
  EXPECT_TRUE(IsStandinError(Do(&::iam::Iam::Stub::AccountAddToService, Id("nope", ids_["alice"]), &empty),
                             "shared.service.not_found", {{"service", "nope"}}));

  // bob starts without a password, so the first set passes. The second is refused because
  // allow_overwrite is not set, and the account keeps a password, which the last check of this
  // test relies on.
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
  // A refused call is counted too: the one AccountCreateModify above returned an error and still
  // shows up here.
  EXPECT_EQ(iam_->Calls(Call::AccountCreateModify), 1u);

  // The identical rename request was refused a few lines up; only the handshake setting changes in
  // between, so the setting alone decides the outcome.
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
  // mutable_phone() marks the sub-message as present even though its strings are empty. The lookup
  // must still go by username and report a missing account, not treat the empty phone as a key or
  // a bad request.
  EXPECT_TRUE(IsStandinError(Do(&::iam::Iam::Stub::AccountGet, get, &account), "shared.account.not_found"));

  A created;
  ASSERT_TRUE(Create("admin", &created, "", "", /*skip=*/true).ok());  // both skip flags
  EXPECT_TRUE(uuid::StringToUUID(created.id()).has_value()) << created.id();
  ::iam::Empty empty;
  // The second round adds an account that is already a member. It must succeed as well, and the
  // list below must show admin once, not twice.
  for (int i = 0; i < 2; ++i)
    ASSERT_TRUE(Do(&::iam::Iam::Stub::AccountAddToService, Id("echo", created.id()), &empty).ok());
  A::ListReq list;
  list.set_service_name("echo");
  ::iam::Accounts accounts;
  ASSERT_TRUE(Do(&::iam::Iam::Stub::AccountList, list, &accounts).ok());
  std::vector<std::string> names;
  for (const auto& a : accounts.accounts()) names.push_back(a.username());
  EXPECT_THAT(names, ElementsAre("alice", "admin"));  // creation order, one membership each

  // The reply follows the order of the requested ids and leaves out the unknown one without an
  // error: three ids go in and two accounts come back. The reply object is reused, as parsing a
  // new message replaces its old content.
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
  // No account has this address, so nothing is sent, yet the result is the same as for a sent
  // code. Only the outbox tells the two cases apart.
  EXPECT_EQ(SendEmailCode(kEmail, /*when_exists_only=*/true).result(), ::iam::Code::ResultCodeSentOrIgnored);
  EXPECT_THAT(iam_->Outbox(kEmail), SizeIs(0));

  // Succeeds at the same clock time as the ignored request before it, so a request that sends
  // nothing does not start the cooldown.
  EXPECT_EQ(SendEmailCode(kEmail).result(), ::iam::Code::ResultCodeSentOrIgnored);
  clock_.Advance(20500ms);
  ::iam::Code again = SendEmailCode(kEmail);
  EXPECT_EQ(again.result(), ::iam::Code::ResultCooldownRequired);
  // The cooldown is 60 s and 20.5 s have passed, leaving 39.5 s. Rounding down would give 39 and
  // let a client that waits exactly that long come back too early.
  EXPECT_EQ(again.next_allowed(), 40);  // 39.5 s rounded up
  auto outbox = iam_->Outbox(kEmail);
  // Still one message: the request refused for the cooldown sent nothing.
  ASSERT_THAT(outbox, SizeIs(1));
  std::string code = outbox[0].code;
  EXPECT_THAT(code, SizeIs(6));

  A created;
  std::string wrong = WrongCode(code);
  // The refused attempt must neither use up the code nor create the account, since the next line
  // repeats the call with the right code and the same username.
  EXPECT_TRUE(IsStandinError(Create("carol", &created, kEmail, wrong), "shared.auth.unauthenticated"));
  ASSERT_TRUE(Create("carol", &created, kEmail, code).ok());
  EXPECT_EQ(created.email(), kEmail);
  // A fresh username keeps a name conflict out of the picture, so the refusal comes from the spent
  // code.
  EXPECT_TRUE(
      IsStandinError(Create("carol2", &created, kEmail, code), "shared.auth.unauthenticated"));  // used

  // Gets past the cooldown so that a second code really goes out. Without this step back() below
  // would still be the spent code, and the expiry would not be what is tested.
  clock_.Advance(60s);
  SendEmailCode(kEmail);
  clock_.Advance(10min);
  EXPECT_TRUE(IsStandinError(Create("carol3", &created, kEmail, iam_->Outbox(kEmail).back().code),
                             "shared.auth.unauthenticated"));  // expired
}

TEST_F(AccountTest, DeleteRevokesAndPushesTheServiceTokens) {
  // Declared before the stream, and so destroyed after it, because the stream uses the context for
  // its whole life.
  grpc::ClientContext stream_context;
  auto stream = stub_->ClientConnect(&stream_context, ::iam::Empty());
  ::iam::ClientInfo info;
  // Takes the first message, which arrives on connecting. The later reads then return the pushes
  // caused by the calls under test. Read blocks until a message comes or the stream ends.
  ASSERT_TRUE(stream->Read(&info));
  // One token in each of two services, so the test can show that leaving zerra revokes the first
  // and spares the second.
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
  // alice has left zerra, so the password is set through echo, where she is still a member.
  set.set_service_name("echo");
  set.set_id(ids_["alice"]);
  set.set_new_password("one");
  ASSERT_TRUE(Do(&::iam::Iam::Stub::AccountPasswordSet, set, &empty).ok());
  set.set_new_password("two");
  // Needed because a password is already in place by now; without the flag the second set would be
  // refused.
  set.set_allow_overwrite(true);
  ASSERT_TRUE(Do(&::iam::Iam::Stub::AccountPasswordSet, set, &empty).ok());
  ASSERT_TRUE(stream->Read(&info));
  // The echo token is the last one alice holds, as the zerra token was revoked by the delete
  // above.
  EXPECT_THAT(info.revoked_access_tokens(), ElementsAre(echo.access_token));
  // Ends the stream from the client side; otherwise it would still be open when the test returns.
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
  // Neither a code nor the skip flag is given, so the change is refused. The same request passes
  // once the flag is set.
  EXPECT_TRUE(IsStandinError(Do(&::iam::Iam::Stub::AccountPhoneUpdate, phone, &empty),
                             "shared.auth.unauthenticated"));
  phone.set_skip_phone_validation(true);
  ASSERT_TRUE(Do(&::iam::Iam::Stub::AccountPhoneUpdate, phone, &empty).ok());
  A::UpdateMetadata metadata;
  metadata.set_service_name("zerra");
  metadata.set_id(ids_["bob"]);
  // The odd spacing is deliberate input: the text must come back byte for byte, which parsing and
  // rewriting the JSON would not guarantee.
  metadata.set_metadata(R"({ "type" : 1 })");
  ASSERT_TRUE(Do(&::iam::Iam::Stub::AccountMetadataUpdate, metadata, &empty).ok());

  ::iam::Device device;
  device.set_id("phone-of-bob");
  // The returned key is what the account's device map is indexed by. It differs from the device's
  // own id, which is kept inside the entry.
  auto key = iam_->AddDevice(ids_["bob"], device);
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
  // Both requests still carry the skip flag set earlier, which is what lets an empty value through
  // without a code.
  ASSERT_TRUE(Do(&::iam::Iam::Stub::AccountEmailUpdate, email, &empty).ok());
  ASSERT_TRUE(Do(&::iam::Iam::Stub::AccountPhoneUpdate, phone, &empty).ok());
  // The id must go first, so that the lookup rests on the e-mail address alone. Not finding bob by
  // it shows that the address no longer leads to him, while the later lookup by id shows the
  // account itself is intact.
  get.clear_id();
  get.set_email("bob@example.org");
  EXPECT_TRUE(IsStandinError(Do(&::iam::Iam::Stub::AccountGet, get, &account), "shared.account.not_found"));
  get.clear_email();
  get.set_id(ids_["bob"]);
  ASSERT_TRUE(Do(&::iam::Iam::Stub::AccountGet, get, &account).ok());
  EXPECT_FALSE(account.has_phone());
}

TEST_F(AccountTest, ResetAndPasskeyErrorsCarryTheirCodeAndMeta) {
  AddDave();
  // erin has a password and nothing else, so a code by e-mail is not among her methods.
  ASSERT_TRUE(iam_->AddAccount({.username = "erin", .password = "pw", .services = {"zerra"}}));
  std::string dave = StartFlow("dave"), erin = StartFlow("erin");
  EXPECT_TRUE(IsStandinError(FlowComplete(dave, "new"), "shared.resource.state_invalid"));  // not verified
  EXPECT_TRUE(
      IsStandinError(FlowSend(erin, A::PVM_EMAIL), "shared.request.param_invalid", {{"field", "method"}}));
  // The old password is a valid way to verify but has no code to send, so asking for one is a
  // parameter error even though dave has a password.
  EXPECT_TRUE(IsStandinError(FlowSend(dave, A::PVM_OLD_PASSWORD), "shared.request.param_invalid",
                             {{"field", "method"}}));
  // Puts a message in the outbox, which the next line needs before it may call back().
  ASSERT_TRUE(FlowSend(dave, A::PVM_EMAIL).ok());
  EXPECT_TRUE(IsStandinError(FlowVerify(dave, WrongCode(iam_->Outbox("dave@example.org").back().code)),
                             "shared.auth.unauthenticated"));
  A::PasswordFlowInspectResult inspect;
  EXPECT_TRUE(IsStandinError(FlowInspect("no-such-flow", &inspect), "shared.resource.state_invalid"));

  ::iam::PasskeyUnbind unbind;
  unbind.set_service_name("zerra");
  unbind.set_account_id(ids_["bob"]);
  unbind.set_passkey_id("no-such-passkey");
  ::iam::Empty empty;
  EXPECT_TRUE(IsStandinError(Do(&::iam::Iam::Stub::AccountPasskeyUnbind, unbind, &empty),
                             "shared.resource.not_found", {{"id", "no-such-passkey"}}));
}

TEST_F(AccountTest, PasswordResetFindsTheAccountAndOffersItsMethods) {
  std::string dave = AddDave();
  // Four requests for the same account, each naming it by a different key: id, username, e-mail,
  // phone. They must all lead to dave and offer the same methods.
  std::vector<A::PasswordFlowInit> starts(4);
  starts[0].set_account_id(dave);
  starts[1].set_username("dave");
  starts[2].set_email("dave@example.org");
  starts[3].mutable_phone()->set_country_code("86");
  starts[3].mutable_phone()->set_number("13800000000");
  for (const auto& start : starts) {
    A::PasswordFlowInitResult init;
    ASSERT_TRUE(FlowInit(start, &init).ok()) << start.ShortDebugString();
    EXPECT_EQ(init.state(), A::PasswordFlowInitResult::STATE_METHOD_REQUIRED);
    // The mask keeps the first letter of the mailbox and the whole domain, and the first three and
    // last four digits of the phone: 13800000000 becomes 138****0000. The order of the methods is
    // part of the check.
    EXPECT_THAT(Describe(init.methods()), ElementsAre("1||", "2|d***@example.org|", "3|138****0000|86"));
    A::PasswordFlowInspectResult inspect;
    ASSERT_TRUE(FlowInspect(init.flow_token(), &inspect).ok());
    EXPECT_EQ(inspect.account_id(), dave);
  }

  A::PasswordFlowInit start;
  start.set_username("bob");  // no password, e-mail or phone
  A::PasswordFlowInitResult init;
  ASSERT_TRUE(FlowInit(start, &init).ok());
  // An account without any recovery method is a normal reply with its own state and no token,
  // whereas an unknown account is an error status.
  EXPECT_EQ(init.state(), A::PasswordFlowInitResult::STATE_NO_RECOVERY);
  EXPECT_TRUE(init.flow_token().empty());
  EXPECT_THAT(init.methods(), SizeIs(0));
  start.set_username("nobody");
  EXPECT_TRUE(IsStandinError(FlowInit(start, &init), "shared.account.not_found"));
}

TEST_F(AccountTest, PasswordResetByCodeAndByOldPassword) {
  std::string dave = AddDave();
  grpc::ClientContext stream_context;
  auto stream = stub_->ClientConnect(&stream_context, ::iam::Empty());
  ::iam::ClientInfo info;
  ASSERT_TRUE(stream->Read(&info));
  // Issued before the reset so that there is a token for the completed flow to revoke.
  auto tokens = Issue("zerra", dave);

  // By a code to the e-mail address.
  Time started = clock_.Now();
  // The fake clock does not move between reading it and starting the flow, so the expiry can be
  // compared exactly: start plus ten minutes. Sending a code and failing a try do not change it.
  std::string flow = StartFlow("dave");
  A::PasswordFlowSendCodeResult sent;
  ASSERT_TRUE(FlowSend(flow, A::PVM_EMAIL, &sent).ok());
  EXPECT_EQ(sent.result(), ::iam::Code::ResultCodeSentOrIgnored);
  EXPECT_TRUE(sent.code().empty());  // the code goes to the outbox only
  ASSERT_THAT(iam_->Outbox("dave@example.org"), SizeIs(1));
  std::string code = iam_->Outbox("dave@example.org").back().code;
  EXPECT_TRUE(IsStandinError(FlowVerify(flow, WrongCode(code)), "shared.auth.unauthenticated"));
  A::PasswordFlowInspectResult inspect;
  ASSERT_TRUE(FlowInspect(flow, &inspect).ok());
  EXPECT_FALSE(inspect.verified());
  // Five tries are allowed at the start, and the one wrong code leaves 5 - 1 = 4.
  EXPECT_EQ(inspect.attempts_remaining(), 4);  // the failure cost one
  EXPECT_EQ(inspect.pending_method(), A::PVM_EMAIL);
  EXPECT_EQ(inspect.expire_at(), started.Add(10min).UnixMilli());
  EXPECT_EQ(inspect.username(), "dave");
  EXPECT_EQ(inspect.email(), "d***@example.org");
  EXPECT_EQ(inspect.phone().number(), "138****0000");
  A::PasswordFlowState state;
  // The same code passes after a failed try, so a wrong guess costs an attempt but does not void
  // the code.
  ASSERT_TRUE(FlowVerify(flow, code, "", &state).ok());
  EXPECT_EQ(state.state(), A::PasswordFlowState::STATE_VERIFIED);
  ASSERT_TRUE(FlowComplete(flow, "new-secret").ok());
  ASSERT_TRUE(stream->Read(&info));
  EXPECT_THAT(info.revoked_access_tokens(), ElementsAre(tokens.access_token));
  EXPECT_TRUE(IsStandinError(VerifyToken("zerra", tokens.access_token), "shared.auth.access_token_invalid"));
  EXPECT_TRUE(IsStandinError(FlowComplete(flow, "again"), "shared.resource.state_invalid"));  // ended

  // By the old password: the replaced one fails, the one just set passes.
  tokens = Issue("zerra", dave);
  flow = StartFlow("dave");
  // Shows that the first reset took effect: the password dave was created with no longer verifies.
  EXPECT_TRUE(IsStandinError(FlowVerify(flow, "", "old-secret"), "shared.auth.unauthenticated"));
  ASSERT_TRUE(FlowVerify(flow, "", "new-secret", &state).ok());
  EXPECT_EQ(state.state(), A::PasswordFlowState::STATE_VERIFIED);
  ASSERT_TRUE(FlowInspect(flow, &inspect).ok());
  EXPECT_TRUE(inspect.verified());
  // The failed try with the replaced password cost one, and the successful one cost nothing.
  EXPECT_EQ(inspect.attempts_remaining(), 4);
  ASSERT_TRUE(FlowComplete(flow, "third-secret").ok());
  ASSERT_TRUE(stream->Read(&info));
  EXPECT_THAT(info.revoked_access_tokens(), ElementsAre(tokens.access_token));
  // The ended flow cannot be used again, so a new one is started to show that the last password
  // set is the one now in force.
  flow = StartFlow("dave");
  ASSERT_TRUE(FlowVerify(flow, "", "third-secret").ok());
  stream_context.TryCancel();
}

TEST_F(AccountTest, PasswordResetAttemptsAndLifetime) {
  AddDave();
  // Five failures end the flow: the right code no longer helps.
  std::string flow = StartFlow("dave");
  ASSERT_TRUE(FlowSend(flow, A::PVM_SMS).ok());
  // The outbox for text messages is looked up by country code, a space and the number.
  auto outbox = iam_->Outbox("86 13800000000");
  ASSERT_THAT(outbox, SizeIs(1));
  for (int i = 0; i < 5; ++i) {
    EXPECT_TRUE(IsStandinError(FlowVerify(flow, WrongCode(outbox[0].code)), "shared.auth.unauthenticated"))
        << i;
  }
  // The error is now about the flow's state and no longer about the code, which tells an ended
  // flow from one more wrong guess. Sending a new code is refused in the same way.
  EXPECT_TRUE(IsStandinError(FlowVerify(flow, outbox[0].code), "shared.resource.state_invalid"));
  EXPECT_TRUE(IsStandinError(FlowSend(flow, A::PVM_SMS), "shared.resource.state_invalid"));

  // A flow lives ten minutes, a verified one too.
  flow = StartFlow("dave");
  ASSERT_TRUE(FlowVerify(flow, "", "old-secret").ok());
  clock_.Advance(10min - 1s);
  A::PasswordFlowInspectResult inspect;
  // At 9 min 59 s the flow is still there; one second later, at exactly ten minutes, it is gone.
  // The end of the lifetime is therefore exclusive, and having been verified does not extend it.
  ASSERT_TRUE(FlowInspect(flow, &inspect).ok());
  clock_.Advance(1s);
  EXPECT_TRUE(IsStandinError(FlowInspect(flow, &inspect), "shared.resource.state_invalid"));
  EXPECT_TRUE(IsStandinError(FlowComplete(flow, "late"), "shared.resource.state_invalid"));

  // Both limits are settable.
  iam_->SetFlowAttempts(1);
  iam_->SetFlowLifetime(30s);
  flow = StartFlow("dave");
  // With one attempt allowed, this single failure ends the flow, so the correct password on the
  // next line meets a state error.
  EXPECT_TRUE(IsStandinError(FlowVerify(flow, "", "wrong"), "shared.auth.unauthenticated"));
  EXPECT_TRUE(IsStandinError(FlowVerify(flow, "", "old-secret"), "shared.resource.state_invalid"));
  flow = StartFlow("dave");
  // Exactly the configured lifetime, which already counts as expired, as with the ten-minute
  // default.
  clock_.Advance(30s);
  EXPECT_TRUE(IsStandinError(FlowVerify(flow, "", "old-secret"), "shared.resource.state_invalid"));
}

TEST_F(AccountTest, SignInBindingsAndPasskeys) {
  const std::string bob = ids_["bob"];
  A::UpdateWeChat wechat;
  wechat.set_service_name("zerra");
  wechat.set_id(bob);
  wechat.mutable_wechat()->set_app_id("wx-app");
  // The part after "test:" becomes the identity: the nickname here, and the e-mail address for the
  // Apple and Google tokens below.
  wechat.mutable_wechat()->set_code("test:wx-bob");
  A::UpdateApple apple;
  apple.set_service_name("zerra");
  apple.set_id(bob);
  apple.set_apple_id_token("test:bob@icloud.example");
  A::UpdateGoogle google;
  google.set_service_name("zerra");
  google.set_id(bob);
  google.set_google_id_token("test:bob@gmail.example");
  // Captures by reference, so a test step edits the three requests and calls this again to send
  // the new values. The statuses come back in the order WeChat, Apple, Google.
  auto update_all = [&]() -> std::vector<grpc::Status> {
    ::iam::Empty empty;
    return {Do(&::iam::Iam::Stub::AccountWeChatUpdate, wechat, &empty),
            Do(&::iam::Iam::Stub::AccountAppleUpdate, apple, &empty),
            Do(&::iam::Iam::Stub::AccountGoogleUpdate, google, &empty)};
  };
  for (const auto& s : update_all()) ASSERT_TRUE(s.ok()) << s.error_message();
  A account = Get(bob);
  EXPECT_TRUE(account.wechat().bound());
  EXPECT_EQ(account.wechat().nickname(), "wx-bob");
  EXPECT_TRUE(account.apple().bound());
  EXPECT_EQ(account.apple().email(), "bob@icloud.example");
  EXPECT_TRUE(account.google().bound());
  EXPECT_EQ(account.google().email(), "bob@gmail.example");

  // Tokens that are not test identities are refused, and the bindings stay.
  wechat.mutable_wechat()->set_code("real-wechat-code");
  apple.set_apple_id_token("eyJhbGciOiJSUzI1NiJ9.e30.c2ln");
  // The prefix with nothing after it names no identity and is refused, unlike a wholly empty
  // token, which removes the binding.
  google.set_google_id_token("test:");
  for (const auto& s : update_all()) EXPECT_TRUE(IsStandinError(s, "shared.auth.unauthenticated"));
  EXPECT_TRUE(Get(bob).has_wechat());

  // Empty values remove them.
  wechat.mutable_wechat()->Clear();
  apple.clear_apple_id_token();
  google.clear_google_id_token();
  for (const auto& s : update_all()) ASSERT_TRUE(s.ok()) << s.error_message();
  account = Get(bob);
  EXPECT_FALSE(account.has_wechat());
  EXPECT_FALSE(account.has_apple());
  EXPECT_FALSE(account.has_google());

  // Passkeys: a challenge, two bindings, one unbound, then all.
  ::iam::PasskeyChallengeReq challenge_req;
  challenge_req.set_service_name("zerra");
  challenge_req.set_account_id(bob);
  ::iam::PasskeyChallenge first, second;
  ASSERT_TRUE(Do(&::iam::Iam::Stub::AccountPasskeyBindChallengeGet, challenge_req, &first).ok());
  ASSERT_TRUE(Do(&::iam::Iam::Stub::AccountPasskeyBindChallengeGet, challenge_req, &second).ok());
  EXPECT_FALSE(first.session_id().empty());
  EXPECT_FALSE(first.data().empty());
  EXPECT_NE(first.session_id(), second.session_id());
  ::iam::PasskeyRequest bind;
  bind.set_service_name("zerra");
  bind.set_account_id(bob);
  // Uses the first session although a second challenge was issued after it, so a newer challenge
  // does not cancel an older one.
  bind.set_session_id(first.session_id());
  bind.set_device_id("device-7");
  ::iam::Empty empty;
  // The missing data is reported by field name, and the refusal leaves the session usable: both
  // binds below still run on it.
  EXPECT_TRUE(IsStandinError(Do(&::iam::Iam::Stub::AccountPasskeyBind, bind, &empty),
                             "shared.request.required_field_missing", {{"field", "data"}}));
  for (const char* data : {"cred-1", "cred-2"}) {
    bind.set_data(data);
    ASSERT_TRUE(Do(&::iam::Iam::Stub::AccountPasskeyBind, bind, &empty).ok());
  }
  account = Get(bob);
  ASSERT_THAT(account.passkeys(), SizeIs(2));
  EXPECT_EQ(account.passkeys(0).device_id(), "device-7");
  // Compared with a fixed text, so the credential id must come out the same on each run. The
  // passkey's own id only has to differ between the two entries.
  EXPECT_EQ(account.passkeys(0).credential_id(),
            "d9b90742146dc28626b7ac4ea88a3e2edfa2ad73830cf226e4b327375a13dcf1");
  EXPECT_NE(account.passkeys(0).id(), account.passkeys(1).id());

  ::iam::PasskeyUnbind unbind;
  unbind.set_service_name("zerra");
  unbind.set_account_id(bob);
  // Unbinding goes by the passkey's own id, not by its credential or device id; both entries share
  // the device.
  unbind.set_passkey_id(account.passkeys(0).id());
  ASSERT_TRUE(Do(&::iam::Iam::Stub::AccountPasskeyUnbind, unbind, &empty).ok());
  account = Get(bob);
  ASSERT_THAT(account.passkeys(), SizeIs(1));
  // A different credential id from the one seen at this position before, so the entry that was
  // named is the one that went.
  EXPECT_EQ(account.passkeys(0).credential_id(),
            "eae75a514c751876c3e660a8dffaa206f88dc17800f52e4c08b7f0524c03a171");
  ASSERT_TRUE(Do(&::iam::Iam::Stub::AccountPasskeyUnbindAll, Id("zerra", bob), &empty).ok());
  EXPECT_THAT(Get(bob).passkeys(), SizeIs(0));
}

}  // namespace
}  // namespace zerra::testing::iam_test
