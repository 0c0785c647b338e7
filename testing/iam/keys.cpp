/*
 * Makes RSA signing keys, signs and verifies RS256 tokens with them, and mints deliberately wrong
 * tokens for tests, using cjose for the signatures and OpenSSL for keys, digests and random bytes.
 * Generated and PEM keys both pass through FromPkey, which derives the signing JWK, the public PEM
 * and the public JWK. SignToken and MintToken share Sign, while VerifyToken looks up the key in a
 * KeyRing by the token's kid, so a key must be in the ring before its tokens can pass. Buffers
 * from the C libraries are copied into std::string before their owner is released.
 */
#include "testing/iam/keys.h"

#include <cjose/base64.h>
#include <cjose/header.h>
#include <cjose/jws.h>
#include <cjose/util.h>
#include <jansson.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>

namespace zerra::testing::iam_standin {
namespace {

// Tokens are small; anything larger is refused before it is decoded.
constexpr size_t kMaxTokenBytes = 16 << 10;

using Pkey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Jws = std::unique_ptr<cjose_jws_t, decltype(&cjose_jws_release)>;
using Header = std::unique_ptr<cjose_header_t, decltype(&cjose_header_release)>;

// Takes over the caller's reference, so the caller must not release the jwk as well. A null jwk
// gives a pointer that tests false, which is how MintToken notices that a key could not be made.
std::shared_ptr<cjose_jwk_t> ShareJwk(cjose_jwk_t* jwk) {
  return std::shared_ptr<cjose_jwk_t>(jwk, [](cjose_jwk_t* k) { cjose_jwk_release(k); });
}

Err CjoseError(std::string_view what, const cjose_err& err) {
  return Err::New(std::string(what) + ": " + (err.message != nullptr ? err.message : "unknown error"));
}

// Returns the number as big-endian bytes without leading zeros, the form cjose expects: 65537
// becomes the three bytes 01 00 01. A parameter the key doesn't have gives an empty string.
std::string BnParam(EVP_PKEY* key, const char* name) {
  // Must start as null, so that OpenSSL allocates the number itself; it is then freed here.
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &bn) != 1) return {};
  std::string out(static_cast<size_t>(BN_num_bytes(bn)), '\0');
  BN_bn2bin(bn, reinterpret_cast<unsigned char*>(out.data()));
  BN_clear_free(bn);
  return out;
}

std::string PublicPEM(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(bio, key);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  // The data belongs to the BIO and has no terminating zero, so it is copied by length before the
  // BIO is freed.
  std::string pem(data, static_cast<size_t>(n));
  BIO_free(bio);
  return pem;
}

