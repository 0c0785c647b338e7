// A JSON Web Key Set of RSA public keys and a parser of signed tokens (JWS compact
// form, JWT claims) against it.
//
//   auto set = jwks::FromJSON(text);
//   MyClaims claims;
//   auto token = set->ParseWithClaims(raw, claims, {.RequireExpiration = true});
//   if (!token) jwks::KindOf(token.error());   // malformed, algorithm, key, signature, claims
//
// Only RSA keys verify, only the accepted algorithms (RS256 unless told) are tried,
// and "none" never is. A key set is not changed after it is built and shared, so
// parses on one set may run at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/err.h"
#include "base/json.h"
#include "base/timeval.h"

struct _cjose_jwk_int;

namespace zerra::jwks {

using Duration = std::chrono::nanoseconds;

// The registered claims of a token; times are absent when the token has none.
struct RegisteredClaims {
  std::string Issuer{};                 // "iss"
  std::string Subject{};                // "sub"
  std::vector<std::string> Audience{};  // "aud": one text or a list
  std::optional<Time> ExpiresAt{};      // "exp"
  std::optional<Time> NotBefore{};      // "nbf"
  std::optional<Time> IssuedAt{};       // "iat"
  std::string ID{};                     // "jti"

  // Reads the registered members of a claims object; NumericDates may be integers or fractions.
  Err Decode(const json::Value& claims);
};

// A claims record that a parse fills from the token's payload object.
class Claims {
 public:
  virtual ~Claims() = default;
  virtual Err Decode(const json::Value& claims) = 0;
  virtual const RegisteredClaims& Registered() const = 0;
};

// The registered claims alone.
class StandardClaims final : public Claims {
 public:
  RegisteredClaims Claims{};
  Err Decode(const json::Value& claims) override { return Claims.Decode(claims); }
  const RegisteredClaims& Registered() const override { return Claims; }
};

// The zero record gives the default parse: RS256, "exp" and "nbf" checked when
// present, nothing required.
struct ParseOptions {
  bool SkipClaimsValidation = false;
  std::vector<std::string> ValidMethods{};  // empty: RS256 alone
  std::string Issuer{};
  std::vector<std::string> Audience{};      // any of them
  std::vector<std::string> AllAudiences{};  // all of them; wins over Audience
  std::string Subject{};
  Duration Leeway{};
  std::function<Time()> TimeFunc{};  // the clock of the time checks; empty: the real clock
  bool RequireExpiration = false;
  bool RequireNotBefore = false;
  bool ValidateIssuedAt = false;
};

// Why a parse failed.
enum class Failure {
  kMalformed,   // not three parts, bad base64 or JSON, claims of the wrong type
  kAlgorithm,   // an algorithm that is not accepted
  kUnknownKey,  // the header's key id is not in the set
  kKey,         // no usable key id, or the key is not an RSA key
  kSignature,
  kClaims,  // see ClaimFailure
};

// The failed claim checks, as bits.
enum ClaimFailure : unsigned {
  kExpired = 1,
  kNotYetValid = 2,
  kIssuedInFuture = 4,
  kIssuer = 8,
  kAudience = 16,
  kSubject = 32,
  kExpirationMissing = 64,
  kNotBeforeMissing = 128,
};

class ParseError final : public ErrorRecord {
 public:
  ParseError(Failure kind, std::string text, unsigned claims = 0)
      : Kind(kind), FailedClaims(claims), message(std::move(text)) {}
  std::string Text() const override { return message; }

  Failure Kind;
  unsigned FailedClaims;  // ClaimFailure bits when Kind is kClaims

 private:
  std::string message;
};

// The ParseError in `e`, if any.
std::shared_ptr<ParseError> ParseErrorOf(const Err& e);

struct Token {
  std::string Raw{};
  json::Value Header{};
  std::string Method{};  // the header's "alg"
  bool Valid = false;
};

using Key = std::shared_ptr<_cjose_jwk_int>;

class JWKS {
 public:
  JWKS() = default;

  // Adds an RSA public key (the first PEM block, of type "PUBLIC KEY") for RS256.
  Err AddRS256(const std::string& keyID, std::string_view pubPEM);
  size_t Len() const { return keys_.size(); }
  // An independent copy.
  Result<JWKS> KeySet() const;
  // The JSON Web Key Set text, each key's own members ("alg", "use", ...) kept.
  Result<std::string> MarshalJSON() const;
  Result<std::string> JSON() const { return MarshalJSON(); }

  Result<Token> Parse(std::string_view rawToken, const ParseOptions& opts = {}) const;
  Result<Token> ParseWithClaims(std::string_view rawToken, Claims& claims,
                                const ParseOptions& opts = {}) const;
  // The RSA key named by the header's "kid".
  Result<Key> keyFunc(const Token& token) const;

 private:
  friend Result<JWKS> FromJSON(std::string_view text);
  struct Entry {
    std::string kid;
    bool hasKid = false;
    Key jwk;
    json::Value extra;  // members the key library does not keep
  };
  std::vector<Entry> keys_;
};

// The registered claims of a token read without checking its signature or times:
// only for decisions where trusting a forged token costs nothing (forgetting more).
Result<RegisteredClaims> ReadClaimsUnverified(std::string_view rawToken);

JWKS New();
// Reads a JSON Web Key Set.
Result<JWKS> FromJSON(std::string_view text);

}  // namespace zerra::jwks
