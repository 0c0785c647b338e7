// Client certificates with chosen serials and subjects, for the tests of the call's
// certificate and of node authentication.
#pragma once

#include <openssl/bn.h>
#include <openssl/x509.h>

#include <optional>
#include <string>

#include "controller/server/peer_cert.h"
#include "testing/fixture/testcerts.h"

namespace zerra::server::test {

namespace tc = testing::testcerts;

struct TestPKI {
  std::string caName = "node CA";
  tc::Key caKey = tc::NewKey("EC");
  tc::Cert ca = tc::SelfSigned(caKey, caName);

  // Signed by the CA, with the serial as decimal text; no subject at all when cn is absent.
  tc::Cert Client(const std::string& serial, std::optional<std::string> cn,
                  const tc::Key& key = tc::NewKey("EC")) const {
    auto cert = tc::Issue(key, cn.value_or("x"), caKey, ca, tc::ForClient());
    BIGNUM* bn = nullptr;
    BN_dec2bn(&bn, serial.c_str());
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
    BN_free(bn);
    if (!cn) {
      X509_NAME* empty = X509_NAME_new();
      X509_set_subject_name(cert.get(), empty);
      X509_NAME_free(empty);
    }
    X509_sign(cert.get(), caKey.get(), EVP_sha256());
    return cert;
  }

  // The peer of a TLS call presenting that certificate alone.
  CallPeer Peer(const std::string& serial, std::optional<std::string> cn) const {
    return CallPeer{"ssl", tc::CertPEM(Client(serial, std::move(cn))), ""};
  }
};

}  // namespace zerra::server::test
