/*
 * Reads, extends and writes JSON Web Key Sets and verifies signed compact tokens against them.
 * ParseWithClaims splits the token, decodes the header, refuses algorithms that are not accepted,
 * decodes the claims, picks a key by the header's kid, verifies the signature and only then checks
 * dates, issuer, audience and subject. The caller's claims object is filled before the signature
 * is verified, so its content counts only when a Token comes back. Key sets and tokens are bounded
 * in size and nesting, and their base64 is checked before the cjose library sees it, because some
 * texts would end the process there.
 */
#include "modules/jwks/jwks.h"

#include <cjose/base64.h>
#include <cjose/jwk.h>
#include <cjose/jws.h>
#include <cjose/util.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <cmath>

#include "base/json_depth.h"
#include "base/printf.h"

namespace zerra::jwks {
namespace {

// Outside input: bounded before it is read.
constexpr size_t kMaxKeySetBytes = 16 << 20;
// Bounds the raw token, and also the decoded header and payload as JSON texts.
constexpr size_t kMaxTokenBytes = 1 << 20;
constexpr int kMaxDepth = 100;
// NumericDates beyond about the year 2261 are refused: time arithmetic on them
// would overflow.
constexpr double kMaxNumericDate = 9.2e9;
// The same bound as an integer, so whole seconds are compared exactly without going through a
// double.
constexpr int64_t kMaxWholeNumericDate = 9'200'000'000;
// Header texts (a key id, an algorithm) come from outside: messages show this much of them.
constexpr size_t kShownHeaderBytes = 64;

// The members of a key that the key library keeps itself.
constexpr std::string_view kKeptMembers[] = {"kty", "kid", "n",  "e",   "d", "p", "q",
                                             "dp",  "dq",  "qi", "crv", "x", "y", "k"};

// The RSA methods this parser can verify with an RSA key.
constexpr std::string_view kRSAMethods[] = {"RS256", "RS384", "RS512", "PS256", "PS384", "PS512"};

// Takes over the caller's reference; the last copy of the Key releases it. Callers check for null
// first.
Key ShareJwk(cjose_jwk_t* jwk) {
  return Key(jwk, [](cjose_jwk_t* k) { cjose_jwk_release(k); });
}

// The message may be null, so callers zero the cjose_err before the library call and get "unknown
// error" if nothing was written.
std::string CjoseMessage(const cjose_err& err) {
  return err.message ? err.message : "unknown error";
}

// Length and nesting are checked on the raw text, before the parser builds anything from it.
Result<json::Value> ParseBounded(std::string_view text, size_t maxBytes) {
  if (text.size() > maxBytes)
    return Fail(Errorf("JSON text of %d bytes is longer than %d", text.size(), maxBytes));
  if (!json::WithinDepth(text, kMaxDepth)) return Fail(Errorf("JSON nests deeper than %d levels", kMaxDepth));
  return json::Parse(text);
}

// The key library asserts (ends the process) on base64 whose digits before a "="
// leave one digit over; no encoding ends that way, so such texts never reach it.
bool LibrarySafeBase64(std::string_view text) {
  // Without a "=" find gives npos and min falls back to the whole length. "QUJD" has 4 digits and
  // "QQ==" has 2, both fine; "QUJDR" has 5, and 5 % 4 is 1: that last digit carries 6 bits, less
  // than a byte.
  return std::min(text.find('='), text.size()) % 4 != 1;
}

// The members of a JSON Web Key that the key library decodes as base64.
constexpr std::string_view kKeyMaterial[] = {"n", "e", "d", "p", "q", "dp", "dq", "qi", "x", "y", "k"};

Result<std::string> Base64URL(std::string_view text) {
  if (!LibrarySafeBase64(text)) return Fail(Err::New("invalid argument"));
  uint8_t* out = nullptr;
  size_t len = 0;
  cjose_err err{};
  if (!cjose_base64url_decode(text.data(), text.size(), &out, &len, &err))
    return Fail(Err::New(CjoseMessage(err)));
  // Built with an explicit length, since decoded bytes may contain zeros. The buffer belongs to
  // the library's allocator and has to go back through its matching function.
  std::string bytes(reinterpret_cast<char*>(out), len);
  cjose_get_dealloc()(out);
  return bytes;
}

// Whether member `name` of `key` is a number that is zero. An RSA key with a zero
// modulus or exponent is no key, and it writes back as an empty member no reader takes.
bool ZeroNumber(const json::Value& key, const char* name) {
  auto m = key.find(name);
  if (m == key.end() || !m->is_string()) return false;
  auto bytes = Base64URL(m->get_ref<const std::string&>());
  // No byte other than zero was found, which also holds for an empty value. Text that does not
  // decode gives false here and is left to the key import.
  return bytes && bytes->find_first_not_of('\0') == std::string::npos;
}

Err Malformed(std::string text) {
  return Err::FromRecord(std::make_shared<ParseError>(Failure::kMalformed, "token is malformed: " + text));
}
// `claims` is a bit set of the failed claim checks; it stays 0 for the other kinds of failure.
Err Failed(Failure kind, std::string text, unsigned claims = 0) {
  return Err::FromRecord(std::make_shared<ParseError>(kind, std::move(text), claims));
}

// A NumericDate: seconds since the epoch, an integer or a fraction.
Result<std::optional<Time>> NumericDate(const json::Value& claims, const char* name) {
  auto it = claims.find(name);
  // An absent or null date is no failure: the empty optional lets Validate decide whether the
  // claim was required.
  if (it == claims.end() || it->is_null()) return std::optional<Time>();
  // Has to come before the signed read: 18446744073709551615 read as int64_t would be -1 and pass
  // the range check below.
  if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(kMaxWholeNumericDate))
    return Fail(Errorf("%s is out of range", name));
  if (it->is_number_integer()) {
    const int64_t v = it->get<int64_t>();
    if (v > kMaxWholeNumericDate || v < -kMaxWholeNumericDate) return Fail(Errorf("%s is out of range", name));
    return std::optional<Time>(Time::FromUnix(v));
  }
  if (it->is_number_float()) {
    const double v = it->get<double>();
    // The range is checked before the cast below, since converting a double that does not fit into
    // int64_t is undefined.
    if (!std::isfinite(v) || std::fabs(v) > kMaxNumericDate) return Fail(Errorf("%s is out of range", name));
    // Floor, not truncation, keeps the fraction from going negative: -1.25 becomes -2 seconds plus
    // 750000000 nanoseconds.
    const double whole = std::floor(v);
    return std::optional<Time>(
        Time::FromUnix(static_cast<int64_t>(whole), static_cast<int64_t>(std::llround((v - whole) * 1e9))));
  }
  return Fail(Errorf("%s must be a number", name));
}

// Missing, null and "" all give "", so callers cannot tell them apart.
Result<std::string> Text(const json::Value& claims, const char* name) {
  auto it = claims.find(name);
  if (it == claims.end() || it->is_null()) return std::string();
  if (!it->is_string()) return Fail(Errorf("%s must be a string", name));
  return it->get<std::string>();
}

// The start of a header text for messages, cut at a character boundary.
std::string Shown(std::string_view text) {
  if (text.size() <= kShownHeaderBytes) return std::string(text);
  // text[end] is the first byte left out. While it is a UTF-8 continuation byte, the cut would
  // split a character, so it moves back: with a three-byte character at bytes 62 to 64 the cut
  // lands at 62.
  size_t end = kShownHeaderBytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end)) + "...";
}

