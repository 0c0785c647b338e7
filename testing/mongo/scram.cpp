/*
 * Runs the server side of a SCRAM login for one user. The constructor turns the password into
 * salted keys once for each hash, and Start and Finish only read them, so the state of a login
 * lives in the caller's Conversation. Start has to come first: it records the bare client message,
 * its own reply and the combined nonce, and Finish rebuilds the signed text from those exact
 * strings. Both steps choose the keys by the mechanism seen in Start.
 */
#include "testing/mongo/scram.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <map>

namespace zerra::testing::mongo {
namespace {

const EVP_MD* Md(bool sha256) {
  return sha256 ? EVP_sha256() : EVP_sha1();
}

std::string Hmac(bool sha256, const std::string& key, const std::string& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(Md(sha256), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

std::string Hash(bool sha256, const std::string& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, Md(sha256), nullptr);
  return std::string(reinterpret_cast<char*>(out), len);
}

std::string Random(size_t n) {
  std::string s(n, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(s.data()), static_cast<int>(n));
  return s;
}

std::string Md5Hex(const std::string& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, EVP_md5(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string s;
  for (unsigned i = 0; i < len; ++i) {
    s += hex[out[i] >> 4];
    s += hex[out[i] & 15];
  }
  return s;
}

// "a=1,b=2" -> {a: 1, b: 2}
std::map<char, std::string> Attributes(const std::string& msg) {
  std::map<char, std::string> out;
  size_t start = 0;
  while (start < msg.size()) {
    size_t comma = msg.find(',', start);
    if (comma == std::string::npos) comma = msg.size();
    // Only the '=' after the key counts, so Base64 padding stays in the value: "s=QQ==" gives s:
    // "QQ==". Items without a one-character key are skipped, and a repeated key keeps its last
    // value.
    if (comma - start >= 2 && msg[start + 1] == '=')
      out[msg[start]] = msg.substr(start + 2, comma - start - 2);
    start = comma + 1;
  }
  return out;
}

// Undoes the escapes that let a name contain the separators: "a=2Cb" becomes "a,b". Any other '='
// passes through. It is a single pass, so "=3D2C" yields "=2C" and not a comma.
std::string DecodeSaslName(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s.compare(i, 3, "=2C") == 0) {
      out += ',';
      i += 2;
    } else if (s.compare(i, 3, "=3D") == 0) {
      out += '=';
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

CmdError AuthFailed() {
  return {kAuthenticationFailed, "Authentication failed."};
}

}  // namespace

std::string Base64Encode(const std::string& in) {
  // EVP_EncodeBlock also writes a NUL, hence the extra byte: 16 bytes of input need 4 * 6 + 1 =
  // 25, and the resize below leaves 24.
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

bool Base64Decode(const std::string& in, std::string* out) {
  if (in.size() % 4 != 0) return false;
  out->assign(3 * in.size() / 4 + 1, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out->data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  if (n < 0) return false;
  // EVP_DecodeBlock counts padding as decoded zero bytes: for "QQ==" it returns 3, and cutting 2
  // leaves the one real byte.
  size_t pad = 0;
  if (!in.empty() && in.back() == '=') pad = (in.size() >= 2 && in[in.size() - 2] == '=') ? 2 : 1;
  out->resize(static_cast<size_t>(n) - pad);
  return true;
}

Scram::Scram(std::string user, const std::string& password) : user_(std::move(user)) {
  auto derive = [](bool sha256, const std::string& secret, int iterations) {
    Keys k;
    k.salt = Random(sha256 ? 28 : 16);
    k.iterations = iterations;
    // One digest length of PBKDF2 output, 20 bytes for SHA-1 or 32 for SHA-256. It is dropped once
    // the two keys are derived from it.
    std::string salted(static_cast<size_t>(EVP_MD_get_size(Md(sha256))), '\0');
    PKCS5_PBKDF2_HMAC(secret.data(), static_cast<int>(secret.size()),
                      reinterpret_cast<const unsigned char*>(k.salt.data()), static_cast<int>(k.salt.size()),
                      iterations, Md(sha256), static_cast<int>(salted.size()),
                      reinterpret_cast<unsigned char*>(salted.data()));
    k.stored_key = Hash(sha256, Hmac(sha256, salted, "Client Key"));
    k.server_key = Hmac(sha256, salted, "Server Key");
    return k;
  };
  // For SHA-1 the secret is the hex MD5 of "user:mongo:password", so those keys depend on the user
  // name too; SHA-256 takes the password as it is.
  sha1_ = derive(false, Md5Hex(user_ + ":mongo:" + password), 10000);
  sha256_ = derive(true, password, 15000);
}

std::expected<std::string, CmdError> Scram::Start(const std::string& mechanism,
                                                  const std::string& client_first, Conversation* c) const {
  if (mechanism != "SCRAM-SHA-256" && mechanism != "SCRAM-SHA-1")
    return std::unexpected(
        CmdError{334, "Received authentication for mechanism " + mechanism + " which is not enabled"});
  c->sha256 = mechanism == "SCRAM-SHA-256";
  // gs2 header: "n,," or "y,," (no channel binding), optionally with an authzid.
  size_t first = client_first.find(',');
  // In "n,,n=ann,r=x" the commas are at 1 and 2, which leaves "n=ann,r=x" as the bare part. With
  // fewer than two commas second is npos and the message is refused.
  size_t second = first == std::string::npos ? first : client_first.find(',', first + 1);
  if (second == std::string::npos || (client_first[0] != 'n' && client_first[0] != 'y'))
    return std::unexpected(AuthFailed());
  c->client_first_bare = client_first.substr(second + 1);
  auto attrs = Attributes(c->client_first_bare);
  if (DecodeSaslName(attrs['n']) != user_ || attrs['r'].empty()) return std::unexpected(AuthFailed());
  const Keys& k = c->sha256 ? sha256_ : sha1_;
  // The 24 random bytes add 32 Base64 characters, an alphabet without commas, so the nonce cannot
  // split the message.
  c->nonce = attrs['r'] + Base64Encode(Random(24));
  c->server_first = "r=" + c->nonce + ",s=" + Base64Encode(k.salt) + ",i=" + std::to_string(k.iterations);
  return c->server_first;
}

std::expected<std::string, CmdError> Scram::Finish(Conversation* c, const std::string& client_final) const {
  size_t p = client_final.rfind(",p=");
  // An empty server_first means that Start has not succeeded on this conversation, so there is
  // nothing to check a proof against.
  if (p == std::string::npos || c->server_first.empty()) return std::unexpected(AuthFailed());
  std::string without_proof = client_final.substr(0, p);
  auto attrs = Attributes(without_proof);
  std::string proof;
  if (attrs['r'] != c->nonce || !Base64Decode(client_final.substr(p + 3), &proof))
    return std::unexpected(AuthFailed());
  const Keys& k = c->sha256 ? sha256_ : sha1_;
  std::string auth_message = c->client_first_bare + "," + c->server_first + "," + without_proof;
  std::string signature = Hmac(c->sha256, k.stored_key, auth_message);
  if (proof.size() != signature.size()) return std::unexpected(AuthFailed());
  // The proof is the client key XORed with the signature, so a second XOR gives the key back. Its
  // hash must equal stored_key, which means the client key itself never has to be stored.
  std::string client_key(proof.size(), '\0');
  for (size_t i = 0; i < proof.size(); ++i) client_key[i] = static_cast<char>(proof[i] ^ signature[i]);
  std::string stored = Hash(c->sha256, client_key);
  if (stored.size() != k.stored_key.size() ||
      CRYPTO_memcmp(stored.data(), k.stored_key.data(), stored.size()) != 0)
    return std::unexpected(AuthFailed());
  c->proven = true;
  // Signed with the other key over the same text, which lets the client check the server in turn.
  return "v=" + Base64Encode(Hmac(c->sha256, k.server_key, auth_message));
}

}  // namespace zerra::testing::mongo
