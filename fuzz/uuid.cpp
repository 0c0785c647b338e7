// UUID texts: a parsed identifier prints as the 36-character form, which parses
// back to the same identifier; a refused text leaves the value unchanged.
#include "modules/uuid/uuid.h"
#include "fuzz/target.h"

ZERRA_FUZZ_TARGET(uuid) {
  using zerra::uuid::UUID;
  UUID id;
  if (id.UnmarshalText(data)) {
    ZERRA_FUZZ_CHECK(id.IsZero());
    ZERRA_FUZZ_CHECK(!zerra::uuid::StringToUUID(data).has_value());
    return;
  }
  std::string text = id.MarshalText();
  ZERRA_FUZZ_CHECK(text.size() == 36);
  auto again = zerra::uuid::StringToUUID(text);
  ZERRA_FUZZ_CHECK(again.has_value() && *again == id);
  UUID binary;
  ZERRA_FUZZ_CHECK(
      !binary.UnmarshalBinary(std::string_view(reinterpret_cast<const char*>(id.bytes().data()), 16)));
  ZERRA_FUZZ_CHECK(binary == id);
}
