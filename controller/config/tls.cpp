/*
 * Loads certificates and private keys from PEM or DER into shared owners of OpenSSL objects, and
 * checks that they fit together. PEM text is split by AllPEM into labelled blocks; certificate
 * blocks go to Certificate::FromDER and key blocks to ParseKeyDER, which tries the key formats in
 * turn. X509KeyPair joins both paths and matches the key against the first certificate, while
 * CheckSigningCA applies the stricter rules for a CA. OpenSSL's error queue is per thread, so the
 * failing paths that leave entries in it empty it before returning.
 */
#include "controller/config/tls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "base/file.h"
#include "base/printf.h"

namespace zerra::controller::config {
namespace {

using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;

// The BIO reads the caller's bytes in place without copying them, so `data` must outlive it.
BioPtr ReadBio(std::string_view data) {
  return BioPtr(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())), &BIO_free);
}

// Copies the text and leaves the BIO with its owner; callers here hold it in a BioPtr.
std::string BioText(BIO* b) {
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  return std::string(p, static_cast<size_t>(n));
}

// The reason of the last OpenSSL error, clearing the queue so it cannot leak into
// later TLS calls on this thread.
std::string LastSslError() {
  // The reason is looked up before the queue is cleared. An empty queue gives code 0 and so the
  // generic text.
  unsigned long code = ERR_peek_last_error();
  const char* reason = code ? ERR_reason_error_string(code) : nullptr;
  ERR_clear_error();
  return reason ? reason : "malformed data";
}

struct RawPEM {
  std::string type;
  std::string header;
  std::string bytes;
};

// Every PEM block of `pem`, in order.
std::vector<RawPEM> AllPEM(std::string_view pem) {
  std::vector<RawPEM> out;
  BioPtr bio = ReadBio(pem);
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    // Text before a BEGIN line is skipped by OpenSSL. The loop ends at the end of input or at the
    // first block that cannot be read, keeping the blocks found before it.
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) break;
    out.push_back({name, header, std::string(reinterpret_cast<char*>(data), static_cast<size_t>(len))});
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  // Reaching the end of input also counts as an OpenSSL error ("no start line"), so the queue is
  // emptied after a normal read too.
  ERR_clear_error();
  return out;
}

// X25519 is left out because it only does key agreement and cannot produce signatures.
bool CanSign(EVP_PKEY* k) {
  switch (EVP_PKEY_get_base_id(k)) {
    case EVP_PKEY_RSA:
    case EVP_PKEY_RSA_PSS:
    case EVP_PKEY_EC:
    case EVP_PKEY_ED25519:
      return true;
    default:
      return false;
  }
}

// A PKCS #8 key of the kinds that format is used for here: RSA, EC, Ed25519 and X25519.
EVP_PKEY* ParsePKCS8(std::string_view der) {
  auto p = reinterpret_cast<const unsigned char*>(der.data());
  // The d2i functions advance the pointer they are given, which is why a local `p` is passed.
  PKCS8_PRIV_KEY_INFO* p8 = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size()));
  if (!p8) return nullptr;
  EVP_PKEY* k = EVP_PKCS82PKEY(p8);
  PKCS8_PRIV_KEY_INFO_free(p8);
  // X25519 is let through although it cannot sign, so that ParseKeyDER can name that as the reason
  // instead of reporting an unsupported format.
  if (k && !CanSign(k) && EVP_PKEY_get_base_id(k) != EVP_PKEY_X25519) {
    EVP_PKEY_free(k);
    return nullptr;
  }
  return k;
}

EVP_PKEY* ParseTyped(int type, std::string_view der) {
  auto p = reinterpret_cast<const unsigned char*>(der.data());
  return d2i_PrivateKey(type, nullptr, &p, static_cast<long>(der.size()));
}

