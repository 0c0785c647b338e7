/*
 * Makes sure a command starts with a usable access token, logging in when it has none. A full pair
 * of login flags starts a new login; otherwise a cached token that has not expired is enough, and
 * failing that the user is prompted. Both login paths meet in loginInternal, where the flow token
 * from the first reply ties the password step to it, and the state of the result leads to saving
 * the tokens, one MFA step or an error. New tokens go into the shared conf first and then to the
 * token file. Flag values and test sources are file-wide state without locking, so set them before
 * the gate runs.
 */
#include "controller/cli/cmd/login.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <iostream>

#include "base/json.h"
#include "base/text.h"
#include "base/version.h"
#include "controller/cli/cmd/root.h"
#include "modules/cmdline/terminal.h"

namespace zerra::cli::cmd {

namespace {

// Tokens that the controller issues are far smaller; anything longer is not one.
constexpr size_t kMaxTokenBytes = 64 << 10;

// Filled by flag parsing through the pointers given to AddLoginFlags, so they mean something only
// after parsing. An empty value counts as a flag not given.
std::string loginU;
std::string loginP;
LoginSources sources;

// The clock is borrowed, not owned: whoever sets it must keep it alive until the sources are
// replaced.
Time Now() {
  return (sources.clock ? *sources.clock : Clock::Real()).Now();
}

std::string HostName() {
  if (sources.hostname) return sources.hostname();
  // The buffer starts zeroed and its last byte is kept from gethostname, which need not terminate
  // a name it cuts short. A failure gives an empty name, which cliDeviceInfo replaces.
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

// Unpadded base64url; trailing "=" padding is tolerated.
std::optional<std::string> DecodeBase64URL(std::string_view in) {
  while (in.ends_with('=')) in.remove_suffix(1);
  // Four characters carry three bytes, and a remainder of two or three carries one or two more. A
  // remainder of one holds just six bits, too few for a byte, so such a length cannot be valid.
  if (in.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(in.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    int v;
    if (c >= 'A' && c <= 'Z') {
      v = c - 'A';
    } else if (c >= 'a' && c <= 'z') {
      v = c - 'a' + 26;
    } else if (c >= '0' && c <= '9') {
      v = c - '0' + 52;
    } else if (c == '-') {
      v = 62;
    } else if (c == '_') {
      v = 63;
    } else {
      return std::nullopt;
    }
    // Bits enter at the low end and leave as bytes from the top. For "QUI" the values are 16, 20
    // and 8: after two, acc is 1044 with 12 bits, and 1044 >> 4 gives 65, "A"; after the third, 10
    // bits are held and the next byte is 66, "B". Older bits shifted out of the unsigned acc were
    // already written, so the overflow does no harm.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  // Two or four bits may be left over here; they are dropped without checking that they are zero.
  return out;
}

// Bad base64url, bad JSON and JSON that is not an object all give the same empty result, since the
// caller treats them alike.
std::optional<json::Value> DecodeSegment(std::string_view segment) {
  auto bytes = DecodeBase64URL(segment);
  if (!bytes) return std::nullopt;
  auto v = json::Parse(*bytes);
  if (!v || !v->is_object()) return std::nullopt;
  return std::move(*v);
}

// The registered claims of a JSON Web Token; the signature is not looked at.
std::optional<jwks::RegisteredClaims> DecodeClaims(std::string_view token) {
  // Checked first, so an oversized value costs no decoding.
  if (token.size() > kMaxTokenBytes) return std::nullopt;
  const size_t dot1 = token.find('.');
  if (dot1 == std::string_view::npos) return std::nullopt;
  const size_t dot2 = token.find('.', dot1 + 1);
  // Exactly two dots are required: with fewer there is no complete token, and with more it has
  // another format.
  if (dot2 == std::string_view::npos || token.find('.', dot2 + 1) != std::string_view::npos)
    return std::nullopt;
  // The header only has to decode to a JSON object; its contents are not used.
  if (!DecodeSegment(token.substr(0, dot1))) return std::nullopt;
  auto payload = DecodeSegment(token.substr(dot1 + 1, dot2 - dot1 - 1));
  if (!payload) return std::nullopt;
  jwks::RegisteredClaims claims;
  // Decode returns an error that tests true on failure, for example when exp is text instead of a
  // number. The whole token then counts as unreadable.
  if (claims.Decode(*payload)) return std::nullopt;
  return claims;
}

// Flushed so that the line is visible before the program blocks on reading the answer.
void Prompt(std::string_view line) {
  std::cout << line << '\n' << std::flush;
}

// Login calls carry no token and wait as long as the controller takes.
management::CallOptions LoginCall() {
  return {.deadline = std::nullopt, .metadata = {}};
}

}  // namespace

void SetLoginSources(LoginSources s) {
  sources = std::move(s);
}

void AddLoginFlags(cmdline::Command& root) {
  root.PersistentFlags().Text(&loginU, "loginU", "login username");
  root.PersistentFlags().Text(&loginP, "loginP", "login password");
}

// Flags come first, so giving both forces a new login even while the cached token is still good.
// With only one of them the gate behaves as if neither were given, and the prompt asks for both
// values.
Err loginGate(cmdline::Command&, const std::vector<std::string>&) {
  if (!loginU.empty() && !loginP.empty()) return loginInternal(loginU, loginP);
  if (currentTokenClaims().second) return Err();
  return login();
}

Err login() {
  // Asked before the user types anything, and before a session is opened whose
  // tokens could not be kept.
  if (Err e = config::CheckTokenFileWritable()) return e;
  Prompt("ZERRA CLI required user login to use");
  Prompt("Please Enter Your username: ");
  auto username = cmdline::ReadWord(0);
  if (!username) {
    // Input that ends early, such as an empty pipe, gets a message the user can act on; other read
    // errors pass through unchanged.
    if (username.error().Is(cmdline::kEndOfInput)) return Err::New("please enter your username");
    return username.error();
  }
  Prompt("Please Enter Your password: ");
  auto password = cmdline::ReadPassword(0);
  if (!password) {
    if (password.error().Is(cmdline::kEndOfInput)) return Err::New("please enter your password");
    return password.error();
  }
  return loginInternal(*username, *password);
}

Err loginInternal(const std::string& username, const std::string& password) {
  // Repeated from login() because the flags lead here directly, without passing through it.
  if (Err e = config::CheckTokenFileWritable()) return e;
  auto client = authGRPCCallInit();
  if (!client) return Errorf("grpc Call failed with error: %w", client.error());

  pb::Auth_FlowInitReq init;
  *init.mutable_device_info() = cliDeviceInfo();
  init.set_method(pb::Auth_CredentialMethod_CREDENTIAL_METHOD_USERNAME_PASSWORD);
  init.set_username(username);
  auto flow = client->AuthFlowInit(LoginCall(), init);
  if (!flow) return flow.error();
  // Only this state lets the flow go on to the password; any other is reported by number, and the
  // password is not sent.
  if (flow->state() != pb::Auth_FlowState_FLOW_STATE_VERIFY_REQUIRED)
    return Errorf("unexpected login flow state: %d", static_cast<int>(flow->state()));

  pb::Auth_FlowVerifyReq verify;
  verify.set_flow_token(flow->flow_token());
  verify.set_password(password);
  auto result = client->AuthFlowVerify(LoginCall(), verify);
  if (!result) return result.error();
  return handleLoginResult(*client, *result);
}

Err handleLoginResult(const management::ManagementClient& client, const pb::Auth_LoginResult& result) {
  switch (result.state()) {
    case pb::Auth_FlowState_FLOW_STATE_AUTHENTICATED:
      // Asks for presence explicitly, because reading an unset protobuf message gives an empty
      // default. That would save blank tokens instead of reporting the missing set.
      return saveTokenSet(result.has_token_set() ? &result.token_set() : nullptr);
    case pb::Auth_FlowState_FLOW_STATE_MFA_VERIFY:
      return mfaLogin(client, result);
    case pb::Auth_FlowState_FLOW_STATE_MFA_SETUP:
      return Err::New(
          "this account must set up MFA before it can log in; please complete MFA setup from the web console "
          "first");
    default:
      return Errorf("unexpected login state: %d", static_cast<int>(result.state()));
  }
}

Err mfaLogin(const management::ManagementClient& client, const pb::Auth_LoginResult& result) {
  const pb::Auth_MfaMethod method = pickMfaMethod(result.available_mfa_methods());
  if (method == pb::Auth_MfaMethod_MFA_METHOD_UNSPECIFIED)
    return Err::New("no MFA method available for this account");

  pb::Auth_FlowGetChallengeReq challenge;
  challenge.set_flow_token(result.flow_token());
  challenge.set_mfa_method(method);
  // Requested before the prompt, so a refusal ends the login before the user types a code.
  if (auto r = client.AuthFlowGetChallenge(LoginCall(), challenge); !r) return r.error();

  Prompt("This account requires MFA, please enter the code: ");
  auto code = cmdline::ReadWord(0);
  if (!code) return code.error();

  pb::Auth_FlowMfaVerifyReq verify;
  verify.set_flow_token(result.flow_token());
  verify.set_code(*code);
  auto done = client.AuthFlowMfaVerify(LoginCall(), verify);
  if (!done) return done.error();
  // There is one MFA step only, so a reply asking for anything further ends the login as an error.
  if (done->state() != pb::Auth_FlowState_FLOW_STATE_AUTHENTICATED)
    return Errorf("mfa verification did not complete login (state %d)", static_cast<int>(done->state()));
  return saveTokenSet(done->has_token_set() ? &done->token_set() : nullptr);
}

pb::Auth_MfaMethod pickMfaMethod(const google::protobuf::RepeatedPtrField<pb::Auth_MfaMethodInfo>& methods) {
  // The outer loop runs over the preferences, so the order in which the controller lists the
  // methods does not matter: SMS followed by e-mail still gives e-mail.
  for (auto preferred : {pb::Auth_MfaMethod_MFA_METHOD_TOTP, pb::Auth_MfaMethod_MFA_METHOD_EMAIL,
                         pb::Auth_MfaMethod_MFA_METHOD_SMS}) {
    if (std::any_of(methods.begin(), methods.end(), [&](const auto& m) { return m.method() == preferred; }))
      return preferred;
  }
  return methods.empty() ? pb::Auth_MfaMethod_MFA_METHOD_UNSPECIFIED : methods[0].method();
}

Err saveTokenSet(const pb::Auth_TokenSet* set) {
  if (!set) return Err::New("login succeeded but no token was returned");
  // The in-memory pair is replaced before the file is written. If writing fails, the error
  // returned here fails the login, though conf already holds the new tokens.
  conf.SetToken(set->access_token(), set->refresh_token());
  return conf.WriteToConf();
}

pb::Device_Info cliDeviceInfo() {
  std::string name = HostName();
  // A host name or machine id that cannot be found does not stop the login: the name falls back to
  // a fixed one and the id to empty text.
  return management::CommandLineDevice(name.empty() ? "zerrac-cli" : std::move(name),
                                       common::GetMachineID(sources.machine_id).value_or(""));
}

std::pair<std::optional<jwks::RegisteredClaims>, bool> currentTokenClaims() {
  const std::string& token = conf.Token.AccessToken;
  if (token.empty()) return {std::nullopt, false};
  auto claims = DecodeClaims(token);
  if (!claims) return {std::nullopt, false};
  // Worked out before claims is moved from below. A token without exp still returns its claims but
  // is not usable, so the gate logs in again.
  const bool usable = claims->ExpiresAt && Now() < *claims->ExpiresAt;
  return {std::move(claims), usable};
}

}  // namespace zerra::cli::cmd
