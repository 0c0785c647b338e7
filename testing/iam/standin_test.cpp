// The stand-in through the generated client stub over real gRPC: the
// client-information stream, transports, the key set, scripted answers and the
// per-call controls.
#include <cjose/jwk.h>
#include <gmock/gmock.h>
#include <google/protobuf/util/message_differencer.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <future>

#include "testing/fixture/tempdir.h"
#include "testing/fixture/testcerts.h"
#include "testing/iam/test_util.h"

namespace zerra::testing::iam_test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;

using Stream = std::unique_ptr<grpc::ClientReader<::iam::ClientInfo>>;

class HandshakeTest : public StandinTest {
 protected:
  // The context must outlive the reader that uses it. Members are destroyed in reverse order, so
  // the stream goes first.
  struct Open {
    std::unique_ptr<grpc::ClientContext> context;
    Stream stream;
  };
  Open Connect() {
    Open o{Context(), nullptr};
    o.stream = stub_->ClientConnect(o.context.get(), ::iam::Empty());
    return o;
  }
  // Blocks until a message arrives. If the stream has ended, the expectation fails and an empty
  // message is returned.
  static ::iam::ClientInfo Next(Open& o) {
    ::iam::ClientInfo info;
    EXPECT_TRUE(o.stream->Read(&info));
    return info;
  }
  // Goes through the RPC, so the test covers the way from the realm's revocation callback to the
  // pushes on open streams.
  grpc::Status Revoke(const std::string& token) {
    ::iam::Authentication::TokenRevoke req;
    req.set_service_name("zerra");
    req.set_token(token);
    ::iam::Empty reply;
    return stub_->TokenRevoke(Context().get(), req, &reply);
  }
};

TEST_F(HandshakeTest, FirstMessageCarriesTheSetValues) {
  auto first = Connect();
  ::iam::ClientInfo info = Next(first);
  EXPECT_EQ(info.version(), "v26.10.0");
  EXPECT_FALSE(info.rename_enabled());
  EXPECT_EQ(info.phone_support_type(), ::iam::ClientInfo::COUNTRY_CODE_MODE_ALL);
  // The three services come from the test seed, and the handshake lists them in a fixed order that
  // the indexes below depend on.
  ASSERT_THAT(info.supported_services(), SizeIs(3));
  EXPECT_EQ(info.supported_services(0).service_name(), "zerra");
  EXPECT_EQ(info.supported_services(2).service_name(), "mfa");
  EXPECT_TRUE(info.supported_services(2).force_mfa());

  // Values a client must refuse are served as set.
  iam_->SetHandshake({.version = "v26.100.1",
                      .rename_enabled = true,
                      .phone_support_type = 3,
                      .phone_support_list = {"86", "1"}});
  iam_->AddService({.name = "later", .force_mfa = true});
  // Returns an Err, which is true on failure, so ASSERT_FALSE means the change was accepted.
  ASSERT_FALSE(iam_->SetServiceMfa("zerra", true));
  // The handshake is built when a stream opens, so the new values need a second connection to be
  // seen.
  auto second = Connect();
  info = Next(second);
  EXPECT_EQ(info.version(), "v26.100.1");
  EXPECT_TRUE(info.rename_enabled());
  EXPECT_EQ(static_cast<int>(info.phone_support_type()), 3);
  EXPECT_THAT(info.phone_support_list(), ElementsAre("86", "1"));
  // Three seeded services plus the added one. The new one is last, at index 3, and zerra keeps
  // index 0 with its changed flag.
  ASSERT_THAT(info.supported_services(), SizeIs(4));
  EXPECT_TRUE(info.supported_services(0).force_mfa());
  EXPECT_EQ(info.supported_services(3).service_name(), "later");
  // The first stream was not closed by the changes, so both are still registered.
  EXPECT_TRUE(iam_->WaitForStreams(2));
}

TEST_F(HandshakeTest, EachRevocationReachesEveryStreamOnce) {
  auto a = Connect(), b = Connect();
  // Takes the handshakes off both streams, so that the next messages read are the pushes.
  Next(a), Next(b);
  auto one = Issue("zerra", ids_["alice"]), two = Issue("zerra", ids_["bob"]);
  ASSERT_TRUE(Revoke(one.access_token).ok());
  ASSERT_TRUE(Revoke(two.access_token).ok());
  // Two revocations give two separate messages in the order they were made. The empty service list
  // and version show that a push carries just the revoked token and does not repeat the handshake.
  for (Open* o : {&a, &b}) {
    ::iam::ClientInfo first = Next(*o), second = Next(*o);
    EXPECT_THAT(first.revoked_access_tokens(), ElementsAre(one.access_token));
    EXPECT_THAT(second.revoked_access_tokens(), ElementsAre(two.access_token));
    EXPECT_THAT(first.supported_services(), IsEmpty());
    EXPECT_EQ(first.version(), "");
  }
}

