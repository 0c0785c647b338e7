// An IAM server stand-in for development and tests: a small gRPC server of the
// IAM protocol (iam.Iam) that keeps services, accounts and tokens in memory and
// signs access tokens with its own RSA key. Real deployments use a real IAM
// server.
//
//   zerra::FakeClock clock;
//   zerra::testing::IamStandin iam({.clock = &clock, .seed = seed});
//   auto port = iam.Start();                     // a free port on 127.0.0.1
//   auto stub = iam::Iam::NewStub(grpc::CreateChannel(iam.address(), ...));
//   iam.SetScript(Call::TokenVerify, IamStandin::FailWith("shared.dependency.error"));
#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/err.h"
#include "testing/fixture/standin_main.h"
#include "testing/iam/calls.h"
#include "testing/iam/keys.h"
#include "testing/iam/realm.h"
#include "testing/iam/service.h"

namespace zerra::testing {

struct IamStandinOptions {
  std::string bind = "127.0.0.1";
  int port = 0;  // 0: a free port
  // TLS when both are set; mutual TLS (client certificates required and verified) with a client CA.
  std::string tls_cert_file{};
  std::string tls_key_file{};
  std::string client_ca_file{};
  Clock* clock = nullptr;  // tokens' and codes' idea of time; nullptr: the real clock
  iam_standin::Seed seed{};
  std::string signing_key_pem{};  // empty: a new RSA-2048 key
  bool allow_remote = false;      // it holds credentials: loopback only unless allowed
};

class IamStandin {
 public:
  using Call = iam_standin::Call;
  using Script = iam_standin::Script;
  using Signing = iam_standin::Signing;

  explicit IamStandin(IamStandinOptions opts = {});
  ~IamStandin();
  IamStandin(const IamStandin&) = delete;
  IamStandin& operator=(const IamStandin&) = delete;

  // Makes the key and applies the seed (first start only), then serves. Returns the port.
  Result<int> Start();
  // Ends every stream and call at once (no waiting for clients) and stops serving.
  void Stop();

  int port() const { return port_; }
  std::string address() const;  // host:port
  Clock& clock() const { return *clock_; }

  // ---- calls ----
  uint64_t Calls(Call c) const;
  // The last request of call C, if it was called.
  template <Call C>
  std::optional<typename iam_standin::CallTypes<C>::Request> LastRequest() const {
    auto m = service_->LastRequest(C);
    if (!m) return std::nullopt;
    return static_cast<const typename iam_standin::CallTypes<C>::Request&>(*m);
  }
  // Waits (up to `timeout`) until call `c` was made `n` times in all.
  bool WaitForCalls(Call c, uint64_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  void SetScript(Call c, Script s);
  void ClearScript(Call c);
  void Release(Call c);
  // Script makers: answer `reply` / an error record of the stand-in / hold.
  static Script Reply(const google::protobuf::Message& reply, int times = -1);
  Script FailWith(std::string code, std::string reason = {}, std::map<std::string, std::string> meta = {},
                  int times = -1) const;
  static Script Hold(int times = 1);

  // ---- streams ----
  size_t OpenStreams() const;
  bool WaitForStreams(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  void DropStreams();
  void HoldPushes();
  void ReleasePushes();
  void PushClientInfo(const ::iam::ClientInfo& info);
  // A stream whose client leaves more than this many bytes of pushes unread is
  // dropped (default 4 MiB).
  void SetUnreadPushLimit(size_t bytes);
  void SetHandshake(iam_standin::Handshake h);

  // ---- services, accounts, keys, tokens ----
  void AddService(iam_standin::ServiceSeed s);
  Err SetServiceMfa(const std::string& name, bool force_mfa);
  Result<std::string> AddAccount(const iam_standin::AccountSeed& a);
  Result<iam_standin::TokenPair> IssueTokens(const iam_standin::TokenGrant& grant);
  // Adds a login device to an account; returns its key in the account's `devices` map.
  Result<std::string> AddDevice(const std::string& account_id, const ::iam::Device& device);

  // ---- verification codes, passwords, password-reset flows ----
  // The codes sent to an e-mail address or a phone ("country-code number"), newest last.
  std::vector<iam_standin::SentCode> Outbox(const std::string& target) const;
  void SetCodeCooldown(std::chrono::seconds d);
  void SetCodeLifetime(std::chrono::seconds d);
  void SetFlowLifetime(std::chrono::seconds d);
  void SetFlowAttempts(int n);
  // Login and password-reset flows alive at once (each kind, default 1000) and the
  // bytes of one login start (default 16 KiB).
  void SetFlowLimits(size_t live_flows, size_t login_request_bytes);
  // PBKDF2 iterations of passwords set from now on (low in tests).
  void SetPasswordIterations(int n);

  // Runs a whole password login (with TOTP when asked) of a seeded account; the token pair.
  Result<iam_standin::TokenPair> Login(const std::string& service, const std::string& username,
                                       const std::string& password);

  // ---- TOTP ----
  // The current code of the account's pending TOTP secret, else of its bound one.
  Result<std::string> TotpNow(const std::string& account_id) const;
  // The issuer named by TotpBind (default iam-standin).
  void SetTotpIssuer(std::string issuer);
  // A new signing key; the old ones keep verifying unless retired. Returns its key id.
  Result<std::string> RotateKey(bool retire_old = false);
  std::string SigningKeyId() const;
  void SetKeySetText(std::optional<std::string> text);
  std::string KeySetText() const;
  // A token of any header and claims for verifier tests (see iam_standin::Signing).
  Result<std::string> MintToken(std::string_view header_json, std::string_view claims_json,
                                Signing how = Signing::kCurrentKey) const;

  iam_standin::Realm& realm() { return *realm_; }
  iam_standin::IamService& service() { return *service_; }

 private:
  IamStandinOptions opts_;
  Clock* clock_;
  int port_ = 0;
  bool prepared_ = false;
  std::unique_ptr<iam_standin::Realm> realm_;
  std::unique_ptr<iam_standin::IamService> service_;
  std::unique_ptr<grpc::Server> server_;
};

}  // namespace zerra::testing
