// Key sets and token parsing: keys added and read back, key lookup, and the parse's
// refusals (algorithm, key, signature, structure, claims) with tokens signed by
// the IAM stand-in's token code.
#include "modules/jwks/jwks.h"

#include <cjose/jwk.h>
#include <cjose/util.h>
#include <gmock/gmock.h>
#include <openssl/pem.h>

#include "testing/fixture/testcerts.h"
#include "testing/iam/keys.h"

namespace zerra::jwks {
namespace {

using namespace std::chrono_literals;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace standin = testing::iam_standin;

// PEM_write_bio_PUBKEY writes only the public half, in a "PUBLIC KEY" block whatever the key type,
// so one helper serves both the RSA keys and the EC key that AddRS256 must refuse.
std::string PublicPEM(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(bio, key);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  // BIO_get_mem_data points into the BIO's own buffer, so the bytes are copied into the string
  // before BIO_free releases them.
  std::string pem(data, static_cast<size_t>(n));
  BIO_free(bio);
  return pem;
}

// The DER bytes of a PEM text's first block.
std::string DER(const std::string& pem) {
  // The BIO reads the string's memory in place, without a copy, so `pem` must outlive it.
  // PEM_read_bio then allocates the name, header and data, and the caller has to free all three.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  char *name = nullptr, *header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  PEM_read_bio(bio, &name, &header, &data, &len);
  std::string der(reinterpret_cast<char*>(data), static_cast<size_t>(len));
  OPENSSL_free(name), OPENSSL_free(header), OPENSSL_free(data), BIO_free(bio);
  return der;
}

TEST(JWKS, AddRS256) {
  const std::string rsa = PublicPEM(testing::testcerts::NewKey("RSA").get());
  const std::string ec = PublicPEM(testing::testcerts::NewKey("EC").get());
  // `first`, when not empty, is an id added beforehand, so a case can meet a duplicate. `error` is
  // the whole message, which also pins how a quote and a line break in an id are escaped.
  struct Case {
    std::string name, first, id, pem, error;
  } cases[] = {
      {"empty id", "", "", rsa, "key id is required"},
      {"the same id twice", "k1", "k1", rsa, "duplicate key id \"k1\""},
      {"an id with a quote and a line break", "a\"b\nc", "a\"b\nc", rsa, "duplicate key id \"a\\\"b\\nc\""},
      {"a PKCS #1 block", "", "k", testing::testcerts::PEMBlock("RSA PUBLIC KEY", DER(rsa)),
       "invalid PEM block"},
      {"text without PEM", "", "k", "not a key", "invalid PEM block"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty set, otherwise an id left by an earlier case could cause the
    // duplicate error instead of `first`.
    JWKS set = New();
    if (!c.first.empty()) ASSERT_FALSE(set.AddRS256(c.first, rsa));
    EXPECT_EQ(set.AddRS256(c.id, c.pem).Message(), c.error);
  }
  // The EC key sits in a valid "PUBLIC KEY" block, so it passes the PEM check and fails on its
  // type. Only the two ends of the message are pinned, leaving the wording of the type free.
  JWKS set;
  Err e = set.AddRS256("k", ec);
  EXPECT_THAT(e.Message(), StartsWith("invalid public key type "));
  EXPECT_THAT(e.Message(), EndsWith(" for RS256"));

  ASSERT_FALSE(set.AddRS256("k1", rsa));
  // A count of 1 also shows that the refused EC key above left no entry behind in the same set.
  EXPECT_EQ(set.Len(), 1u);
  auto text = set.JSON();
  ASSERT_TRUE(text) << text.error().Message();
  auto keys = json::Parse(*text);
  ASSERT_TRUE(keys);
  const auto& key = (*keys)["keys"][0];
  EXPECT_EQ(key["kid"], "k1");
  EXPECT_EQ(key["alg"], "RS256");
  EXPECT_EQ(key["use"], "sig");
  EXPECT_EQ(key["kty"], "RSA");
  // "d" is the private exponent of an RSA key; a published key set must not carry it.
  EXPECT_FALSE(key.contains("d"));

  // The round trip keeps every member; the copy is independent.
  auto back = FromJSON(*text);
  ASSERT_TRUE(back) << back.error().Message();
  // The texts are compared as strings, so a change in member order or number form would fail here
  // as well as a lost member.
  EXPECT_EQ(back->MarshalJSON().value(), *text);
  auto copy = set.KeySet();
  ASSERT_TRUE(copy);
  // The second key goes into the copy alone; if the two sets shared storage, the original's length
  // would change too.
  ASSERT_FALSE(copy->AddRS256("k2", rsa));
  EXPECT_EQ(copy->Len(), 2u);
  EXPECT_EQ(set.Len(), 1u);

  // An RSA key without modulus and exponent is refused, and so is valid JSON whose top level is
  // not an object.
  EXPECT_FALSE(FromJSON("{\"keys\":[{\"kty\":\"RSA\"}]}"));
  EXPECT_FALSE(FromJSON("[1]"));
  // One digit before a "=" in key material once ended the process inside the key library.
  auto lone = FromJSON(R"({"keys":[{"kty":"RSA","kid":"k=1","n":"j=Ort8zKevP8","e":"AQAB"}]})");
  ASSERT_FALSE(lone);
  EXPECT_EQ(lone.error().Message(), "failed to read key 0: invalid argument");
  // A zero exponent or modulus makes no key: it would write back as a member no reader takes.
  for (const char* zero : {R"("n":"j31xWZloVTbTtSEKzjexUk-BWd9aew","e":"AB")", R"("n":"AAAA","e":"AQAB")"}) {
    // One text pairs the zero exponent with a usable modulus, the other the zero modulus with a
    // usable exponent, so neither check can hide behind the other. The number in the message is
    // the key's position, counted from 0.
    auto bad = FromJSON(std::string(R"({"keys":[{"kty":"RSA","kid":"k",)") + zero + "}]}");
    ASSERT_FALSE(bad) << zero;
    EXPECT_EQ(bad.error().Message(), "failed to read key 0: invalid argument");
  }
  // 200 arrays opened and never closed must come back as an error result, not exhaust the stack.
  EXPECT_FALSE(FromJSON(std::string(200, '[')));
}

// Loads an EC key through FromJSON, since AddRS256 takes none, and shows that such a key may sit
// in a set and is refused only when a token's header names it.
TEST(JWKS, KeyFunc) {
  cjose_err err{};
  cjose_jwk_t* ec = cjose_jwk_create_EC_random(CJOSE_JWK_EC_P_256, &err);
  ASSERT_TRUE(ec);
  // The `false` leaves the private member out. The returned text belongs to the caller and must go
  // back through cjose's own deallocator, after the parse has read it.
  char* ecJSON = cjose_jwk_to_json(ec, false, &err);
  auto ecKey = json::Parse(ecJSON).value();
  cjose_get_dealloc()(ecJSON);
  cjose_jwk_release(ec);
  // The key was generated without an id, so one is put into its JSON for the lookup to find.
  ecKey["kid"] = "k";
  auto set = FromJSON(json::Marshal(json::Value{{"keys", {ecKey}}}));
  ASSERT_TRUE(set) << set.error().Message();
  ASSERT_FALSE(set->AddRS256("rsa", PublicPEM(testing::testcerts::NewKey("RSA").get())));

  // The cut is at 64 bytes at most. With 63 letters and then a two-byte character, byte 64 would
  // be the first half of that character, so the cut moves back to 63 and the message stays valid
  // UTF-8.
  struct Case {
    json::Value header;
    std::string error;
  } cases[] = {
      {{{"alg", "RS256"}}, "token header kid is required"},
      {{{"kid", 7}}, "token header kid is required"},
      {{{"kid", ""}}, "token header kid is required"},
      {{{"kid", "x"}}, "key id \"x\" not found"},
      // An outside text: only its start reaches the message, cut between characters.
      {{{"kid", std::string(200000, 'k')}}, "key id \"" + std::string(64, 'k') + "...\" not found"},
      {{{"kid", std::string(63, 'k') + "\xc3\xa9tail"}}, "key id \"" + std::string(63, 'k') + "...\" not found"},
  };
  for (const auto& c : cases) {
    auto key = set->keyFunc(Token{.Header = c.header});
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().Message(), c.error);
  }
  // The id is found this time, and the header names no algorithm, so the key's type alone causes
  // the refusal.
  auto key = set->keyFunc(Token{.Header = {{"kid", "k"}}});
  ASSERT_FALSE(key);
  EXPECT_THAT(key.error().Message(), StartsWith("failed to materialize RSA public key \"k\": "));
  EXPECT_TRUE(set->keyFunc(Token{.Header = {{"kid", "rsa"}}}));
}

// ---- parsing ----

class ParseTest : public ::testing::Test {
 protected:
  // Each test gets a new signing key whose public half is in the set as "k1", the id that Mint's
  // default header names. A failed ASSERT here keeps the test body from running.
  void SetUp() override {
    auto k = standin::NewSigningKey("k1");
    ASSERT_TRUE(k) << k.error().Message();
    key_ = std::move(*k);
    ASSERT_FALSE(set_.AddRS256("k1", key_.public_pem));
  }