TEST_F(HandshakeTest, DroppedStreamsEndUnavailableAndANewStreamStartsAfresh) {
  auto a = Connect(), b = Connect();
  Next(a), Next(b);
  ASSERT_TRUE(iam_->WaitForStreams(2));
  iam_->DropStreams();
  for (Open* o : {&a, &b}) {
    ::iam::ClientInfo info;
    // Read returns false once the stream has ended, and only then does Finish give the status it
    // ended with.
    EXPECT_FALSE(o->stream->Read(&info));
    EXPECT_EQ(o->stream->Finish().error_code(), grpc::StatusCode::UNAVAILABLE);
  }
  auto c = Connect();
  EXPECT_EQ(Next(c).version(), "v26.10.0");
  // Dropping streams does not take back their calls: a, b and c make three.
  EXPECT_EQ(iam_->Calls(Call::ClientConnect), 3u);
}

TEST_F(HandshakeTest, AClientThatLeavesPushesUnreadIsDropped) {
  // 1 MiB instead of the default 4 MiB, so fewer pushes are needed to reach the limit.
  iam_->SetUnreadPushLimit(1 << 20);
  auto reading = Connect(), idle = Connect();
  Next(reading), Next(idle);
  ASSERT_TRUE(iam_->WaitForStreams(2));
  ::iam::ClientInfo revoked;
  // 256 tokens of 1,000 bytes make about 256 KB a push. Four of them, some 1,027,000 bytes, fit
  // under the limit of 1,048,576, and a fifth waiting in the queue passes it.
  for (int i = 0; i < 256; i++) revoked.add_revoked_access_tokens(std::string(1000, 'a' + i % 26));
  // Past the transport's buffers the idle client's pushes queue up, until the limit.
  int pushes = 0;
  for (; pushes < 256 && iam_->OpenStreams() == 2; pushes++) {
    iam_->PushClientInfo(revoked);
    // Reading after each push keeps this client's queue short, so the limit can only hit the idle
    // one.
    EXPECT_EQ(Next(reading).revoked_access_tokens_size(), 256);
  }
  // Shows that the loop ended because a stream was dropped and not because it ran into the cap.
  EXPECT_LT(pushes, 256);
  EXPECT_TRUE(iam_->WaitForStreams(1));
  // The reading client still gets every push.
  iam_->PushClientInfo(revoked);
  EXPECT_EQ(Next(reading).revoked_access_tokens_size(), 256);
}

TEST_F(HandshakeTest, HeldMessagesArriveOnRelease) {
  iam_->SetScript(Call::ClientConnect, IamStandin::Hold());
  auto a = Connect();
  // The client has nothing to read while its first message is held, so the test waits on the
  // server side for the stream to be registered.
  ASSERT_TRUE(iam_->WaitForStreams(1));
  // Two separate holds are in play: the script keeps back this stream's first message, and this
  // one keeps back pushes for all streams.
  iam_->HoldPushes();
  auto pair = Issue("zerra", ids_["alice"]);
  ASSERT_TRUE(Revoke(pair.access_token).ok());  // held behind the held first message
  // Lets only the handshake go; the revocation stays in the service's list until ReleasePushes.
  iam_->Release(Call::ClientConnect);
  EXPECT_EQ(Next(a).version(), "v26.10.0");
  iam_->ReleasePushes();
  EXPECT_THAT(Next(a).revoked_access_tokens(), ElementsAre(pair.access_token));

  ::iam::ClientInfo raw;
  raw.set_version("anything");
  raw.add_revoked_access_tokens("t");
  // A hand-made push reaches the client with its fields unchanged, including a version that no
  // handshake produced.
  iam_->PushClientInfo(raw);
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(Next(a), raw));
}