// Only borrows key; the caller still frees it. Keys that are not RSA or are shorter than 2048 bits
// are refused before anything is extracted.
Result<SigningKey> FromPkey(std::string kid, EVP_PKEY* key) {
  if (EVP_PKEY_is_a(key, "RSA") != 1) return Fail(Err::New("the signing key is not an RSA key"));
  if (EVP_PKEY_get_bits(key) < 2048) return Fail(Err::New("the signing key has fewer than 2048 bits"));
  std::string n = BnParam(key, OSSL_PKEY_PARAM_RSA_N), e = BnParam(key, OSSL_PKEY_PARAM_RSA_E),
              d = BnParam(key, OSSL_PKEY_PARAM_RSA_D), p = BnParam(key, OSSL_PKEY_PARAM_RSA_FACTOR1),
              q = BnParam(key, OSSL_PKEY_PARAM_RSA_FACTOR2), dp = BnParam(key, OSSL_PKEY_PARAM_RSA_EXPONENT1),
              dq = BnParam(key, OSSL_PKEY_PARAM_RSA_EXPONENT2),
              qi = BnParam(key, OSSL_PKEY_PARAM_RSA_COEFFICIENT1);
  // The spec holds pointers into the strings above, not copies, so those strings must outlive the
  // call that creates the JWK.
  auto bytes = [](std::string& s) { return reinterpret_cast<uint8_t*>(s.data()); };
  cjose_jwk_rsa_keyspec spec{bytes(e),  e.size(),  bytes(n),  n.size(), bytes(d),  d.size(),
                             bytes(p),  p.size(),  bytes(q),  q.size(), bytes(dp), dp.size(),
                             bytes(dq), dq.size(), bytes(qi), qi.size()};
  cjose_err err{};
  cjose_jwk_t* raw = cjose_jwk_create_RSA_spec(&spec, &err);
  OPENSSL_cleanse(d.data(), d.size());
  OPENSSL_cleanse(p.data(), p.size());
  OPENSSL_cleanse(q.data(), q.size());
  if (raw == nullptr) return Fail(CjoseError("cannot make the signing key", err));
  // From here the shared pointer owns the key, so the early returns below release it; raw stays
  // usable as long as jwk lives.
  auto jwk = ShareJwk(raw);
  if (!cjose_jwk_set_kid(raw, kid.data(), kid.size(), &err))
    return Fail(CjoseError("cannot set the key id", err));

  // The false argument leaves the private members out of the export.
  char* exported = cjose_jwk_to_json(raw, false, &err);
  if (exported == nullptr) return Fail(CjoseError("cannot export the public key", err));
  auto parsed = json::ParseOrdered(exported);
  // cjose allocated this text, so its own deallocator must free it. That happens before the parse
  // result is checked, so a parse error doesn't leak it.
  cjose_get_dealloc()(exported);
  if (!parsed) return Fail(parsed.error());
  json::OrderedValue jwk_json = {{"kty", (*parsed)["kty"]}, {"n", (*parsed)["n"]},
                                 {"e", (*parsed)["e"]},     {"kid", kid},
                                 {"alg", "RS256"},          {"use", "sig"}};
  // kid was already copied into jwk_json, so it can be moved from here.
  return SigningKey{std::move(kid), std::move(jwk), PublicPEM(key), std::move(jwk_json)};
}

// The header stays owned by the caller. The payload is signed as given, without a check that it is
// JSON, which lets MintToken sign malformed claims.
Result<std::string> Sign(const cjose_jwk_t* jwk, cjose_header_t* header, std::string_view payload) {
  cjose_err err{};
  Jws jws(cjose_jws_sign(jwk, header, reinterpret_cast<const uint8_t*>(payload.data()), payload.size(), &err),
          &cjose_jws_release);
  if (!jws) return Fail(CjoseError("cannot sign the token", err));
  const char* compact = nullptr;
  if (!cjose_jws_export(jws.get(), &compact, &err)) return Fail(CjoseError("cannot export the token", err));
  // The compact text belongs to the JWS object, so it has to be copied before jws is released on
  // return.
  return std::string(compact);
}

Result<std::string> Base64URLDecode(std::string_view text) {
  uint8_t* out = nullptr;
  size_t len = 0;
  cjose_err err{};
  if (!cjose_base64url_decode(text.data(), text.size(), &out, &len, &err))
    return Fail(Err::New("bad base64url"));
  // Decoded bytes may contain zeros, so the length is passed explicitly.
  std::string bytes(reinterpret_cast<char*>(out), len);
  cjose_get_dealloc()(out);
  return bytes;
}

}  // namespace

// Gives unpadded text, so 32 bytes become 43 characters. A failure gives an empty string, not an
// error.
std::string Base64URL(std::string_view bytes) {
  char* out = nullptr;
  size_t len = 0;
  cjose_err err{};
  if (!cjose_base64url_encode(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &out, &len,
                              &err)) {
    return {};
  }
  std::string text(out, len);
  cjose_get_dealloc()(out);
  return text;
}

Result<SigningKey> NewSigningKey(std::string kid) {
  // The cast matters: the bit count is passed through a variadic call that reads a size_t.
  Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048)), &EVP_PKEY_free);
  if (!key) return Fail(Err::New("RSA key generation failed"));
  return FromPkey(std::move(kid), key.get());
}