bool Contains(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// The claim checks; every failing one is reported.
Err Validate(const RegisteredClaims& c, const ParseOptions& opts) {
  const Time now = opts.TimeFunc ? opts.TimeFunc() : Time::FromSystem(std::chrono::system_clock::now());
  // A negative leeway counts as none, so it cannot make the checks stricter.
  const Duration leeway = opts.Leeway > Duration::zero() ? opts.Leeway : Duration::zero();
  unsigned failed = 0;
  std::vector<std::string> why;
  // Records each failure twice: as a bit for callers that test the kind, and as text for the
  // message.
  auto fail = [&](ClaimFailure f, const char* text) {
    failed |= f;
    why.emplace_back(text);
  };
  if (c.ExpiresAt) {
    // Expiry is exclusive: with exp 1000 and a leeway of 30 seconds the token still passes at 1029
    // and fails at exactly 1030.
    if (!now.Before(c.ExpiresAt->Add(leeway))) fail(kExpired, "token is expired");
  } else if (opts.RequireExpiration) {
    fail(kExpirationMissing, "token is missing required claim: exp");
  }
  if (c.NotBefore) {
    // Here the leeway works the other way: with nbf 1000 and 30 seconds the token passes from 970
    // on.
    if (now.Add(leeway).Before(*c.NotBefore)) fail(kNotYetValid, "token is not valid yet");
  } else if (opts.RequireNotBefore) {
    fail(kNotBeforeMissing, "token is missing required claim: nbf");
  }
  // A token without iat passes; there is no option that requires it.
  if (opts.ValidateIssuedAt && c.IssuedAt && now.Add(leeway).Before(*c.IssuedAt))
    fail(kIssuedInFuture, "token used before issued");
  if (!opts.Issuer.empty() && c.Issuer != opts.Issuer) fail(kIssuer, "token has invalid issuer");
  // AllAudiences wants every listed name in the token, Audience just one of them. When both are
  // set, only AllAudiences is looked at.
  if (!opts.AllAudiences.empty()) {
    if (!std::all_of(opts.AllAudiences.begin(), opts.AllAudiences.end(),
                     [&](const std::string& a) { return Contains(c.Audience, a); }))
      fail(kAudience, "token has invalid audience");
  } else if (!opts.Audience.empty()) {
    if (!std::any_of(opts.Audience.begin(), opts.Audience.end(),
                     [&](const std::string& a) { return Contains(c.Audience, a); }))
      fail(kAudience, "token has invalid audience");
  }
  if (!opts.Subject.empty() && c.Subject != opts.Subject) fail(kSubject, "token has invalid subject");
  if (!failed) return Err();
  std::string text = "token has invalid claims: ";
  for (size_t i = 0; i < why.size(); ++i) text += (i ? ", " : "") + why[i];
  return Failed(Failure::kClaims, std::move(text), failed);
}

// The RSA public key of `pem`'s first block, of type "PUBLIC KEY".
Result<Key> RSAFromPEM(std::string_view pem) {
  // The BIO reads straight from `pem` without copying it, so the text must stay alive until
  // BIO_free.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  const bool read = PEM_read_bio(bio, &name, &header, &data, &len) == 1;
  BIO_free(bio);
  // A failed read leaves entries in the thread's OpenSSL error queue, and the message built
  // further down would otherwise pick up a stale one.
  ERR_clear_error();
  // Copies type and content before the buffers are freed. After a failed read the pointers may
  // still be null, which OPENSSL_free accepts.
  std::string type = read ? name : "", der = read ? std::string(reinterpret_cast<char*>(data), len) : "";
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  if (!read || type != "PUBLIC KEY") return Fail(Err::New("invalid PEM block"));

  // d2i_PUBKEY moves the pointer it is given, so it gets one of its own and `der` stays untouched.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  EVP_PKEY* pkey = d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size()));
  if (!pkey) {
    unsigned long code = ERR_peek_last_error();
    const char* reason = code ? ERR_reason_error_string(code) : nullptr;
    ERR_clear_error();
    return Fail(Errorf("failed to parse public key: %s", reason ? reason : "malformed data"));
  }
  // From here on the key is freed on every return path.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> owned(pkey, &EVP_PKEY_free);
  if (EVP_PKEY_is_a(pkey, "RSA") != 1) {
    const char* tn = EVP_PKEY_get0_type_name(pkey);
    return Fail(Errorf("invalid public key type %s for RS256", tn ? tn : "unknown"));
  }
  // Gives the number as big-endian bytes without leading zeros: 65537 becomes the three bytes 01
  // 00 01.
  auto param = [&](const char* key) {
    BIGNUM* bn = nullptr;
    EVP_PKEY_get_bn_param(pkey, key, &bn);
    std::string out(static_cast<size_t>(BN_num_bytes(bn)), '\0');
    BN_bn2bin(bn, reinterpret_cast<unsigned char*>(out.data()));
    BN_free(bn);
    return out;
  };
  std::string n = param(OSSL_PKEY_PARAM_RSA_N), e = param(OSSL_PKEY_PARAM_RSA_E);
  // The spec only points into `n` and `e`, so both strings must live until the key is created.
  cjose_jwk_rsa_keyspec spec{};
  spec.e = reinterpret_cast<uint8_t*>(e.data());
  spec.elen = e.size();
  spec.n = reinterpret_cast<uint8_t*>(n.data());
  spec.nlen = n.size();
  cjose_err err{};
  cjose_jwk_t* jwk = cjose_jwk_create_RSA_spec(&spec, &err);
  if (!jwk) return Fail(Err::New(CjoseMessage(err)));
  return ShareJwk(jwk);
}

}  // namespace