TEST_F(HandshakeTest, ScriptedFirstMessageOrError) {
  ::iam::ClientInfo scripted;
  scripted.set_version("v1.0.0");
  // Each script is good for one call, so a gets the scripted message, b the error and c the normal
  // handshake again.
  iam_->SetScript(Call::ClientConnect, IamStandin::Reply(scripted, 1));
  auto a = Connect();
  EXPECT_EQ(Next(a).version(), "v1.0.0");
  iam_->SetScript(Call::ClientConnect, iam_->FailWith("shared.service.unreachable", "down", {}, 1));
  auto b = Connect();
  ::iam::ClientInfo info;
  // A scripted error ends the stream without any first message, so the very first Read fails.
  EXPECT_FALSE(b.stream->Read(&info));
  EXPECT_TRUE(IsStandinError(b.stream->Finish(), "shared.service.unreachable"));
  auto c = Connect();
  EXPECT_EQ(Next(c).version(), "v26.10.0");
}

TEST_F(HandshakeTest, StopWithOpenStreamsDoesNotWaitForClients) {
  auto a = Connect(), b = Connect();
  Next(a), Next(b);
  iam_->SetScript(Call::TokenVerify, IamStandin::Hold());
  ::iam::Authentication::TokenVerify req;
  ::iam::Authentication::TokenVerifyResult reply;
  auto context = Context();
  // The synchronous stub blocks until the call is answered, so it needs a thread of its own while
  // the test stops the server.
  auto held = std::async(std::launch::async, [&] { return stub_->TokenVerify(context.get(), req, &reply); });
  // A held call is counted once it is in the registry, so after this wait Stop is sure to meet it
  // there.
  ASSERT_TRUE(iam_->WaitForCalls(Call::TokenVerify, 1));
  iam_->Stop();  // the clients neither read nor cancel
  for (Open* o : {&a, &b}) {
    ::iam::ClientInfo info;
    EXPECT_FALSE(o->stream->Read(&info));
    EXPECT_EQ(o->stream->Finish().error_code(), grpc::StatusCode::UNAVAILABLE);
  }
  // get() returns only when the call has ended, which shows that the held call was finished and
  // not left hanging.
  EXPECT_FALSE(held.get().ok());
}

// ---- transport ----

struct TlsFiles {
  // Paths of PEM files, not their contents; the server options take paths, and the client side
  // loads them with ReadFile.
  std::string ca, cert, key, client_cert, client_key, other_ca, other_cert, other_key;
};

// Builds two separate authorities. The stranger's certificate has the same name and purpose as the
// right client's and differs in its issuer, so a refusal comes from the authority check and not
// from some other field.
TlsFiles MakeTlsFiles(const TempDir& dir) {
  namespace tc = testcerts;
  auto ca_key = tc::NewKey("EC"), other_key = tc::NewKey("EC");
  auto ca = tc::SelfSigned(ca_key, "test CA"), other = tc::SelfSigned(other_key, "other CA");
  auto server_key = tc::NewKey("EC"), client_key = tc::NewKey("EC"), stranger_key = tc::NewKey("EC");
  TlsFiles f;
  f.ca = dir.Write("ca.pem", tc::CertPEM(ca));
  f.other_ca = dir.Write("other-ca.pem", tc::CertPEM(other));
  f.cert = dir.Write("server.pem", tc::CertPEM(tc::Issue(server_key, "iam", ca_key, ca, tc::ForServer())));
  f.key = dir.Write("server.key", tc::KeyPKCS8PEM(server_key));
  f.client_cert =
      dir.Write("client.pem", tc::CertPEM(tc::Issue(client_key, "zerrac", ca_key, ca, tc::ForClient())));
  f.client_key = dir.Write("client.key", tc::KeyPKCS8PEM(client_key));
  f.other_cert = dir.Write("stranger.pem",
                           tc::CertPEM(tc::Issue(stranger_key, "zerrac", other_key, other, tc::ForClient())));
  f.other_key = dir.Write("stranger.key", tc::KeyPKCS8PEM(stranger_key));
  return f;
}