Result<SigningKey> SigningKeyFromPEM(std::string kid, std::string_view pem) {
  // The BIO reads the caller's text in place, so pem must stay valid until the key has been read.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  Pkey key(PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr), &EVP_PKEY_free);
  BIO_free(bio);
  if (!key) return Fail(Err::New("no PEM private key found"));
  return FromPkey(std::move(kid), key.get());
}

// With retire_old the earlier keys are dropped, and tokens they signed fail with an unknown key
// id. Without it, old and new tokens both verify.
void KeyRing::Add(SigningKey key, bool retire_old) {
  if (retire_old) keys_.clear();
  keys_.push_back(std::move(key));
}

// Returns the first key with this kid, or null. Add doesn't refuse a repeated kid, so the older
// key would win. Don't keep the pointer across an Add, which may clear the ring.
const SigningKey* KeyRing::Find(std::string_view kid) const {
  for (const auto& k : keys_)
    if (k.kid == kid) return &k;
  return nullptr;
}

// Only the public JWKs are written, in the order the keys were added; an empty ring gives an empty
// "keys" array.
std::string KeyRing::KeySetJSON() const {
  json::OrderedValue set = {{"keys", json::OrderedValue::array()}};
  for (const auto& k : keys_) set["keys"].push_back(k.public_jwk);
  return json::Marshal(set);
}

Result<std::string> SignToken(const SigningKey& key, const json::OrderedValue& claims) {
  cjose_err err{};
  Header header(cjose_header_new(&err), &cjose_header_release);
  if (!header || !cjose_header_set(header.get(), CJOSE_HDR_ALG, CJOSE_HDR_ALG_RS256, &err) ||
      !cjose_header_set(header.get(), "typ", "JWT", &err) ||
      !cjose_header_set(header.get(), CJOSE_HDR_KID, key.kid.c_str(), &err)) {
    return Fail(CjoseError("cannot make the token header", err));
  }
  return Sign(key.jwk.get(), header.get(), json::Marshal(claims));
}

// Checks form, algorithm, key id and signature, in that order. It doesn't look at the claims
// themselves, so expiry, issuer and the like are left to the caller.
Result<VerifiedToken> VerifyToken(const KeyRing& keys, std::string_view token) {
  if (token.size() > kMaxTokenBytes) return Fail(Err::New("token too long"));
  size_t dot = token.find('.');
  if (dot == std::string_view::npos) return Fail(Err::New("token is malformed"));
  auto header_text = Base64URLDecode(token.substr(0, dot));
  if (!header_text) return Fail(Err::New("token is malformed"));
  auto header = json::Parse(*header_text);
  if (!header || !header->is_object()) return Fail(Err::New("token header is malformed"));
  auto alg = header->find("alg");
  // The algorithm is pinned before any key is used, so the token can't choose how it is verified.
  // This is what turns away the RS384, HMAC, EC and unsigned tokens of MintToken.
  if (alg == header->end() || !alg->is_string() || *alg != "RS256") {
    return Fail(
        Err::New("signing method " + (alg != header->end() ? alg->dump() : "(none)") + " is not RS256"));
  }
  auto kid = header->find("kid");
  if (kid == header->end() || !kid->is_string() || kid->get<std::string>().empty()) {
    return Fail(Err::New("token header kid is required"));
  }
  const SigningKey* key = keys.Find(kid->get<std::string>());
  if (key == nullptr) return Fail(Err::New("key id " + kid->dump() + " not found"));

  cjose_err err{};
  Jws jws(cjose_jws_import(token.data(), token.size(), &err), &cjose_jws_release);
  if (!jws) return Fail(Err::New("token is malformed"));
  if (!cjose_jws_verify(jws.get(), key->jwk.get(), &err)) return Fail(Err::New("signature is invalid"));
  // Points into the JWS object and must not be freed; it is parsed while jws is still alive.
  uint8_t* payload = nullptr;
  size_t payload_len = 0;
  if (!cjose_jws_get_plaintext(jws.get(), &payload, &payload_len, &err)) {
    return Fail(Err::New("token is malformed"));
  }
  auto claims = json::Parse(std::string_view(reinterpret_cast<char*>(payload), payload_len));
  if (!claims || !claims->is_object()) return Fail(Err::New("token claims are malformed"));
  return VerifiedToken{std::move(*header), std::move(*claims)};
}

