#include "controller/server/peer_cert.h"

#include <grpc/grpc_security_constants.h>
#include <grpcpp/security/auth_context.h>
#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/x509.h>

#include <memory>
#include <optional>

#include "base/owned.h"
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

// The two fields callers read from a client certificate, taken straight from its DER. A full
// decode also builds the public key through the provider decoders, which costs several times
// the node look-up that the serial serves on every node call; the TLS handshake has already
// checked the certificate itself.
struct LeafFields {
  Owned<ASN1_INTEGER, ASN1_INTEGER_free> serial;
  Owned<X509_NAME, X509_NAME_free> subject;
};

// Certificate ::= SEQUENCE { tbsCertificate SEQUENCE { [0] version OPTIONAL, serialNumber,
// signature, issuer, validity, subject, ... }, ... }
std::optional<LeafFields> readLeaf(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  const auto* const end = p + der.size();
  long len = 0;
  int tag = 0, cls = 0;
  // The header of the next element; its content starts at p.
  auto header = [&](int wantTag, int wantClass) {
    const int flags = ASN1_get_object(&p, &len, &tag, &cls, end - p);
    return (flags & 0x80) == 0 && (flags & 0x20) != 0 && tag == wantTag && cls == wantClass;
  };
  auto skip = [&] {
    if (!header(V_ASN1_SEQUENCE, V_ASN1_UNIVERSAL)) return false;
    p += len;
    return true;
  };
  if (!header(V_ASN1_SEQUENCE, V_ASN1_UNIVERSAL) || !header(V_ASN1_SEQUENCE, V_ASN1_UNIVERSAL))
    return std::nullopt;
  if (p < end && *p == 0xa0) {  // [0] EXPLICIT version
    if (!header(0, V_ASN1_CONTEXT_SPECIFIC)) return std::nullopt;
    p += len;
  }
  LeafFields out;
  out.serial.reset(d2i_ASN1_INTEGER(nullptr, &p, end - p));
  if (!out.serial || !skip() || !skip() || !skip()) return std::nullopt;  // signature, issuer, validity
  out.subject.reset(d2i_X509_NAME(nullptr, &p, end - p));
  if (!out.subject) return std::nullopt;
  return out;
}

// The leaf of a TLS call; the checks every reader of the client certificate shares.
Result<LeafFields> leafOf(const std::optional<CallPeer>& peer, std::string* leafDER = nullptr) {
  if (!peer) return Fail(Unauthenticated("no peer found"));
  if (peer->TransportType != "ssl") return Fail(Unauthenticated("unexpected transport credentials type"));
  auto blocks = controller::config::CertificateBlocks(peer->LeafPEM);
  std::optional<LeafFields> leaf;
  if (!blocks.empty()) leaf = readLeaf(blocks.front());
  ERR_clear_error();
  if (!leaf) return Fail(Unauthenticated("no client certificate provided"));
  if (leafDER) *leafDER = std::move(blocks.front());
  return std::move(*leaf);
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
  std::string leafDER;
  auto leaf = leafOf(peer, &leafDER);
  if (!leaf) return Fail(leaf.error());
  // Whether the chain repeats the leaf differs between the two ends of a connection,
  // so only certificates other than the leaf count.
  for (const auto& der : controller::config::CertificateBlocks(peer->ChainPEM)) {
    if (der != leafDER && controller::config::Certificate::FromDER(der))
      return Fail(Unauthenticated("multiple client certificates provided"));
  }

  const ASN1_INTEGER* serial = leaf->serial.get();
  if (serial->length <= 0) return Fail(Unauthenticated("no serial number provided"));
  Owned<BIGNUM, BN_free> bn(ASN1_INTEGER_to_BN(serial, nullptr));
  char* dec = bn ? BN_bn2dec(bn.get()) : nullptr;
  if (dec == nullptr) return Fail(Unauthenticated("no serial number provided"));
  std::string text(dec);
  OPENSSL_free(dec);
  return text;
}

Result<std::string> GetClientCertSubjectCN(const std::optional<CallPeer>& peer) {
  auto leaf = leafOf(peer);
  if (!leaf) return Fail(leaf.error());
  const X509_NAME* subject = leaf->subject.get();
  const int at = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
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
