/*
 * Reads and writes the text and binary forms of a 16-byte identifier and draws new ones from the
 * kernel's random source. Text input is told apart by length alone, cut down to its digits and
 * dashes, decoded into a scratch array and copied into the object once all of it has parsed. The
 * free functions build on the two text methods, so single values and lists accept and produce the
 * same forms. Input that does not parse comes back as an error, while a failed random source ends
 * the process.
 */
#include "modules/uuid/uuid.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/oserror.h"
#include "base/printf.h"
#include "base/text.h"

namespace zerra::uuid {
namespace {

constexpr char kHex[] = "0123456789abcdef";
// Where each byte's two digits start in the 36-character form.
constexpr int kDigitPos[16] = {0, 2, 4, 6, 9, 11, 14, 16, 19, 21, 24, 26, 28, 30, 32, 34};

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Two hexadecimal digits into one byte; false when either is not a digit.
bool HexByte(const char* p, uint8_t& out) {
  int hi = HexValue(p[0]), lo = HexValue(p[1]);
  if (hi < 0 || lo < 0) return false;
  out = static_cast<uint8_t>(hi << 4 | lo);
  return true;
}

// The caller must pass exactly 36 characters, since the fixed offsets are read without a length
// check. On failure out may be partly filled.
Err ParseDashed(std::string_view s, std::array<uint8_t, 16>& out) {
  if (s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') return Err::New("invalid UUID format");
  for (int i = 0; i < 16; i++)
    if (!HexByte(s.data() + kDigitPos[i], out[i])) return Err::New("invalid UUID format");
  return {};
}

Err ParseBare(std::string_view s, std::array<uint8_t, 16>& out) {
  for (int i = 0; i < 16; i++)
    if (!HexByte(s.data() + 2 * i, out[i])) return Err::New("invalid UUID format");
  return {};
}

}  // namespace

std::string UUID::MarshalText() const {
  std::string s(36, '-');
  for (int i = 0; i < 16; i++) {
    // Byte 0x6b gives '6' from its high half and 'b' from its low half. Positions 8, 13, 18 and 23
    // are never written, so they keep the dash of the fill.
    s[kDigitPos[i]] = kHex[bytes_[i] >> 4];
    s[kDigitPos[i] + 1] = kHex[bytes_[i] & 0xf];
  }
  return s;
}

Err UUID::UnmarshalText(std::string_view s) {
  constexpr std::string_view kUrn = "urn:uuid:";
  std::array<uint8_t, 16> parsed{};
  Err err;
  switch (s.size()) {
    case 36:
      err = ParseDashed(s, parsed);
      break;
    case 38:  // the enclosing characters are not examined
      err = ParseDashed(s.substr(1, 36), parsed);
      break;
    case 45:
      // The nine characters of the prefix and the 36 of the dashed form make up the 45.
      if (!EqualFold(s.substr(0, kUrn.size()), kUrn)) return Errorf("invalid urn prefix: %q", s.substr(0, 9));
      err = ParseDashed(s.substr(kUrn.size()), parsed);
      break;
    case 32:
      err = ParseBare(s, parsed);
      break;
    default:
      return Errorf("invalid UUID length: %d", s.size());
  }
  if (err) return err;
  bytes_ = parsed;
  return {};
}

Err UUID::UnmarshalBinary(std::span<const uint8_t> data) {
  if (data.size() != bytes_.size()) return Errorf("invalid UUID (got %d bytes)", data.size());
  std::memcpy(bytes_.data(), data.data(), bytes_.size());
  return {};
}

Err UUID::UnmarshalBinary(std::string_view data) {
  return UnmarshalBinary(std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

bool UUID::IsZero() const {
  return *this == UUID();
}

UUID New() {
  std::array<uint8_t, 16> b;
  size_t got = 0;
  // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
  // carries on from what it already has.
  while (got < b.size()) {
    ssize_t n = getrandom(b.data() + got, b.size() - got, 0);
    if (n < 0 && errno == EINTR) continue;
    // Zero counts as a failure too; without progress the loop would not end.
    if (n <= 0) {
      std::fprintf(stderr, "uuid: the system's random source failed: %s\n", ErrnoText(errno).c_str());
      std::abort();
    }
    got += static_cast<size_t>(n);
  }
  // Version and variant take six of the 128 random bits: 0xab in byte 6 becomes 0x4b, and 0xff in
  // byte 8 becomes 0xbf.
  b[6] = (b[6] & 0x0f) | 0x40;  // version 4
  b[8] = (b[8] & 0x3f) | 0x80;  // RFC 9562 variant
  return UUID(b);
}

Result<UUID> StringToUUID(std::string_view text) {
  UUID id;
  if (Err err = id.UnmarshalText(text)) return Fail(err);
  return id;
}

std::string ToString(const UUID& id) {
  return id.MarshalText();
}

Result<std::vector<UUID>> StringsToUUIDs(std::span<const std::string> texts) {
  std::vector<UUID> ids;
  ids.reserve(texts.size());
  for (const auto& t : texts) {
    auto id = StringToUUID(t);
    if (!id) return Fail(id.error());
    ids.push_back(*id);
  }
  return ids;
}

std::vector<std::string> ToStrings(std::span<const UUID> ids) {
  std::vector<std::string> out;
  out.reserve(ids.size());
  for (const auto& id : ids) out.push_back(id.MarshalText());
  return out;
}

}  // namespace zerra::uuid
