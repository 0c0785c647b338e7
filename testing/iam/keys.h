// The stand-in's token keys: RSA signing keys with their key ids, the JSON Web
// Key Set of their public halves, RS256 tokens signed and verified with them, and
// deliberately wrong tokens for verifier tests.
#pragma once

#include <cjose/jwk.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/err.h"
#include "base/json.h"

namespace zerra::testing::iam_standin {

struct SigningKey {
  std::string kid;
  std::shared_ptr<cjose_jwk_t> jwk;  // the private key
  std::string public_pem;            // SubjectPublicKeyInfo, PEM
  json::OrderedValue public_jwk;     // kty, n, e, kid, alg, use
};

// A new RSA-2048 key.
Result<SigningKey> NewSigningKey(std::string kid);
// An RSA private key from PEM text (PKCS #1 or PKCS #8).
Result<SigningKey> SigningKeyFromPEM(std::string kid, std::string_view pem);

// The keys that verify tokens, the newest of which signs. Not synchronised.
class KeyRing {
 public:
  // Adds `key` as the signing key; the previous keys stay for verification unless retired.
  void Add(SigningKey key, bool retire_old);
  bool empty() const { return keys_.empty(); }
  const SigningKey& Current() const { return keys_.back(); }
  const SigningKey* Find(std::string_view kid) const;
  // {"keys":[...]} with every key, oldest first.
  std::string KeySetJSON() const;

 private:
  std::vector<SigningKey> keys_;
};

// A compact JWS of `claims` with the header {alg RS256, typ JWT, kid}.
Result<std::string> SignToken(const SigningKey& key, const json::OrderedValue& claims);

// The header and claims of a token whose signature one of `keys` verifies. The
// error text says why not: malformed, not RS256, unknown key id, bad signature.
struct VerifiedToken {
  json::Value header;
  json::Value claims;
};
Result<VerifiedToken> VerifyToken(const KeyRing& keys, std::string_view token);

// How MintToken signs.
enum class Signing {
  kCurrentKey,         // RS256 (or whatever the header says) with the signing key
  kHmacWithPublicKey,  // HS256 keyed by the signing key's public PEM text
  kRS384,              // RS384 with the signing key
  kEcKey,              // ES256 with a fresh P-256 key
  kBrokenSignature,    // as kCurrentKey, one signature byte changed
  kUnsigned,           // alg none, empty signature
};

// A token of exactly the given header (a JSON object; "alg" is set to match
// `how` unless kCurrentKey) and claims text.
Result<std::string> MintToken(const SigningKey& key, std::string_view header_json,
                              std::string_view claims_json, Signing how);

std::string Base64URL(std::string_view bytes);
// Lower-case hex of the SHA-256 of `text`.
std::string Sha256Hex(std::string_view text);
// 256 random bits, base64url.
std::string RandomToken();

}  // namespace zerra::testing::iam_standin