// PKCS #8, then SEC 1, then PKCS #1.
Result<PrivateKey> ParseKeyDER(std::string_view der) {
  if (EVP_PKEY* k = ParsePKCS8(der)) {
    ERR_clear_error();
    // Ownership is taken before the signing check, so the key is freed on the early return as
    // well.
    PrivateKey key(k);
    if (!CanSign(k)) return Fail(Err::New("PKCS#8 key is not a crypto.Signer"));
    return key;
  }
  // Formats that did not match leave errors behind even when a later one succeeds, so the queue is
  // cleared after the last attempt.
  EVP_PKEY* k = ParseTyped(EVP_PKEY_EC, der);
  if (!k) k = ParseTyped(EVP_PKEY_RSA, der);
  ERR_clear_error();
  if (!k) return Fail(Err::New("unsupported private key format"));
  return PrivateKey(k);
}

}  // namespace

Certificate::Certificate(X509* x) : x_(x, &X509_free) {}

Result<Certificate> Certificate::FromDER(std::string_view der) {
  auto p = reinterpret_cast<const unsigned char*>(der.data());
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (!x) return Fail(Err::New("x509: " + LastSslError()));
  return Certificate(x);
}

std::string Certificate::DER() const {
  unsigned char* out = nullptr;
  int n = i2d_X509(x_.get(), &out);
  // An encoding failure, like an empty result, comes back as an empty string, not as an error.
  if (n <= 0) return "";
  std::string der(reinterpret_cast<char*>(out), static_cast<size_t>(n));
  OPENSSL_free(out);
  return der;
}

std::string Certificate::PEM() const {
  BioPtr b(BIO_new(BIO_s_mem()), &BIO_free);
  PEM_write_bio_X509(b.get(), x_.get());
  return BioText(b.get());
}

bool operator==(const Certificate& a, const Certificate& b) {
  // Two empty certificates are equal and an empty one differs from a loaded one; X509_cmp is
  // reached only with two real objects.
  if (!a.x_ || !b.x_) return !a.x_ && !b.x_;
  return X509_cmp(a.x_.get(), b.x_.get()) == 0;
}

bool CertPool::AppendCertsFromPEM(std::string_view pem) {
  // Works on a copy of the list and swaps it in at the end. Pools copied earlier keep pointing at
  // the old list, so adding here does not change them.
  auto next = std::make_shared<std::vector<Certificate>>(*certs_);
  bool added = false;
  for (const auto& der : CertificateBlocks(pem)) {
    auto cert = Certificate::FromDER(der);
    if (!cert) continue;
    next->push_back(std::move(*cert));
    added = true;
  }
  certs_ = std::move(next);
  return added;
}

std::string CertPool::PEM() const {
  std::string out;
  for (const auto& c : *certs_) out += c.PEM();
  return out;
}

PrivateKey::PrivateKey(EVP_PKEY* k) : k_(k, &EVP_PKEY_free) {}

std::string PrivateKey::PEM() const {
  BioPtr b(BIO_new(BIO_s_mem()), &BIO_free);
  PEM_write_bio_PrivateKey(b.get(), k_.get(), nullptr, nullptr, 0, nullptr, nullptr);
  return BioText(b.get());
}

bool operator==(const PrivateKey& a, const PrivateKey& b) {
  if (!a.k_ || !b.k_) return !a.k_ && !b.k_;
  // EVP_PKEY_eq has negative results for different key types or unsupported comparisons, so only 1
  // counts as equal.
  return EVP_PKEY_eq(a.k_.get(), b.k_.get()) == 1;
}

Result<PEMBlock> DecodeFirstPEM(std::string_view pem) {
  auto blocks = AllPEM(pem);
  if (blocks.empty()) return Fail(Err::New("no PEM data found"));
  return PEMBlock{blocks[0].type, blocks[0].bytes};
}

std::vector<std::string> CertificateBlocks(std::string_view pem) {
  std::vector<std::string> out;
  for (auto& block : AllPEM(pem)) {
    // Blocks with PEM headers, such as encrypted ones, are passed over because their bytes may not
    // be plain DER.
    if (block.type == "CERTIFICATE" && block.header.empty()) out.push_back(std::move(block.bytes));
  }
  return out;
}

Result<PrivateKey> ParsePrivateKey(std::string_view pem) {
  auto block = DecodeFirstPEM(pem);
  if (!block) return Fail(Err::New("no PEM block found in private key"));
  return ParseKeyDER(block->Bytes);
}