// The header is used as given except for "alg", and the claims are not parsed, so a test can send
// odd values in either.
Result<std::string> MintToken(const SigningKey& key, std::string_view header_json,
                              std::string_view claims_json, Signing how) {
  json_error_t jerr{};
  Header header(json_loadb(header_json.data(), header_json.size(), 0, &jerr), &cjose_header_release);
  if (!header || !json_is_object(header.get())) return Fail(Err::New("the header is not a JSON object"));
  auto set_alg = [&](const char* alg) { json_object_set_new(header.get(), "alg", json_string(alg)); };
  switch (how) {
    case Signing::kCurrentKey:
    case Signing::kBrokenSignature: {
      // An "alg" supplied by the test is kept here; the other kinds overwrite it.
      if (json_object_get(header.get(), "alg") == nullptr) set_alg(CJOSE_HDR_ALG_RS256);
      auto token = Sign(key.jwk.get(), header.get(), claims_json);
      if (!token || how == Signing::kCurrentKey) return token;
      // The first character of the signature carries six bits of its first byte.
      char& c = (*token)[token->rfind('.') + 1];
      // The replacement always differs from the old character and is valid base64url, so the token
      // still parses and has a signature of the same length; only the signature check can fail.
      c = c == 'A' ? 'B' : 'A';
      return token;
    }
    case Signing::kRS384:
      set_alg(CJOSE_HDR_ALG_RS384);
      return Sign(key.jwk.get(), header.get(), claims_json);
    case Signing::kHmacWithPublicKey: {
      set_alg(CJOSE_HDR_ALG_HS256);
      cjose_err err{};
      // The HMAC secret is the text of the public PEM, which anyone may know.
      auto hmac = ShareJwk(cjose_jwk_create_oct_spec(reinterpret_cast<const uint8_t*>(key.public_pem.data()),
                                                     key.public_pem.size(), &err));
      if (!hmac) return Fail(CjoseError("cannot make the HMAC key", err));
      return Sign(hmac.get(), header.get(), claims_json);
    }
    case Signing::kEcKey: {
      set_alg(CJOSE_HDR_ALG_ES256);
      cjose_err err{};
      // A fresh P-256 key for each call, which is never added to a KeyRing.
      auto ec = ShareJwk(cjose_jwk_create_EC_random(CJOSE_JWK_EC_P_256, &err));
      if (!ec) return Fail(CjoseError("cannot make the EC key", err));
      return Sign(ec.get(), header.get(), claims_json);
    }
    case Signing::kUnsigned: {
      // cjose refuses to sign with "none": written by hand.
      set_alg("none");
      char* text = json_dumps(header.get(), JSON_COMPACT);
      std::string header_text(text != nullptr ? text : "{}");
      free(text);
      // The final dot leaves the signature part empty, so the token still has three parts.
      return Base64URL(header_text) + "." + Base64URL(claims_json) + ".";
    }
  }
  return Fail(Err::New("unknown signing"));
}

std::string Sha256Hex(std::string_view text) {
  unsigned char digest[32];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr);
  std::string hex;
  // Two hex digits and the terminating zero; 32 digest bytes give 64 lower-case characters.
  char buf[3];
  for (unsigned int i = 0; i < len; ++i) {
    std::snprintf(buf, sizeof buf, "%02x", digest[i]);
    hex += buf;
  }
  return hex;
}

std::string RandomToken() {
  unsigned char bytes[32];                                 // 256 bits
  if (RAND_bytes(bytes, sizeof bytes) != 1) std::abort();  // a guessable token is worse than none
  return Base64URL(std::string_view(reinterpret_cast<char*>(bytes), sizeof bytes));
}

}  // namespace zerra::testing::iam_standin