// Writes each field as soon as it is read, so a failure leaves the object partly changed. Missing
// claims reset their fields, which lets one object be decoded into again.
Err RegisteredClaims::Decode(const json::Value& claims) {
  if (!claims.is_object()) return Err::New("claims must be a JSON object");
  for (auto [field, name] : {std::pair{&Issuer, "iss"}, {&Subject, "sub"}, {&ID, "jti"}}) {
    auto v = Text(claims, name);
    if (!v) return v.error();
    *field = std::move(*v);
  }
  Audience.clear();
  // A single string is stored as a list of one, so Validate handles one form only. An empty list
  // and a missing claim look the same afterwards.
  if (auto it = claims.find("aud"); it != claims.end() && !it->is_null()) {
    if (it->is_string()) {
      Audience.push_back(it->get<std::string>());
    } else if (it->is_array()) {
      for (const auto& a : *it) {
        if (!a.is_string()) return Err::New("aud must be a string or a list of strings");
        Audience.push_back(a.get<std::string>());
      }
    } else {
      return Err::New("aud must be a string or a list of strings");
    }
  }
  for (auto [field, name] : {std::pair{&ExpiresAt, "exp"}, {&NotBefore, "nbf"}, {&IssuedAt, "iat"}}) {
    auto v = NumericDate(claims, name);
    if (!v) return v.error();
    *field = *v;
  }
  return Err();
}

