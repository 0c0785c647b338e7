// Node certificates from the node CA, checked with OpenSSL, and node
// authentication by the serial of the call's client certificate.
#include <bson/bson.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <regex>
#include <set>

#include "controller/server/cert_test_util.h"
#include "controller/server/dispatch_test_util.h"
#include "controller/server/server.h"
#include "testing/fixture/core.h"

namespace zerra::server {
namespace {

using namespace std::chrono_literals;
using test::PartsOf;

std::shared_ptr<X509> ParseCert(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                &BIO_free);
  return {PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), &X509_free};
}

std::shared_ptr<EVP_PKEY> ParseKey(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                &BIO_free);
  return {PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free};
}

int64_t UnixOf(const ASN1_TIME* t) {
  struct tm tm {};
  EXPECT_EQ(ASN1_TIME_to_tm(t, &tm), 1);
  return timegm(&tm);
}

// A server whose configuration holds the node CA; nothing else is started.
struct IssuingServer {
  FakeClock clock{Time::FromUnix(time(nullptr))};
  std::shared_ptr<ZERRAServer> srv;

  IssuingServer(const test::tc::Cert& ca, const std::string& keyPEM, Duration ttl = 8760h,
                Duration skew = 60s) {
    config::Conf conf;
    auto& m = conf.ServiceNode.MTls;
    if (ca) m.NodeCACert = config::Certificate(X509_dup(ca.get()));
    if (!keyPEM.empty()) m.NodeCAKey = config::ParsePrivateKey(keyPEM).value();
    m.NodeCertTTL = ttl;
    m.CertClockSkew = skew;
    srv = std::make_shared<ZERRAServer>(std::make_shared<const config::Conf>(std::move(conf)),
                                        Options{.clock = &clock});
  }
};

struct CAKind {
  std::string name;
  std::string keyKind;  // testcerts key kind
  std::string form;     // "pkcs8" or "traditional"
  int digest;           // the signature's digest
};