TEST(Transport, PlaintextTlsAndMutualTls) {
  TempDir dir;
  TlsFiles f = MakeTlsFiles(dir);
  enum Server { kPlain, kTls, kMutual };
  struct Case {
    const char* name;
    Server server;
    bool tls;
    // What the client uses: the authority it trusts, then its own certificate and key, empty when
    // it presents none.
    std::string trust, cert, key;
    bool served;
  } cases[] = {
      {"plaintext", kPlain, false, "", "", "", true},
      {"TLS with the test CA", kTls, true, f.ca, "", "", true},
      {"TLS, client trusts another CA", kTls, true, f.other_ca, "", "", false},
      {"mutual TLS without a client certificate", kMutual, true, f.ca, "", "", false},
      {"mutual TLS with another CA's certificate", kMutual, true, f.ca, f.other_cert, f.other_key, false},
      {"mutual TLS with the right certificate", kMutual, true, f.ca, f.client_cert, f.client_key, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IamStandinOptions o{.seed = TestSeed()};
    // The mutual server needs a certificate of its own as well, so both TLS kinds take this branch
    // and only the client CA below tells them apart.
    if (c.server != kPlain) o.tls_cert_file = f.cert, o.tls_key_file = f.key;
    if (c.server == kMutual) o.client_ca_file = f.ca;
    IamStandin iam(o);
    auto port = iam.Start();
    ASSERT_TRUE(port) << port.error().Message();
    std::shared_ptr<grpc::ChannelCredentials> creds = grpc::InsecureChannelCredentials();
    if (c.tls) {
      grpc::SslCredentialsOptions ssl;
      ssl.pem_root_certs = ReadFile(c.trust);
      // The comma keeps both assignments under the one if; a certificate chain without its key
      // would be no use.
      if (!c.cert.empty()) ssl.pem_cert_chain = ReadFile(c.cert), ssl.pem_private_key = ReadFile(c.key);
      creds = grpc::SslCredentials(ssl);
    }
    auto stub = ::iam::Iam::NewStub(grpc::CreateChannel(iam.address(), creds));
    grpc::ClientContext context;
    // Bounds the cases in which the handshake is refused, so a connection that never comes up
    // cannot hang the test.
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    ::iam::Services services;
    // Creating a channel does not connect yet. The handshake happens with this call, so a refused
    // certificate shows up as a failed RPC.
    grpc::Status status = stub->ServiceList(&context, ::iam::Empty(), &services);
    EXPECT_EQ(status.ok(), c.served) << status.error_message();
    if (c.served) {
      EXPECT_THAT(services.services(), SizeIs(3));
    }
  }
}

TEST(Transport, RemoteAddressNeedsPermission) {
  // Binds to all interfaces while allow_remote keeps its default of false, so Start has to return
  // an error.
  IamStandin iam({.bind = "0.0.0.0"});
  EXPECT_FALSE(iam.Start());
  EXPECT_TRUE(IsLoopback("127.0.0.1"));
  EXPECT_TRUE(IsLoopback("::1"));
  EXPECT_TRUE(IsLoopback("localhost"));
  EXPECT_FALSE(IsLoopback("10.0.0.1"));
  EXPECT_FALSE(IsLoopback("::"));
}

// ---- key set ----

// Verifies an RS256 token with OpenSSL alone, from the key set's n and e.
bool OpenSSLVerifies(const json::Value& jwk, const std::string& token) {
  // A JWK holds the modulus and exponent as base64url of big-endian bytes, the form that BN_bin2bn
  // reads.
  std::string n = Base64URLDecode(jwk["n"].get<std::string>()),
              e = Base64URLDecode(jwk["e"].get<std::string>());
  BIGNUM* bn_n =
      BN_bin2bn(reinterpret_cast<const unsigned char*>(n.data()), static_cast<int>(n.size()), nullptr);
  BIGNUM* bn_e =
      BN_bin2bn(reinterpret_cast<const unsigned char*>(e.data()), static_cast<int>(e.size()), nullptr);
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  // The builder keeps a reference to the number and copies it in OSSL_PARAM_BLD_to_param, so bn_n
  // and bn_e must live at least that long.
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, bn_n);
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, bn_e);
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  EVP_PKEY* key = nullptr;
  EVP_PKEY_fromdata_init(pctx);
  // If building the key fails, key stays null and the check further down returns false.
  EVP_PKEY_fromdata(pctx, &key, EVP_PKEY_PUBLIC_KEY, params);
  // The signature covers everything before the last dot: for "aaa.bbb.ccc" the signed part is
  // "aaa.bbb" and the signature is the decoded "ccc".
  size_t dot = token.rfind('.');
  std::string signed_part = token.substr(0, dot), sig = Base64URLDecode(token.substr(dot + 1));
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  // The null test comes first so that OpenSSL is not handed a missing key. Results are compared
  // with 1 because failures may be zero or negative. RSA's default PKCS #1 v1.5 padding with
  // SHA-256 is what RS256 means.
  bool ok =
      key != nullptr && EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, key) == 1 &&
      EVP_DigestVerify(md, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                       reinterpret_cast<const unsigned char*>(signed_part.data()), signed_part.size()) == 1;
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(key);
  EVP_PKEY_CTX_free(pctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  BN_free(bn_n);
  BN_free(bn_e);
  return ok;
}

