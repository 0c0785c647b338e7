// The IAM client against the IAM stand-in over real gRPC: credentials, the
// handshake, opening failures, error mapping, the stream watcher with its
// back-off, the token sweeper, keepalive and call deadlines.
#include "iamdriver/tarnel.h"

#include "iamdriver/test_access.h"

#include <gmock/gmock.h>
#include <signal.h>

#include <future>
#include <thread>

#include "base/printf.h"
#include "testing/fixture/default_logs.h"
#include "testing/fixture/server.h"
#include "testing/fixture/tempdir.h"
#include "testing/fixture/testcerts.h"
#include "testing/iam/recipe.h"
#include "testing/iam/server.h"

namespace zerra::iamdriver {

namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using Cache = std::map<std::string, std::vector<std::string>>;
using Call = testing::IamStandin::Call;
using testing::IamStandin;

// Connect hands this out by default; with neither TLS switch on, the driver speaks plaintext.
const structs::TLSConfig kPlain{};

// The expected lists and flags further down come from here: zerra does not force MFA, echo does,
// and the tests expect them in this order.
testing::iam_standin::Seed Seed() {
  testing::iam_standin::Seed seed;
  seed.services = {{"zerra", false, {}}, {"echo", true, {}}};
  return seed;
}

// The record of `e`, or a failure when it has none.
errors::Error RecordOf(const Err& e) {
  // The expectation is not fatal: a caller gets a blank record and its own checks go on, so one
  // plain error may show up as several failed expectations.
  auto r = e.As<errors::Error>();
  EXPECT_TRUE(r) << "not a record: " << e.Message();
  return r ? *r : errors::Error{};
}

// `e` is a record the driver made itself: `code`, `reason`, its service alone in the chain.
::testing::AssertionResult IsDriverError(const Err& e, const std::string& code, const std::string& reason) {
  auto r = e.As<errors::Error>();
  if (!r) return ::testing::AssertionFailure() << "not a record: " << e.Message();
  // A record passed on from the server fails here, because its chain also holds the server's own
  // service. The trace ID is checked by length alone, since its value is not known beforehand.
  if (r->Code != code || r->Reason != reason || r->Chain != std::vector<std::string>{kErrorService} ||
      r->TraceID.size() != 36 || !r->Meta.empty())
    return ::testing::AssertionFailure() << r->Text();
  return ::testing::AssertionSuccess();
}

// Only the expiry is filled in. That is enough for tests that put entries into the cache directly,
// without a real token behind them.
UserClaims ExpiringAt(Time t) {
  UserClaims c;
  c.RegisteredClaims.ExpiresAt = t;
  return c;
}

class Tarnel : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes the test framework skip the test body, so no test runs against
  // a port that was never opened.
  void SetUp() override {
    auto port = iam_.Start();
    ASSERT_TRUE(port) << port.error().Message();
  }

  // A null `tls` is passed through as it is, which is how the "no TLSConfig" case is reached.
  Result<InstancePtr> Connect(std::vector<Option> opts = {}, const structs::TLSConfig* tls = &kPlain) {
    // With the fake clock, back-off and sweeping move only when a test advances it. Call timeouts
    // still run on real time: the 300ms cases below expire without any Advance.
    opts.insert(opts.begin(), WithClock(clock_));
    return NewInstance("127.0.0.1", static_cast<uint16_t>(iam_.port()), tls, opts);
  }
  InstancePtr MustConnect(std::vector<Option> opts = {}) {
    auto inst = Connect(std::move(opts));
    EXPECT_TRUE(inst) << inst.error().Message();
    // Gives null after a failed connection, so each caller asserts on the pointer before it uses
    // it.
    return inst ? std::move(*inst) : nullptr;
  }

  FakeClock clock_;
  IamStandin iam_{{.clock = &clock_, .seed = Seed()}};
};

// ---- handshake and credentials ----

::iam::ClientInfo Info(std::vector<std::pair<std::string, bool>> services) {
  ::iam::ClientInfo info;
  // The version and the phone type are ones the driver accepts, so a message built here is judged
  // by its services alone.
  info.set_version("v26.10.0");
  info.set_phone_support_type(::iam::ClientInfo::COUNTRY_CODE_MODE_ALL);
  for (const auto& [name, mfa] : services) {
    auto* s = info.add_supported_services();
    s->set_service_name(name);
    s->set_force_mfa(mfa);
  }
  return info;
}

