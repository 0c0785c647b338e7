#include "controller/server/peer_cert.h"

#include <grpc/grpc_security_constants.h>
#include <grpcpp/security/auth_context.h>
#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>

#include "common/error_handler.h"
#include "controller/config/tls.h"
#include "modules/errors/errors.h"

namespace zerra::server {
namespace {

std::string property(const grpc::AuthContext& ctx, const char* name) {
  auto values = ctx.FindPropertyValues(name);
  if (values.empty()) return {};
  return std::string(values.front().data(), values.front().size());
}

controller::config::Certificate parsePEM(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                &BIO_free);
  if (!bio) return {};
  return controller::config::Certificate(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

// The leaf of a TLS call; the checks every reader of the client certificate shares.
Result<controller::config::Certificate> leafOf(const std::optional<CallPeer>& peer) {
  if (!peer) return Fail(Unauthenticated("no peer found"));
  if (peer->TransportType != "ssl") return Fail(Unauthenticated("unexpected transport credentials type"));
  auto leaf = parsePEM(peer->LeafPEM);
  if (!leaf) return Fail(Unauthenticated("no client certificate provided"));
  return leaf;
}

}  // namespace

Err Unauthenticated(std::string reason, const std::string& nodeID) {
  if (nodeID.empty()) return common::NewError("shared.auth.unauthenticated", errors::WithReason(std::move(reason)));
  return common::NewError("shared.auth.unauthenticated", errors::WithMeta("node_id", nodeID),
                          errors::WithReason(std::move(reason)));
}

std::optional<CallPeer> PeerOf(const grpc::AuthContext* ctx) {
  if (ctx == nullptr) return std::nullopt;
  return CallPeer{property(*ctx, GRPC_TRANSPORT_SECURITY_TYPE_PROPERTY_NAME),
                  property(*ctx, GRPC_X509_PEM_CERT_PROPERTY_NAME),
                  property(*ctx, GRPC_X509_PEM_CERT_CHAIN_PROPERTY_NAME)};
}

Result<std::string> GetClientSerialNumber(const std::optional<CallPeer>& peer) {
  auto leaf = leafOf(peer);
  if (!leaf) return Fail(leaf.error());
  // Whether the chain repeats the leaf differs between the two ends of a connection,
  // so only certificates other than the leaf count.
  controller::config::CertPool chain;
  chain.AppendCertsFromPEM(peer->ChainPEM);
  for (const auto& c : chain.Certificates())
    if (!(c == *leaf)) return Fail(Unauthenticated("multiple client certificates provided"));

  const ASN1_INTEGER* serial = X509_get0_serialNumber(leaf->get());
  if (serial == nullptr || serial->length <= 0) return Fail(Unauthenticated("no serial number provided"));
  std::unique_ptr<BIGNUM, decltype(&BN_free)> bn(ASN1_INTEGER_to_BN(serial, nullptr), &BN_free);
  char* dec = bn ? BN_bn2dec(bn.get()) : nullptr;
  if (dec == nullptr) return Fail(Unauthenticated("no serial number provided"));
  std::string text(dec);
  OPENSSL_free(dec);
  return text;
}

Result<std::string> GetClientCertSubjectCN(const std::optional<CallPeer>& peer) {
  auto leaf = leafOf(peer);
  if (!leaf) return Fail(leaf.error());
  const X509_NAME* subject = X509_get_subject_name(leaf->get());
  const int at = subject ? X509_NAME_get_index_by_NID(subject, NID_commonName, -1) : -1;
  if (at < 0) return std::string();
  const ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, at));
  unsigned char* utf8 = nullptr;
  const int n = ASN1_STRING_to_UTF8(&utf8, data);
  if (n < 0) return std::string();
  std::string cn(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
  OPENSSL_free(utf8);
  return cn;
}

}  // namespace zerra::server
