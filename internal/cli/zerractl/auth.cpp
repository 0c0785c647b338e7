// The auth commands: login with MFA, logout, the current user, token refresh.
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <istream>
#include <ostream>

#include "base/printf.h"
#include "base/text.h"
#include "base/version.h"
#include "common/machine_id.h"
#include "internal/cli/zerractl/zerractl.h"

namespace zerra::zerractl {
namespace {

// Longer than any code a person types; the rest of such a line is not read.
constexpr size_t kMaxCodeLine = 4096;

// A number that the enum does not know is printed as digits, so the error still tells which state
// came back.
std::string FlowStateName(pb::Auth_FlowState state) {
  const auto* value = pb::Auth_FlowState_descriptor()->FindValueByNumber(state);
  return value ? value->name() : std::to_string(static_cast<int>(state));
}

// One line of `in` without its line end; end of input ends the line.
Result<std::string> ReadLine(std::istream& in) {
  // The size is checked before a character is taken, so at most 4096 are stored and the loop ends
  // even on input without a line feed.
  std::string line;
  char c;
  while (line.size() < kMaxCodeLine && in.get(c) && c != '\n') line += c;
  // Only a real read failure is an error. End of input does not set the bad bit, so it yields what
  // was read so far, perhaps nothing, and the caller deals with an empty code.
  if (in.bad()) return Fail(Err::New("read MFA code: input error"));
  return line;
}

Result<std::string> AskMfaCode(const App& app, pb::Auth_MfaMethod method,
                               const google::protobuf::RepeatedPtrField<pb::Auth_MfaMethodInfo>& offered) {
  // Stays empty when the chosen method comes without a masked target; the prompt then claims no
  // delivery.
  std::string target;
  for (const auto& m : offered) {
    if (m.method() == method) {
      target = m.masked_target();
      break;
    }
  }
  if (target.empty())
    *app.Out << "Enter your MFA code: ";
  else
    *app.Out << Sprintf("A verification code was sent to %s. Enter the code: ", target);
  // The prompt has no line feed, so without the flush it might not show before the read blocks.
  app.Out->flush();
  auto line = ReadLine(*app.In);
  if (!line) return line;
  return std::string(TrimSpace(*line));
}

// Runs the second factor in a fixed order: settle the method, request its challenge, get the code,
// verify it. The same flow token ties both calls to the login that was begun. `ctx` is the
// caller's own and may be replaced here.
Result<pb::Auth_TokenSet> MfaLogin(const App& app, CallOptions& ctx, const ManagementClient& client,
                                   const pb::Auth_LoginResult& result, const std::string& mfaCode,
                                   const std::string& mfaMethod) {
  auto method = chooseMfaMethod(mfaMethod, result.available_mfa_methods());
  if (!method) return Fail(method.error());
  pb::Auth_FlowGetChallengeReq challenge;
  challenge.set_flow_token(result.flow_token());
  challenge.set_mfa_method(*method);
  // Sent even when the code came by flag. Only a failure matters; the content of the reply is not
  // used.
  if (auto r = client.AuthFlowGetChallenge(ctx, challenge); !r) return Fail(r.error());

  // A flag holding only blanks counts as not given and leads to the prompt.
  std::string code(TrimSpace(mfaCode));
  if (code.empty()) {
    auto typed = AskMfaCode(app, *method, result.available_mfa_methods());
    if (!typed) return Fail(typed.error());
    code = std::move(*typed);
    // Reading an e-mailed code takes a while: the calls after it get their own deadline.
    ctx = app.callContext();
  }
  // Reached with an empty code when the person just pressed Enter or the input ended; no verify
  // call is made then.
  if (code.empty()) return Fail(Err::New("no MFA code provided"));

  pb::Auth_FlowMfaVerifyReq verify;
  verify.set_flow_token(result.flow_token());
  verify.set_code(code);
  auto done = client.AuthFlowMfaVerify(ctx, verify);
  if (!done) return Fail(done.error());
  // Both are needed: an authenticated state without a token set would leave nothing to cache.
  if (done->state() != pb::Auth_FlowState_FLOW_STATE_AUTHENTICATED || !done->has_token_set())
    return Fail(Errorf("mfa verification did not complete login (state %s)", FlowStateName(done->state())));
  return done->token_set();
}

struct LoginFlags {
  std::string username, password, mfaCode, mfaMethod;
};

// Goes through the login flow in two steps, the user name first and the password second, then
// hands the result to `completeLogin`. The token file is touched only at the end, so a failure on
// the way leaves the cached pair as it was.
Err Login(App& app, const LoginFlags& flags) {
  if (TrimSpace(flags.username).empty()) return Err::New("--username is required");
  std::string password = flags.password;
  if (password.empty()) {
    *app.ErrOut << "Password: " << std::flush;
    // Descriptor 0 is standard input. The line feed after it is written before the error check, as
    // the typed Enter is not echoed and an error message would otherwise continue the prompt's
    // line.
    auto read = app.ReadPassword(0);
    *app.ErrOut << '\n' << std::flush;
    if (!read) return read.error();
    password = std::move(*read);
  }

  // Taken after the password prompt, so the time spent typing does not count against the deadline.
  CallOptions ctx = app.callContext();
  // Without a token: there may be none yet, and an old one has no part in a new login.
  auto conn = app.dial(false);
  if (!conn) return conn.error();
  const ManagementClient client = grpccall::NewManagementClient(*conn);

  pb::Auth_FlowInitReq init;
  *init.mutable_device_info() = cliDeviceInfo();
  init.set_method(pb::Auth_CredentialMethod_CREDENTIAL_METHOD_USERNAME_PASSWORD);
  init.set_username(flags.username);
  auto flow = client.AuthFlowInit(ctx, init);
  if (!flow) return flow.error();
  if (flow->state() != pb::Auth_FlowState_FLOW_STATE_VERIFY_REQUIRED)
    return Errorf("unexpected login flow state: %s", FlowStateName(flow->state()));

  pb::Auth_FlowVerifyReq verify;
  verify.set_flow_token(flow->flow_token());
  verify.set_password(password);
  auto result = client.AuthFlowVerify(ctx, verify);
  if (!result) return result.error();
  // May prompt for a code and give `ctx` a new deadline.
  auto tokens = completeLogin(app, ctx, client, *result, flags.mfaCode, flags.mfaMethod);
  if (!tokens) return tokens.error();

  // The success line below is printed only once the pair is stored, since later commands read it
  // from there.
  if (Err e = app.store().Save(app.endpoint, tokens->access_token(), tokens->refresh_token())) return e;
  *app.Out << Sprintf("Logged in to %s\n", app.endpoint);
  return Err();
}

// Tells the controller first, because that call needs the cached token, and clears the entry
// after. A failed dial or a refused call is ignored, but a token file that cannot be loaded or
// cleared is reported.
Err Logout(const App& app) {
  auto cached = app.store().Load(app.endpoint);
  if (!cached) return cached.error();
  if (!cached->AccessToken.empty()) {
    // The entry goes whatever the controller answers.
    if (auto conn = grpccall::Dial(app.endpoint, cached->AccessToken))
      (void)grpccall::NewManagementClient(*conn).AuthLogout(app.callContext(), pb::Empty());
  }
  if (Err e = app.store().Clear(app.endpoint)) return e;
  *app.Out << Sprintf("Logged out of %s\n", app.endpoint);
  return Err();
}

using Action = std::function<Err(cmdline::Command&)>;

// Wraps an action that needs only the command into the runner signature, dropping the positional
// words, which these commands do not take.
std::unique_ptr<cmdline::Command> Leaf(std::string use, std::string short_help, Action action) {
  auto cmd = std::make_unique<cmdline::Command>(std::move(use), std::move(short_help));
  cmd->args = cmdline::Args::None();
  cmd->run = [action = std::move(action)](cmdline::Command& c, const std::vector<std::string>&) {
    return action(c);
  };
  return cmd;
}

}  // namespace

pb::Device_Info cliDeviceInfo(std::string_view host_name) {
  // An empty host name is replaced by the program's name, and a machine id that cannot be read is
  // sent as an empty string.
  return management::CommandLineDevice(host_name.empty() ? "zerractl" : std::string(host_name),
                                       common::GetMachineID().value_or(""));
}

pb::Device_Info cliDeviceInfo() {
  char name[HOST_NAME_MAX + 1] = {};
  // The buffer starts zeroed and its last byte is never offered, so the name is terminated even if
  // it was cut. On failure the empty name leads to the fallback in the other overload.
  if (::gethostname(name, sizeof name - 1) != 0) name[0] = '\0';
  return cliDeviceInfo(name);
}

// Ignores case and surrounding blanks, so " TOTP " is accepted. Empty or unknown words give no
// value, and the caller words the error.
std::optional<pb::Auth_MfaMethod> parseMFAMethod(std::string_view text) {
  const std::string word = ToLower(TrimSpace(text));
  if (word == "totp") return pb::Auth_MfaMethod_MFA_METHOD_TOTP;
  if (word == "email") return pb::Auth_MfaMethod_MFA_METHOD_EMAIL;
  if (word == "sms") return pb::Auth_MfaMethod_MFA_METHOD_SMS;
  return std::nullopt;
}

// The order of preference decides, not the order of the offer: for an offer of SMS then e-mail the
// result is e-mail.
pb::Auth_MfaMethod pickMfaMethod(const google::protobuf::RepeatedPtrField<pb::Auth_MfaMethodInfo>& offered) {
  for (auto preferred : {pb::Auth_MfaMethod_MFA_METHOD_TOTP, pb::Auth_MfaMethod_MFA_METHOD_EMAIL,
                         pb::Auth_MfaMethod_MFA_METHOD_SMS}) {
    if (std::any_of(offered.begin(), offered.end(), [&](const auto& m) { return m.method() == preferred; }))
      return preferred;
  }
  // An offer with none of the three kinds gives its first entry, and an empty one gives
  // UNSPECIFIED, which `chooseMfaMethod` turns into an error.
  return offered.empty() ? pb::Auth_MfaMethod_MFA_METHOD_UNSPECIFIED : offered[0].method();
}

// A method named by the user is used or refused, never swapped for another; only a blank text
// leaves the choice to `pickMfaMethod`.
Result<pb::Auth_MfaMethod> chooseMfaMethod(
    const std::string& text, const google::protobuf::RepeatedPtrField<pb::Auth_MfaMethodInfo>& offered) {
  if (!TrimSpace(text).empty()) {
    auto method = parseMFAMethod(text);
    if (!method) return Fail(Errorf("invalid MFA method %q", text));
    if (std::none_of(offered.begin(), offered.end(), [&](const auto& m) { return m.method() == *method; }))
      return Fail(Errorf("MFA method %q is not enabled for this account", text));
    return *method;
  }
  const pb::Auth_MfaMethod picked = pickMfaMethod(offered);
  // Covers an empty offer as well as one whose first entry is itself unspecified.
  if (picked == pb::Auth_MfaMethod_MFA_METHOD_UNSPECIFIED)
    return Fail(Err::New("no MFA method available for this account"));
  return picked;
}

// Turns the answer to the password step into a token set. Only the MFA state leads to further
// calls; the others end here with the tokens or an error. `ctx` is not const because the MFA
// branch may renew its deadline.
Result<pb::Auth_TokenSet> completeLogin(const App& app, CallOptions& ctx, const ManagementClient& client,
                                        const pb::Auth_LoginResult& result, const std::string& mfaCode,
                                        const std::string& mfaMethod) {
  switch (result.state()) {
    case pb::Auth_FlowState_FLOW_STATE_AUTHENTICATED:
      if (!result.has_token_set()) return Fail(Err::New("login succeeded but no token was returned"));
      return result.token_set();
    case pb::Auth_FlowState_FLOW_STATE_MFA_VERIFY:
      return MfaLogin(app, ctx, client, result, mfaCode, mfaMethod);
    case pb::Auth_FlowState_FLOW_STATE_MFA_SETUP:
      return Fail(
          Err::New("this account must set up MFA before it can log in; complete MFA setup from the web "
                   "console first"));
    default:
      return Fail(Errorf("unexpected login state: %s", FlowStateName(result.state())));
  }
}

std::unique_ptr<cmdline::Command> newAuthCommand(const std::shared_ptr<App>& app) {
  auto auth = std::make_unique<cmdline::Command>("auth", "Authenticate to an ZERRA Controller gRPC endpoint");

  // Shared because the flag parser writes through pointers into it after this function has
  // returned; the copy held by the login action keeps it alive until then.
  auto flags = std::make_shared<LoginFlags>();
  auto login = Leaf("login", "Login and cache a controller token",
                    [app, flags](cmdline::Command&) { return Login(*app, *flags); });
  login->Flags().Text(&flags->username, "username", "controller username").Short('u');
  login->Flags().Text(&flags->password, "password", "controller password").Short('p');
  login->Flags().Text(&flags->mfaCode, "mfa-code", "MFA code when required");
  login->Flags().Text(&flags->mfaMethod, "mfa-method",
                      "MFA method: totp, email, or sms (default: auto-detect from the account)");
  auth->AddCommand(std::move(login));

  auth->AddCommand(Leaf("logout", "Logout and clear the cached controller token",
                        [app](cmdline::Command&) { return Logout(*app); }));
  auth->AddCommand(Leaf("whoami", "Show the authenticated controller user", [app](cmdline::Command& c) {
    // Goes through `runAuthed`, so an expired token is refreshed and the call repeated without the
    // user noticing.
    return withControllerClient(c, *app, true, [&](const CallOptions& ctx, const ManagementClient& client) {
      auto user = client.AuthGetCurrentUser(ctx, pb::Empty());
      if (!user) return user.error();
      return printProto(*app->Out, *user);
    });
  }));
  auth->AddCommand(Leaf("refresh", "Refresh the cached controller token", [app](cmdline::Command&) {
    // Calls the exchange directly, not through the authenticated wrapper, which would refresh only
    // after a call had been refused.
    if (Err e = app->refreshTokens(app->callContext())) return e;
    *app->Out << Sprintf("Refreshed token for %s\n", app->endpoint);
    return Err();
  }));
  return auth;
}

std::unique_ptr<cmdline::Command> newInfoCommand(const std::shared_ptr<App>& app) {
  return Leaf("info", "Show ZERRA Controller information", [app](cmdline::Command& c) {
    // False means that no token is loaded or sent, so the command works before any login.
    return withControllerClient(c, *app, false, [&](const CallOptions& ctx, const ManagementClient& client) {
      auto info = client.GetInfo(ctx, pb::Empty());
      if (!info) return info.error();
      return printProto(*app->Out, *info);
    });
  });
}

}  // namespace zerra::zerractl