// Table-driven: each case sets what the server announces or which TLS settings the client gets,
// connects once, and compares either the resulting instance or the exact error.
TEST_F(Tarnel, HandshakeAndCredentials) {
  using Handshake = testing::iam_standin::Handshake;
  const std::string pem = testing::testcerts::CertPEM(
      testing::testcerts::SelfSigned(testing::testcerts::NewKey("EC"), "test CA"));
  const auto key = testing::testcerts::NewKey("EC"), other = testing::testcerts::NewKey("EC");
  const std::string certPEM = testing::testcerts::CertPEM(testing::testcerts::SelfSigned(key, "client"));
  const std::string keyPEM = testing::testcerts::KeyPKCS8PEM(key),
                    otherPEM = testing::testcerts::KeyPKCS8PEM(other);

  struct Case {
    std::string name;
    // Left at its default, the handshake is an acceptable one, so a case that sets only TLS fields
    // is decided by those.
    Handshake handshake{};
    std::optional<::iam::ClientInfo> first{};  // scripted first message instead of the handshake's
    std::optional<structs::TLSConfig> tls = kPlain;
    // A record: code and reason; a plain error: reason alone (code empty); success: neither.
    std::string code{}, reason{};
    // Runs only when the connection is expected to succeed; an empty function means that
    // connecting is the whole test.
    std::function<void(Instance&)> check{};
  };
  // Builds the driver's full reason text; refused("") ends in "current=[]", which is what the
  // empty version must produce.
  auto refused = [](std::string current) {
    return "unsupported version, required=[v26.10], current=[" + current + "]";
  };
  // The version must be v26.10 plus a patch part. "v26.10" alone is refused although it equals the
  // required text, and "v26.100.1" is refused although it begins with it, so neither an equality
  // test nor a bare prefix test would pass all six cases.
  std::vector<Case> cases = {
      {.name = "v26.10.3", .handshake = {.version = "v26.10.3"}},
      {.name = "v26.10.0", .handshake = {.version = "v26.10.0"}},
      {.name = "v26.10",
       .handshake = {.version = "v26.10"},
       .code = "shared.dependency.error",
       .reason = refused("v26.10")},
      {.name = "v26.100.1",
       .handshake = {.version = "v26.100.1"},
       .code = "shared.dependency.error",
       .reason = refused("v26.100.1")},
      {.name = "v26.1.0",
       .handshake = {.version = "v26.1.0"},
       .code = "shared.dependency.error",
       .reason = refused("v26.1.0")},
      {.name = "empty version",
       .handshake = {.version = ""},
       .code = "shared.dependency.error",
       .reason = refused("")},
      {.name = "phone type 1",
       .handshake = {.phone_support_type = 1, .phone_support_list = {"86", "1"}},
       .check =
           [](Instance& i) {
             // Types 1, 2 and 4 give "all", "include" and "exclude"; 0, 3 and 5 are refused below,
             // so 3 is not read as a combination of 1 and 2. The code list is kept in every
             // accepted mode, even "all".
             EXPECT_EQ(i.CountryCodes().Mode, "all");
             EXPECT_THAT(i.CountryCodes().Codes, ElementsAre("86", "1"));
           }},
      {.name = "phone type 2",
       .handshake = {.rename_enabled = true, .phone_support_type = 2, .phone_support_list = {"86"}},
       .check =
           [](Instance& i) {
             EXPECT_EQ(i.CountryCodes().Mode, "include");
             EXPECT_THAT(i.CountryCodes().Codes, ElementsAre("86"));
             EXPECT_TRUE(i.RenameEnabled());
           }},
      {.name = "phone type 4",
       .handshake = {.phone_support_type = 4, .phone_support_list = {"44", "33"}},
       .check =
           [](Instance& i) {
             EXPECT_EQ(i.CountryCodes().Mode, "exclude");
             EXPECT_THAT(i.CountryCodes().Codes, ElementsAre("44", "33"));
             EXPECT_FALSE(i.RenameEnabled());
           }},
      {.name = "phone type 0",
       .handshake = {.phone_support_type = 0},
       .code = "shared.system.internal",
       .reason = "unsupported phone support type: 0"},
      {.name = "phone type 3",
       .handshake = {.phone_support_type = 3},
       .code = "shared.system.internal",
       .reason = "unsupported phone support type: 3"},
      {.name = "phone type 5",
       .handshake = {.phone_support_type = 5},
       .code = "shared.system.internal",
       .reason = "unsupported phone support type: 5"},
      {.name = "a service listed twice",
       .first = Info({{"zerra", false}, {"echo", true}, {"zerra", true}}),
       .check =
           [](Instance& i) {
             // The list keeps duplicates in the order received, while the MFA table holds one flag
             // per name and the last entry wins: zerra comes as false, then true, and ends up
             // true. A name that was not listed counts as not enforced.
             EXPECT_THAT(i.SupportedServices(), ElementsAre("zerra", "echo", "zerra"));
             EXPECT_TRUE(i.MfaEnforced("zerra"));
             EXPECT_TRUE(i.MfaEnforced("echo"));
             EXPECT_FALSE(i.MfaEnforced("other"));
           }},
      {.name = "both switches off: plaintext",
       .check = [](Instance& i) { EXPECT_THAT(i.SupportedServices(), ElementsAre("zerra", "echo")); }},
      {.name = "client certificate without server verification",
       .tls = structs::TLSConfig{.UseClientCert = true, .CertPEMBlock = certPEM, .KeyPEMBlock = keyPEM},
       .reason = "mTLS cannot be enabled without verifying server"},
      {.name = "a CA block without a certificate",
       .tls = structs::TLSConfig{.VerifyServer = true, .CaCertBlock = keyPEM},
       .reason = "failed to add server CA's certificate"},
      {.name = "certificate and key absent",
       .tls = structs::TLSConfig{.VerifyServer = true, .CaCertBlock = pem, .UseClientCert = true},
       .reason = "certPEMBlock is nil"},
      {.name = "key absent",
       .tls =
           structs::TLSConfig{
               .VerifyServer = true, .CaCertBlock = pem, .UseClientCert = true, .CertPEMBlock = certPEM},
       .reason = "keyPEMBlock is nil"},
      {.name = "a key that does not match",
       .tls = structs::TLSConfig{.VerifyServer = true,
                                 .CaCertBlock = pem,
                                 .UseClientCert = true,
                                 .CertPEMBlock = certPEM,
                                 .KeyPEMBlock = otherPEM},
       .reason = "tls: private key does not match public key"},
      {.name = "no TLSConfig", .tls = std::nullopt, .reason = "tlsConfig is nil"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set anew on every turn, so nothing of the previous case's handshake carries over.
    iam_.SetHandshake(c.handshake);
    if (c.first) iam_.SetScript(Call::ClientConnect, IamStandin::Reply(*c.first, 1));
    auto inst = Connect({}, c.tls ? &*c.tls : nullptr);
    // Cleared whatever the outcome: a connection that fails before it reaches the server leaves
    // its script unused, and the next case would receive it.
    iam_.ClearScript(Call::ClientConnect);
    // Both empty stands for success. The instance ends with this turn of the loop, which the later
    // waits for zero open streams depend on.
    if (c.reason.empty() && c.code.empty()) {
      ASSERT_TRUE(inst) << inst.error().Message();
      if (c.check) c.check(**inst);
      continue;
    }
    ASSERT_FALSE(inst);
    // Bad TLS settings come back as plain errors without a code, while a refused handshake comes
    // back as a record made by the driver. The two kinds must not be mixed up.
    if (c.code.empty()) {
      EXPECT_EQ(inst.error().Message(), c.reason);
      EXPECT_FALSE(inst.error().As<errors::Error>());
      // Nothing of the key or certificate reaches the text.
      EXPECT_THAT(inst.error().Message(), ::testing::Not(HasSubstr("BEGIN")));
    } else {
      EXPECT_TRUE(IsDriverError(inst.error(), c.code, c.reason));
    }
    // A refused handshake leaves no stream open on the server.
    EXPECT_TRUE(iam_.WaitForStreams(0));
  }
}

// ---- TLS against the stand-in ----

struct TlsFiles {
  std::string ca, cert, key, namedCert, namedKey, clientCert, clientKey;
  std::string caPEM, otherCaPEM, clientCertPEM, clientKeyPEM;
};

// One CA issues both server certificates and the client certificate. The other CA issues nothing,
// so a client that trusts only that one must fail. The paths stay usable only as long as the
// caller keeps `dir`.
TlsFiles MakeTls(const testing::TempDir& dir) {
  namespace tc = testing::testcerts;
  auto caKey = tc::NewKey("EC"), otherKey = tc::NewKey("EC");
  auto ca = tc::SelfSigned(caKey, "test CA"), other = tc::SelfSigned(otherKey, "other CA");
  auto serverKey = tc::NewKey("EC"), namedKey = tc::NewKey("EC"), clientKey = tc::NewKey("EC");
  TlsFiles f;
  f.caPEM = tc::CertPEM(ca);
  f.otherCaPEM = tc::CertPEM(other);
  f.ca = dir.Write("ca.pem", f.caPEM);
  f.cert = dir.Write("server.pem", tc::CertPEM(tc::Issue(serverKey, "iam", caKey, ca, tc::ForServer())));
  f.key = dir.Write("server.key", tc::KeyPKCS8PEM(serverKey));
  f.namedCert = dir.Write(
      "named.pem", tc::CertPEM(tc::Issue(namedKey, "iam", caKey, ca, tc::ForServer("iam.example.test"))));
  f.namedKey = dir.Write("named.key", tc::KeyPKCS8PEM(namedKey));
  f.clientCertPEM = tc::CertPEM(tc::Issue(clientKey, "zerrac", caKey, ca, tc::ForClient()));
  f.clientKeyPEM = tc::KeyPKCS8PEM(clientKey);
  return f;
}

TEST(TarnelTls, VerifiesChainNameAndClientCertificate) {
  testing::TempDir dir;
  const TlsFiles f = MakeTls(dir);
  // Read from a default options object, so the test names the same roots file that the driver
  // would use by itself.
  const std::string systemRoots = options{}.systemRootsFile;
  // kTls and kMutual present the same server certificate; kMutual also wants one from the client.
  // kNamed presents the certificate issued for iam.example.test, which a client accepts only when
  // its ServerName says so.
  enum Server { kTls, kNamed, kMutual };
  struct Case {
    std::string name;
    Server server;
    structs::TLSConfig tls;
    std::string roots{};  // the system roots file the client is given
    bool connects;
  } cases[] = {
      {"the test CA", kTls, {.VerifyServer = true, .CaCertBlock = f.caPEM}, "", true},
      {"another CA", kTls, {.VerifyServer = true, .CaCertBlock = f.otherCaPEM}, "", false},
      {"a certificate for another name", kNamed, {.VerifyServer = true, .CaCertBlock = f.caPEM}, "", false},
      {"a certificate for the server name",
       kNamed,
       {.VerifyServer = true, .ServerName = "iam.example.test", .CaCertBlock = f.caPEM},
       "",
       true},
      {"no CA block, roots file of the test CA", kTls, {.VerifyServer = true}, f.ca, true},
      {"no CA block, the system roots", kTls, {.VerifyServer = true}, systemRoots, false},
      {"mutual TLS without a client certificate",
       kMutual,
       {.VerifyServer = true, .CaCertBlock = f.caPEM},
       "",
       false},
      {"mutual TLS with a client certificate",
       kMutual,
       {.VerifyServer = true,
        .CaCertBlock = f.caPEM,
        .UseClientCert = true,
        .CertPEMBlock = f.clientCertPEM,
        .KeyPEMBlock = f.clientKeyPEM},
       "",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::IamStandinOptions o{.seed = Seed()};
    o.tls_cert_file = c.server == kNamed ? f.namedCert : f.cert;
    o.tls_key_file = c.server == kNamed ? f.namedKey : f.key;
    // With a client CA set, the server turns away a client that brings no certificate, which is
    // the difference between the two mutual cases.
    if (c.server == kMutual) o.client_ca_file = f.ca;
    IamStandin iam(o);
    auto port = iam.Start();
    ASSERT_TRUE(port) << port.error().Message();
    std::vector<Option> opts = {WithCallTimeout(10s)};
    // An empty string leaves the driver's own setting alone; passing it on would name a file
    // without a path.
    if (!c.roots.empty()) opts.push_back(WithSystemRootsFile(c.roots));
    auto inst = NewInstance("127.0.0.1", static_cast<uint16_t>(*port), &c.tls, opts);
    if (c.connects) {
      ASSERT_TRUE(inst) << inst.error().Message();
      EXPECT_THAT((*inst)->SupportedServices(), ElementsAre("zerra", "echo"));
    } else {
      ASSERT_FALSE(inst);
      // A failed TLS handshake arrives as a record, unlike the unusable settings in
      // HandshakeAndCredentials, which come back as plain errors.
      EXPECT_EQ(RecordOf(inst.error()).Code, "shared.system.internal") << inst.error().Message();
    }
  }
}

// ---- opening failures ----

TEST_F(Tarnel, OpeningFailures) {
  // Nothing listening.
  const testing::ClosedPort closed;
  auto none =
      NewInstance("127.0.0.1", static_cast<uint16_t>(closed.port()), &kPlain, {WithCallTimeout(10s)});
  ASSERT_FALSE(none);
  EXPECT_EQ(RecordOf(none.error()).Code, "shared.system.internal");
  EXPECT_THAT(RecordOf(none.error()).Reason,
              StartsWith("failed to connect to IAM: shared.system.internal ["));

  // The stream ends with a record before its first message.
  iam_.SetScript(Call::ClientConnect, iam_.FailWith("shared.service.unreachable", "maintenance", {}, 1));
  auto ended = Connect();
  ASSERT_FALSE(ended);
  // The server's code is not taken over: its record travels as text within the reason, and the
  // outer code stays the driver's own. Compare ErrorMapping, where the record of an ordinary call
  // is passed on.
  EXPECT_EQ(RecordOf(ended.error()).Code, "shared.system.internal");
  EXPECT_THAT(RecordOf(ended.error()).Reason, StartsWith("failed to receive first response: {"));
  EXPECT_THAT(RecordOf(ended.error()).Reason, HasSubstr("shared.service.unreachable"));

  // The first message is held: bounded by the call timeout.
  iam_.SetScript(Call::ClientConnect, IamStandin::Hold(1));
  // The server has accepted the stream but sends nothing, so only the deadline can end the wait.
  // The stream must also be gone on the server afterwards, not merely given up by the client.
  auto held = Connect({WithCallTimeout(300ms)});
  ASSERT_FALSE(held);
  EXPECT_TRUE(IsDriverError(held.error(), "shared.system.internal",
                            "failed to receive first response: Deadline Exceeded"));
  EXPECT_TRUE(iam_.WaitForStreams(0));
}

// ---- error mapping ----

TEST_F(Tarnel, ErrorMapping) {
  auto inst = MustConnect();
  ASSERT_TRUE(inst);
  using Stub = ::iam::Iam::Stub;

  // A record of the server arrives unchanged, the driver's service appended.
  auto script = iam_.FailWith("shared.account.not_found", "no such account", {{"id", "a1"}}, 1);
  iam_.SetScript(Call::ServiceList, script);
  auto r = inst->invoke(&Stub::ServiceList, ::iam::Empty());
  ASSERT_FALSE(r);
  errors::Error got = RecordOf(r.error());
  EXPECT_EQ(got.Code, "shared.account.not_found");
  EXPECT_EQ(got.Reason, "no such account");
  EXPECT_EQ(got.Meta, (std::map<std::string, std::string>{{"id", "a1"}}));
  // The same trace ID as in the scripted record shows that the record was passed on and not built
  // anew with the same code and reason.
  EXPECT_EQ(got.TraceID, script.error->TraceID);
  EXPECT_THAT(got.Chain, ElementsAre("iam-standin", kErrorService));

  // A chain that already ends with the driver keeps it once.
  auto record = std::make_shared<errors::Error>(*script.error);
  // Changes a copy, so the record used by the first script stays as it was.
  record->Chain = {"iam-standin", kErrorService};
  iam_.SetScript(Call::ServiceList, {.error = record, .times = 1});
  r = inst->invoke(&Stub::ServiceList, ::iam::Empty());
  ASSERT_FALSE(r);
  // The driver's service is appended only when it is not already last; otherwise it would stand
  // here twice.
  EXPECT_THAT(RecordOf(r.error()).Chain, ElementsAre("iam-standin", kErrorService));

  // Success answers the reply.
  r = inst->invoke(&Stub::ServiceList, ::iam::Empty());
  ASSERT_TRUE(r) << r.error().Message();
  // Both scripts were good for one call each, so this call reaches the normal handler, which lists
  // the two seeded services.
  EXPECT_EQ(r->services_size(), 2);

  // Messages that are not a record, whatever the status code.
  for (const auto& status :
       {grpc::Status(grpc::StatusCode::UNKNOWN, "boom"), grpc::Status(grpc::StatusCode::NOT_FOUND, "{}"),
        grpc::Status(grpc::StatusCode::INTERNAL, "{\"other\":1}")}) {
    SCOPED_TRACE(status.error_message());
    // "boom" is not JSON, while "{}" and {"other":1} are JSON without the fields of a record. In
    // all three the whole message becomes the reason, and the code is the same even for NOT_FOUND.
    Err e = inst->wrapError(inst->handleGrpcError(status));
    EXPECT_TRUE(IsDriverError(e, "shared.system.internal", status.error_message()));
  }
  // An OK status and an empty Err must stay "no error"; wrapping either one would turn successful
  // calls into failures.
  EXPECT_FALSE(inst->handleGrpcError(grpc::Status::OK));
  EXPECT_FALSE(inst->wrapError(Err()));
}

// ---- stream watcher ----

TEST_F(Tarnel, WatcherAppliesRevocationsAndReconnects) {
  // This first handshake sets the phone codes and the rename flag that must still hold after the
  // reconnection at the end of the test.
  iam_.SetHandshake({.phone_support_type = 2, .phone_support_list = {"86"}});
  auto inst = MustConnect();
  ASSERT_TRUE(inst);
  // The clock is never advanced in this test, so no entry can expire: whatever leaves the cache
  // was revoked or cleared.
  const Time later = clock_.Now().Add(1h);
  for (const char* service : {"zerra", "echo"})
    for (const char* token : {"t1", "t2", "t3"})
      InstanceTestAccess::Put(*inst, service, token, ExpiringAt(later));

  // A revocation leaves every service's cache.
  ::iam::ClientInfo revoke;
  revoke.add_revoked_access_tokens("t1");
  iam_.PushClientInfo(revoke);
  const Cache afterT1{{"echo", {"t2", "t3"}}, {"zerra", {"t2", "t3"}}};
  // The watcher applies pushes on its own task, so the test polls. Cache sorts the tokens, which
  // makes the comparison independent of their stored order.
  EXPECT_TRUE(Eventually([&] { return InstanceTestAccess::Cache(*inst) == afterT1; }));

  // Later pushes change neither the services nor the flags (the revocation in the
  // same message shows it was read).
  ::iam::ClientInfo push = Info({{"other", true}, {"zerra", true}});
  push.set_rename_enabled(true);
  push.add_revoked_access_tokens("t2");
  iam_.PushClientInfo(push);
  const Cache afterT2{{"echo", {"t3"}}, {"zerra", {"t3"}}};
  EXPECT_TRUE(Eventually([&] { return InstanceTestAccess::Cache(*inst) == afterT2; }));
  EXPECT_THAT(inst->SupportedServices(), ElementsAre("zerra", "echo"));
  EXPECT_FALSE(inst->MfaEnforced("zerra"));
  EXPECT_TRUE(inst->MfaEnforced("echo"));
  EXPECT_FALSE(inst->RenameEnabled());

  // The stream breaks; the reconnection's first message is held meanwhile.
  iam_.AddService({"extra", true, {}});
  // SetServiceMfa answers an error value, so false means it worked. The server's state is changed
  // before the break so that the next first message already carries it.
  ASSERT_FALSE(iam_.SetServiceMfa("zerra", true));
  iam_.SetHandshake({.rename_enabled = true, .phone_support_type = 4, .phone_support_list = {"1"}});
  // Without the hold the watcher would be connected again almost at once, and the cleared state
  // could pass unseen between two polls.
  iam_.SetScript(Call::ClientConnect, IamStandin::Hold(1));
  iam_.DropStreams();
  EXPECT_TRUE(Eventually([&] { return inst->SupportedServices().empty(); }));
  EXPECT_FALSE(inst->MfaEnforced("echo"));
  // The service entries themselves are gone, not just their tokens. A sweep, by contrast, leaves a
  // service with an empty list.
  EXPECT_THAT(InstanceTestAccess::Cache(*inst), IsEmpty());

  // Waits until the new stream has arrived and is held, so that the release has something to let
  // go.
  ASSERT_TRUE(iam_.WaitForStreams(1));
  iam_.Release(Call::ClientConnect);
  EXPECT_TRUE(Eventually([&] { return !inst->SupportedServices().empty(); }));
  // After a break the services and MFA flags are taken afresh from the new first message, though a
  // later push on an open stream may not change them.
  EXPECT_THAT(inst->SupportedServices(), ElementsAre("zerra", "echo", "extra"));
  EXPECT_TRUE(inst->MfaEnforced("zerra"));
  EXPECT_TRUE(inst->MfaEnforced("extra"));
  // Rename and phone codes keep the first handshake's values.
  EXPECT_FALSE(inst->RenameEnabled());
  EXPECT_EQ(inst->CountryCodes().Mode, "include");
  EXPECT_THAT(inst->CountryCodes().Codes, ElementsAre("86"));
}

// ---- back-off ----

// The stand-in refuses new streams; after the break the watcher tries at once,
// then after each delay of `delays`, no earlier.
// `calls` is the count of ClientConnect before the break.
void ExpectBackoff(FakeClock& clock, IamStandin& iam, uint64_t calls, const std::vector<Duration>& delays) {
  // Counts the immediate attempt, which needs no Advance. `calls` is a copy, so the caller has to
  // read the counter again for the next break.
  ++calls;
  ASSERT_TRUE(iam.WaitForCalls(Call::ClientConnect, calls));
  for (Duration d : delays) {
    SCOPED_TRACE(FormatDuration(d));
    // Advancing before the watcher sleeps would make its delay start from the later time, and the
    // count would then come too late.
    clock.BlockUntilWaiters(2);  // the watcher and the sweeper
    // For a delay of 4s the clock moves 3.999s, no call may arrive during 50ms of real time, and
    // the last 1ms must bring exactly the next one. This pins the delay from both sides.
    clock.Advance(d - 1ms);
    EXPECT_FALSE(iam.WaitForCalls(Call::ClientConnect, calls + 1, 50ms));
    clock.Advance(1ms);
    ASSERT_TRUE(iam.WaitForCalls(Call::ClientConnect, ++calls));
  }
}

// The delay doubles from the first value up to the limit: 32s would become 64s and is cut to 60s;
// with limits of 1s and 3s, 2s would become 4s and is cut to 3s.
TEST_F(Tarnel, BackoffOnTheFakeClock) {
  struct Case {
    std::vector<Option> opts;
    std::vector<Duration> delays;
  } cases[] = {
      {{}, {1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s}},
      {{WithReconnectDelays(1s, 3s)}, {1s, 2s, 3s, 3s}},
  };
  for (const auto& c : cases) {
    auto inst = MustConnect(c.opts);
    ASSERT_TRUE(inst);
    iam_.SetScript(Call::ClientConnect, iam_.FailWith("shared.service.unreachable"));
    // Read before the streams are dropped; read afterwards, the count might already include the
    // immediate attempt.
    uint64_t calls = iam_.Calls(Call::ClientConnect);
    iam_.DropStreams();
    ExpectBackoff(clock_, iam_, calls, c.delays);

    // Back again: the delay starts at the first one after the next break.
    iam_.ClearScript(Call::ClientConnect);
    clock_.BlockUntilWaiters(2);
    // The last delay listed is already the limit, so the one the watcher is now sleeping through
    // is equally long, and this single step leads to a successful attempt.
    clock_.Advance(c.delays.back());
    ASSERT_TRUE(Eventually([&] { return !inst->SupportedServices().empty(); }));
    iam_.SetScript(Call::ClientConnect, iam_.FailWith("shared.service.unreachable"));
    calls = iam_.Calls(Call::ClientConnect);
    iam_.DropStreams();
    // One delay is enough: had the back-off not been reset by the success, the watcher would still
    // be waiting at the limit when 1s has passed.
    ExpectBackoff(clock_, iam_, calls, {1s});

    // Close during a back-off returns at once, and both tasks are gone.
    clock_.BlockUntilWaiters(2);
    EXPECT_FALSE(inst->Close());
    // No waiter left on the clock means that neither the watcher nor the sweeper is still sleeping
    // on it after Close.
    EXPECT_EQ(clock_.Waiters(), 0u);
    EXPECT_TRUE(inst->Close());  // a second Close says so
    iam_.ClearScript(Call::ClientConnect);
  }
}

// ---- token sweeper ----

TEST_F(Tarnel, SweeperDropsExpiredEntries) {
  auto inst = MustConnect({WithTokenCleanupInterval(10s)});
  ASSERT_TRUE(inst);
  // One waiter here and two in the back-off test: while the stream is up the watcher waits on the
  // stream, not on the clock.
  clock_.BlockUntilWaiters(1);  // the sweeper's first interval runs from here
  const Time start = clock_.Now();
  InstanceTestAccess::Put(*inst, "zerra", "soon", ExpiringAt(start.Add(5s)));
  InstanceTestAccess::Put(*inst, "zerra", "later", ExpiringAt(start.Add(1h)));
  InstanceTestAccess::Put(*inst, "echo", "soon", ExpiringAt(start.Add(5s)));
  const Cache all{{"echo", {"soon"}}, {"zerra", {"later", "soon"}}};

  clock_.Advance(9s);  // expired, but no sweep yet
  clock_.BlockUntilWaiters(1);
  // At 9s the two "soon" entries have been expired for 4s and are still present. Expiry alone
  // removes nothing; the sweep at 10s does.
  EXPECT_EQ(InstanceTestAccess::Cache(*inst), all);

  clock_.Advance(1s);
  // The sweep judges each entry by its own expiry, so "later" survives beside "soon", and echo
  // stays as a service without tokens.
  const Cache swept{{"echo", {}}, {"zerra", {"later"}}};
  EXPECT_TRUE(Eventually([&] { return InstanceTestAccess::Cache(*inst) == swept; }))
      << ::testing::PrintToString(InstanceTestAccess::Cache(*inst));
}

// ---- deadlines and Close ----

TEST_F(Tarnel, DeadlinesAndClose) {
  using Stub = ::iam::Iam::Stub;
  {
    auto inst = MustConnect({WithCallTimeout(300ms)});
    ASSERT_TRUE(inst);
    iam_.SetScript(Call::ServiceList, IamStandin::Hold(1));
    auto r = inst->invoke(&Stub::ServiceList, ::iam::Empty());
    ASSERT_FALSE(r);
    EXPECT_TRUE(IsDriverError(r.error(), "shared.system.internal", "Deadline Exceeded"));
    // Lets the server's handler go, which outlives the client's deadline. The closing brace then
    // ends this instance before the next one is made.
    iam_.Release(Call::ServiceList);
  }

  auto inst = MustConnect();  // the default 30 s
  ASSERT_TRUE(inst);
  iam_.SetScript(Call::ServiceList, IamStandin::Hold(1));
  const uint64_t before = iam_.Calls(Call::ServiceList);
  // The call blocks until it is answered or ended, so it runs on another thread while this one
  // calls Close.
  auto held =
      std::async(std::launch::async, [&] { return inst->invoke(&Stub::ServiceList, ::iam::Empty()); });
  // The call has to be on the server before Close; otherwise the test might only see the refusal
  // of a call made after Close, which is checked separately below.
  ASSERT_TRUE(iam_.WaitForCalls(Call::ServiceList, before + 1));
  EXPECT_FALSE(inst->Close());
  // 10s is well under the default deadline of 30s, so a result within that time comes from Close
  // and not from the deadline.
  ASSERT_EQ(held.wait_for(10s), std::future_status::ready);
  auto r = held.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(RecordOf(r.error()).Code, "shared.system.internal");
  EXPECT_TRUE(iam_.WaitForStreams(0));

  // Every call after Close fails without reaching the server.
  r = inst->invoke(&Stub::ServiceList, ::iam::Empty());
  ASSERT_FALSE(r);
  EXPECT_EQ(RecordOf(r.error()).Code, "shared.system.internal");
  // The unchanged counter is the proof: the error alone could just as well have come from the
  // server.
  EXPECT_EQ(iam_.Calls(Call::ServiceList), before + 1);
  iam_.Release(Call::ServiceList);
}

// ---- keepalive (real clock) ----

TEST(TarnelKeepalive, StoppedServerIsNoticedAndTheWatcherReconnects) {
  auto iam = testing::StartServer(testing::IamStandinSpec({.seed_file = testing::IamStandinSampleSeed()}));
  ASSERT_TRUE(iam) << iam.error().Message();
  auto inst = NewInstance("127.0.0.1", static_cast<uint16_t>((*iam)->port()), &kPlain,
                          {WithKeepalive(1s, 1s), WithCallTimeout(2s)});
  ASSERT_TRUE(inst) << inst.error().Message();
  EXPECT_THAT((*inst)->SupportedServices(), ElementsAre("zerra", "echo"));

  // Past the transport's default allowance of two pings without data on the idle stream.
  std::this_thread::sleep_for(4s);
  const pid_t pid = (*iam)->pid();
  // A stopped process keeps its sockets open, so the client sees no end of stream. Only the
  // missing answers to its pings can tell it that the server is gone.
  ASSERT_EQ(kill(pid, SIGSTOP), 0);
  // Resumes the server even when an assertion leaves the test early. It is declared after the
  // server handle and so destroyed before it, while the pid still belongs to that process.
  struct Resume {
    pid_t pid;
    ~Resume() { kill(pid, SIGCONT); }
  } resume{pid};
  EXPECT_TRUE(Eventually([&] { return (*inst)->SupportedServices().empty(); }, 60s));
  ASSERT_EQ(kill(pid, SIGCONT), 0);
  EXPECT_TRUE(Eventually([&] { return !(*inst)->SupportedServices().empty(); }, 60s));
  EXPECT_THAT((*inst)->SupportedServices(), ElementsAre("zerra", "echo"));
}

TEST(TarnelKeepalive, AServerRefusingThePingsIsNamedInTheLog) {
  testing::DefaultLogs logs;
  IamStandin iam({.seed = Seed(), .default_ping_policy = true});
  ASSERT_TRUE(iam.Start());
  auto inst = NewInstance("127.0.0.1", static_cast<uint16_t>(iam.port()), &kPlain, {WithKeepalive(100ms, 1s)});
  ASSERT_TRUE(inst) << inst.error().Message();
  // The transport answers the third ping without data with GOAWAY; the watcher reconnects.
  EXPECT_TRUE(Eventually([&] { return iam.Calls(Call::ClientConnect) >= 2; }, 30s));
  // The log line and the new connection are not tied to each other in time, so the log is awaited
  // on its own.
  EXPECT_TRUE(Eventually([&] { return !logs.Read("rlog").empty(); }));
  // Only the start is compared, since each further reconnection may end the same way and log
  // again. The interval in the text is the one given to WithKeepalive.
  EXPECT_THAT(logs.Read("rlog"),
              StartsWith("[WARN ]: the IAM server closed the client-information stream with GOAWAY "
                         "\"too_many_pings\": it must permit a keep-alive ping every 100ms on an open stream "
                         "without data \n"));
}

TEST(TarnelKeepalive, IdleStreamWithPingsStaysOpen) {
  IamStandin iam({.seed = Seed()});
  ASSERT_TRUE(iam.Start());
  auto inst = NewInstance("127.0.0.1", static_cast<uint16_t>(iam.port()), &kPlain, {WithKeepalive(1s, 1s)});
  ASSERT_TRUE(inst) << inst.error().Message();
  // Ten pings' worth of idleness: the server must not take them for abuse.
  std::this_thread::sleep_for(10s);
  // Still one call in total: a stream that was closed and quickly reopened would leave OpenStreams
  // at 1 but raise this count.
  EXPECT_EQ(iam.Calls(Call::ClientConnect), 1u);
  EXPECT_EQ(iam.OpenStreams(), 1u);
  EXPECT_THAT((*inst)->SupportedServices(), ElementsAre("zerra", "echo"));
}

}  // namespace
}  // namespace zerra::iamdriver
