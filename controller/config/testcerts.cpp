/*
 * Builds throwaway OpenSSL keys and X.509 certificates in memory and turns them into PEM or DER
 * strings. A key from NewKey goes to SelfSigned for a CA or to Issue for a leaf, and both end in
 * MakeCert, differing in signer, issuer name, serial and CA flag. The PEM writers fill a memory
 * BIO and hand it to BioText, which takes it over.
 */
#include "controller/config/testcerts.h"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <stdexcept>

namespace zerra::controller::config::testcerts {
namespace {

// Consumes `b`: the text is copied out first because `p` points into the BIO's own buffer, so
// callers must not touch the BIO afterwards.
std::string BioText(BIO* b) {
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  std::string s(p, static_cast<size_t>(n));
  BIO_free(b);
  return s;
}

Cert MakeCert(const Key& key, const std::string& cn, const Key& signer, X509_NAME* issuer, long serial,
              bool ca) {
  X509* x = X509_new();
  // Versions are stored from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
  // Valid from a minute ago to an hour ahead, so a slightly slow clock still accepts a fresh
  // certificate.
  X509_gmtime_adj(X509_getm_notBefore(x), -60);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_set_pubkey(x, key.get());
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1,
                             -1, 0);
  // A null issuer means self-issued. The subject must already hold its CN here, because the name
  // is copied.
  X509_set_issuer_name(x, issuer ? issuer : name);
  if (ca) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, nullptr, NID_basic_constraints, "critical,CA:TRUE");
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  }
  // Ed25519 does its own hashing and X509_sign must get a null digest for it; the other signers
  // use SHA-256.
  const EVP_MD* md = EVP_PKEY_get_base_id(signer.get()) == EVP_PKEY_ED25519 ? nullptr : EVP_sha256();
  if (X509_sign(x, signer.get(), md) <= 0) throw std::runtime_error("X509_sign failed");
  return Cert(x, &X509_free);
}

}  // namespace

Key NewKey(const std::string& kind) {
  EVP_PKEY* k = nullptr;
  // "RSA-3072" passes 3072 on as bits and "EC-secp256k1" passes secp256k1 as the curve; other
  // names go to OpenSSL unchanged. The bit count is cast to size_t because the variadic call reads
  // exactly that type.
  if (kind == "RSA")
    k = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048));
  else if (kind.starts_with("RSA-"))
    k = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(std::stoul(kind.substr(4))));
  else if (kind == "EC")
    k = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  else if (kind.starts_with("EC-"))
    k = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", kind.substr(3).c_str());
  else
    k = EVP_PKEY_Q_keygen(nullptr, nullptr, kind.c_str());
  if (!k) throw std::runtime_error("key generation failed: " + kind);
  return Key(k, &EVP_PKEY_free);
}

Cert SelfSigned(const Key& key, const std::string& cn) {
  return MakeCert(key, cn, key, nullptr, 1, true);
}

Cert Issue(const Key& key, const std::string& cn, const Key& caKey, const Cert& caCert) {
  return MakeCert(key, cn, caKey, X509_get_subject_name(caCert.get()), 2, false);
}

std::string CertPEM(const Cert& cert) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, cert.get());
  return BioText(b);
}

std::string KeyPKCS8PEM(const Key& key) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  return BioText(b);
}

std::string KeyTraditionalDER(const Key& key) {
  unsigned char* out = nullptr;
  // With `out` null, OpenSSL allocates the buffer itself, hence OPENSSL_free once the bytes are
  // copied.
  int n = i2d_PrivateKey(key.get(), &out);
  if (n <= 0) throw std::runtime_error("i2d_PrivateKey failed");
  std::string der(reinterpret_cast<char*>(out), static_cast<size_t>(n));
  OPENSSL_free(out);
  return der;
}

std::string PEMBlock(const std::string& label, const std::string& der) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio(b, label.c_str(), "", reinterpret_cast<const unsigned char*>(der.data()),
                static_cast<long>(der.size()));
  return BioText(b);
}

}  // namespace zerra::controller::config::testcerts