std::shared_ptr<ParseError> ParseErrorOf(const Err& e) {
  return e.As<ParseError>();
}

JWKS New() {
  return JWKS();
}

// One unreadable key refuses the whole set. The number in the messages counts from zero, as it is
// the count of keys already read.
Result<JWKS> FromJSON(std::string_view text) {
  auto parsed = ParseBounded(text, kMaxKeySetBytes);
  if (!parsed) return Fail(parsed.error());
  auto keys = parsed->find("keys");
  if (!parsed->is_object() || keys == parsed->end() || !keys->is_array())
    return Fail(Err::New("a key set must be a JSON object with a \"keys\" list"));
  JWKS set;
  for (const auto& k : *keys) {
    if (!k.is_object()) return Fail(Err::New("a key must be a JSON object"));
    // Has to run before the import below, which would end the process on such a text instead of
    // returning an error.
    for (std::string_view name : kKeyMaterial) {
      auto m = k.find(name);
      if (m != k.end() && m->is_string() && !LibrarySafeBase64(m->get_ref<const std::string&>()))
        return Fail(Errorf("failed to read key %d: invalid argument", set.keys_.size()));
    }
    auto kty = k.find("kty");
    // Only for RSA: in other key types members of these names are not a modulus or exponent.
    if (kty != k.end() && kty->is_string() && *kty == "RSA" && (ZeroNumber(k, "n") || ZeroNumber(k, "e")))
      return Fail(Errorf("failed to read key %d: invalid argument", set.keys_.size()));
    // The library reads one key at a time from text, so the member is written out again on its
    // own.
    const std::string one = k.dump();
    cjose_err err{};
    cjose_jwk_t* jwk = cjose_jwk_import(one.data(), one.size(), &err);
    if (!jwk) return Fail(Errorf("failed to read key %d: %s", set.keys_.size(), CjoseMessage(err)));
    JWKS::Entry e{.jwk = ShareJwk(jwk), .extra = json::Value::object()};
    // A key without a text kid stays in the set and is written back, but hasKid remains false and
    // keyFunc skips it.
    if (auto kid = k.find("kid"); kid != k.end() && kid->is_string()) {
      e.kid = kid->get<std::string>();
      e.hasKid = true;
    }
    // Members such as "alg" and "use" are put aside here, so that MarshalJSON can write them back.
    for (const auto& [name, value] : k.items())
      if (!Contains({std::begin(kKeptMembers), std::end(kKeptMembers)}, name)) e.extra[name] = value;
    set.keys_.push_back(std::move(e));
  }
  return set;
}

// Checks the identifier against the existing keys before parsing, and appends only after every
// step has worked, so a failure leaves the set unchanged.
Err JWKS::AddRS256(const std::string& keyID, std::string_view pubPEM) {
  if (keyID.empty()) return Err::New("key id is required");
  for (const auto& k : keys_)
    if (k.hasKid && k.kid == keyID) return Errorf("duplicate key id %q", keyID);
  auto jwk = RSAFromPEM(pubPEM);
  if (!jwk) return jwk.error();
  cjose_err err{};
  // The kid is stored twice: inside the library's key, so that an export carries it, and in the
  // entry, where keyFunc looks it up.
  if (!cjose_jwk_set_kid(jwk->get(), keyID.data(), keyID.size(), &err)) return Err::New(CjoseMessage(err));
  keys_.push_back({.kid = keyID, .hasKid = true, .jwk = *jwk, .extra = {{"alg", "RS256"}, {"use", "sig"}}});
  return Err();
}

