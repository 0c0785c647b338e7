// Signed tokens against a fixed key set: whatever the text, a token the parser
// accepts carries an RS256 signature that the set's key verifies.
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>

#include "base/json.h"
#include "base/timeval.h"
#include "fuzz/target.h"
#include "modules/jwks/jwks.h"

namespace {

constexpr std::string_view kKeyID = "fuzz-key";
constexpr std::string_view kPublicPEM = R"(-----BEGIN PUBLIC KEY-----
MIIBIjANBgkqhkiG9w0BAQEFAAOCAQ8AMIIBCgKCAQEAjvOrt8zKevP83jcIq8bp
JSZ6FJQIrh7eFNSedk/uIzeR/HUNbaUchk0AhYx1xOJozW75h3f0vqutjLGYdtmF
L4Zlj50t5pAs1LAf2DNeh5Mgu6b+u3VukCPcBSZR3Db30THbUJUuC3EpadsU74Bs
YupT0/vSO1DHnoFGpcsDj0GbVjHCXfTldWZloVTbTtSEKzjexUk+WFRgWw7c0cBn
9dmdjSbgXRTtbmmVERLT7nxEkQvS9lBuZjVDcGlFZk7GoxeMV1f4kXIjFYJlN/vW
N8KrtLkTksKhmqVW9R78L9oXCeMZRsPtAXmqHw4PifJapsTw1sWBvEDOG5XBWd9a
ewIDAQAB
-----END PUBLIC KEY-----
)";

// Built on first use and kept, so the set is not rebuilt for each input. A key that cannot be
// loaded is reported through Fail instead of leaving an empty set.
const zerra::jwks::JWKS& KeySet() {
  static const zerra::jwks::JWKS set = [] {
    zerra::jwks::JWKS s;
    if (zerra::Err e = s.AddRS256(std::string(kKeyID), kPublicPEM))
      zerra::fuzz::Fail(e.Message(), __FILE__, __LINE__);
    return s;
  }();
  return set;
}

// Undecodable text gives an empty signature, which no key verifies.
std::string Base64URLDecode(std::string_view in) {
  std::string text(in);
  for (char& c : text) c = c == '-' ? '+' : c == '_' ? '/' : c;
  // Restores the padding up to a multiple of 4. With 342 characters the remainder is 2, so 2 are
  // added; 344 characters give a buffer of 258 bytes, and 256 remain after the last resize.
  const size_t padding = (4 - text.size() % 4) % 4;
  text.append(padding, '=');
  std::string out(text.size() / 4 * 3, '\0');
  const int n =
      EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  // EVP_DecodeBlock counts padding as decoded bytes, so it is taken off below; the second test
  // keeps that subtraction from wrapping.
  if (n < 0 || static_cast<size_t>(n) < padding) return {};
  out.resize(static_cast<size_t>(n) - padding);
  return out;
}

// The signature check made here with OpenSSL alone, apart from the parser.
bool SignedByKey(std::string_view token) {
  // The signature covers everything before the last dot, including the dot between header and
  // payload.
  size_t last = token.rfind('.');
  if (last == std::string_view::npos) return false;
  std::string signature = Base64URLDecode(token.substr(last + 1));
  // The BIO reads the constant in place, without a copy.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(kPublicPEM.data(), static_cast<int>(kPublicPEM.size())), &BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!key || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1)
    return false;
  std::string_view signed_part = token.substr(0, last);
  // Only 1 means verified; 0 is a mismatch and a negative value an error, and both count as not
  // signed.
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                          signature.size(), reinterpret_cast<const unsigned char*>(signed_part.data()),
                          signed_part.size()) == 1;
}

}  // namespace

ZERRA_FUZZ_TARGET(jwt) {
  zerra::jwks::ParseOptions opts;
  // A constant clock keeps the result for an input from depending on when it is run.
  opts.TimeFunc = [] { return zerra::Time::FromUnix(1'700'000'000); };
  zerra::jwks::StandardClaims claims;
  auto token = KeySet().ParseWithClaims(data, claims, opts);
  if (!token) {
    // A refusal must carry the parser's own error type, not just some error.
    ZERRA_FUZZ_CHECK(zerra::jwks::ParseErrorOf(token.error()) != nullptr);
    return;
  }
  ZERRA_FUZZ_CHECK(token->Valid);
  ZERRA_FUZZ_CHECK(token->Method == "RS256");
  // Works on the raw input, so it does not rely on what the parser reported.
  ZERRA_FUZZ_CHECK(SignedByKey(data));
}