TEST(IssueNodeCert, ProfileAndSignatureForEachCAKey) {
  const std::vector<CAKind> kinds = {
      {"P-256 as PKCS #8", "EC", "pkcs8", NID_sha256},
      {"P-256 as SEC 1", "EC", "traditional", NID_sha256},
      {"P-384 as SEC 1", "EC-secp384r1", "traditional", NID_sha384},
      {"RSA as PKCS #1", "RSA", "traditional", NID_sha256},
      {"RSA as PKCS #8", "RSA", "pkcs8", NID_sha256},
  };
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.name);
    auto caKey = test::tc::NewKey(k.keyKind);
    auto ca = test::tc::SelfSigned(caKey, "node CA");
    const std::string label = k.keyKind == "RSA" ? "RSA PRIVATE KEY" : "EC PRIVATE KEY";
    const std::string keyPEM = k.form == "pkcs8"
                                   ? test::tc::KeyPKCS8PEM(caKey)
                                   : test::tc::PEMBlock(label, test::tc::KeyTraditionalDER(caKey));
    IssuingServer is(ca, keyPEM);
    const Time now = is.clock.Now();

    auto a = is.srv->IssueNodeCert("node-a");
    ASSERT_TRUE(a) << a.error().Message();
    auto b = is.srv->IssueNodeCert("node-a");
    ASSERT_TRUE(b) << b.error().Message();
    EXPECT_NE(a->Serial, b->Serial);
    EXPECT_NE(a->KeyPEM, b->KeyPEM);
    EXPECT_EQ(a->NotAfter, now.Add(8760h));

    EXPECT_TRUE(a->CertPEM.starts_with("-----BEGIN CERTIFICATE-----\n"));
    EXPECT_TRUE(a->KeyPEM.starts_with("-----BEGIN PRIVATE KEY-----\n"));
    auto cert = ParseCert(a->CertPEM);
    auto key = ParseKey(a->KeyPEM);
    ASSERT_TRUE(cert && key);

    // Serial: canonical decimal below 2^128, as the certificate holds it.
    EXPECT_TRUE(std::regex_match(a->Serial, std::regex("0|[1-9][0-9]*"))) << a->Serial;
    BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert.get()), nullptr);
    char* dec = BN_bn2dec(serial);
    EXPECT_EQ(a->Serial, dec);
    EXPECT_LE(BN_num_bits(serial), 128);
    EXPECT_FALSE(BN_is_negative(serial));
    OPENSSL_free(dec);
    BN_free(serial);

    // Subject: the node id alone; issuer: the CA.
    const X509_NAME* subject = X509_get_subject_name(cert.get());
    EXPECT_EQ(X509_NAME_entry_count(subject), 1);
    char cn[64] = {};
    X509_NAME_get_text_by_NID(const_cast<X509_NAME*>(subject), NID_commonName, cn, sizeof cn);
    EXPECT_STREQ(cn, "node-a");
    EXPECT_EQ(X509_NAME_cmp(X509_get_issuer_name(cert.get()), X509_get_subject_name(ca.get())), 0);

    EXPECT_EQ(UnixOf(X509_get0_notBefore(cert.get())), now.Unix() - 60);
    EXPECT_EQ(UnixOf(X509_get0_notAfter(cert.get())), now.Add(8760h).Unix());

    // Uses and extensions: exactly key usage and extended key usage.
    EXPECT_EQ(X509_get_version(cert.get()), X509_VERSION_3);
    EXPECT_EQ(X509_get_ext_count(cert.get()), 2);
    EXPECT_EQ(X509_get_key_usage(cert.get()), static_cast<uint32_t>(KU_DIGITAL_SIGNATURE));
    EXPECT_EQ(X509_get_extended_key_usage(cert.get()), static_cast<uint32_t>(XKU_SSL_CLIENT));
    EXPECT_EQ(X509_check_ca(cert.get()), 0);
    EXPECT_LT(X509_get_ext_by_NID(cert.get(), NID_subject_alt_name, -1), 0);

    // The key: a fresh P-256 key that belongs to the certificate.
    EXPECT_TRUE(EVP_PKEY_is_a(key.get(), "EC"));
    EXPECT_EQ(EVP_PKEY_get_bits(key.get()), 256);
    EXPECT_EQ(X509_check_private_key(cert.get(), key.get()), 1);

    // Signed by the CA key with the digest of its type, and verifies as a client certificate.
    int md = 0, pk = 0;
    ASSERT_EQ(OBJ_find_sigid_algs(X509_get_signature_nid(cert.get()), &md, &pk), 1);
    EXPECT_EQ(md, k.digest);
    std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), &X509_STORE_free);
    X509_STORE_add_cert(store.get(), ca.get());
    std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> vctx(X509_STORE_CTX_new(),
                                                                         &X509_STORE_CTX_free);
    X509_STORE_CTX_init(vctx.get(), store.get(), cert.get(), nullptr);
    X509_STORE_CTX_set_purpose(vctx.get(), X509_PURPOSE_SSL_CLIENT);
    X509_STORE_CTX_set_time(vctx.get(), 0, now.Unix());
    EXPECT_EQ(X509_verify_cert(vctx.get()), 1)
        << X509_verify_cert_error_string(X509_STORE_CTX_get_error(vctx.get()));
  }
}

TEST(IssueNodeCert, LargestAcceptedLifetimeDoesNotOverflow) {
  auto caKey = test::tc::NewKey("EC");
  auto ca = test::tc::SelfSigned(caKey, "node CA");
  const Duration ttl = std::chrono::hours(2562047);  // the configuration's bound
  IssuingServer is(ca, test::tc::KeyPKCS8PEM(caKey), ttl);
  auto c = is.srv->IssueNodeCert("n");
  ASSERT_TRUE(c) << c.error().Message();
  const Time want = is.clock.Now().Add(ttl);
  EXPECT_EQ(c->NotAfter, want);
  EXPECT_GT(c->NotAfter, is.clock.Now());
  EXPECT_EQ(UnixOf(X509_get0_notAfter(ParseCert(c->CertPEM).get())), want.Unix());
}

TEST(IssueNodeCert, WithoutCAOrKeyIsNotConfigured) {
  auto caKey = test::tc::NewKey("EC");
  auto ca = test::tc::SelfSigned(caKey, "node CA");
  for (const auto& [cert, key] : std::vector<std::pair<test::tc::Cert, std::string>>{
           {nullptr, test::tc::KeyPKCS8PEM(caKey)}, {ca, ""}, {nullptr, ""}}) {
    IssuingServer is(cert, key);
    auto c = is.srv->IssueNodeCert("n");
    ASSERT_FALSE(c);
    EXPECT_EQ(PartsOf(c.error()),
              (test::ErrorParts{"shared.system.internal", {}, "node-issuing CA is not configured"}));
  }
}