Result<KeyPair> LoadX509KeyPair(const std::string& certFile, const std::string& keyFile) {
  auto certPEM = ReadFile(certFile);
  if (!certPEM) return Fail(certPEM.error());
  auto keyPEM = ReadFile(keyFile);
  if (!keyPEM) return Fail(keyPEM.error());
  return X509KeyPair(*certPEM, *keyPEM);
}

Result<KeyPair> X509KeyPair(std::string_view certPEM, std::string_view keyPEM) {
  KeyPair pair;
  auto certBlocks = AllPEM(certPEM);
  if (certBlocks.empty()) return Fail(Err::New("tls: failed to find any PEM data in certificate input"));
  for (const auto& b : certBlocks) {
    // Blocks with other labels are skipped, but one certificate that does not parse fails the
    // whole load, unlike in CertPool::AppendCertsFromPEM.
    if (b.type != "CERTIFICATE") continue;
    auto c = Certificate::FromDER(b.bytes);
    if (!c) return Fail(Errorf("tls: failed to parse certificate: %w", c.error()));
    pair.Chain.push_back(std::move(*c));
  }
  if (pair.Chain.empty())
    return Fail(Err::New("tls: failed to find \"CERTIFICATE\" PEM block in certificate input"));

  auto keyBlocks = AllPEM(keyPEM);
  if (keyBlocks.empty()) return Fail(Err::New("tls: failed to find any PEM data in key input"));
  const RawPEM* keyBlock = nullptr;
  for (const auto& b : keyBlocks) {
    // Accepts "PRIVATE KEY" as well as "EC PRIVATE KEY" and "RSA PRIVATE KEY", and passes over
    // leading blocks such as "EC PARAMETERS". The label only selects the block; ParseKeyDER finds
    // the format from the bytes.
    if (b.type == "PRIVATE KEY" || b.type.ends_with(" PRIVATE KEY")) {
      keyBlock = &b;
      break;
    }
  }
  if (!keyBlock) return Fail(Err::New("tls: failed to find \"PRIVATE KEY\" PEM block in key input"));
  auto key = ParseKeyDER(keyBlock->bytes);
  if (!key) return Fail(Err::New("tls: failed to parse private key"));
  // Only the first certificate is compared, so a chain file that starts with an intermediate fails
  // here.
  if (X509_check_private_key(pair.Chain[0].get(), key->get()) != 1) {
    ERR_clear_error();
    return Fail(Err::New("tls: private key does not match public key"));
  }
  pair.Key = std::move(*key);
  pair.ChainPEM = std::string(certPEM);
  pair.KeyPEM = std::string(keyPEM);
  return pair;
}

Err CheckSigningCA(const Certificate& cert, const PrivateKey& key) {
  if (X509_check_private_key(cert.get(), key.get()) != 1) {
    ERR_clear_error();
    return Err::New("node CA key does not belong to the node CA certificate");
  }
  // OpenSSL derives this flag from the basic constraints extension when it decodes the
  // certificate's extensions.
  if ((X509_get_extension_flags(cert.get()) & EXFLAG_CA) == 0)
    return Err::New("node CA certificate is not a CA certificate (no basic constraint CA:TRUE)");
  switch (EVP_PKEY_get_base_id(key.get())) {
    case EVP_PKEY_RSA:
      // A 2047-bit key is refused and a 2048-bit key passes.
      if (const int bits = EVP_PKEY_get_bits(key.get()); bits < 2048)
        return Errorf("node CA key: RSA key of %d bits, at least 2048 are needed", bits);
      break;
    case EVP_PKEY_EC: {
      char curve[80] = "";
      EVP_PKEY_get_group_name(key.get(), curve, sizeof curve, nullptr);
      const std::string_view name = curve;
      // OpenSSL reports P-256 as prime256v1. If no group name is available, `curve` stays empty
      // and the key is refused as "(unnamed)".
      if (name != "prime256v1" && name != "secp384r1" && name != "secp521r1")
        return Errorf("node CA key: curve %s is not supported, use P-256, P-384 or P-521",
                      name.empty() ? "(unnamed)" : name);
      break;
    }
    default:
      break;
  }
  return Err();
}

}  // namespace zerra::controller::config
