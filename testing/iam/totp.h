// Time-based one-time passwords (RFC 6238 over RFC 4226): HMAC-SHA1, 30-second
// steps, 6 digits. Times come from the caller, so a fake clock drives them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zerra::testing::iam_standin::totp {

// A new secret of 160 random bits, as unpadded base32.
std::string NewSecret();
// The key bytes of a base32 secret (case, blanks and padding ignored); nullopt when it is not base32.
std::optional<std::string> DecodeBase32(std::string_view text);
std::string EncodeBase32(std::string_view bytes);

// The 6-digit code of `key` (raw bytes) at `unix_seconds`.
std::string Code(std::string_view key, int64_t unix_seconds);
// Whether `code` is the code of the step of `unix_seconds` or of one step before or after.
bool Check(std::string_view key, std::string_view code, int64_t unix_seconds);

// The otpauth:// URI that authenticator apps read.
std::string Uri(std::string_view issuer, std::string_view account, std::string_view secret_base32);

}  // namespace zerra::testing::iam_standin::totp
