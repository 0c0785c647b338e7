// Certificates and keys of the controller's configuration, held by small owners
// of OpenSSL objects that are cheap to copy (copies share the object, which is
// never changed after loading).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/err.h"

typedef struct x509_st X509;
typedef struct evp_pkey_st EVP_PKEY;

namespace zerra::controller::config {

class Certificate {
 public:
  Certificate() = default;
  // Takes ownership of `x`.
  explicit Certificate(X509* x);

  // Parses one DER-encoded certificate.
  static Result<Certificate> FromDER(std::string_view der);

  X509* get() const { return x_.get(); }
  explicit operator bool() const { return x_ != nullptr; }
  std::string DER() const;
  std::string PEM() const;

  friend bool operator==(const Certificate& a, const Certificate& b);

 private:
  std::shared_ptr<X509> x_;
};

// A set of trusted certificates.
class CertPool {
 public:
  // Adds every parsable certificate of the PEM blocks labelled CERTIFICATE in
  // `pem`; others are skipped. True when at least one was added.
  bool AppendCertsFromPEM(std::string_view pem);

  const std::vector<Certificate>& Certificates() const { return *certs_; }
  size_t Size() const { return certs_->size(); }
  bool empty() const { return certs_->empty(); }
  // All certificates as PEM text, as TLS libraries take trust roots.
  std::string PEM() const;

  friend bool operator==(const CertPool& a, const CertPool& b) { return *a.certs_ == *b.certs_; }

 private:
  std::shared_ptr<const std::vector<Certificate>> certs_ = std::make_shared<std::vector<Certificate>>();
};

// A private key able to sign.
class PrivateKey {
 public:
  PrivateKey() = default;
  // Takes ownership of `k`.
  explicit PrivateKey(EVP_PKEY* k);

  EVP_PKEY* get() const { return k_.get(); }
  explicit operator bool() const { return k_ != nullptr; }
  // PKCS #8 PEM text (secret: never log it).
  std::string PEM() const;

  friend bool operator==(const PrivateKey& a, const PrivateKey& b);

 private:
  std::shared_ptr<EVP_PKEY> k_;
};

// A certificate chain (leaf first) with the private key of its leaf.
struct KeyPair {
  std::vector<Certificate> Chain;
  PrivateKey Key;
  std::string ChainPEM;  // the certificate file as read
  std::string KeyPEM;    // the key file as read (secret)

  friend bool operator==(const KeyPair&, const KeyPair&) = default;
};

// Loads a certificate chain and its key from PEM files; the key must belong to the
// first certificate.
Result<KeyPair> LoadX509KeyPair(const std::string& certFile, const std::string& keyFile);
// The same from the PEM texts themselves.
Result<KeyPair> X509KeyPair(std::string_view certPEM, std::string_view keyPEM);

// The DER bytes and label of the first PEM block of `pem`, whatever its label.
struct PEMBlock {
  std::string Type;
  std::string Bytes;
};
Result<PEMBlock> DecodeFirstPEM(std::string_view pem);
// The DER bytes of every plain "CERTIFICATE" block of `pem` (no headers), in order,
// without decoding them.
std::vector<std::string> CertificateBlocks(std::string_view pem);

// Parses the first PEM block of `pem` as a PKCS #8, SEC 1 (EC) or PKCS #1 (RSA)
// private key, whatever its label.
Result<PrivateKey> ParsePrivateKey(std::string_view pem);

// Whether `cert` and `key` can sign node certificates that verify: the key is the
// certificate's, the certificate is a CA (basic constraints CA:TRUE), an RSA key has
// at least 2048 bits and an EC key is on P-256, P-384 or P-521.
Err CheckSigningCA(const Certificate& cert, const PrivateKey& key);

}  // namespace zerra::controller::config
