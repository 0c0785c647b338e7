/*
 * Runs the IAM service on a gRPC server inside the calling process and lets a test steer it. Start
 * prepares the signing key and the seed once, picks the credentials and listens; Stop cancels open
 * calls and frees the server but keeps the state, so a later Start carries on with it. The other
 * methods mostly forward: calls, scripts, streams and pushes go to service_, while accounts,
 * tokens, codes and keys go to realm_. Both exist from construction on, but MintToken fails until
 * the realm has a signing key.
 */
#include "testing/iam/server.h"

#include "base/file.h"

namespace zerra::testing {

using namespace iam_standin;

namespace {

// Puts an IPv6 literal in brackets so that its colons can't be taken for the port separator: "::1"
// with 8080 gives "[::1]:8080". A host that already starts with a bracket, or has no colon, is
// kept as it is.
std::string HostPort(const std::string& host, int port) {
  bool v6 = host.find(':') != std::string::npos && host.front() != '[';
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

// Gives plaintext without any files, TLS with a certificate and key, and mutual TLS with a client
// CA on top. Half a pair, or a CA alone, is an error rather than a silent fall back to plaintext.
Result<std::shared_ptr<grpc::ServerCredentials>> Credentials(const IamStandinOptions& o) {
  if (o.tls_cert_file.empty() != o.tls_key_file.empty()) {
    return Fail(Err::New("TLS needs both a certificate and a key"));
  }
  if (o.tls_cert_file.empty()) {
    if (!o.client_ca_file.empty()) return Fail(Err::New("a client CA needs a TLS certificate and key"));
    return grpc::InsecureServerCredentials();
  }
  auto cert = ReadFile(o.tls_cert_file);
  if (!cert) return Fail(Err::Wrap("TLS certificate", cert.error()));
  auto key = ReadFile(o.tls_key_file);
  if (!key) return Fail(Err::Wrap("TLS key", key.error()));
  grpc::SslServerCredentialsOptions ssl(GRPC_SSL_DONT_REQUEST_CLIENT_CERTIFICATE);
  // The pair takes the private key first and the certificate chain second.
  ssl.pem_key_cert_pairs.push_back({*key, *cert});
  if (!o.client_ca_file.empty()) {
    auto ca = ReadFile(o.client_ca_file);
    if (!ca) return Fail(Err::Wrap("client CA", ca.error()));
    ssl.pem_root_certs = *ca;
    // With this setting a client without a certificate that verifies against the CA fails the
    // handshake.
    ssl.client_certificate_request = GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY;
  }
  return grpc::SslServerCredentials(ssl);
}

}  // namespace

// Each member is built from an earlier one, so the class must declare them in this order. A clock
// from the options is only pointed to, so it must outlive this object.
IamStandin::IamStandin(IamStandinOptions opts)
    : opts_(std::move(opts)),
      clock_(opts_.clock != nullptr ? opts_.clock : &Clock::Real()),
      realm_(std::make_unique<Realm>(*clock_)),
      service_(std::make_unique<IamService>(*realm_)) {}

// The server holds a plain pointer to service_, so it has to be shut down before the members are
// destroyed.
IamStandin::~IamStandin() {
  Stop();
}

// Calling it while running changes nothing and returns the bound port. After a failure server_ is
// still null, so Start can be called again.
Result<int> IamStandin::Start() {
  if (server_) return port_;
  if (!opts_.allow_remote && !IsLoopback(opts_.bind)) {
    return Fail(Err::New("refusing to listen on " + opts_.bind + ": not a loopback address"));
  }
  // The flag is set only after both the key and the seed are in place. A restart skips this block,
  // so accounts added and keys rotated since the first start survive.
  if (!prepared_) {
    auto key = opts_.signing_key_pem.empty() ? NewSigningKey("standin-1")
                                             : SigningKeyFromPEM("standin-1", opts_.signing_key_pem);
    if (!key) return Fail(Err::Wrap("signing key", key.error()));
    realm_->SetSigningKey(std::move(*key));
    if (Err e = realm_->ApplySeed(opts_.seed)) return Fail(e);
    prepared_ = true;
  }
  auto creds = Credentials(opts_);
  if (!creds) return Fail(creds.error());

  grpc::ServerBuilder builder;
  // Clients ping every 10 s on an idle stream; without these the transport answers with GOAWAY.
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  // The 5 s minimum stays below the clients' 10 s ping interval, and zero strikes means that no
  // number of early pings closes the connection.
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MIN_RECV_PING_INTERVAL_WITHOUT_DATA_MS, 5000);
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MAX_PING_STRIKES, 0);
  int port = 0;
  // A port bound by an earlier Start wins over the configured one, so clients can reconnect to the
  // same address. If the options ask for port 0 and the system picks 40123, the next Start asks
  // for 40123. The builder writes the bound port to the local variable during BuildAndStart, and
  // it stays 0 when binding fails.
  builder.AddListeningPort(HostPort(opts_.bind, port_ != 0 ? port_ : opts_.port), *creds, &port);
  // Undoes the Close of an earlier Stop, and must come before the server can take calls.
  service_->Reopen();
  builder.RegisterService(service_.get());
  server_ = builder.BuildAndStart();
  if (!server_ || port == 0) {
    server_.reset();
    return Fail(Err::New("cannot listen on " + HostPort(opts_.bind, opts_.port)));
  }
  port_ = port;
  return port_;
}

// Does nothing when the server isn't running, so the destructor can follow an explicit Stop. port_
// is kept for the next Start.
void IamStandin::Stop() {
  if (!server_) return;
  service_->Close();
  // A deadline of now cancels whatever is still in flight instead of waiting for clients.
  server_->Shutdown(std::chrono::system_clock::now());
  server_->Wait();
  server_.reset();
}

