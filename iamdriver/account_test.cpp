// The account calls: the conversions of replies, the request each call sends, the
// failures it passes on, and the calls against the IAM stand-in's own behaviour.
#include "iamdriver/account.h"

#include <gmock/gmock.h>

#include "iamdriver/call_test_util.h"
#include "modules/uuid/uuid.h"

namespace zerra::iamdriver {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::Field;
using ::testing::IsEmpty;
using ::testing::Pair;
using ::testing::SizeIs;
using A = ::iam::Account;
using Call = testing::IamStandin::Call;
using testing::IamStandin;

// ---- conversions ----

TEST(AccountConversion, CodeResultsMethodsAndStates) {
  // Known wire values move up by one, so wire 0 comes out as 1 and wire 3 as 4, which leaves the
  // driver's 0 free to mean an unknown result. The last two rows lie outside the known range. A
  // conversion that added one without a range check would still pass for -1, which gives 0, but
  // would give 8 for the 7 and fail there.
  struct {
    int wire;
    structs::CodeSendResult want;
  } results[] = {{0, structs::CodeSendResultSentOrIgnored},
                 {1, structs::CodeSendResultCodeReturned},
                 {2, structs::CodeSendResultForbidden},
                 {3, structs::CodeSendResultCooldownRequired},
                 {7, structs::CodeSendResult{}},
                 {-1, structs::CodeSendResult{}}};
  // The streamed wire value names the failing row, since one expectation serves the whole table.
  for (const auto& c : results) EXPECT_EQ(protoCodeResultToResult(c.wire), c.want) << c.wire;

  ::iam::Code code;
  // A cooldown reply is used because it gives the wait a meaning: the wire carries a plain 60, and
  // the record must hold it as a duration of 60 seconds.
  code.set_result(::iam::Code::ResultCooldownRequired);
  code.set_next_allowed(60);
  code.set_code("123456");
  auto sent = protoCodeToResult(code);
  EXPECT_EQ(sent.Result, structs::CodeSendResultCooldownRequired);
  EXPECT_EQ(sent.NextAllowed, 60s);
  EXPECT_EQ(sent.Code, "123456");

  // Besides the three known methods, the table tries 0 and 4, the neighbours just outside the
  // range 1 to 3, so a bound that is off by one shows up.
  struct {
    int wire;
    std::string want;
  } methods[] = {{1, "old_password"}, {2, "email"}, {3, "sms"}, {0, ""}, {4, ""}, {9, ""}};
  for (const auto& c : methods) EXPECT_EQ(protoPasswordVerifyMethodToVerifyMethod(c.wire), c.want) << c.wire;
  // The way back is not a full inverse. An unknown wire method becomes the empty text, and the
  // empty text becomes the unspecified method, so a wire 9 would return as unspecified.
  struct {
    std::string method;
    A::PasswordVerifyMethod want;
  } texts[] = {
      {"old_password", A::PVM_OLD_PASSWORD}, {"email", A::PVM_EMAIL},       {"sms", A::PVM_SMS},
      {"SMS", A::PVM_UNSPECIFIED},           {"Email", A::PVM_UNSPECIFIED}, {"", A::PVM_UNSPECIFIED}};
  for (const auto& c : texts)
    EXPECT_EQ(verifyMethodToProtoPasswordVerifyMethod(c.method), c.want) << c.method;

  // The cast builds a state the conversion has no name for. It must end as unspecified, so a
  // caller needs no further case for states added to the protocol later.
  struct {
    A::PasswordFlowInitResult::State wire;
    structs::PasswordFlowInitState want;
  } states[] = {{A::PasswordFlowInitResult::STATE_METHOD_REQUIRED, structs::PasswordFlowInitMethodRequired},
                {A::PasswordFlowInitResult::STATE_NO_RECOVERY, structs::PasswordFlowInitNoRecovery},
                {A::PasswordFlowInitResult::STATE_UNSPECIFIED, structs::PasswordFlowInitUnspecified},
                {static_cast<A::PasswordFlowInitResult::State>(3), structs::PasswordFlowInitUnspecified}};
  for (const auto& c : states) {
    A::PasswordFlowInitResult init;
    init.set_state(c.wire);
    init.set_flow_token("flow");
    // One known method is followed by two that have no text. An unknown method must keep its place
    // with an empty name; dropping it would shorten the list and fail the three-element match
    // below.
    for (int m : {1, 0, 9}) {
      auto* method = init.add_methods();
      method->set_method(static_cast<A::PasswordVerifyMethod>(m));
      method->set_masked_target("t" + std::to_string(m));
      method->set_country_code("86");
    }
    auto start = protoPasswordFlowInitToStart(init);
    EXPECT_EQ(start.State, c.want) << c.wire;
    EXPECT_EQ(start.FlowToken, "flow");
    EXPECT_THAT(start.Methods, ElementsAre(Field(&structs::PasswordFlowMethod::Method, "old_password"),
                                           Field(&structs::PasswordFlowMethod::Method, ""),
                                           Field(&structs::PasswordFlowMethod::Method, "")));
    // The target was built from the wire number, so "t1" ties this entry to method 1 and proves
    // that name and target come from the same element.
    EXPECT_EQ(start.Methods[0].MaskedTarget, "t1");
    EXPECT_EQ(start.Methods[0].CountryCode, "86");
  }
}

// Checks the rounding and the units of the two time conversions, then follows a millisecond time
// through the reply that carries one.
TEST(AccountConversion, TimesFromSecondsAndMilliseconds) {
  // The same 1500 is read in both units: as milliseconds it is 1 s and 500,000,000 ns, as seconds
  // it is 1500 s. The negative row needs rounding down: -1500 ms is -2 s plus 500,000,000 ns.
  // Division that truncates towards zero would give -1 s and a negative remainder.
  struct {
    Time got, want;
  } cases[] = {
      {timeFromUnixMillis(1500), Time::FromUnix(1, 500'000'000)},
      {timeFromUnixSeconds(1500), Time::FromUnix(1500)},
      {timeFromUnixMillis(86'400'000), timeFromUnixSeconds(86'400)},
      {timeFromUnixMillis(-1500), Time::FromUnix(-2, 500'000'000)},
      {timeFromUnixSeconds(0), Time::FromUnix(0)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.got, c.want) << c.got.RFC3339Nano();
    EXPECT_EQ(c.got.Offset(), c.want.Local().Offset());  // shown at the host's offset for that instant
    EXPECT_FALSE(c.got.IsZero());                        // a wire 0 is the epoch
  }
  // The fraction counts forward from the lower second even before the epoch, so -1.5 s shows half
  // a second as a positive part.
  EXPECT_EQ(timeFromUnixMillis(-1500).Nanosecond(), 500'000'000);

  A::PasswordFlowInspectResult wire;
  // This expiry is in milliseconds, while an account's creation and update times are in seconds.
  // Using the wrong conversion here would give 1500 s in place of 1.5 s.
  wire.set_expire_at(1500);
  wire.set_pending_method(A::PVM_SMS);
  wire.set_attempts_remaining(4);
  auto inspect = protoPasswordFlowInspectToResult(wire);
  EXPECT_EQ(inspect.ExpireAt, Time::FromUnix(1, 500'000'000));
  EXPECT_EQ(inspect.PendingMethod, "sms");
  EXPECT_EQ(inspect.AttemptsRemaining, 4);
  // The phone was not set on the wire. The record has no way to say that it is absent, so callers
  // see two empty texts.
  EXPECT_TRUE(inspect.Phone.CountryCode.empty() && inspect.Phone.Number.empty());
}

// Shows how missing parts look to a caller: times become the epoch, the phone becomes an empty
// record, the linked accounts and the LDAP record test as false, and the lists are empty.
TEST(AccountConversion, AccountWithoutOptionalParts) {
  A wire;
  wire.set_id("id-1");
  auto a = protoAccountToAccount(wire);
  EXPECT_EQ(a.ID, "id-1");
  // An unset wire number reads as 0, and 0 is converted like any other second, so a missing
  // creation time cannot be told from the epoch.
  EXPECT_EQ(a.TimeInfo.CreatedAt, Time::FromUnix(0));
  EXPECT_TRUE(a.Phone.CountryCode.empty() && a.Phone.Number.empty());
  EXPECT_FALSE(a.WeChat || a.Apple || a.Google || a.LDAPInfo);
  EXPECT_THAT(a.Passkeys, IsEmpty());
  EXPECT_THAT(a.Devices, IsEmpty());
  EXPECT_THAT(a.Groups, IsEmpty());
}

// Fills the account with values that differ from field to field where a mix-up is likely, converts
// it once, and then reuses the same message as the first element of a list.
TEST(AccountConversion, AccountWithEveryPart) {
  A wire;
  // Both account times are whole seconds. The 86400 set next is checked below against 86,400,000
  // ms, which would not match if it had been read as milliseconds.
  wire.set_created_at(1500);
  wire.set_updated_at(86400);
  wire.set_id("id-1");
  wire.set_username("alice");
  wire.set_username_modified(true);
  wire.set_metadata("{}");
  wire.set_password(true);
  wire.set_totp(true);
  wire.mutable_phone()->set_country_code("86");
  wire.mutable_phone()->set_number("138");
  wire.set_email("a@example.org");
  wire.mutable_wechat()->set_bound(true);
  wire.mutable_wechat()->set_nickname("wx");
  wire.mutable_wechat()->set_head_img_url("img");
  // The bound flag of this part is left unset on purpose for the check below: a part can be
  // present and still not be bound.
  wire.mutable_apple()->set_email("a@icloud");
  wire.mutable_apple()->set_is_private_email(true);
  wire.mutable_google()->set_name("Alice");
  wire.mutable_google()->set_picture("pic");
  wire.mutable_google()->set_email_verified(true);
  // The IDs are added in descending order so that a conversion that sorts them would be caught.
  // The prefixes "dev-" and "cred-" make a swap between the three ID fields visible.
  for (const char* id : {"pk-2", "pk-1"}) {
    auto* p = wire.add_passkeys();
    p->set_id(id);
    p->set_device_id(std::string("dev-") + id);
    p->set_credential_id(std::string("cred-") + id);
  }
  wire.set_mfa_enabled(true);
  // Again out of alphabetical order, because the groups must keep the order of the wire.
  wire.add_groups("b");
  wire.add_groups("a");
  ::iam::Device device;
  // The device's own ID differs from the key "device-1" it is filed under below. The conversion
  // must keep both, the key for the map and this ID inside the record.
  device.set_id("phone-of-alice");
  auto* info = device.mutable_info();
  // Category, type and language travel as numbers and come out as the driver's enums: category 2
  // is expected as a phone, type 3 as an Android phone and language 2 as ZH.
  info->set_category(2);
  info->set_type(3);
  info->set_os("android");
  info->set_language(2);
  info->set_name("n");
  info->set_model("m");
  info->set_serial_number("s");
  info->set_version("v-10");
  info->set_push_token("p-8");
  info->set_metadata("m-9");
  (*wire.mutable_devices())["device-1"] = device;
  ::iam::Device bare;
  // Only the ID is set, so this device has no info part at all. The conversion must still produce
  // an entry for it.
  bare.set_id("bare");
  (*wire.mutable_devices())["device-2"] = bare;
  auto* ldap = wire.mutable_ldap_info();
  ldap->set_id(1001);
  ldap->set_gid_number(100);
  ldap->set_login_shell("/bin/sh");
  ldap->set_shadow_max(99999);
  ldap->set_samba_sid("S-1");
  (*ldap->mutable_others())["mail"].add_values("x@y");
  (*ldap->mutable_others())["mail"].add_values("z@y");

  auto a = protoAccountToAccount(wire);
  EXPECT_EQ(a.TimeInfo.CreatedAt, Time::FromUnix(1500));
  // Written through the millisecond conversion so that the two units check each other: 86400 s and
  // 86,400,000 ms are the same instant.
  EXPECT_EQ(a.TimeInfo.UpdatedAt, timeFromUnixMillis(86'400'000));
  EXPECT_EQ(a.Username, "alice");
  EXPECT_TRUE(a.UsernameModified && a.Password && a.Totp && a.MfaEnabled);
  EXPECT_EQ(a.Metadata, "{}");
  EXPECT_EQ(a.Phone.CountryCode, "86");
  EXPECT_EQ(a.Phone.Number, "138");
  EXPECT_EQ(a.Email, "a@example.org");
  // The parts are dereferenced right after this, so the test has to stop here if one of them is
  // missing.
  ASSERT_TRUE(a.WeChat && a.Apple && a.Google);
  EXPECT_TRUE(a.WeChat->Bound);
  EXPECT_EQ(a.WeChat->HeadImgURL, "img");
  // The part exists but its flag was never set, so the flag has to come from the message and not
  // from the presence of the part.
  EXPECT_FALSE(a.Apple->Bound);
  EXPECT_TRUE(a.Apple->IsPrivateEmail);
  EXPECT_EQ(a.Google->Picture, "pic");
  EXPECT_TRUE(a.Google->EmailVerified);
  ASSERT_THAT(a.Passkeys, SizeIs(2));
  // The first passkey on the wire is still the first here, although "pk-1" would sort before it.
  EXPECT_EQ(a.Passkeys[0].ID, "pk-2");
  EXPECT_EQ(a.Passkeys[0].DeviceID, "dev-pk-2");
  EXPECT_EQ(a.Passkeys[0].CredentialID, "cred-pk-2");
  EXPECT_THAT(a.Groups, ElementsAre("b", "a"));
  ASSERT_THAT(a.Devices, SizeIs(2));
  // The lookup uses the map key, and the next line then finds the other name, the device's own ID,
  // in the record.
  const structs::Device& d = a.Devices.at("device-1");
  EXPECT_EQ(d.ID, "phone-of-alice");
  EXPECT_EQ(d.Category, structs::DeviceCategory::DeviceCategoryPhone);
  EXPECT_EQ(d.Type, structs::DeviceType::DeviceTypePhoneAndroid);
  EXPECT_EQ(d.Language, structs::DeviceLanguage::DeviceLanguageZH);
  EXPECT_EQ(d.OS, "android");
  EXPECT_EQ(d.SerialNumber, "s");
  EXPECT_EQ(d.Version, "v-10");
  EXPECT_EQ(d.PushToken, "p-8");
  EXPECT_EQ(d.Metadata, "m-9");
  const structs::Device& b = a.Devices.at("device-2");  // no info: an empty DeviceInfo
  EXPECT_EQ(b.ID, "bare");
  // The missing info reads as a message of defaults, so the category is the enum's zero value and
  // the texts are empty.
  EXPECT_EQ(b.Category, structs::DeviceCategory{});
  EXPECT_TRUE(b.Name.empty() && b.Version.empty() && b.PushToken.empty());
  ASSERT_TRUE(a.LDAPInfo);
  EXPECT_EQ(a.LDAPInfo->ID, 1001u);
  EXPECT_EQ(a.LDAPInfo->GIDNumber, 100u);
  EXPECT_EQ(a.LDAPInfo->LoginShell, "/bin/sh");
  EXPECT_EQ(a.LDAPInfo->ShadowMax, 99999);
  EXPECT_EQ(a.LDAPInfo->SambaSID, "S-1");
  // Both values were added under the one key "mail". They must arrive as a single entry with two
  // values in the order they were added.
  EXPECT_THAT(a.LDAPInfo->Others, ElementsAre(Pair("mail", ElementsAre("x@y", "z@y"))));

  ::iam::Accounts list;
  *list.add_accounts() = wire;
  // The second account has the lower ID, so a list that was sorted by ID would come back reversed.
  list.add_accounts()->set_id("id-0");
  auto all = protoAccountsToAccounts(list);
  ASSERT_THAT(all, SizeIs(2));
  EXPECT_EQ(all[0].ID, "id-1");
  EXPECT_EQ(all[1].ID, "id-0");
}

// Sends an LDAP record to the message and back through the account conversion. The two directions
// are separate code, so a field left out of either one is lost on the way.
TEST(AccountConversion, LdapInfoToTheWireAndBack) {
  // The members must be named in the order they are declared, as the language requires of
  // designated initializers. The -1 checks that a negative warning time survives, and the key
  // "empty" checks an entry without values.
  structs::AccountLDAPInfo info{.PosixAccountEnabled = true,
                                .ID = 1001,
                                .GIDNumber = 100,
                                .LoginShell = "/bin/bash",
                                .HomeDirectory = "/home/a",
                                .ShadowAccountEnabled = true,
                                .ShadowWarning = -1,
                                .ShadowMax = 90,
                                .SambaSamAccountEnabled = true,
                                .SambaSID = "S-1-5",
                                .SambaNTPassword = "nt",
                                .SambaLMPassword = "lm",
                                .SambaAccountFlags = "[U]",
                                .Others = {{"mail", {"a@x", "b@x"}}, {"empty", {}}}};
  A wire;
  // Taking the mutable part creates it in the account, which is what makes the conversion back see
  // an LDAP record at all.
  ldapInfoToProto(info, wire.mutable_ldap_info());
  EXPECT_EQ(wire.ldap_info().samba_nt_password(), "nt");
  EXPECT_EQ(wire.ldap_info().shadow_warning(), -1);
  // Two entries are needed although one has no values. If the request side only created a key when
  // it had a value to add, "empty" would vanish and this would be 1.
  ASSERT_EQ(wire.ldap_info().others().size(), 2u);
  auto back = protoAccountToAccount(wire).LDAPInfo;
  ASSERT_TRUE(back);
  EXPECT_EQ(back->HomeDirectory, "/home/a");
  EXPECT_EQ(back->SambaLMPassword, "lm");
  EXPECT_EQ(back->SambaAccountFlags, "[U]");
  EXPECT_TRUE(back->PosixAccountEnabled && back->ShadowAccountEnabled && back->SambaSamAccountEnabled);
  // Compares the whole map, so both keys, the order of the two addresses and the empty list have
  // to survive the round trip.
  EXPECT_EQ(back->Others, info.Others);

  // A default record must not invent entries.
  A::LdapInfo none;
  ldapInfoToProto(structs::AccountLDAPInfo{}, &none);
  EXPECT_EQ(none.others().size(), 0u);
}

// ---- calls ----

using AccountCallTest = StandinCallTest;

// Each row: the operation, scripted to fail, and the request it must send.
TEST_F(AccountCallTest, RequestsAndFailures) {
  // The row lambdas below capture by reference and run only in the check near the end of the test.
  // This reference and the records declared next must therefore stay in this outer scope and must
  // not change in between.
  Instance& i = *inst_;
  // The country code comes first and the number second. Two different texts make a swap between
  // them visible in the requests.
  const structs::Phone phone{"86", "138"};
  const structs::AccountLDAPInfo ldap{.ID = 7, .LoginShell = "/bin/sh", .Others = {{"mail", {"a@x"}}}};
  // Covers a record that is present but has no further entries, in contrast to a null pointer,
  // where the request has no LDAP part.
  const structs::AccountLDAPInfo ldapNoOthers{.ID = 8};

  // The expected request when both pointers are null: neither the phone nor the LDAP part is set,
  // yet the phone code is still sent. The flag for the phone check stays false while the one for
  // the email check is true, so exchanging the two flags would be noticed.
  A::CreateNormal createBare;
  createBare.set_service_name("s");
  createBare.set_username("u");
  createBare.set_metadata("md");
  createBare.set_password("pw");
  createBare.set_email("e@x");
  createBare.set_email_code("ec");
  createBare.set_skip_email_validation(true);
  createBare.set_phone_code("pc");
  // A message is copied by value, so the additions below leave the bare request as it was.
  A::CreateNormal createFull = createBare;
  createFull.set_skip_phone_validation(true);
  createFull.mutable_phone()->set_country_code("86");
  createFull.mutable_phone()->set_number("138");
  createFull.mutable_ldap_info()->set_id(7);
  createFull.mutable_ldap_info()->set_login_shell("/bin/sh");
  (*createFull.mutable_ldap_info()->mutable_others())["mail"].add_values("a@x");
  // Starts from the bare request again, because this row has an LDAP record but no phone.
  A::CreateNormal createNoOthers = createBare;
  createNoOthers.mutable_ldap_info()->set_id(8);

  // Builds the expected request by hand and not with the driver's own helper, so an error in that
  // helper cannot hide itself by appearing on both sides.
  auto id = [](std::string service, std::string account) {
    A::Id m;
    m.set_service_name(service);
    m.set_id(account);
    return m;
  };
  // The flag exists because a phone that is absent and a phone that is empty are different
  // messages. The flow start leaves the phone out, unlike the lookup of an account, which sends an
  // empty one.
  auto flowInit = [](bool withPhone, std::string cc, std::string number) {
    A::PasswordFlowInit m;
    m.set_service_name("s");
    m.set_account_id("a");
    m.set_username("u");
    m.set_email("e");
    if (withPhone) {
      m.mutable_phone()->set_country_code(cc);
      m.mutable_phone()->set_number(number);
    }
    return m;
  };

  // Several blocks below push a row and then change the same message for the next one. Each row
  // needs the request as it stood when the row was pushed, so set the fields before the push that
  // belongs to them.
  std::vector<RequestRow> rows;
  {
    A::PhoneValidate m;
    m.set_service_name("s");
    m.set_send_when_exist_only(true);
    m.set_country_code("86");
    m.set_number("138");
    rows.push_back({"phone code", Call::AccountPhoneCodeSend,
                    [&] { return errorOf(i.AccountPhoneCodeSend("s", "86", "138", true)); }, msg(m)});
  }
  {
    A::EmailValidate m;
    m.set_service_name("s");
    m.set_send_when_exist_only(true);
    m.set_email("e@x");
    rows.push_back({"email code", Call::AccountEmailCodeSend,
                    [&] { return errorOf(i.AccountEmailCodeSend("s", "e@x", true)); }, msg(m)});
  }
  rows.push_back({"create without phone and ldap", Call::AccountCreateNormal,
                  [&] {
                    return errorOf(i.AccountCreateNormal("s", "u", "md", nullptr, "pw", "e@x", "ec", true,
                                                         nullptr, "pc", false));
                  },
                  msg(createBare)});
  // Same call with both pointers set and both skip flags true, so the request must gain exactly
  // the parts that were added to the full message.
  rows.push_back({"create with phone and ldap", Call::AccountCreateNormal,
                  [&] {
                    return errorOf(i.AccountCreateNormal("s", "u", "md", &ldap, "pw", "e@x", "ec", true,
                                                         &phone, "pc", true));
                  },
                  msg(createFull)});
  rows.push_back({"create with ldap without others", Call::AccountCreateNormal,
                  [&] {
                    return errorOf(i.AccountCreateNormal("s", "u", "md", &ldapNoOthers, "pw", "e@x", "ec",
                                                         true, nullptr, "pc", false));
                  },
                  msg(createNoOthers)});
  {
    A::CreateSpecial m;
    // The special creation wraps the request of the normal one and adds a type and a key. Reusing
    // the full message requires that the two calls fill the account part in the same way.
    m.set_account_type(AccountTypeMaintainer);
    m.set_special_key("key");
    *m.mutable_account_info() = createFull;
    rows.push_back({"create special", Call::AccountCreateSpecial,
                    [&] {
                      return errorOf(i.AccountCreateSpecial(AccountTypeMaintainer, "key", "s", "u", "md",
                                                            &ldap, "pw", "e@x", "ec", true, &phone, "pc",
                                                            true));
                    },
                    msg(m)});
  }
  // This call has no value to return, only an error, so its result goes into the row directly.
  // Calls that return a value pass through errorOf first.
  rows.push_back({"add to service", Call::AccountAddToService,
                  [&] { return i.AccountAddToService("s", "a"); }, msg(id("s", "a"))});
  rows.push_back(
      {"delete", Call::AccountDelete, [&] { return i.AccountDelete("s", "a"); }, msg(id("s", "a"))});
  rows.push_back(
      {"exists", Call::AccountExists, [&] { return errorOf(i.AccountExists("s", "a")); }, msg(id("s", "a"))});
  {
    A::GetReq m;
    m.set_service_name("s");
    m.set_id("a");
    // Creates an empty phone without setting anything in it. The lookup sends this part even when
    // the caller gives no phone, so the expected request needs it too.
    m.mutable_phone();
    rows.push_back({"get by id", Call::AccountGet,
                    [&] { return errorOf(i.AccountGet("s", "a", "", "", "", "")); }, msg(m)});
    // The message is reused, so the ID of the row before has to be emptied; the call below passes
    // an empty ID and looks up by the other keys.
    m.set_id("");
    m.set_username("u");
    m.set_email("e");
    m.mutable_phone()->set_country_code("86");
    m.mutable_phone()->set_number("138");
    rows.push_back({"get by every key", Call::AccountGet,
                    [&] { return errorOf(i.AccountGet("s", "", "u", "86", "138", "e")); }, msg(m)});
  }
  {
    A::ListReq m;
    m.set_service_name("s");
    // Listing also sends the phone part when no phone filter is given.
    m.mutable_phone();
    rows.push_back(
        {"list", Call::AccountList, [&] { return errorOf(i.AccountList("s", "", "", "", "")); }, msg(m)});
    m.set_username("u");
    m.set_email("e");
    // A number without a country code is a valid filter and is sent as it is, with the code left
    // empty.
    m.mutable_phone()->set_number("138");
    rows.push_back({"list by filters", Call::AccountList,
                    [&] { return errorOf(i.AccountList("s", "u", "", "138", "e")); }, msg(m)});
  }
  {
    A::ListByIDsReq m;
    m.set_service_name("s");
    // The IDs are out of order so that a driver that sorted them before sending would fail this
    // row.
    m.add_ids("b");
    m.add_ids("a");
    rows.push_back({"list by ids", Call::AccountListByIDs,
                    [&] {
                      return errorOf(i.AccountListByIDs("s", {"b", "a"}));
                    },
                    msg(m)});
  }
  {
    A::Rename m;
    m.set_service_name("s");
    m.set_id("a");
    m.set_new_username("n");
    rows.push_back({"rename", Call::AccountRename, [&] { return i.AccountRename("s", "a", "n"); }, msg(m)});
  }
  {
    A::UpdatePhone m;
    m.set_service_name("s");
    m.set_id("a");
    // A removal is sent as an empty phone together with the skip flag. The part itself is present
    // in the request.
    m.mutable_phone();
    m.set_skip_phone_validation(true);
    rows.push_back({"phone removed", Call::AccountPhoneUpdate,
                    [&] { return i.AccountPhoneUpdate("s", "a", "", "", "", true); }, msg(m)});
    m.mutable_phone()->set_country_code("86");
    m.mutable_phone()->set_number("138");
    m.set_phone_code("pc");
    // The flag was true for the removal above and has to be cleared, since the second row passes
    // false.
    m.set_skip_phone_validation(false);
    rows.push_back({"phone", Call::AccountPhoneUpdate,
                    [&] { return i.AccountPhoneUpdate("s", "a", "86", "138", "pc", false); }, msg(m)});
  }
  {
    A::UpdateEmail m;
    m.set_service_name("s");
    m.set_id("a");
    m.set_email("e@x");
    m.set_email_code("ec");
    m.set_skip_email_validation(true);
    rows.push_back({"email", Call::AccountEmailUpdate,
                    [&] { return i.AccountEmailUpdate("s", "a", "e@x", "ec", true); }, msg(m)});
  }
  {
    A::UpdateWeChat m;
    m.set_service_name("s");
    m.set_id("a");
    // As with the phone, a removal keeps the part in the request and leaves its fields empty.
    m.mutable_wechat();
    rows.push_back({"wechat removed", Call::AccountWeChatUpdate,
                    [&] { return i.AccountWeChatUpdate("s", "a", "", ""); }, msg(m)});
    m.mutable_wechat()->set_app_id("app");
    m.mutable_wechat()->set_code("code");
    rows.push_back({"wechat", Call::AccountWeChatUpdate,
                    [&] { return i.AccountWeChatUpdate("s", "a", "app", "code"); }, msg(m)});
  }
  {
    A::UpdateApple m;
    m.set_service_name("s");
    m.set_id("a");
    m.set_apple_id_token("t");
    rows.push_back(
        {"apple", Call::AccountAppleUpdate, [&] { return i.AccountAppleUpdate("s", "a", "t"); }, msg(m)});
  }
  {
    A::UpdateGoogle m;
    m.set_service_name("s");
    m.set_id("a");
    m.set_google_id_token("t");
    rows.push_back(
        {"google", Call::AccountGoogleUpdate, [&] { return i.AccountGoogleUpdate("s", "a", "t"); }, msg(m)});
  }
  {
    A::LdapInfoUpdate m;
    m.set_service_name("s");
    m.set_id("a");
    // Pushed before the info is filled in: a null pointer must leave the part out. The next row
    // sets it and shows the request for a real record.
    rows.push_back({"ldap none", Call::AccountLdapInfoUpdate,
                    [&] { return i.AccountLDAPInfoUpdate("s", "a", nullptr); }, msg(m)});
    *m.mutable_info() = createFull.ldap_info();
    rows.push_back({"ldap", Call::AccountLdapInfoUpdate,
                    [&] { return i.AccountLDAPInfoUpdate("s", "a", &ldap); }, msg(m)});
  }
  {
    A::UpdateMetadata m;
    m.set_service_name("s");
    m.set_id("a");
    m.set_metadata("md");
    rows.push_back({"metadata", Call::AccountMetadataUpdate,
                    [&] { return i.AccountMetadataUpdate("s", "a", "md"); }, msg(m)});
  }
  {
    A::SetPassword m;
    m.set_service_name("s");
    m.set_id("a");
    m.set_new_password("pw");
    m.set_allow_overwrite(true);
    rows.push_back({"password", Call::AccountPasswordSet,
                    [&] { return i.AccountPasswordSet("s", "a", "pw", true); }, msg(m)});
  }
  {
    ::iam::PasskeyChallengeReq m;
    m.set_service_name("s");
    m.set_domain("d");
    m.set_account_id("a");
    rows.push_back({"passkey challenge", Call::AccountPasskeyBindChallengeGet,
                    [&] { return errorOf(i.AccountPasskeyBindChallengeGet("s", "d", "a")); }, msg(m)});
  }
  {
    ::iam::PasskeyRequest m;
    // The call takes six texts in a row, which the compiler cannot tell apart. Six different
    // values catch two arguments that have changed places.
    m.set_service_name("s");
    m.set_domain("d");
    m.set_account_id("a");
    m.set_session_id("sid");
    m.set_device_id("dev");
    m.set_data("data");
    rows.push_back({"passkey bind", Call::AccountPasskeyBind,
                    [&] { return i.AccountPasskeyBind("s", "d", "a", "sid", "dev", "data"); }, msg(m)});
  }
  {
    ::iam::PasskeyUnbind m;
    m.set_service_name("s");
    m.set_account_id("a");
    m.set_passkey_id("pk");
    rows.push_back({"passkey unbind", Call::AccountPasskeyUnbind,
                    [&] { return i.AccountPasskeyUnbind("s", "a", "pk"); }, msg(m)});
  }
  rows.push_back({"passkey unbind all", Call::AccountPasskeyUnbindAll,
                  [&] { return i.AccountPasskeyUnbindAll("s", "a"); }, msg(id("s", "a"))});
  // With both halves of the phone empty the part is left out. The two rows after it show that
  // either half alone is enough to send it, with the other half empty.
  rows.push_back({"flow init without phone", Call::AccountPasswordFlowInit,
                  [&] { return errorOf(i.AccountPasswordFlowInit("s", "a", "u", "e", "", "")); },
                  msg(flowInit(false, "", ""))});
  rows.push_back({"flow init with a number alone", Call::AccountPasswordFlowInit,
                  [&] { return errorOf(i.AccountPasswordFlowInit("s", "a", "u", "e", "", "138")); },
                  msg(flowInit(true, "", "138"))});
  rows.push_back({"flow init with a country code alone", Call::AccountPasswordFlowInit,
                  [&] { return errorOf(i.AccountPasswordFlowInit("s", "a", "u", "e", "86", "")); },
                  msg(flowInit(true, "86", ""))});
  {
    A::PasswordFlowSendCode m;
    m.set_service_name("s");
    m.set_flow_token("ft");
    // The caller names the method by text, and the request carries the enum value.
    m.set_method(A::PVM_SMS);
    rows.push_back({"flow send code", Call::AccountPasswordFlowSendCode,
                    [&] { return errorOf(i.AccountPasswordFlowSendCode("s", "ft", "sms")); }, msg(m)});
    // A text in the wrong case is not refused by the driver. It goes out as the unspecified
    // method, and the answer is left to the server.
    m.set_method(A::PVM_UNSPECIFIED);
    rows.push_back({"flow send code, capitals", Call::AccountPasswordFlowSendCode,
                    [&] { return errorOf(i.AccountPasswordFlowSendCode("s", "ft", "SMS")); }, msg(m)});
  }
  {
    A::PasswordFlowVerify m;
    m.set_service_name("s");
    m.set_flow_token("ft");
    // The code and the old password travel in the same request whichever of them the flow needs; a
    // caller leaves the other one empty.
    m.set_code("c");
    m.set_old_password("op");
    rows.push_back({"flow verify", Call::AccountPasswordFlowVerify,
                    [&] { return i.AccountPasswordFlowVerify("s", "ft", "c", "op"); }, msg(m)});
  }
  {
    A::PasswordFlowComplete m;
    m.set_service_name("s");
    m.set_flow_token("ft");
    m.set_new_password("np");
    rows.push_back({"flow complete", Call::AccountPasswordFlowComplete,
                    [&] { return i.AccountPasswordFlowComplete("s", "ft", "np"); }, msg(m)});
  }
  {
    A::PasswordFlowInspect m;
    m.set_service_name("s");
    m.set_flow_token("ft");
    rows.push_back({"flow inspect", Call::AccountPasswordFlowInspect,
                    [&] { return errorOf(i.AccountPasswordFlowInspect("s", "ft")); }, msg(m)});
  }

  // Runs the collected rows, so rows pushed after this line would not be checked.
  CheckRequests(*iam_, rows);

  // An id-only GetReq still carries an empty phone on the wire.
  ASSERT_TRUE(errorOf(i.AccountGet("s", "a", "", "", "", "")));
  auto get = iam_->LastRequest<Call::AccountGet>();
  ASSERT_TRUE(get);
  // The length has to be given because the text ends in a zero byte, where a plain literal would
  // be cut to 7 characters. The literal is split before the "a" because that letter is also a hex
  // digit and would otherwise be read as part of the escape in front of it.
  EXPECT_EQ(get->SerializeAsString(), std::string("\x0a\x01s\x12\x01"
                                                  "a\x22\x00",
                                                  8));
}

TEST_F(AccountCallTest, FailuresCarryNoValue) {
  iam_->SetScript(Call::AccountPasswordFlowInspect,
                  iam_->FailWith("shared.resource.not_found", "gone", {{"k", "v"}}));
  auto inspect = inst_->AccountPasswordFlowInspect("zerra", "flow");
  ASSERT_FALSE(inspect.has_value());
  EXPECT_TRUE(IsError(inspect.error(), "shared.resource.not_found", {{"k", "v"}}, "gone"));
  // The stand-in's own refusal passes through the same way.
  auto missing = inst_->AccountExists("nope", alice_);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(IsError(missing.error(), "shared.service.not_found", {{"service", "nope"}}))
      << missing.error().Message();
}

// Scripts fixed replies and checks what the driver makes of them. The replies stand for
// themselves, so the flow token "ft" need not belong to a flow that was started.
TEST_F(AccountCallTest, RepliesThroughScripts) {
  ::iam::Code code;
  code.set_result(::iam::Code::ResultCodeReturned);
  code.set_code("654321");
  code.set_next_allowed(60);
  iam_->SetScript(Call::AccountPhoneCodeSend, IamStandin::Reply(code));
  auto sent = inst_->AccountPhoneCodeSend("zerra", "86", "138", false);
  ASSERT_TRUE(sent) << sent.error().Message();
  EXPECT_EQ(sent->Result, structs::CodeSendResultCodeReturned);
  EXPECT_EQ(sent->Code, "654321");
  EXPECT_EQ(sent->NextAllowed, 60s);

  A::PasswordFlowSendCodeResult flowSent;
  // A result the driver does not know must not make the call fail. The caller gets a value whose
  // result is 0, with the waiting time still filled in.
  flowSent.set_result(static_cast<::iam::Code::Result>(7));
  flowSent.set_next_allowed(5);
  iam_->SetScript(Call::AccountPasswordFlowSendCode, IamStandin::Reply(flowSent));
  auto flow = inst_->AccountPasswordFlowSendCode("zerra", "ft", "email");
  ASSERT_TRUE(flow) << flow.error().Message();
  EXPECT_EQ(flow->Result, structs::CodeSendResult{});
  EXPECT_EQ(flow->NextAllowed, 5s);

  A::PasswordFlowInspectResult inspect;
  inspect.set_account_id("a");
  inspect.set_verified(true);
  // Milliseconds again, so the expected expiry is 1 s and 500,000,000 ns.
  inspect.set_expire_at(1500);
  inspect.mutable_phone()->set_country_code("86");
  inspect.add_methods()->set_method(A::PVM_EMAIL);
  iam_->SetScript(Call::AccountPasswordFlowInspect, IamStandin::Reply(inspect));
  auto got = inst_->AccountPasswordFlowInspect("zerra", "ft");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->AccountID, "a");
  EXPECT_TRUE(got->Verified);
  EXPECT_EQ(got->ExpireAt, Time::FromUnix(1, 500'000'000));
  EXPECT_EQ(got->Phone.CountryCode, "86");
  EXPECT_THAT(got->Methods, ElementsAre(Field(&structs::PasswordFlowMethod::Method, "email")));

  ::iam::Accounts accounts;
  accounts.add_accounts()->set_id("b");
  accounts.add_accounts()->set_id("a");
  iam_->SetScript(Call::AccountListByIDs, IamStandin::Reply(accounts));
  // The request asks for "a" and then "b", while the reply holds "b" first. The driver passes on
  // the order of the reply, so callers cannot match results to requested IDs by position.
  auto list = inst_->AccountListByIDs("zerra", {"a", "b"});
  ASSERT_TRUE(list) << list.error().Message();
  EXPECT_THAT(*list, ElementsAre(Field(&structs::Account::ID, "b"), Field(&structs::Account::ID, "a")));
}

// Follows one account through its life: it is looked up, found missing, created, added to a second
// service, and removed from that service again. Each step relies on the one before it.
TEST_F(AccountCallTest, StartUpPattern) {
  // The arguments after the service are the ID, the username, the country code, the number and the
  // email; here only the username is given.
  auto missing = inst_->AccountGet("zerra", "", "admin", "", "", "");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsError(missing.error(), "shared.account.not_found")) << missing.error().Message();

  auto created =
      inst_->AccountCreateNormal("zerra", "admin", "", nullptr, "secret-pw", "", "", true, nullptr, "", true);
  ASSERT_TRUE(created) << created.error().Message();
  EXPECT_TRUE(uuid::StringToUUID(created->ID).has_value()) << created->ID;
  EXPECT_EQ(created->Username, "admin");
  EXPECT_TRUE(created->Password);
  // Creation times travel as whole seconds, so this equality holds only while the test clock
  // stands on a full second.
  EXPECT_EQ(created->TimeInfo.CreatedAt, clock_.Now());
  // An error tests as true when something failed, so asserting false means that the call
  // succeeded. The same reading applies to the other calls that return only an error.
  ASSERT_FALSE(inst_->AccountAddToService("echo", created->ID));

  auto listed = inst_->AccountList("echo", "", "", "", "");
  ASSERT_TRUE(listed) << listed.error().Message();
  // Matches the complete list, so the second service must hold no accounts before this one is
  // added.
  EXPECT_THAT(*listed, ElementsAre(Field(&structs::Account::ID, created->ID)));
  auto got = inst_->AccountGet("zerra", created->ID, "", "", "", "");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Username, "admin");
  auto exists = inst_->AccountExists("echo", created->ID);
  ASSERT_TRUE(exists);
  // There are two layers: the result itself says whether the call worked, and the value inside it
  // says whether the account exists. Testing only the outer one would pass for a missing account.
  EXPECT_TRUE(*exists);
  // Both the removal and the check after it name the second service; the account is not looked up
  // in the first service again.
  ASSERT_FALSE(inst_->AccountDelete("echo", created->ID));
  exists = inst_->AccountExists("echo", created->ID);
  ASSERT_TRUE(exists);
  EXPECT_FALSE(*exists);
}

