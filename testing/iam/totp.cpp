/*
 * Turns a shared secret into short-lived six-digit codes and checks codes against it. Secrets
 * travel as base32 text, while Code and Check take the raw key bytes, so a caller passes a stored
 * secret through DecodeBase32 first. No state is kept between calls: the result depends on the key
 * and the time passed in.
 */
#include "testing/iam/totp.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>

namespace zerra::testing::iam_standin::totp {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
constexpr int64_t kStep = 30;

// Percent-encodes all but the unreserved characters.
std::string Escape(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

}  // namespace

std::string EncodeBase32(std::string_view bytes) {
  std::string out;
  uint32_t buffer = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    buffer = (buffer << 8) | c;
    bits += 8;
    while (bits >= 5) {
      // Only the low `bits` bits of buffer are still unread; older ones may shift out of the top
      // unharmed. The byte 0x66 (01100110) gives 01100 = 12, 'M', and the 110 left over is padded
      // below to 11000 = 24, 'Y'.
      out += kAlphabet[(buffer >> (bits - 5)) & 31];
      bits -= 5;
    }
  }
  if (bits > 0) out += kAlphabet[(buffer << (5 - bits)) & 31];
  return out;
}

std::optional<std::string> DecodeBase32(std::string_view text) {
  std::string out;
  uint32_t buffer = 0;
  int bits = 0;
  for (char c : text) {
    if (c == ' ' || c == '=') continue;
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The length 32 keeps the terminating NUL of kAlphabet out of the search.
    const char* at = c != '\0' ? std::char_traits<char>::find(kAlphabet, 32, c) : nullptr;
    if (at == nullptr) return std::nullopt;
    buffer = (buffer << 5) | static_cast<uint32_t>(at - kAlphabet);
    bits += 5;
    if (bits >= 8) {
      out += static_cast<char>((buffer >> (bits - 8)) & 0xff);
      bits -= 8;
    }
  }
  // Fewer than 8 leftover bits are dropped: "MY" carries 10 bits and yields the one byte 0x66.
  // Empty text yields an empty key, not nullopt.
  return out;
}

std::string NewSecret() {
  unsigned char bytes[20];
  if (RAND_bytes(bytes, sizeof bytes) != 1) std::abort();  // a guessable secret is worse than none
  return EncodeBase32(std::string_view(reinterpret_cast<char*>(bytes), sizeof bytes));
}

std::string Code(std::string_view key, int64_t unix_seconds) {
  uint64_t counter = static_cast<uint64_t>(unix_seconds / kStep);
  unsigned char message[8];
  // The counter is hashed as eight bytes, most significant first; second 59 falls in step 59 / 30
  // = 1.
  for (int i = 7; i >= 0; --i, counter >>= 8) message[i] = static_cast<unsigned char>(counter & 0xff);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), message, sizeof message, mac, &len);
  // The low four bits of the last byte pick an offset of 0 to 15, so the four bytes read end at
  // index 18 at most, inside the 20-byte SHA-1 result.
  int offset = mac[len - 1] & 0x0f;
  uint32_t value =
      ((mac[offset] & 0x7fu) << 24) | (mac[offset + 1] << 16) | (mac[offset + 2] << 8) | mac[offset + 3];
  char buf[8];
  std::snprintf(buf, sizeof buf, "%06u", value % 1000000);
  return buf;
}

bool Check(std::string_view key, std::string_view code, int64_t unix_seconds) {
  // Must come before the loop, because CRYPTO_memcmp reads six bytes of code.
  if (code.size() != 6) return false;
  bool match = false;
  for (int64_t drift : {-kStep, int64_t{0}, kStep}) {
    std::string expected = Code(key, unix_seconds + drift);
    match |= CRYPTO_memcmp(expected.data(), code.data(), 6) == 0;
  }
  return match;
}

std::string Uri(std::string_view issuer, std::string_view account, std::string_view secret_base32) {
  // These digits and period values must stay in step with Code and kStep.
  return "otpauth://totp/" + Escape(issuer) + ":" + Escape(account) +
         "?secret=" + std::string(secret_base32) + "&issuer=" + Escape(issuer) +
         "&algorithm=SHA1&digits=6&period=30";
}

}  // namespace zerra::testing::iam_standin::totp