// Authentication against records seeded through the store and published copies.
class NodeAuth : public ::testing::Test {
 protected:
  void SetUp() override {
    auto a = test::MakeNode("A");
    a.CurrentCertSerial = "1001";
    a.CertNotAfter = core.clock.Now().Add(1h);
    ASSERT_FALSE(core.Seed(std::vector<structs::Node>{a, test::MakeNode("B")}));
    auto srv = core.Start();
    ASSERT_TRUE(srv) << srv.error().Message();
  }

  // Publishes a changed copy of A.
  void ChangeA(const std::function<void(structs::Node&)>& change) {
    auto copy = *core.server->nodes.Get("A").value();
    change(copy);
    core.server->nodes.Set("A", std::make_shared<const structs::Node>(std::move(copy)));
  }

  testing::CoreFixture core;
  test::TestPKI pki;
};

// "A" for the node found, or the refusal's parts.
test::ErrorParts Outcome(const Result<std::shared_ptr<const structs::Node>>& r) {
  if (r) return {.code = "ok", .meta = {}, .reason = (*r)->ID};
  return PartsOf(r.error());
}

constexpr const char* kUnauth = "shared.auth.unauthenticated";

TEST_F(NodeAuth, BySerial) {
  const test::ErrorParts accepted{"ok", {}, "A"};
  const test::ErrorParts notEnrolled{kUnauth, {{"node_id", "A"}}, "node is not in an enrolled state"};
  const test::ErrorParts superseded{
      kUnauth, {{"node_id", "A"}}, "certificate revoked or superseded; re-enroll the node"};
  const test::ErrorParts nobody{kUnauth, {}, "no enrolled node matches the presented certificate serial"};
  struct Case {
    std::string name;
    std::function<void(structs::Node&)> change;
    std::string serial;
    std::optional<std::string> cn;
    test::ErrorParts want;
  };
  const std::vector<Case> cases = {
      {"CertIssued", [](structs::Node&) {}, "1001", "A", accepted},
      {"Bound",
       [](structs::Node& n) { n.ServiceNode = structs::ServiceNode{.State = commonapi::NodeStateOnline}; },
       "1001", "A", accepted},
      {"Bound and Offline",
       [](structs::Node& n) { n.ServiceNode = structs::ServiceNode{.State = commonapi::NodeStateOffline}; },
       "1001", "A", accepted},
      {"expiring exactly now", [&](structs::Node& n) { n.CertNotAfter = core.clock.Now(); }, "1001", "A",
       notEnrolled},
      {"old certificate after a new one", [](structs::Node& n) { n.CurrentCertSerial = "1002"; }, "1001", "A",
       superseded},
      {"certificate after the fields were cleared", [](structs::Node& n) { n.CurrentCertSerial.clear(); },
       "1001", "A", superseded},
      {"serial and name of no node", [](structs::Node&) {}, "77", "ghost", nobody},
      {"serial of no node, empty name", [](structs::Node&) {}, "77", "", nobody},
      {"serial of no node, no subject", [](structs::Node&) {}, "77", std::nullopt, nobody},
  };
  for (const auto& c : cases) {
    ChangeA([&](structs::Node& n) {
      n.CurrentCertSerial = "1001";
      n.CertNotAfter = core.clock.Now().Add(1h);
      n.ServiceNode.reset();
      c.change(n);
    });
    EXPECT_EQ(Outcome(core.server->AuthenticateNodeBySerial(pki.Peer(c.serial, c.cn))), c.want) << c.name;
  }
  // The call's own refusals come through unchanged.
  EXPECT_EQ(Outcome(core.server->AuthenticateNodeBySerial(std::nullopt)),
            (test::ErrorParts{kUnauth, {}, "no peer found"}));
}

TEST_F(NodeAuth, MatchingDeclaredID) {
  const auto peer = pki.Peer("1001", "A");
  EXPECT_EQ(Outcome(core.server->AuthenticateNodeMatching(peer, "")), (test::ErrorParts{"ok", {}, "A"}));
  EXPECT_EQ(Outcome(core.server->AuthenticateNodeMatching(peer, "A")), (test::ErrorParts{"ok", {}, "A"}));
  EXPECT_EQ(
      Outcome(core.server->AuthenticateNodeMatching(peer, "B")),
      (test::ErrorParts{kUnauth, {{"node_id", "B"}}, "certificate does not match the requested node id"}));
}

