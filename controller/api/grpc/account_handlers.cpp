// Second-factor, binding and device handlers. A binding always goes to the
// caller's own account; an unbinding or a device change goes to the own account
// or, for an administrator, to the account the request names, whose ID is handed
// to the IAM server as given. Field checks come after the target is settled, so a
// caller without the right learns nothing about the request.
#include <string>

#include "controller/api/grpc/management.h"

namespace zerra::grpcapi {
namespace {

// Turns the outcome of a server call into a reply: a set Err becomes the failure, an unset one the
// empty message. Handlers with no data to return end in it.
Result<pb::Empty> Done(const Err& e) {
  if (e) return Fail(e);
  return pb::Empty();
}

// The caller's own account ID text, for the bindings.
Result<std::string> OwnAccount(managementServer& srv, CallContext& ctx) {
  // The account comes from the call's context and not from a message field, so nothing in the
  // request can choose another one.
  auto caller = srv.TokenCaller(ctx);
  if (!caller) return Fail(caller.error());
  // The server calls take accounts as text, so the binary ID is formatted here once for the
  // handlers.
  return uuid::ToString(caller->User.ID);
}

}  // namespace

// The empty request leaves no way to name an account, so even an administrator switches only their
// own second factor.
Result<pb::Empty> managementServer::AuthEnableUserMfa(CallContext& ctx, const pb::Empty&) {
  auto own = OwnAccount(*this, ctx);
  if (!own) return Fail(own.error());
  return Done(server().AuthEnableMFA(*own));
}

// Follows the enabling handler, not the unbinding ones: no target is resolved and the caller's own
// account is used.
Result<pb::Empty> managementServer::AuthDisableUserMfa(CallContext& ctx, const pb::Empty&) {
  auto own = OwnAccount(*this, ctx);
  if (!own) return Fail(own.error());
  return Done(server().AuthDisableMFA(*own));
}

// The reply is copied field by field from the server's result. It includes the secret as text
// beside the image, so it must be kept out of logs.
Result<pb::Auth::TotpQrCode> managementServer::AuthGenerateTotpQrCode(CallContext& ctx, const pb::Empty&) {
  auto own = OwnAccount(*this, ctx);
  if (!own) return Fail(own.error());
  auto qr = server().AuthGenerateTotpQrCode(*own);
  if (!qr) return Fail(qr.error());
  pb::Auth::TotpQrCode out;
  out.set_qr_png(qr->Image);
  out.set_issuer(qr->Issuer);
  out.set_secret(qr->Secret);
  out.set_display_name(qr->DisplayName);
  return out;
}

Result<pb::Empty> managementServer::AuthBindTotp(CallContext& ctx, const pb::Auth::BindTotp& req) {
  auto own = OwnAccount(*this, ctx);
  if (!own) return Fail(own.error());
  // The code is not checked here; an empty one goes to the server too, and its error comes back
  // through Done.
  return Done(server().AuthBindTotp(*own, req.code()));
}

Result<pb::Empty> managementServer::AuthUnbindTotp(CallContext& ctx, const pb::User::ID& req) {
  // On failure the handler returns before any server call, so a refused caller changes nothing.
  auto target = resolveTargetAccount(ctx, req.id());
  if (!target) return Fail(target.error());
  return Done(server().AuthUnbindTotp(*target));
}

Result<pb::Empty> managementServer::AuthBindEmail(CallContext& ctx, const pb::Auth::BindEmail& req) {
  auto own = OwnAccount(*this, ctx);
  if (!own) return Fail(own.error());
  // Address and code are forwarded as received, with no trimming or change of case.
  return Done(server().AuthBindEmail(*own, req.email(), req.code()));
}

Result<pb::Empty> managementServer::AuthUnbindEmail(CallContext& ctx, const pb::User::ID& req) {
  auto target = resolveTargetAccount(ctx, req.id());
  if (!target) return Fail(target.error());
  return Done(server().AuthUnbindEmail(*target));
}

Result<pb::Empty> managementServer::AuthBindPhone(CallContext& ctx, const pb::Auth::BindPhone& req) {
  auto own = OwnAccount(*this, ctx);
  if (!own) return Fail(own.error());
  // An absent sub-message reads as one with default values, so without this check an empty country
  // code and number would be sent on as if the client had given them. It follows the account
  // lookup, so a call without a valid caller gets that error first.
  if (!req.has_phone()) return Fail(RequiredFieldMissing("phone"));
  return Done(server().AuthBindPhone(*own, req.phone().country_code(), req.phone().number(), req.code()));
}

Result<pb::Empty> managementServer::AuthUnbindPhone(CallContext& ctx, const pb::User::ID& req) {
  auto target = resolveTargetAccount(ctx, req.id());
  if (!target) return Fail(target.error());
  return Done(server().AuthUnbindPhone(*target));
}

Result<pb::Empty> managementServer::AuthBindWeChat(CallContext& ctx, const pb::Auth::BindWeChat& req) {
  auto own = OwnAccount(*this, ctx);
  if (!own) return Fail(own.error());
  // The app ID is passed along with the code; neither is looked at here.
  return Done(server().AuthBindWeChat(*own, req.app_id(), req.code()));
}

Result<pb::Empty> managementServer::AuthUnbindWeChat(CallContext& ctx, const pb::User::ID& req) {
  auto target = resolveTargetAccount(ctx, req.id());
  if (!target) return Fail(target.error());
  return Done(server().AuthUnbindWeChat(*target));
}

Result<pb::Empty> managementServer::AuthBindAppleId(CallContext& ctx, const pb::Auth::BindApple& req) {
  auto own = OwnAccount(*this, ctx);
  if (!own) return Fail(own.error());
  // The token is handed on undecoded, so its content plays no part in choosing the account, which
  // is still the caller's.
  return Done(server().AuthBindApple(*own, req.id_token()));
}

Result<pb::Empty> managementServer::AuthUnbindAppleId(CallContext& ctx, const pb::User::ID& req) {
  auto target = resolveTargetAccount(ctx, req.id());
  if (!target) return Fail(target.error());
  return Done(server().AuthUnbindApple(*target));
}

// Works like the Apple binding, but through a server call of its own, so a change to one provider
// does not reach the other.
Result<pb::Empty> managementServer::AuthBindGoogleId(CallContext& ctx, const pb::Auth::BindGoogle& req) {
  auto own = OwnAccount(*this, ctx);
  if (!own) return Fail(own.error());
  return Done(server().AuthBindGoogle(*own, req.id_token()));
}

Result<pb::Empty> managementServer::AuthUnbindGoogleId(CallContext& ctx, const pb::User::ID& req) {
  auto target = resolveTargetAccount(ctx, req.id());
  if (!target) return Fail(target.error());
  return Done(server().AuthUnbindGoogle(*target));
}

Result<pb::Auth::PasskeyChallenge> managementServer::AuthGetPasskeyBindChallenge(
    CallContext& ctx, const pb::Auth::PasskeyDomain& req) {
  // Always for the caller's own account: the request's account_id is not read.
  auto own = OwnAccount(*this, ctx);
  if (!own) return Fail(own.error());
  // The domain comes first here and the account second, the reverse of the other calls in these
  // handlers. Both are strings, so swapped arguments would still compile.
  auto challenge = server().AuthGetPasskeyBindChallenge(req.domain(), *own);
  if (!challenge) return Fail(challenge.error());
  pb::Auth::PasskeyChallenge out;
  // The client has to keep this ID, because AuthBindPasskey expects a session ID next to the
  // passkey data.
  out.set_session_id(challenge->SessionID);
  out.set_data(challenge->Data);
  return out;
}

Result<pb::Empty> managementServer::AuthBindPasskey(CallContext& ctx, const pb::Auth::BindPasskey& req) {
  // The passkey is tied to the device of the token that binds it.
  auto caller = TokenCaller(ctx);
  if (!caller) return Fail(caller.error());
  // OwnAccount would yield only the account text. Reading both values from one caller record keeps
  // the account and the device from the same token.
  return Done(server().AuthBindPasskey(uuid::ToString(caller->User.ID), caller->DeviceID, req.domain(),
                                       req.session_id(), req.data()));
}

Result<pb::Empty> managementServer::AuthUnbindPasskey(CallContext& ctx, const pb::Auth::UnbindPasskey& req) {
  auto target = resolveTargetAccount(ctx, req.account_id());
  if (!target) return Fail(target.error());
  // An account can be named together with a passkey, so both IDs are passed. Unlike the device
  // handlers, this one sends an empty passkey ID on to the server.
  return Done(server().AuthUnbindPasskey(*target, req.passkey_id()));
}

Result<pb::Empty> managementServer::DeviceUnbind(CallContext& ctx, const pb::Device::UnbindReq& req) {
  auto target = resolveTargetAccount(ctx, req.account_id());
  if (!target) return Fail(target.error());
  // A plain string field that was not sent reads as empty, so this one test covers both a missing
  // and an empty ID.
  if (req.device_id().empty()) return Fail(RequiredFieldMissing("device_id"));
  return Done(server().DeviceUnbind(*target, req.device_id()));
}

// Checks run in a fixed order: target, device ID, then name. A request lacking both fields is
// therefore told about device_id alone.
Result<pb::Empty> managementServer::DeviceRename(CallContext& ctx, const pb::Device::RenameReq& req) {
  auto target = resolveTargetAccount(ctx, req.account_id());
  if (!target) return Fail(target.error());
  if (req.device_id().empty()) return Fail(RequiredFieldMissing("device_id"));
  // Only an empty name is refused; one made of spaces passes and goes to the server unchanged.
  if (req.device_name().empty()) return Fail(RequiredFieldMissing("device_name"));
  return Done(server().DeviceRename(*target, req.device_id(), req.device_name()));
}

}  // namespace zerra::grpcapi
