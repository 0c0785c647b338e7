// The records of logins and tokens. Those equal to the facade's are its own, so
// they cross to plug-ins unchanged.
#pragma once

#include "service-api/iam/records.h"

namespace zerra::iamdriver::structs {

// The access and refresh tokens of a login or a refresh.
using TokenSet = iam::TokenSet;
// What a token verification answers: MfaNeeded, AccountID, Username, DeviceID, UserClaims.
using VerifiedToken = iam::VerifiedToken;

}  // namespace zerra::iamdriver::structs
