// Keys and certificates made on the fly for tests (nothing secret is committed).
#pragma once

#include <memory>
#include <string>

#include <openssl/evp.h>
#include <openssl/x509.h>

namespace zerra::controller::config::testcerts {

using Key = std::shared_ptr<EVP_PKEY>;
using Cert = std::shared_ptr<X509>;

// "RSA" (2048 bits), "RSA-<bits>", "EC" (P-256), "EC-<curve>" ("EC-secp256k1"),
// "ED25519" or "X25519".
Key NewKey(const std::string& kind);

// A CA certificate (CA:TRUE) signed by its own key.
Cert SelfSigned(const Key& key, const std::string& cn);
// A leaf certificate (no CA constraint) for `key` signed by the CA.
Cert Issue(const Key& key, const std::string& cn, const Key& caKey, const Cert& caCert);

std::string CertPEM(const Cert& cert);
// PKCS #8, labelled "PRIVATE KEY".
std::string KeyPKCS8PEM(const Key& key);
// The key's own DER form: PKCS #1 for RSA, SEC 1 for EC.
std::string KeyTraditionalDER(const Key& key);
// DER bytes under any PEM label.
std::string PEMBlock(const std::string& label, const std::string& der);

}  // namespace zerra::controller::config::testcerts