// A second code asked for too early is answered with a waiting time, and the code sent first can
// still be used to create an account.
TEST_F(AccountCallTest, CodesWithCooldownAndCreationWithTheCode) {
  const std::string kEmail = "carol@example.org";
  auto first = inst_->AccountEmailCodeSend("zerra", kEmail, false);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->Result, structs::CodeSendResultSentOrIgnored);
  // With 20 s gone and 40 s reported as left, the wait between two codes comes to 60 s. The
  // refusal arrives as a normal value, not as an error.
  clock_.Advance(20s);
  auto again = inst_->AccountEmailCodeSend("zerra", kEmail, false);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(again->Result, structs::CodeSendResultCooldownRequired);
  EXPECT_EQ(again->NextAllowed, 40s);

  // Sent without moving the clock, while the email address is still waiting. The wait of one
  // target does not hold back another.
  auto phone = inst_->AccountPhoneCodeSend("zerra", "86", "13900000000", false);
  ASSERT_TRUE(phone) << phone.error().Message();
  EXPECT_EQ(phone->Result, structs::CodeSendResultSentOrIgnored);
  // Messages to a phone are filed under the country code, a space and the number.
  EXPECT_THAT(iam_->Outbox("86 13900000000"), SizeIs(1));

  auto outbox = iam_->Outbox(kEmail);
  // One message only: the request refused during the wait must not have sent a second code.
  ASSERT_THAT(outbox, SizeIs(1));
  // The email check is not skipped here, so the creation depends on the code taken from the
  // outbox. The phone check is skipped because no phone is given.
  auto created = inst_->AccountCreateNormal("zerra", "carol", "", nullptr, "", kEmail, outbox[0].code, false,
                                            nullptr, "", true);
  ASSERT_TRUE(created) << created.error().Message();
  EXPECT_EQ(created->Email, kEmail);
}

