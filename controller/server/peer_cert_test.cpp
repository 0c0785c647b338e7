// The call's client certificate as node authentication and caller resolution read
// it: over real calls of the echo service, and through the peer view for what a
// TLS server cannot present.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "common/testdata/echo.grpc.pb.h"
#include "controller/server/cert_test_util.h"
#include "controller/server/peer_cert.h"
#include "modules/errors/errors.h"

namespace zerra::server {
namespace {

namespace tc = testing::testcerts;

// The value, or the reason of the refusal.
std::string Outcome(const Result<std::string>& r) {
  // Folds both results into one string so that a table can expect either "255" or a reason text.
  // Each refusal is also checked for its error code here, which the cases then need not repeat.
  if (r) return *r;
  auto rec = r.error().As<errors::Error>();
  EXPECT_NE(rec, nullptr) << r.error().Message();
  if (rec == nullptr) return r.error().Message();
  EXPECT_EQ(rec->Code, "shared.auth.unauthenticated");
  return rec->Reason;
}

using PKI = test::TestPKI;

// Runs both readers on the peer of a real call and returns their outcomes joined by "|", as in
// "255|node-a". The status is OK even when a reader refuses, so the reason travels in the reply
// text.
class EchoPeer final : public zerra::test::Echo::Service {
 public:
  grpc::Status Say(grpc::ServerContext* ctx, const zerra::test::SayRequest*,
                   zerra::test::SayReply* reply) override {
    auto peer = PeerOf(ctx->auth_context().get());
    reply->set_text(Outcome(GetClientSerialNumber(peer)) + "|" + Outcome(GetClientCertSubjectCN(peer)));
    return grpc::Status::OK;
  }
};

class EchoServer {
 public:
  // The given PKI signs the server certificate, so a TLS client has to trust that PKI's CA for the
  // handshake to succeed.
  EchoServer(const PKI& pki, bool tls) {
    grpc::ServerBuilder builder;
    std::shared_ptr<grpc::ServerCredentials> creds = grpc::InsecureServerCredentials();
    if (tls) {
      auto key = tc::NewKey("EC");
      // The certificate is asked for but neither required nor verified, so clients without one, or
      // with one from a CA the server doesn't know, still reach the handler and the readers under
      // test.
      grpc::SslServerCredentialsOptions options(GRPC_SSL_REQUEST_CLIENT_CERTIFICATE_BUT_DONT_VERIFY);
      options.pem_key_cert_pairs.push_back(
          {tc::KeyPKCS8PEM(key),
           tc::CertPEM(tc::Issue(key, "localhost", pki.caKey, pki.ca, tc::ForServer()))});
      creds = grpc::SslServerCredentials(options);
    }
    // Port 0 lets the system choose a free port, which is written to port_ once the server has
    // started.
    builder.AddListeningPort("127.0.0.1:0", creds, &port_);
    builder.RegisterService(&service_);
    server_ = builder.BuildAndStart();
  }
  // The deadline bounds the wait for calls still running.
  ~EchoServer() { server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(5)); }

  // A failed call comes back as text, so the comparison in the test prints the cause instead of an
  // empty reply.
  std::string Call(std::shared_ptr<grpc::ChannelCredentials> creds) const {
    auto stub = zerra::test::Echo::NewStub(grpc::CreateChannel("127.0.0.1:" + std::to_string(port_), creds));
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
    zerra::test::SayReply reply;
    auto status = stub->Say(&ctx, zerra::test::SayRequest(), &reply);
    return status.ok() ? reply.text() : "call failed: " + status.error_message();
  }

