// What the IAM server tells the client when it connects: its phone country-code
// policy. The records are the facade's, so they cross to plug-ins unchanged.
#pragma once

#include "service-api/iam/records.h"

namespace zerra::iamdriver::structs {

// "all", "include" or "exclude".
using PhoneCountryCodeMode = iam::PhoneCountryCodeMode;
using iam::PhoneCountryCodeModeAll;
using iam::PhoneCountryCodeModeExclude;
using iam::PhoneCountryCodeModeInclude;

// The mode and the country codes it refers to, in the server's order.
using CountryCodes = iam::CountryCodes;

}  // namespace zerra::iamdriver::structs
