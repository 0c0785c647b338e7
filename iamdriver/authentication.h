// Conversions between the login messages of the IAM protocol and the driver's
// records. Texts map to wire numbers by exact comparison, an unknown text to 0;
// unknown numbers come back as the empty text or the zero value.
#pragma once

#include <string>
#include <vector>

#include "base/clock.h"
#include "iamdriver/structs/login.h"
#include "proto/iam.pb.h"

namespace zerra::iamdriver {

using Auth = ::iam::Authentication;

Auth::CredentialMethod credentialMethodToProtoCredentialMethod(const structs::CredentialMethod& method);
structs::CredentialMethod protoCredentialMethodToCredentialMethod(int method);
Auth::MfaMethod mfaTypeToProtoMfaMethod(const structs::MfaType& method);
structs::MfaType protoMfaTypeToMfaType(int method);
// Numbers 2 to 5 give the states 1 to 4; every other number LoginFlowAuthenticated.
structs::LoginFlowState protoAuthFlowStateToAuthFlowState(int state);
structs::FlowPhase protoFlowPhaseToFlowPhase(int phase);

// Order kept; an unknown method stays as an entry with an empty Method.
std::vector<structs::MfaMethodInfo> protoMfaMethodInfosToMfaMethodInfos(
    const google::protobuf::RepeatedPtrField<Auth::MfaMethodInfo>& infos);
// Order kept; unknown numbers give empty texts.
std::vector<structs::MfaType> protoMfaMethodsToMfaTypes(const google::protobuf::RepeatedField<int>& methods);

structs::LoginVerifyResult loginResultReturn(const Auth::LoginResult& result);
structs::AuthFlowInspectResult protoFlowInspectToResult(const Auth::FlowInspectResult& result);
structs::AuthChallenge protoChallengeToResult(const Auth::FlowGetChallengeRes& reply);
structs::MfaSetupStart protoMfaSetupToStart(const Auth::FlowMfaSetupInitiateRes& reply);

}  // namespace zerra::iamdriver