TEST_F(NodeAuth, SerialLookUpIsByteExactAndFollowsDeletion) {
  auto& srv = *core.server;
  EXPECT_EQ(srv.findNodeByCertSerial(""), nullptr) << "B has no serial";
  for (const char* near : {"100", "10010", " 1001", "01001"})
    EXPECT_EQ(srv.findNodeByCertSerial(near), nullptr) << near;
  ASSERT_NE(srv.findNodeByCertSerial("1001"), nullptr);
  EXPECT_EQ(srv.findNodeByCertSerial("1001")->ID, "A");
  srv.nodes.Remove("A");
  EXPECT_EQ(srv.findNodeByCertSerial("1001"), nullptr);
  EXPECT_EQ(Outcome(srv.AuthenticateNodeBySerial(pki.Peer("1001", "A"))),
            (test::ErrorParts{kUnauth, {}, "no enrolled node matches the presented certificate serial"}));
}

// Reads the stored node documents as JSON objects by id.
void StoredNodes(testing::CoreFixture& core, std::map<std::string, json::Value>& out) {
  const auto texts = core.Stored<structs::Node>();
  EXPECT_TRUE(texts);
  for (const auto& text : texts.value_or(std::vector<std::string>{})) {
    std::unique_ptr<bson_t, decltype(&bson_destroy)> doc(
        bson_new_from_data(reinterpret_cast<const uint8_t*>(text.data()), text.size()), &bson_destroy);
    ASSERT_TRUE(doc);
    char* relaxed = bson_as_relaxed_extended_json(doc.get(), nullptr);
    auto v = json::Parse(relaxed);
    bson_free(relaxed);
    EXPECT_TRUE(v) << text;
    if (v && v->contains("id")) out[(*v)["id"].get<std::string>()] = *v;
  }
}

TEST_F(NodeAuth, PersistEnrollmentWritesTheFourKeysOnly) {
  std::map<std::string, json::Value> before, after;
  StoredNodes(core, before);
  auto a = *core.server->nodes.Get("A").value();
  a.EnrollmentToken = structs::EnrollmentToken{.TokenID = "t1",
                                               .SecretHash = "h",
                                               .ExpiresAt = core.clock.Now().Add(2h),
                                               .Label = "rack 4",
                                               .CreatedAt = core.clock.Now()};
  a.CurrentCertSerial.clear();
  a.CertNotAfter = core.clock.Now().Add(-1h);
  a.Name = "not stored by this write";
  core.server->refreshEnrollmentState(a);
  EXPECT_EQ(a.EnrollmentState, commonapi::EnrollmentStateTokenIssued);
  ASSERT_FALSE(core.server->persistEnrollment(a));

  StoredNodes(core, after);
  const std::set<std::string> changed = {"enrollmenttoken", "enrollmentstate", "currentcertserial",
                                         "certnotafter"};
  for (const auto& [key, value] : before["A"].items())
    if (!changed.contains(key)) EXPECT_EQ(after["A"][key], value) << key;
  for (const auto& key : changed) EXPECT_NE(after["A"][key], before["A"][key]) << key;
  EXPECT_EQ(after["B"], before["B"]);

  auto srv = core.Restart();
  ASSERT_TRUE(srv) << srv.error().Message();
  auto found = (*srv)->nodes.Get("A");
  ASSERT_TRUE(found);
  auto reread = *found;
  EXPECT_EQ(reread->EnrollmentToken, a.EnrollmentToken);
  EXPECT_EQ(reread->EnrollmentState, commonapi::EnrollmentStateTokenIssued);
  EXPECT_EQ(reread->CurrentCertSerial, "");
  EXPECT_EQ(reread->Name, "name-A");
}

TEST_F(NodeAuth, PersistEnrollmentFailures) {
  structs::Node ghost = test::MakeNode("ghost");
  EXPECT_FALSE(core.server->persistEnrollment(ghost)) << "a node without a document is not reported";

  ASSERT_FALSE(core.FailCommands(R"({"times": 1})", {"update"}, 8));
  Err e = core.server->persistEnrollment(*core.server->nodes.Get("A").value());
  ASSERT_TRUE(e);
  const auto parts = PartsOf(e);
  EXPECT_EQ(parts.code, "shared.system.internal");
  EXPECT_THAT(parts.reason, ::testing::HasSubstr("failCommand")) << parts.reason;
}

}  // namespace
}  // namespace zerra::server