// Walks through a reset in its required order, from start to code, verification and new password,
// with the token of the start carried along. A second flow then proves which password is in force.
TEST_F(AccountCallTest, PasswordResetSteps) {
  auto start = inst_->AccountPasswordFlowInit("zerra", "", "dave", "", "", "");
  ASSERT_TRUE(start) << start.error().Message();
  EXPECT_EQ(start->State, structs::PasswordFlowInitMethodRequired);
  ASSERT_FALSE(start->FlowToken.empty());
  std::vector<std::string> methods;
  for (const auto& m : start->Methods) methods.push_back(m.Method);
  // The order of the methods does not matter here, only that these three are offered and no
  // others.
  EXPECT_THAT(methods, ::testing::UnorderedElementsAre("old_password", "email", "sms"));

  auto sent = inst_->AccountPasswordFlowSendCode("zerra", start->FlowToken, "email");
  ASSERT_TRUE(sent) << sent.error().Message();
  EXPECT_EQ(sent->Result, structs::CodeSendResultSentOrIgnored);
  auto outbox = iam_->Outbox("dave@example.org");
  ASSERT_THAT(outbox, SizeIs(1));
  const std::string code = outbox.back().code;

  // Picks a code that is certain to be wrong: it sends "000000", unless that happens to be the
  // real code, and then "111111".
  Err wrong =
      inst_->AccountPasswordFlowVerify("zerra", start->FlowToken, code == "000000" ? "111111" : "000000", "");
  // The message is read only if there is an error; otherwise the output says "passed".
  EXPECT_TRUE(IsError(wrong, "shared.auth.unauthenticated")) << (wrong ? wrong.Message() : "passed");
  // The flow survives a wrong code. It can still be inspected, is not verified, and keeps waiting
  // for the email method.
  auto inspect = inst_->AccountPasswordFlowInspect("zerra", start->FlowToken);
  ASSERT_TRUE(inspect) << inspect.error().Message();
  EXPECT_EQ(inspect->AccountID, dave_);
  EXPECT_FALSE(inspect->Verified);
  EXPECT_EQ(inspect->PendingMethod, "email");
  // The clock has not moved since the start, so the full ten minutes are left.
  EXPECT_EQ(inspect->ExpireAt, clock_.Now().Add(10min));
  EXPECT_EQ(inspect->Username, "dave");

  // The right code is accepted after one failed try, with the same token.
  ASSERT_FALSE(inst_->AccountPasswordFlowVerify("zerra", start->FlowToken, code, ""));
  inspect = inst_->AccountPasswordFlowInspect("zerra", start->FlowToken);
  ASSERT_TRUE(inspect);
  EXPECT_TRUE(inspect->Verified);
  ASSERT_FALSE(inst_->AccountPasswordFlowComplete("zerra", start->FlowToken, "new-secret"));

  // The new password is the one an old-password verification now accepts.
  start = inst_->AccountPasswordFlowInit("zerra", "", "", "", "86", "13800000000");
  ASSERT_TRUE(start) << start.error().Message();
  // The second start replaced the token, so these checks run on a new flow. The old password is
  // refused first, and the same flow then accepts the new one.
  EXPECT_TRUE(IsError(inst_->AccountPasswordFlowVerify("zerra", start->FlowToken, "", "old-secret"),
                      "shared.auth.unauthenticated"));
  EXPECT_FALSE(inst_->AccountPasswordFlowVerify("zerra", start->FlowToken, "", "new-secret"));
}