// Fetches the key set through the RPC, as a verifying client would, and keeps the text next to the
// parsed form.
class KeySetTest : public StandinTest {
 protected:
  json::Value KeySet() {
    ::iam::JwtKeySet reply;
    EXPECT_TRUE(stub_->JwtKeySetGet(Context().get(), ::iam::Empty(), &reply).ok());
    // Parsing loses spacing and escapes, so the exact text is kept for the byte-for-byte test.
    raw_ = reply.key_set();
    auto v = json::Parse(raw_);
    EXPECT_TRUE(v) << raw_;
    return v ? *v : json::Value();
  }
  // The result points into `set`, which must outlive it; a temporary key set would leave it
  // dangling. Returns nullptr when no key has this id.
  static const json::Value* FindKey(const json::Value& set, const std::string& kid) {
    for (const auto& k : set["keys"])
      if (k["kid"] == kid) return &k;
    return nullptr;
  }
  std::string raw_;
};

TEST_F(KeySetTest, TokensVerifyAgainstTheServedKeySet) {
  json::Value set = KeySet();
  ASSERT_THAT(set["keys"], SizeIs(1));
  const json::Value& jwk = set["keys"][0];
  for (const char* member : {"kty", "n", "e", "kid", "alg", "use"})
    EXPECT_TRUE(jwk.contains(member)) << member;
  EXPECT_EQ(jwk["kty"], "RSA");
  EXPECT_EQ(jwk["kid"], "standin-1");
  EXPECT_EQ(jwk["alg"], "RS256");
  EXPECT_EQ(jwk["use"], "sig");
  std::string text = jwk.dump();
  // A second, independent check: a JOSE library has to accept the key as it is served, besides the
  // hand-built OpenSSL key below.
  cjose_jwk_t* imported = cjose_jwk_import(text.c_str(), text.size(), nullptr);
  ASSERT_NE(imported, nullptr);
  EXPECT_EQ(cjose_jwk_get_kty(imported, nullptr), CJOSE_JWK_KTY_RSA);
  cjose_jwk_release(imported);

  auto pair = iam_->IssueTokens({.service = "zerra",
                                 .account_id = ids_["alice"],
                                 .device_id = "laptop",
                                 .user_claims = R"({"k":"v"})",
                                 .mfa_verified = true});
  ASSERT_TRUE(pair) << pair.error().Message();
  EXPECT_TRUE(OpenSSLVerifies(jwk, pair->access_token));
  // Compares the whole header, so an extra member would fail the test too.
  EXPECT_EQ(Header(pair->access_token),
            json::Value({{"alg", "RS256"}, {"typ", "JWT"}, {"kid", "standin-1"}}));
  json::Value claims = Claims(pair->access_token);
  int64_t now = clock_.Now().Unix();
  EXPECT_EQ(claims["sub"], ids_["alice"]);
  EXPECT_EQ(claims["username"], "alice");
  EXPECT_EQ(claims["device_id"], "laptop");
  // The caller's claims stay a JSON string inside the token and are not unpacked into an object.
  EXPECT_EQ(claims["user_claims"], R"({"k":"v"})");
  EXPECT_EQ(claims["mfa_verified"], true);
  EXPECT_EQ(claims["account_type"], 0);
  EXPECT_EQ(claims["token_type"], "access");
  EXPECT_EQ(claims["iat"], now);
  EXPECT_EQ(claims["nbf"], now);
  // Access tokens of this seed live for 3,600 seconds, one hour from issue.
  EXPECT_EQ(claims["exp"], now + 3600);
  EXPECT_EQ(claims["iss"], "iam-standin");
  EXPECT_EQ(claims["aud"], json::Value::array({"zerra"}));
  EXPECT_FALSE(claims["jti"].get<std::string>().empty());
  // 256 bits at 6 bits a character are 42.7, rounded up to 43 without padding.
  EXPECT_GE(pair->refresh_token.size(), 43u);  // 256 bits in base64url
}

