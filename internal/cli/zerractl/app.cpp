#include "internal/cli/zerractl/app.h"

#include <cerrno>
#include <cstring>
#include <ostream>
#include <vector>

#include "base/printf.h"
#include "common/grpc_error.h"
#include "internal/cli/zerractl/resolve.h"

namespace zerra::zerractl {
namespace {

constexpr std::string_view kMfaNeeded = "shared.auth.mfa.needed";
constexpr std::string_view kTokenExpired = "shared.auth.access_token_expired";
constexpr std::string_view kTokenInvalid = "shared.auth.access_token_invalid";

// Attaches the cached token to each call. The first call refused for an expired or
// invalid token refreshes the pair and is retried once with the new token; after
// that every answer goes back unchanged. Remembers the errors it has judged, so
// the caller does not decode them a second time.
class RefreshingCaller final : public management::UnaryCaller {
 public:
  RefreshingCaller(const App& app, std::shared_ptr<management::UnaryCaller> next, std::string token,
                   CallOptions ctx)
      : app_(app), next_(std::move(next)), token_(std::move(token)), ctx_(std::move(ctx)) {}

  Err Call(std::string_view full_method, const google::protobuf::Message& request,
           google::protobuf::Message& reply, const CallOptions& options) override {
    Err e = next_->Call(full_method, request, reply, grpccall::withToken(options, token_));
    if (!e || refreshed_) return Keep(e);
    const std::string code = common::GRPCErrCode(e);
    if (code == kMfaNeeded)
      return Keep(
          Errorf("session requires MFA verification; run `zerractl auth login` to complete MFA: %w", e));
    if (code != kTokenExpired && code != kTokenInvalid) return Keep(e);
    refreshed_ = true;
    // The refresh's own error is dropped: the refused call says what happened.
    if (app_.refreshTokens(ctx_)) return Keep(Errorf("session expired; run `zerractl auth login`: %w", e));
    auto fresh = app_.accessToken();
    if (!fresh) return Keep(Errorf("session expired; run `zerractl auth login`: %w", e));
    token_ = *fresh;
    return Keep(next_->Call(full_method, request, reply, grpccall::withToken(options, token_)));
  }

  // Whether `e` is (or wraps) an error this caller returned.
  bool Seen(const Err& e) const {
    for (const Err& j : judged_)
      if (e.Is(j)) return true;
    return false;
  }

 private:
  Err Keep(Err e) {
    if (e) judged_.push_back(e);
    return e;
  }

  const App& app_;
  std::shared_ptr<management::UnaryCaller> next_;
  std::string token_;
  CallOptions ctx_;
  bool refreshed_ = false;
  std::vector<Err> judged_;
};

}  // namespace

Err App::resolveEndpoint(bool redoAuth) {
  return zerractl::resolveEndpoint(endpoint, tokenFile, redoAuth, ErrOut);
}

CallOptions App::callContext() const {
  auto d = timeout > std::chrono::nanoseconds{0} ? timeout : std::chrono::nanoseconds(kDefaultTimeout);
  CallOptions ctx;
  ctx.deadline =
      std::chrono::system_clock::now() + std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
  return ctx;
}

Result<std::string> App::accessToken() const {
  auto pair = store().Load(endpoint);
  if (!pair) return Fail(pair.error());
  if (pair->AccessToken.empty())
    return Fail(Errorf("not logged in for %s; run zerractl auth login", endpoint));
  return pair->AccessToken;
}

Result<grpccall::Conn> App::dial(bool withAuth) const {
  std::string token;
  if (withAuth) {
    auto t = accessToken();
    if (!t) return Fail(t.error());
    token = std::move(*t);
  }
  return grpccall::Dial(endpoint, token);
}

Err App::callOnce(const CallOptions& ctx, bool withAuth, const Body& body) const {
  auto conn = dial(withAuth);
  if (!conn) return conn.error();
  return body(ctx, grpccall::NewManagementClient(*conn));
}

Err App::runAuthed(const CallOptions& ctx, const Body& body) const {
  Err e;
  if (auto token = accessToken(); !token) {
    e = token.error();
  } else if (auto conn = grpccall::Dial(endpoint, ""); !conn) {
    e = conn.error();
  } else {
    auto caller = std::make_shared<RefreshingCaller>(*this, conn->caller, std::move(*token), ctx);
    e = body(ctx, management::NewManagementClient(caller));
    if (!e || caller->Seen(e)) return e;
  }
  // An error no call made (no token, a failed dial, the output): decoded once, so
  // one that is not a record leaves its line in the runtime log.
  (void)common::DecodeGRPCError(e);
  return e;
}

Err App::refreshTokens(const CallOptions& ctx) const {
  auto all = store().loadAll();
  if (!all) return all.error();
  TokenSet cached;
  if (auto it = all->find(endpoint); it != all->end()) cached = it->second;
  if (cached.AccessToken.empty() || cached.RefreshToken.empty())
    return Errorf("no refreshable token cached for %s", endpoint);
  auto conn = grpccall::Dial(endpoint, "");
  if (!conn) return conn.error();
  pb::Auth_Tokens req;
  req.set_access_token(cached.AccessToken);
  req.set_refresh_token(cached.RefreshToken);
  auto fresh = grpccall::NewManagementClient(*conn).AuthRefreshToken(ctx, req);
  if (!fresh) return fresh.error();
  return store().Save(endpoint, fresh->access_token(), fresh->refresh_token());
}

Err withControllerClient(cmdline::Command&, const App& app, bool withAuth, const Body& run) {
  const CallOptions ctx = app.callContext();
  return withAuth ? app.runAuthed(ctx, run) : app.callOnce(ctx, false, run);
}

Err printProto(std::ostream& out, const google::protobuf::Message& message) {
  auto text = grpccall::marshalJSON(message);
  if (!text) return text.error();
  out << *text;
  if (!out.flush()) return Errorf("write output: %s", std::strerror(errno));
  return Err();
}

}  // namespace zerra::zerractl
