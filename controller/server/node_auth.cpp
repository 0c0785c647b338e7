// Node certificates from the controller's node CA, and node authentication by the
// serial of the call's client certificate.
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

#include "base/owned.h"
#include "common/error_handler.h"
#include "controller/server/server.h"
#include "modules/errors/errors.h"

namespace zerra::server {
namespace {

Err internal(std::string reason) {
  return common::NewError("shared.system.internal", errors::WithReason(std::move(reason)));
}

// The failure's own text: OpenSSL's latest error, or what was being done.
Err sslFailure(const std::string& what) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return internal(what);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return internal(what + ": " + buf);
}

// Serials are drawn from [0, serialLimit).
const BIGNUM* serialLimit() {
  static const Owned<BIGNUM, BN_free> limit = [] {
    Owned<BIGNUM, BN_free> bn(BN_new());
    if (bn) BN_lshift(bn.get(), BN_value_one(), 128);
    return bn;
  }();
  return limit.get();
}

// The signature digest a CA key of this type signs with by default; nullptr for
// keys that hash by themselves (Ed25519).
const EVP_MD* defaultDigest(EVP_PKEY* key) {
  if (EVP_PKEY_is_a(key, "ED25519") || EVP_PKEY_is_a(key, "ED448")) return nullptr;
  if (EVP_PKEY_is_a(key, "EC")) {
    const int bits = EVP_PKEY_get_bits(key);
    if (bits > 384) return EVP_sha512();
    if (bits > 256) return EVP_sha384();
  }
  return EVP_sha256();
}

bool addExtension(X509* cert, int nid, const char* value) {
  Owned<X509_EXTENSION, X509_EXTENSION_free> ext(X509V3_EXT_conf_nid(nullptr, nullptr, nid, value));
  return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

std::string bioText(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

}  // namespace

Result<ZERRAServer::NodeCert> ZERRAServer::IssueNodeCert(const std::string& nodeID) const {
  const auto& mtls = Conf->ServiceNode.MTls;
  if (!mtls.NodeCACert || !mtls.NodeCAKey) return Fail(internal("node-issuing CA is not configured"));

  Owned<EVP_PKEY, EVP_PKEY_free> key(EVP_EC_gen("P-256"));
  if (!key) return Fail(sslFailure("generate node key"));

  Owned<BIGNUM, BN_free> serial(BN_new());
  if (!serial || BN_priv_rand_range(serial.get(), serialLimit()) != 1)
    return Fail(sslFailure("draw certificate serial"));

  const Time now = clock().Now();
  const Time notAfter = now.Add(mtls.NodeCertTTL);
  const Time notBefore = now.Add(-mtls.CertClockSkew);

  Owned<X509, X509_free> cert(X509_new());
  if (!cert) return Fail(sslFailure("make certificate"));
  X509* x = cert.get();
  X509_NAME* subject = X509_get_subject_name(x);
  const bool built = X509_set_version(x, X509_VERSION_3) == 1 &&
                     BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(x)) &&
                     X509_NAME_add_entry_by_NID(subject, NID_commonName, MBSTRING_UTF8,
                                                reinterpret_cast<const unsigned char*>(nodeID.data()),
                                                static_cast<int>(nodeID.size()), -1, 0) == 1 &&
                     X509_set_issuer_name(x, X509_get_subject_name(mtls.NodeCACert.get())) == 1 &&
                     ASN1_TIME_set(X509_getm_notBefore(x), notBefore.Unix()) != nullptr &&
                     ASN1_TIME_set(X509_getm_notAfter(x), notAfter.Unix()) != nullptr &&
                     X509_set_pubkey(x, key.get()) == 1 &&
                     addExtension(x, NID_key_usage, "critical,digitalSignature") &&
                     addExtension(x, NID_ext_key_usage, "clientAuth");
  if (!built) return Fail(sslFailure("build node certificate"));
  if (X509_sign(x, mtls.NodeCAKey.get(), defaultDigest(mtls.NodeCAKey.get())) <= 0)
    return Fail(sslFailure("sign node certificate"));

  Owned<BIO, BIO_free_all> certBio(BIO_new(BIO_s_mem())), keyBio(BIO_new(BIO_s_mem()));
  if (!certBio || !keyBio || PEM_write_bio_X509(certBio.get(), x) != 1)
    return Fail(sslFailure("encode node certificate"));
  if (PEM_write_bio_PKCS8PrivateKey(keyBio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return Fail(sslFailure("encode node key as PKCS #8"));

  char* dec = BN_bn2dec(serial.get());
  if (dec == nullptr) return Fail(sslFailure("format certificate serial"));
  NodeCert out{bioText(certBio.get()), bioText(keyBio.get()), dec, notAfter};
  OPENSSL_free(dec);
  return out;
}

std::shared_ptr<const structs::Node> ZERRAServer::findNodeByCertSerial(const std::string& serial) const {
  return nodes.FindBySerial(serial);
}

Result<std::shared_ptr<const structs::Node>> ZERRAServer::AuthenticateNodeBySerial(
    const std::optional<CallPeer>& peer) const {
  auto serial = GetClientSerialNumber(peer);
  if (!serial) return Fail(serial.error());
  if (auto node = findNodeByCertSerial(*serial)) {
    const auto state = NodeEnrollmentState(*node);
    if (state == commonapi::EnrollmentStateCertIssued || state == commonapi::EnrollmentStateBound)
      return node;
    return Fail(Unauthenticated("node is not in an enrolled state", node->ID));
  }
  // A certificate that once was the node's: tell the operator to enroll again.
  auto cn = GetClientCertSubjectCN(peer);
  if (cn && !cn->empty() && nodes.Has(*cn))
    return Fail(Unauthenticated("certificate revoked or superseded; re-enroll the node", *cn));
  return Fail(Unauthenticated("no enrolled node matches the presented certificate serial"));
}

Result<std::shared_ptr<const structs::Node>> ZERRAServer::AuthenticateNodeMatching(
    const std::optional<CallPeer>& peer, const std::string& declaredID) const {
  auto node = AuthenticateNodeBySerial(peer);
  if (!node) return node;
  if (declaredID.empty() || declaredID == (*node)->ID) return node;
  return Fail(Unauthenticated("certificate does not match the requested node id", declaredID));
}

}  // namespace zerra::server