Result<std::string> JWKS::MarshalJSON() const {
  json::Value set = {{"keys", json::Value::array()}};
  for (const auto& k : keys_) {
    cjose_err err{};
    // The `false` leaves the private members out, so a set read with private keys is written with
    // its public parts alone.
    char* exported = cjose_jwk_to_json(k.jwk.get(), false, &err);
    if (!exported) return Fail(Err::New(CjoseMessage(err)));
    auto key = json::Parse(exported);
    // Freed before the parse result is looked at, so the failure path releases it as well.
    cjose_get_dealloc()(exported);
    if (!key) return Fail(key.error());
    for (const auto& [name, value] : k.extra.items()) (*key)[name] = value;
    set["keys"].push_back(std::move(*key));
  }
  return json::Marshal(set);
}

// Goes through the written form, so the result has library keys of its own, not shared with this
// set, and holds only what MarshalJSON writes.
Result<JWKS> JWKS::KeySet() const {
  auto text = MarshalJSON();
  if (!text) return Fail(text.error());
  return FromJSON(*text);
}

// The kid alone selects the key, with no fallback to trying each one. FromJSON accepts repeated
// identifiers, and then the first entry counts.
Result<Key> JWKS::keyFunc(const Token& token) const {
  auto kid = token.Header.find("kid");
  if (kid == token.Header.end() || !kid->is_string() || kid->get<std::string>().empty())
    return Fail(Failed(Failure::kKey, "token header kid is required"));
  const std::string id = kid->get<std::string>();
  for (const auto& k : keys_) {
    if (!k.hasKid || k.kid != id) continue;
    cjose_err err{};
    // A matching key of another type ends the search with kKey rather than kUnknownKey: the
    // identifier is known, but the key cannot serve the RSA methods.
    if (cjose_jwk_get_kty(k.jwk.get(), &err) != CJOSE_JWK_KTY_RSA) {
      const char* kty = cjose_jwk_name_for_kty(cjose_jwk_get_kty(k.jwk.get(), &err), &err);
      return Fail(Failed(Failure::kKey, Sprintf("failed to materialize RSA public key %q: key type %s is not RSA",
                                                Shown(id), kty ? kty : "unknown")));
    }
    return k.jwk;
  }
  return Fail(Failed(Failure::kUnknownKey, Sprintf("key id %q not found", Shown(id))));
}

// The claims are decoded and checked as usual but dropped with this local object; the caller gets
// the token alone.
Result<Token> JWKS::Parse(std::string_view rawToken, const ParseOptions& opts) const {
  StandardClaims claims;
  return ParseWithClaims(rawToken, claims, opts);
}

namespace {

// The header and payload segments of a compact token.
Result<std::pair<std::string_view, std::string_view>> SplitToken(std::string_view rawToken) {
  if (rawToken.size() > kMaxTokenBytes) return Fail(Malformed("token is too long"));
  // There must be exactly two dots. In "a.b.c" they sit at 1 and 3, which gives "a" and "b". Both
  // results are views into rawToken, which has to outlive them.
  const size_t dot1 = rawToken.find('.');
  const size_t dot2 = dot1 == std::string_view::npos ? dot1 : rawToken.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos || rawToken.find('.', dot2 + 1) != std::string_view::npos)
    return Fail(Malformed("token contains an invalid number of segments"));
  return std::pair{rawToken.substr(0, dot1), rawToken.substr(dot1 + 1, dot2 - dot1 - 1)};
}

Result<json::Value> DecodeClaimsSegment(std::string_view segment) {
  auto payload = Base64URL(segment);
  if (!payload) return Fail(Malformed("could not base64 decode claim"));
  auto claimsJSON = ParseBounded(*payload, kMaxTokenBytes);
  // Text that is too long or too deep gets the same message as broken JSON, because ParseBounded's
  // own reason is not passed on.
  if (!claimsJSON || !claimsJSON->is_object()) return Fail(Malformed("could not JSON decode claim"));
  return std::move(*claimsJSON);
}

}  // namespace