TEST_F(KeySetTest, RotationAddsAKeyAndRetirementDropsTheOld) {
  // Signed before the rotation, hence with standin-1; used below to show what happens to older
  // tokens.
  auto before = Issue("zerra", ids_["alice"]);
  auto kid = iam_->RotateKey();
  ASSERT_TRUE(kid) << kid.error().Message();
  EXPECT_EQ(*kid, "standin-2");
  json::Value set = KeySet();
  ASSERT_THAT(set["keys"], SizeIs(2));
  ASSERT_NE(FindKey(set, "standin-1"), nullptr);
  ASSERT_NE(FindKey(set, "standin-2"), nullptr);
  auto after = Issue("zerra", ids_["alice"]);
  EXPECT_EQ(Header(after.access_token)["kid"], "standin-2");
  // Each token is checked against the key named in its header, so a key served under the wrong id
  // would be noticed.
  EXPECT_TRUE(OpenSSLVerifies(*FindKey(set, "standin-2"), after.access_token));
  EXPECT_TRUE(OpenSSLVerifies(*FindKey(set, "standin-1"), before.access_token));

  auto verify = [&](const std::string& token) {
    ::iam::Authentication::TokenVerify req;
    req.set_service_name("zerra");
    req.set_access_token(token);
    ::iam::Authentication::TokenVerifyResult reply;
    return stub_->TokenVerify(Context().get(), req, &reply);
  };
  EXPECT_TRUE(verify(before.access_token).ok());
  // The second rotation makes a third key and drops the first two. One key is left in the set, and
  // the token signed with standin-1 is refused although it has not expired.
  ASSERT_TRUE(iam_->RotateKey(/*retire_old=*/true));
  EXPECT_THAT(KeySet()["keys"], SizeIs(1));
  EXPECT_TRUE(IsStandinError(verify(before.access_token), "shared.auth.access_token_invalid"));
}

TEST_F(KeySetTest, AReplacedKeySetTextIsServedByteForByte) {
  // Odd spacing, an escaped character and a trailing newline would all be lost if the text were
  // parsed and written out again.
  const std::string text = "{ \"keys\" : [ ] , \"odd\": \"\\u003c\" }\n";
  iam_->SetKeySetText(text);
  // Called for its effect on raw_; the parsed value is not needed.
  KeySet();
  EXPECT_EQ(raw_, text);
  // Without a replacement text, the set made from the real signing key is served again.
  iam_->SetKeySetText(std::nullopt);
  EXPECT_THAT(KeySet()["keys"], SizeIs(1));
}

// ---- scripts and controls ----

// Every unary call is served: an empty request gets the call's own answer or
// refusal, never UNIMPLEMENTED (the stream is tested on its own).
TEST_F(StandinTest, EveryCallIsServed) {
#define ZERRA_IAM_SKIP(name, req, rep)
// Expands to one block per unary call, with a new context each time because a ClientContext serves
// a single RPC.
#define ZERRA_IAM_CALL_EMPTY(name, req, rep)                                       \
  {                                                                                \
    ::iam::rep reply;                                                              \
    grpc::Status s = stub_->name(Context().get(), ::iam::req(), &reply);           \
    EXPECT_NE(s.error_code(), grpc::StatusCode::UNIMPLEMENTED) << #name;           \
  }
  ZERRA_IAM_CALLS(ZERRA_IAM_SKIP, ZERRA_IAM_CALL_EMPTY)
#undef ZERRA_IAM_CALL_EMPTY
#undef ZERRA_IAM_SKIP
  static_assert(iam_standin::kCallCount == 75);
}

