/*
 * Checks location and interface records field by field, stopping at the first rule broken. A
 * location must pass its tier check before its coordinates are looked at. The permitted tier and
 * tag names come from lists in commonapi.
 */
#include <algorithm>

#include "base/printf.h"
#include "controller/structs/records.h"

namespace zerra::structs {

Err Coordinates::Valid() const {
  // Written so that a value that is not a number passes, as no comparison holds for it.
  if (Latitude < -90 || Latitude > 90) return Errorf("latitude %f, invalid", Latitude);
  if (Longitude < -180 || Longitude > 180) return Errorf("longitude %f invalid", Longitude);
  return {};
}

Err Location::Valid(std::string_view parent_tier) const {
  bool parent_seen = parent_tier.empty();
  bool found = Tier.empty();
  if (!found) {
    for (std::string_view tier : commonapi::LocationTiers) {
      // The parent is compared before the tier itself, so equal names pass; "city" under "campus"
      // meets city first and fails.
      if (tier == parent_tier) parent_seen = true;
      if (tier == Tier) {
        if (!parent_seen) return Err::New("location tier not valid");
        found = true;
        break;
      }
    }
  }
  if (!found) return Err::New("location tier not found");
  if (Coordinates) return Coordinates->Valid();
  return {};
}

bool Location::Empty() const {
  return Address.empty() && (!Coordinates || (Coordinates->Latitude == 0 && Coordinates->Longitude == 0));
}

bool Interface::Valid() const {
  for (size_t i = 0; i < Tags.size(); ++i) {
    const auto& roles = commonapi::NetIfTypes;
    if (std::find(roles.begin(), roles.end(), Tags[i]) == roles.end()) return false;
    // Looks for the tag only among those before it; for i = 0 that range is empty.
    if (std::find(Tags.begin(), Tags.begin() + i, Tags[i]) != Tags.begin() + i) return false;
  }
  return true;
}

}  // namespace zerra::structs