// Uses the port that was bound, not the one asked for, and still gives the last address after
// Stop.
std::string IamStandin::address() const {
  return HostPort(opts_.bind, port_);
}

uint64_t IamStandin::Calls(Call c) const {
  return service_->Count(c);
}

bool IamStandin::WaitForCalls(Call c, uint64_t n, std::chrono::milliseconds timeout) const {
  return service_->WaitForCount(c, n, timeout);
}

void IamStandin::SetScript(Call c, Script s) {
  service_->SetScript(c, std::move(s));
}

void IamStandin::ClearScript(Call c) {
  service_->ClearScript(c);
}

void IamStandin::Release(Call c) {
  service_->Release(c);
}

// New makes an empty message of the reply's own concrete type, and the script then owns a full
// copy. The caller may change or destroy its message afterwards.
Script IamStandin::Reply(const google::protobuf::Message& reply, int times) {
  std::shared_ptr<google::protobuf::Message> copy(reply.New());
  copy->CopyFrom(reply);
  return Script{.reply = std::move(copy), .times = times};
}

Script IamStandin::FailWith(std::string code, std::string reason, std::map<std::string, std::string> meta,
                            int times) const {
  // The realm builds the error, and the script carries the errors::Error taken out of it.
  Err e = realm_->Error(std::move(code), std::move(reason), std::move(meta));
  return Script{.error = e.As<errors::Error>(), .times = times};
}

Script IamStandin::Hold(int times) {
  return Script{.hold = true, .times = times};
}

size_t IamStandin::OpenStreams() const {
  return service_->OpenStreams();
}

bool IamStandin::WaitForStreams(size_t n, std::chrono::milliseconds timeout) const {
  return service_->WaitForStreams(n, timeout);
}

void IamStandin::DropStreams() {
  service_->DropStreams();
}

// Sets the same switch that ReleasePushes clears.
void IamStandin::HoldPushes() {
  service_->HoldPushes(true);
}

void IamStandin::ReleasePushes() {
  service_->HoldPushes(false);
}

void IamStandin::PushClientInfo(const ::iam::ClientInfo& info) {
  service_->PushNow(info);
}

void IamStandin::SetUnreadPushLimit(size_t bytes) {
  service_->SetUnreadPushLimit(bytes);
}

void IamStandin::SetHandshake(Handshake h) {
  realm_->SetHandshake(std::move(h));
}

void IamStandin::AddService(ServiceSeed s) {
  realm_->AddService(std::move(s));
}

Err IamStandin::SetServiceMfa(const std::string& name, bool force_mfa) {
  return realm_->SetServiceMfa(name, force_mfa);
}

Result<std::string> IamStandin::AddAccount(const AccountSeed& a) {
  return realm_->AddAccount(a);
}

Result<TokenPair> IamStandin::IssueTokens(const TokenGrant& grant) {
  return realm_->Issue(grant);
}

Result<std::string> IamStandin::AddDevice(const std::string& account_id, const ::iam::Device& device) {
  return realm_->AddDevice(account_id, device);
}

std::vector<iam_standin::SentCode> IamStandin::Outbox(const std::string& target) const {
  return realm_->Outbox(target);
}

void IamStandin::SetCodeCooldown(std::chrono::seconds d) {
  realm_->SetCodeCooldown(d);
}

void IamStandin::SetCodeLifetime(std::chrono::seconds d) {
  realm_->SetCodeLifetime(d);
}

void IamStandin::SetFlowLifetime(std::chrono::seconds d) {
  realm_->SetFlowLifetime(d);
}

void IamStandin::SetFlowAttempts(int n) {
  realm_->SetFlowAttempts(n);
}

void IamStandin::SetFlowLimits(size_t live_flows, size_t login_request_bytes) {
  realm_->SetFlowLimits(live_flows, login_request_bytes);
}

Result<iam_standin::TokenPair> IamStandin::Login(const std::string& service, const std::string& username,
                                                 const std::string& password) {
  return realm_->PasswordLogin(service, username, password);
}

void IamStandin::SetPasswordIterations(int n) {
  realm_->SetPasswordIterations(n);
}

Result<std::string> IamStandin::TotpNow(const std::string& account_id) const {
  return realm_->TotpNow(account_id);
}

void IamStandin::SetTotpIssuer(std::string issuer) {
  realm_->SetTotpIssuer(std::move(issuer));
}

Result<std::string> IamStandin::RotateKey(bool retire_old) {
  return realm_->RotateKey(retire_old);
}

// Returns an empty string while the realm has no key, as before the first Start.
std::string IamStandin::SigningKeyId() const {
  auto keys = realm_->Keys();
  return keys && !keys->empty() ? keys->Current().kid : std::string();
}

void IamStandin::SetKeySetText(std::optional<std::string> text) {
  realm_->SetKeySetText(std::move(text));
}

std::string IamStandin::KeySetText() const {
  return realm_->KeySetText();
}

Result<std::string> IamStandin::MintToken(std::string_view header_json, std::string_view claims_json,
                                          Signing how) const {
  // The local variable holds on to the key set while its current key is used for signing.
  auto keys = realm_->Keys();
  if (!keys || keys->empty()) return Fail(Err::New("no signing key yet: start the stand-in first"));
  // The namespace is spelled out because the bare name would find this member function instead.
  return iam_standin::MintToken(keys->Current(), header_json, claims_json, how);
}

}  // namespace zerra::testing