TEST_F(StandinTest, ScriptedRepliesErrorsAndHolds) {
  ::iam::Services scripted;
  scripted.add_services()->set_service_name("scripted");
  iam_->SetScript(Call::ServiceList, IamStandin::Reply(scripted, 1));
  ::iam::Services reply;
  ASSERT_TRUE(stub_->ServiceList(Context().get(), ::iam::Empty(), &reply).ok());
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(reply, scripted));
  reply.Clear();
  ASSERT_TRUE(stub_->ServiceList(Context().get(), ::iam::Empty(), &reply).ok());
  EXPECT_THAT(reply.services(), SizeIs(3));  // the script ran out

  // An error record until cleared.
  iam_->SetScript(Call::GroupGet, iam_->FailWith("shared.group.not_found", "", {{"id", "g"}}));
  ::iam::Group group;
  ::iam::Group::Name name;
  // FailWith without a count lasts until cleared, so a second call has to get the same error.
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(IsStandinError(stub_->GroupGet(Context().get(), name, &group), "shared.group.not_found",
                               {{"id", "g"}}));
  }
  iam_->ClearScript(Call::GroupGet);
  name.set_service_name("zerra");
  name.set_group_name("g");
  // The same error code as the script's, so the metadata tells them apart: the script set "id",
  // while the realm names the "group".
  EXPECT_TRUE(IsStandinError(stub_->GroupGet(Context().get(), name, &group), "shared.group.not_found",
                             {{"group", "g"}}));  // served again
  // The same pattern on another call, where the change of error code shows that the script is
  // gone.
  iam_->SetScript(Call::AppleRedirectUrl, iam_->FailWith("shared.dependency.error"));
  ::iam::Authentication::AppleRedirectUrlRes redirect;
  EXPECT_TRUE(IsStandinError(
      stub_->AppleRedirectUrl(Context().get(), ::iam::Authentication::AppleRedirectUrlReq(), &redirect),
      "shared.dependency.error"));
  iam_->ClearScript(Call::AppleRedirectUrl);
  EXPECT_TRUE(IsStandinError(  // served again
      stub_->AppleRedirectUrl(Context().get(), ::iam::Authentication::AppleRedirectUrlReq(), &redirect),
      "shared.service.not_found"));

  // A held call is counted and recorded at once and answered on release.
  iam_->SetScript(Call::JwtKeySetGet, IamStandin::Hold());
  ::iam::JwtKeySet keys;
  auto context = Context();
  auto held = std::async(std::launch::async,
                         [&] { return stub_->JwtKeySetGet(context.get(), ::iam::Empty(), &keys); });
  ASSERT_TRUE(iam_->WaitForCalls(Call::JwtKeySetGet, 1));
  EXPECT_TRUE(iam_->LastRequest<Call::JwtKeySetGet>().has_value());
  iam_->Release(Call::JwtKeySetGet);
  ASSERT_TRUE(held.get().ok());
  // Safe to read now, since get() has joined the thread that filled `keys`. The hold had no reply
  // of its own, so releasing it served the real key set.
  EXPECT_EQ(keys.key_set(), iam_->KeySetText());
}

TEST_F(StandinTest, CountersAndRecordedRequestsMatchTheClient) {
  ::iam::Service last;
  // zerra is set twice, so the final state is zerra off and echo on: the last write wins.
  const std::pair<const char*, bool> sets[] = {{"zerra", true}, {"echo", true}, {"zerra", false}};
  for (const auto& [service, flag] : sets) {
    last.set_service_name(service);
    last.set_force_mfa(flag);
    ::iam::Empty reply;
    ASSERT_TRUE(stub_->ServiceMfaSet(Context().get(), last, &reply).ok());
  }
  ::iam::Service unknown;
  unknown.set_service_name("nope");
  ::iam::Empty reply;
  EXPECT_TRUE(IsStandinError(stub_->ServiceMfaSet(Context().get(), unknown, &reply),
                             "shared.service.not_found", {{"service", "nope"}}));
  // Three accepted requests and one refused; a call counts whether or not it succeeds.
  EXPECT_EQ(iam_->Calls(Call::ServiceMfaSet), 4u);
  EXPECT_EQ(iam_->Calls(Call::ServiceList), 0u);
  auto recorded = iam_->LastRequest<Call::ServiceMfaSet>();
  ASSERT_TRUE(recorded);
  // The refused request was recorded as well and, being the latest, replaced the earlier ones.
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(*recorded, unknown));
  // A call that was not made gives no request at all, rather than an empty one.
  EXPECT_FALSE(iam_->LastRequest<Call::TokenVerify>());

  ::iam::Services services;
  ASSERT_TRUE(stub_->ServiceList(Context().get(), ::iam::Empty(), &services).ok());
  ASSERT_THAT(services.services(), SizeIs(3));
  // Reads the flags back over the wire, which shows that the earlier calls changed the realm and
  // were not just counted.
  EXPECT_FALSE(services.services(0).force_mfa());
  EXPECT_TRUE(services.services(1).force_mfa());
}

}  // namespace
}  // namespace zerra::testing::iam_test