// Binds and removes passkeys, email, phone and WeChat on one account, reading the account back
// after changes. The order matters, since later checks count on what earlier steps left behind.
TEST_F(AccountCallTest, PasskeysBindingsAndDevices) {
  auto challenge = inst_->AccountPasskeyBindChallengeGet("zerra", "example.org", alice_);
  ASSERT_TRUE(challenge) << challenge.error().Message();
  EXPECT_FALSE(challenge->SessionID.empty());
  EXPECT_FALSE(challenge->Data.empty());
  // Both bindings use the session of the single challenge and differ only in their data, which is
  // enough to give two passkeys.
  for (const char* data : {"cred-1", "cred-2"})
    ASSERT_FALSE(
        inst_->AccountPasskeyBind("zerra", "example.org", alice_, challenge->SessionID, "device-7", data));
  auto account = inst_->AccountGet("zerra", alice_, "", "", "", "");
  ASSERT_TRUE(account);
  ASSERT_THAT(account->Passkeys, SizeIs(2));
  EXPECT_EQ(account->Passkeys[0].DeviceID, "device-7");
  // A passkey is removed by the ID found in the account, not by the data it was bound with.
  ASSERT_FALSE(inst_->AccountPasskeyUnbind("zerra", alice_, account->Passkeys[0].ID));
  account = inst_->AccountGet("zerra", alice_, "", "", "", "");
  ASSERT_TRUE(account);
  ASSERT_THAT(account->Passkeys, SizeIs(1));
  // The effect of this call is checked further down, after the account has been read again.
  ASSERT_FALSE(inst_->AccountPasskeyUnbindAll("zerra", alice_));

  // The code is empty because the skip flag replaces the check.
  ASSERT_FALSE(inst_->AccountEmailUpdate("zerra", alice_, "alice@example.org", "", true));
  ASSERT_FALSE(inst_->AccountPhoneUpdate("zerra", alice_, "86", "13700000000", "", true));
  ASSERT_FALSE(inst_->AccountWeChatUpdate("zerra", alice_, "wx-app", "test:wx-alice"));
  ASSERT_FALSE(inst_->AccountMetadataUpdate("zerra", alice_, R"({"type":1})"));
  // Looks the account up by the address set a few lines above, so the new email must already work
  // as a key.
  account = inst_->AccountGet("zerra", "", "", "", "", "alice@example.org");
  ASSERT_TRUE(account) << account.error().Message();
  EXPECT_THAT(account->Passkeys, IsEmpty());
  EXPECT_EQ(account->Phone.Number, "13700000000");
  ASSERT_TRUE(account->WeChat);
  EXPECT_EQ(account->WeChat->Nickname, "wx-alice");
  EXPECT_EQ(account->Metadata, R"({"type":1})");

  // Empty values with the skip flag remove the bindings.
  ASSERT_FALSE(inst_->AccountEmailUpdate("zerra", alice_, "", "", true));
  ASSERT_FALSE(inst_->AccountPhoneUpdate("zerra", alice_, "", "", "", true));
  ASSERT_FALSE(inst_->AccountWeChatUpdate("zerra", alice_, "", ""));
  account = inst_->AccountGet("zerra", alice_, "", "", "", "");
  ASSERT_TRUE(account);
  EXPECT_TRUE(account->Email.empty());
  EXPECT_TRUE(account->Phone.CountryCode.empty() && account->Phone.Number.empty());
  // A removed WeChat link leaves no record at all, while a removed phone leaves an empty one.
  EXPECT_FALSE(account->WeChat);

  // A device is found by its ID, not by the key the server files it under.
  ::iam::Device device;
  device.set_id("phone-of-alice");
  device.mutable_info()->set_version("2.1");
  device.mutable_info()->set_push_token("push");
  auto key = iam_->AddDevice(alice_, device);
  ASSERT_TRUE(key);
  account = inst_->AccountGet("zerra", alice_, "", "", "", "");
  ASSERT_TRUE(account);
  ASSERT_FALSE(account->Devices.contains("phone-of-alice"));
  // The map cannot be searched by device ID, so the entries are walked and the ID inside each
  // record is compared.
  auto found = std::find_if(account->Devices.begin(), account->Devices.end(),
                            [](const auto& entry) { return entry.second.ID == "phone-of-alice"; });
  ASSERT_NE(found, account->Devices.end());
  EXPECT_EQ(found->first, *key);
  EXPECT_EQ(found->second.Version, "2.1");
  EXPECT_EQ(found->second.PushToken, "push");
}

}  // namespace
}  // namespace zerra::iamdriver
