// How the IAM client reaches its server: plaintext, TLS, or mutual TLS.
#pragma once

#include <optional>
#include <string>

namespace zerra::iamdriver::structs {

// Given by the caller; the driver only reads it.
struct TLSConfig {
  bool VerifyServer = false;  // use TLS and verify the server's certificate chain and name
  // The name to verify the server's certificate against; empty: the host of the target.
  std::string ServerName{};
  // PEM text of the CA certificate(s) the server's certificate must chain to; absent:
  // the system's CA bundle.
  std::optional<std::string> CaCertBlock{};
  bool UseClientCert = false;                 // present a client certificate (mutual TLS)
  std::optional<std::string> CertPEMBlock{};  // PEM text of the client certificate
  std::optional<std::string> KeyPEMBlock{};   // PEM text of the client's private key (secret)
};

}  // namespace zerra::iamdriver::structs
