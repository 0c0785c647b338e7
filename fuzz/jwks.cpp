// JSON Web Key Sets: a set that reads writes a text that reads back as a set
// of the same size.
#include "modules/jwks/jwks.h"
#include "fuzz/target.h"

ZERRA_FUZZ_TARGET(jwks) {
  auto set = zerra::jwks::FromJSON(data);
  if (!set) return;
  auto text = set->MarshalJSON();
  ZERRA_FUZZ_CHECK(text.has_value());
  auto again = zerra::jwks::FromJSON(*text);
  ZERRA_FUZZ_CHECK(again.has_value() && again->Len() == set->Len());
}