// Neither a key nor the signature nor a date is looked at, so the result tells what the token
// says, not that it is true.
Result<RegisteredClaims> ReadClaimsUnverified(std::string_view rawToken) {
  auto segments = SplitToken(rawToken);
  if (!segments) return Fail(segments.error());
  auto claimsJSON = DecodeClaimsSegment(segments->second);
  if (!claimsJSON) return Fail(claimsJSON.error());
  RegisteredClaims claims;
  if (Err e = claims.Decode(*claimsJSON))
    return Fail(Malformed("could not JSON decode claim: " + e.Message()));
  return claims;
}

Result<Token> JWKS::ParseWithClaims(std::string_view rawToken, Claims& claims,
                                    const ParseOptions& opts) const {
  auto segments = SplitToken(rawToken);
  if (!segments) return Fail(segments.error());

  Token token{.Raw = std::string(rawToken)};
  auto header = Base64URL(segments->first);
  if (!header) return Fail(Malformed("could not base64 decode header"));
  auto headerJSON = ParseBounded(*header, kMaxTokenBytes);
  if (!headerJSON || !headerJSON->is_object()) return Fail(Malformed("could not JSON decode header"));
  token.Header = std::move(*headerJSON);
  // A missing or non-text alg leaves Method empty, which is in no list and is refused below.
  if (auto alg = token.Header.find("alg"); alg != token.Header.end() && alg->is_string())
    token.Method = alg->get<std::string>();
  // Critical header parameters must be understood, and this parser knows no extension.
  if (token.Header.contains("crit")) return Fail(Malformed("unsupported critical header parameters"));

  // The library verifies with whatever algorithm the header names: only accepted
  // RSA methods reach it.
  const std::vector<std::string> accepted =
      opts.ValidMethods.empty() ? std::vector<std::string>{"RS256"} : opts.ValidMethods;
  // Both lists have to agree: naming a method outside kRSAMethods in ValidMethods does not enable
  // it.
  const bool rsa =
      std::find(std::begin(kRSAMethods), std::end(kRSAMethods), token.Method) != std::end(kRSAMethods);
  if (!rsa || !Contains(accepted, token.Method))
    return Fail(Failed(Failure::kAlgorithm,
                       Sprintf("token signature is invalid: signing method %q is invalid", Shown(token.Method))));

  auto claimsJSON = DecodeClaimsSegment(segments->second);
  if (!claimsJSON) return Fail(claimsJSON.error());
  if (Err e = claims.Decode(*claimsJSON))
    return Fail(Malformed("could not JSON decode claim: " + e.Message()));

  // The selection reads only the header, which is not verified yet; the signature check below
  // decides whether the chosen key really fits.
  auto key = keyFunc(token);
  if (!key) {
    // keyFunc builds its failures with Failed, so a ParseError is present here. Its kind is kept,
    // so callers can still tell an unknown key from an unusable one.
    auto pe = ParseErrorOf(key.error());
    return Fail(Failed(pe->Kind, "token is unverifiable: error while executing keyfunc: " + pe->Text()));
  }
  // Decoded here first: the library asserts on some signatures it cannot decode.
  const size_t signatureAt = segments->first.size() + segments->second.size() + 2;
  // The 2 in the offset stands for the two dots: for "a.b.c" it is 1 + 1 + 2 = 4, the index of
  // "c".
  if (auto sig = Base64URL(rawToken.substr(signatureAt)); !sig) return Fail(Malformed(sig.error().Message()));
  cjose_err err{};
  std::unique_ptr<cjose_jws_t, decltype(&cjose_jws_release)> jws(
      cjose_jws_import(rawToken.data(), rawToken.size(), &err), &cjose_jws_release);
  if (!jws) return Fail(Malformed(CjoseMessage(err)));
  // Verifies the imported raw token, thus the very bytes the header and claims above were decoded
  // from.
  if (!cjose_jws_verify(jws.get(), key->get(), &err))
    return Fail(Failed(Failure::kSignature, "token signature is invalid: verification error"));

  // Comes after the signature, so a failure of kind kClaims means that the signature did match.
  // The claims are read through Registered(), as the caller's type may hold more than these.
  if (!opts.SkipClaimsValidation)
    if (Err e = Validate(claims.Registered(), opts)) return Fail(e);
  // Also set when the claim checks were skipped; it then speaks for the signature only.
  token.Valid = true;
  return token;
}

}  // namespace zerra::jwks