  std::string Mint(json::Value claims, standin::Signing how = standin::Signing::kCurrentKey,
                   json::Value header = {{"alg", "RS256"}, {"kid", "k1"}, {"typ", "JWT"}}) {
    auto t = standin::MintToken(key_, json::Marshal(header), json::Marshal(claims), how);
    // ASSERT macros work only in functions that return void, so a failed mint is recorded with
    // EXPECT and the caller goes on with an empty token.
    EXPECT_TRUE(t) << t.error().Message();
    return t.value_or("");
  }
  int64_t At(std::chrono::seconds offset) const { return now_.Add(offset).Unix(); }
  // Replaces any clock in the given options with one stopped at now_. The lambda holds its own
  // copy of the time, so the options do not depend on the fixture.
  ParseOptions Opts(ParseOptions o = {}) const {
    o.TimeFunc = [t = now_] { return t; };
    return o;
  }

  standin::SigningKey key_;
  JWKS set_;
  // A fixed time makes the edges exact: At(-1s) is one second past in every run.
  Time now_ = Time::Date(2026, 3, 1, 12);
};

TEST_F(ParseTest, AlgorithmsSignaturesAndStructure) {
  const json::Value claims = {{"sub", "a1"}, {"exp", At(1h)}};
  const std::string good = Mint(claims);
  const std::string other = Mint({{"sub", "a2"}, {"exp", At(1h)}});
  // A compact token has two dots, so the first and the last bound the payload. The changed payload
  // case uses them to turn h.p.s and h.q.t into h.q.s: each part is well formed, but the signature
  // belongs to another payload.
  const auto dot1 = good.find('.'), dot2 = good.rfind('.');
  // The cases with a "crit" member are signed by the right key under a known id and an accepted
  // algorithm, so only that member can make them fail.
  struct Case {
    std::string name, token;
    std::optional<Failure> failure;  // none: passes
  } cases[] = {
      {"RS256", good, std::nullopt},
      {"HS256 keyed with the public key", Mint(claims, standin::Signing::kHmacWithPublicKey),
       Failure::kAlgorithm},
      {"none", Mint(claims, standin::Signing::kUnsigned), Failure::kAlgorithm},
      {"RS384 with the right key", Mint(claims, standin::Signing::kRS384), Failure::kAlgorithm},
      {"ES256", Mint(claims, standin::Signing::kEcKey), Failure::kAlgorithm},
      {"a broken signature", Mint(claims, standin::Signing::kBrokenSignature), Failure::kSignature},
      {"a changed payload",
       good.substr(0, dot1) + other.substr(other.find('.'), other.rfind('.') - other.find('.')) +
           good.substr(dot2),
       Failure::kSignature},
      {"two parts", good.substr(0, dot2), Failure::kMalformed},
      {"bad base64", "!!!" + good.substr(dot1), Failure::kMalformed},
      // One digit before a "=" once ended the process inside the key library.
      {"a lone digit before padding", good.substr(0, dot2) + ".A=AA", Failure::kMalformed},
      {"a header of one digit and padding", "e=" + good.substr(dot1), Failure::kMalformed},
      {"bad JSON", standin::Base64URL("{\"alg\":") + good.substr(dot1), Failure::kMalformed},
      {"an unknown key", Mint(claims, standin::Signing::kCurrentKey, {{"alg", "RS256"}, {"kid", "k9"}}),
       Failure::kUnknownKey},
      {"a critical header parameter",
       Mint(claims, standin::Signing::kCurrentKey, {{"alg", "RS256"}, {"kid", "k1"}, {"crit", {"b64"}}}),
       Failure::kMalformed},
      {"an empty critical list",
       Mint(claims, standin::Signing::kCurrentKey, {{"alg", "RS256"}, {"kid", "k1"}, {"crit", json::Value::array()}}),
       Failure::kMalformed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = set_.Parse(c.token, Opts());
    if (!c.failure) {
      ASSERT_TRUE(t) << t.error().Message();
      EXPECT_TRUE(t->Valid);
      EXPECT_EQ(t->Method, "RS256");
      continue;
    }
    ASSERT_FALSE(t);
    auto pe = ParseErrorOf(t.error());
    ASSERT_TRUE(pe) << t.error().Message();
    EXPECT_EQ(pe->Kind, *c.failure) << pe->Text();
    // Error texts tend to end up in logs, so the raw token must not appear in them.
    EXPECT_THAT(pe->Text(), ::testing::Not(HasSubstr(c.token)));
  }
  // RS384 passes only when accepted.
  EXPECT_TRUE(set_.Parse(Mint(claims, standin::Signing::kRS384), Opts({.ValidMethods = {"RS384"}})));
  // A list given in the options replaces the RS256 default instead of adding to it, so the token
  // that passed above is refused here.
  EXPECT_FALSE(set_.Parse(good, Opts({.ValidMethods = {"none", "HS256"}})));
}

// Every token here is properly signed by the known key, so a refusal can come only from its
// claims.
TEST_F(ParseTest, Claims) {
  // `failed` is the exact set of bits: the case with three failures expects 1 | 8 | 32 = 41, which
  // shows that the checks go on after the first one fails.
  struct Case {
    std::string name;
    json::Value claims;
    ParseOptions opts;
    unsigned failed;  // 0: passes
  } cases[] = {
      {"no claims at all", json::Value::object(), {}, 0},
      {"exp passed", {{"exp", At(-1s)}}, {}, kExpired},
      {"exp passed, within the leeway", {{"exp", At(-1s)}}, {.Leeway = 5s}, 0},
      {"exp as a fraction", {{"exp", static_cast<double>(At(0s)) + 0.5}}, {}, 0},
      {"nbf ahead", {{"nbf", At(10s)}}, {}, kNotYetValid},
      {"nbf ahead, within the leeway", {{"nbf", At(10s)}}, {.Leeway = 30s}, 0},
      {"iat ahead", {{"iat", At(1h)}}, {}, 0},
      {"iat ahead, validated", {{"iat", At(1h)}}, {.ValidateIssuedAt = true}, kIssuedInFuture},
      {"issuer", {{"iss", "a"}}, {.Issuer = "a"}, 0},
      {"another issuer", {{"iss", "b"}}, {.Issuer = "a"}, kIssuer},
      {"audience as text", {{"aud", "x"}}, {.Audience = {"y", "x"}}, 0},
      {"audience as a list", {{"aud", {"x", "z"}}}, {.Audience = {"z"}}, 0},
      {"another audience", {{"aud", {"x"}}}, {.Audience = {"z"}}, kAudience},
      {"all audiences", {{"aud", {"x", "z"}}}, {.AllAudiences = {"x", "z"}}, 0},
      {"not all audiences, any would pass",
       {{"aud", {"x"}}},
       {.Audience = {"x"}, .AllAudiences = {"x", "z"}},
       kAudience},
      {"subject", {{"sub", "s"}}, {.Subject = "s"}, 0},
      {"another subject", {{"sub", "t"}}, {.Subject = "s"}, kSubject},
      {"nbf required", json::Value::object(), {.RequireNotBefore = true}, kNotBeforeMissing},
      {"exp required", json::Value::object(), {.RequireExpiration = true}, kExpirationMissing},
      {"every failure at once",
       {{"exp", At(-1s)}, {"iss", "b"}},
       {.Issuer = "a", .Subject = "s"},
       kExpired | kIssuer | kSubject},
      {"skipped validation", {{"exp", At(-1s)}}, {.SkipClaimsValidation = true}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = set_.Parse(Mint(c.claims), Opts(c.opts));
    if (!c.failed) {
      EXPECT_TRUE(t) << t.error().Message();
      continue;
    }
    ASSERT_FALSE(t);
    auto pe = ParseErrorOf(t.error());
    ASSERT_TRUE(pe);
    EXPECT_EQ(pe->Kind, Failure::kClaims);
    EXPECT_EQ(pe->FailedClaims, c.failed) << pe->Text();
  }
  // Claims of the wrong type, and times no clock arithmetic can hold, are malformed.
  for (const json::Value& bad : {json::Value{{"exp", "soon"}}, json::Value{{"exp", INT64_MAX}},
                                 json::Value{{"exp", UINT64_MAX}}, json::Value{{"nbf", INT64_MIN}},
                                 json::Value{{"iat", 9200000001}}, json::Value{{"exp", 9.3e9}}}) {
    // Signed 64-bit nanoseconds end near 9223372036 seconds, so 9.3e9 cannot fit, while the limit
    // of 9200000000 leaves about 23 million seconds for sums such as a leeway. The "iat" case
    // fails although the default options do not validate that claim: the range is checked when
    // claims are read.
    SCOPED_TRACE(bad.dump());
    auto t = set_.Parse(Mint(bad), Opts());
    ASSERT_FALSE(t);
    EXPECT_EQ(ParseErrorOf(t.error())->Kind, Failure::kMalformed);
  }
  // The largest time taken is far ahead.
  EXPECT_TRUE(set_.Parse(Mint({{"exp", 9200000000}, {"nbf", -9200000000}}), Opts()));

  // The caller's record is filled by the parse: an "aud" given as plain text arrives as a list of
  // one, and "exp" comes back as the same instant it was minted from.
  StandardClaims claims;
  ASSERT_TRUE(set_.ParseWithClaims(Mint({{"sub", "a1"}, {"aud", "zerra"}, {"exp", At(1h)}}), claims, Opts()));
  EXPECT_EQ(claims.Claims.Subject, "a1");
  EXPECT_EQ(claims.Claims.Audience, std::vector<std::string>{"zerra"});
  EXPECT_EQ(claims.Claims.ExpiresAt, now_.Add(1h));
}

}  // namespace
}  // namespace zerra::jwks
