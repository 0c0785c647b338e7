// Conversions between the account messages of the IAM protocol and the driver's
// records. Every record made here is new and shares nothing with the message.
#pragma once

#include <string>
#include <vector>

#include "base/timeval.h"
#include "iamdriver/structs/account.h"
#include "proto/iam.pb.h"

namespace zerra::iamdriver {

structs::Account protoAccountToAccount(const ::iam::Account& account);
// Element by element, order kept.
std::vector<structs::Account> protoAccountsToAccounts(const ::iam::Accounts& accounts);

// The wire result plus one; a result the driver does not know gives 0.
structs::CodeSendResult protoCodeResultToResult(int result);
structs::CodeSent protoCodeToResult(const ::iam::Code& code);

// Unknown methods give the empty text, unknown texts the unspecified method (exact case).
structs::PasswordVerifyMethod protoPasswordVerifyMethodToVerifyMethod(int method);
::iam::Account::PasswordVerifyMethod verifyMethodToProtoPasswordVerifyMethod(
    const structs::PasswordVerifyMethod& method);

structs::PasswordFlowStart protoPasswordFlowInitToStart(const ::iam::Account::PasswordFlowInitResult& result);
structs::PasswordFlowInspectResult protoPasswordFlowInspectToResult(
    const ::iam::Account::PasswordFlowInspectResult& result);

// Times: whole seconds, and milliseconds, since the epoch, shown at the host's offset.
Time timeFromUnixSeconds(int64_t sec);
Time timeFromUnixMillis(int64_t ms);

// The request of the calls that name one account of a service.
::iam::Account::Id idRequest(const std::string& serviceName, const std::string& accountID);

// The request side of the optional records.
void phoneToProto(const structs::Phone& phone, ::iam::Account::Phone* out);
void ldapInfoToProto(const structs::AccountLDAPInfo& info, ::iam::Account::LdapInfo* out);

}  // namespace zerra::iamdriver