 private:
  // Declared ahead of server_ and so destroyed after it: the server uses the service by pointer
  // and must not outlive it.
  EchoPeer service_;
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
};

TEST(ClientCert, RealCalls) {
  // Client certificates come from a CA of another name: a client whose trust store
  // holds a certificate named as its issuer sends that along with the leaf.
  PKI pki;
  PKI serverPKI{"server CA"};
  auto key = tc::NewKey("EC");
  const std::string leaf = tc::CertPEM(pki.Client("255", "node-a", key));
  const std::string other = tc::CertPEM(pki.Client("7", "intermediate", tc::NewKey("EC")));
  // An empty chain sets neither key nor certificate, which makes a client that trusts the server
  // but presents nothing.
  auto tlsWith = [&](const std::string& chain) {
    grpc::SslCredentialsOptions options;
    options.pem_root_certs = tc::CertPEM(serverPKI.ca);
    if (!chain.empty()) {
      options.pem_private_key = tc::KeyPKCS8PEM(key);
      options.pem_cert_chain = chain;
    }
    return grpc::SslCredentials(options);
  };

  EchoServer tls(serverPKI, true);
  EXPECT_EQ(tls.Call(tlsWith(leaf)), "255|node-a");
  // The extra certificate makes the serial reader refuse, while the common name is read from the
  // leaf alone and still answers node-a.
  EXPECT_EQ(tls.Call(tlsWith(leaf + other)), "multiple client certificates provided|node-a");
  EXPECT_EQ(tls.Call(tlsWith("")), "no client certificate provided|no client certificate provided");

  EchoServer plain(serverPKI, false);
  EXPECT_EQ(plain.Call(grpc::InsecureChannelCredentials()),
            "unexpected transport credentials type|unexpected transport credentials type");
}

// Builds CallPeer values by hand, which reaches states such as a chain that repeats the leaf or a
// leaf cut short without needing a connection that produces them.
TEST(ClientCert, PeerView) {
  PKI pki;
  const std::string leaf = tc::CertPEM(pki.Client("255", "node-a", tc::NewKey("EC")));
  const std::string other = tc::CertPEM(pki.Client("9", "other", tc::NewKey("EC")));
  const std::string noSubject = tc::CertPEM(pki.Client("4096", std::nullopt, tc::NewKey("EC")));
  const std::string negative = tc::CertPEM(pki.Client("-5", "neg", tc::NewKey("EC")));
  // The first lines of the leaf: its DER cut off inside the subject.
  std::string truncated = leaf.substr(0, leaf.find('\n') + 1 + 3 * 65) + "-----END CERTIFICATE-----\n";
  struct Case {
    std::string name;
    std::optional<CallPeer> peer;
    std::string serial, cn;
  };
  const std::vector<Case> cases = {
      {"no authentication context", std::nullopt, "no peer found", "no peer found"},
      {"other transport", CallPeer{"insecure", leaf, ""}, "unexpected transport credentials type",
       "unexpected transport credentials type"},
      {"TLS without a client certificate", CallPeer{"ssl", "", ""}, "no client certificate provided",
       "no client certificate provided"},
      {"chain repeating the leaf only", CallPeer{"ssl", leaf, leaf}, "255", "node-a"},
      {"leaf and intermediate", CallPeer{"ssl", leaf, leaf + other}, "multiple client certificates provided",
       "node-a"},
      {"empty subject", CallPeer{"ssl", noSubject, ""}, "4096", ""},
      {"negative serial as signed text", CallPeer{"ssl", negative, ""}, "-5", "neg"},
      {"leaf that is no certificate", CallPeer{"ssl", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", ""},
       "no client certificate provided", "no client certificate provided"},
      {"truncated leaf", CallPeer{"ssl", truncated, ""}, "no client certificate provided",
       "no client certificate provided"},
  };
  for (const auto& c : cases) {
    // Both readers run on each peer because they agree on a missing or unreadable leaf but differ
    // on a second certificate, which only the serial reader refuses.
    EXPECT_EQ(Outcome(GetClientSerialNumber(c.peer)), c.serial) << c.name;
    EXPECT_EQ(Outcome(GetClientCertSubjectCN(c.peer)), c.cn) << c.name;
  }
}

// A null context yields no peer at all, the state that both readers turn into "no peer found".
TEST(ClientCert, PeerOfWithoutContextIsNone) {
  EXPECT_FALSE(PeerOf(nullptr).has_value());
}

}  // namespace
}  // namespace zerra::server
