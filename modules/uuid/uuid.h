// Random identifiers of users, records, locks, requests and traces: 16 bytes,
// written as 36 lower-case hexadecimal characters in groups of 8-4-4-4-12.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/err.h"

namespace zerra::uuid {

class UUID {
 public:
  UUID() = default;
  explicit UUID(const std::array<uint8_t, 16>& bytes) : bytes_(bytes) {}

  // The 36-character text form.
  std::string MarshalText() const;
  // Accepts the 36-character form (either case), the same between two enclosing
  // characters ("{...}"), with a "urn:uuid:" prefix (any case), or 32 bare digits.
  // On failure the value is left unchanged.
  Err UnmarshalText(std::string_view text);

  std::array<uint8_t, 16> MarshalBinary() const { return bytes_; }
  // Exactly 16 bytes; anything else fails with "invalid UUID (got N bytes)".
  Err UnmarshalBinary(std::span<const uint8_t> data);
  Err UnmarshalBinary(std::string_view data);

  const std::array<uint8_t, 16>& bytes() const { return bytes_; }
  bool IsZero() const;
  std::string String() const { return MarshalText(); }

  friend bool operator==(const UUID&, const UUID&) = default;
  friend auto operator<=>(const UUID&, const UUID&) = default;

 private:
  std::array<uint8_t, 16> bytes_{};
};

// A new random UUID of version 4 from the system's secure random source. The
// process ends when that source fails: identifiers must never repeat.
UUID New();

Result<UUID> StringToUUID(std::string_view text);
std::string ToString(const UUID& id);

// Parses every text in order; the first that does not parse fails the whole call.
Result<std::vector<UUID>> StringsToUUIDs(std::span<const std::string> texts);
std::vector<std::string> ToStrings(std::span<const UUID> ids);

}  // namespace zerra::uuid

template <>
struct std::hash<zerra::uuid::UUID> {
  size_t operator()(const zerra::uuid::UUID& id) const noexcept {
    size_t h = 0;
    for (uint8_t b : id.bytes()) h = h * 131 + b;
    return h;
  }
};
