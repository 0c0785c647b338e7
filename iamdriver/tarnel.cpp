#include "iamdriver/tarnel.h"

#include <grpc/grpc.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <condition_variable>

#include "base/file.h"
#include "base/printf.h"
#include "base/text.h"
#include "controller/config/tls.h"
#include "modules/log/log.h"

namespace zerra::iamdriver {
namespace {

// 1 GiB both ways: account, member and access lists are not paged and come in
// one reply. An account is about 1 KB on the wire, 7 KB with devices, passkeys
// and metadata, so 64 MiB would already cut a big tenant's list at 9,000 to
// 60,000 accounts. The server is the operator's own, and the management
// service sends such lists on under a bound of the same size by default.
constexpr int kMaxMessageBytes = 1073741824;

int Millis(Duration d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return static_cast<int>(std::clamp<int64_t>(ms, 1, INT_MAX));
}

}  // namespace

Option WithKeySetUpdateInterval(Duration d) {
  return [d](options& o) { o.keySetUpdateInterval = d; };
}
Option WithKeepalive(Duration time, Duration timeout) {
  return [=](options& o) {
    o.keepaliveTime = time;
    o.keepaliveTimeout = timeout;
  };
}
Option WithTokenCleanupInterval(Duration d) {
  return [d](options& o) { o.tokenCleanupInterval = d; };
}
Option WithReconnectDelays(Duration init, Duration max) {
  return [=](options& o) {
    o.reconnectInitDelay = init;
    o.reconnectMaxDelay = max;
  };
}
Option WithCallTimeout(Duration d) {
  return [d](options& o) { o.callTimeout = d; };
}
Option WithClock(Clock& clock) {
  return [&clock](options& o) { o.clock = &clock; };
}
Option WithSystemRootsFile(std::string path) {
  return [path = std::move(path)](options& o) { o.systemRootsFile = path; };
}
Option WithUnknownKeyRefetchInterval(Duration d) {
  return [d](options& o) { o.unknownKeyRefetchInterval = d; };
}

Result<Credentials> getCredentials(const structs::TLSConfig& c, const std::string& systemRootsFile) {
  if (!c.VerifyServer) {
    if (c.UseClientCert) return Fail(Err::New("mTLS cannot be enabled without verifying server"));
    return Credentials{grpc::InsecureChannelCredentials(), {}};
  }
  // The driver picks the roots itself: an empty root set would make the RPC
  // library fall back to a bundle of its own.
  controller::config::CertPool roots;
  if (c.CaCertBlock) {
    if (!roots.AppendCertsFromPEM(*c.CaCertBlock))
      return Fail(Err::New("failed to add server CA's certificate"));
  } else {
    auto bundle = ReadFile(systemRootsFile);
    if (!bundle) return Fail(Errorf("failed to read the system CA certificates: %w", bundle.error()));
    if (!roots.AppendCertsFromPEM(*bundle)) return Fail(Errorf("no CA certificate in %s", systemRootsFile));
  }
  grpc::SslCredentialsOptions ssl;
  ssl.pem_root_certs = roots.PEM();
  if (c.UseClientCert) {
    if (!c.CertPEMBlock) return Fail(Err::New("certPEMBlock is nil"));
    if (!c.KeyPEMBlock) return Fail(Err::New("keyPEMBlock is nil"));
    auto pair = controller::config::X509KeyPair(*c.CertPEMBlock, *c.KeyPEMBlock);
    if (!pair) return Fail(pair.error());
    // Re-encoded from what was read, so stray blocks of the files never reach the TLS layer.
    for (const auto& cert : pair->Chain) ssl.pem_cert_chain += cert.PEM();
    ssl.pem_private_key = pair->Key.PEM();
  }
  return Credentials{grpc::SslCredentials(ssl), c.ServerName};
}

Result<InstancePtr> NewInstance(const std::string& host, uint16_t port, const structs::TLSConfig* tlsConfig,
                                const std::vector<Option>& opts) {
  if (!tlsConfig) return Fail(Err::New("tlsConfig is nil"));
  options o;
  for (const auto& apply : opts)
    if (apply) apply(o);
  auto creds = getCredentials(*tlsConfig, o.systemRootsFile);
  if (!creds) return Fail(creds.error());
  return newInstance(host, port, *creds, o);
}

// The client-information stream. Its context has no deadline; destroying the
// stream cancels it and collects its status.
struct Instance::Stream {
  explicit Stream(CallRegistry& registry) : ctx(registry, Duration::zero()) {}
  ~Stream() {
    if (!reader || finished) return;
    ctx.get()->TryCancel();
    ::iam::ClientInfo drop;
    while (reader->Read(&drop)) {
    }
    reader->Finish();
  }
  grpc::Status Finish() {
    finished = true;
    return reader->Finish();
  }

  CallContext ctx;
  std::unique_ptr<grpc::ClientReader<::iam::ClientInfo>> reader;
  ::iam::ClientInfo first;
  bool finished = false;
};

namespace {

// Periods that are not positive would make the tasks spin: they take the defaults.
options Normalised(options o) {
  const options d;
  if (o.tokenCleanupInterval <= Duration::zero()) o.tokenCleanupInterval = d.tokenCleanupInterval;
  if (o.reconnectInitDelay <= Duration::zero()) o.reconnectInitDelay = d.reconnectInitDelay;
  if (o.reconnectMaxDelay <= Duration::zero()) o.reconnectMaxDelay = d.reconnectMaxDelay;
  o.reconnectMaxDelay = std::max(o.reconnectMaxDelay, o.reconnectInitDelay);
  if (!o.clock) o.clock = &Clock::Real();
  return o;
}

}  // namespace

Instance::Instance(const options& opts) : opts_(Normalised(opts)) {}

Instance::~Instance() {
  Close();
}

Result<InstancePtr> newInstance(const std::string& host, uint16_t port, const Credentials& creds,
                                const options& opts) {
  InstancePtr inst(new Instance(opts));
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(kMaxMessageBytes);
  args.SetMaxSendMessageSize(kMaxMessageBytes);
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, Millis(opts.keepaliveTime));
  args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, Millis(opts.keepaliveTimeout));
  args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  // Otherwise the transport stops pinging an idle stream after two pings, and a
  // server that went away unseen is never noticed.
  args.SetInt(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
  if (!creds.serverName.empty()) args.SetSslTargetNameOverride(creds.serverName);
  inst->conn_ = grpc::CreateCustomChannel(Sprintf("%s:%d", host, port), creds.creds, args);
  if (!inst->conn_)
    return Fail(inst->errHandler_.New(
        "shared.system.internal", errors::WithReason("failed to create gRPC client connection: no channel")));
  inst->client_ = ::iam::Iam::NewStub(inst->conn_);

  // Declared after `inst`, so a failure below ends the stream before closing the instance.
  auto stream = inst->openStream();
  if (!stream) return Fail(stream.error());
  const ::iam::ClientInfo& first = (*stream)->first;
  if (!first.version().starts_with(std::string(version) + ".")) {
    return Fail(
        inst->errHandler_.New("shared.dependency.error",
                              errors::WithReason(Sprintf("unsupported version, required=[%s], current=[%s]",
                                                         version, first.version()))));
  }
  if (Err e = inst->applyHandshake(first)) return Fail(e);
  inst->applyServices(first);

  Instance* self = inst.get();
  inst->watcher_ = std::jthread(
      [self, s = std::move(*stream)](std::stop_token stop) mutable { self->watch(stop, std::move(s)); });
  inst->sweeper_ = std::jthread([self](std::stop_token stop) { self->sweepEvery(stop); });
  return inst;
}

Result<Instance::StreamPtr> Instance::openStream() {
  auto s = std::make_unique<Stream>(calls_);
  // The synchronous reader blocks until the first message or the end of the
  // stream; a timer bounds that wait by cancelling the stream.
  std::atomic<bool> timedOut{false};
  std::jthread timer;
  if (opts_.callTimeout > Duration::zero()) {
    timer = std::jthread([&timedOut, span = opts_.callTimeout, ctx = s->ctx.get()](std::stop_token stop) {
      if (!Clock::Real().SleepFor(span, stop)) return;
      timedOut = true;
      ctx->TryCancel();
    });
  }
  s->reader = client_->ClientConnect(s->ctx.get(), ::iam::Empty());
  const bool received = s->reader->Read(&s->first);
  if (timer.joinable()) {
    timer.request_stop();
    timer.join();
  }
  if (received && !timedOut) return s;

  grpc::Status status = s->Finish();
  if (timedOut) status = grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "Deadline Exceeded");
  // The reader reports a failed opening only here, at its first read.
  if (status.error_code() == grpc::StatusCode::UNAVAILABLE) {
    return Fail(errHandler_.New(
        "shared.system.internal",
        errors::WithReason("failed to connect to IAM: " + handleGrpcError(status).Message())));
  }
  return Fail(
      errHandler_.New("shared.system.internal",
                      errors::WithReason("failed to receive first response: " + status.error_message())));
}

Err Instance::applyHandshake(const ::iam::ClientInfo& first) {
  switch (first.phone_support_type()) {
    case ::iam::ClientInfo::COUNTRY_CODE_MODE_ALL:
      countryCodeMode_ = PhoneCountryCodeModeAll;
      break;
    case ::iam::ClientInfo::COUNTRY_CODE_MODE_INCLUDE:
      countryCodeMode_ = PhoneCountryCodeModeInclude;
      break;
    case ::iam::ClientInfo::COUNTRY_CODE_MODE_EXCLUDE:
      countryCodeMode_ = PhoneCountryCodeModeExclude;
      break;
    default:
      return errHandler_.New("shared.system.internal",
                             errors::WithReason(Sprintf("unsupported phone support type: %d",
                                                        static_cast<int>(first.phone_support_type()))));
  }
  renameEnabled_ = first.rename_enabled();
  countryCodes_.assign(first.phone_support_list().begin(), first.phone_support_list().end());
  return Err();
}

void Instance::applyServices(const ::iam::ClientInfo& first) {
  std::vector<std::string> services;
  std::unordered_map<std::string, bool> mfa;
  for (const auto& s : first.supported_services()) {
    services.push_back(s.service_name());
    mfa[s.service_name()] = s.force_mfa();  // a name given twice: the later entry wins
  }
  std::unique_lock lock(serviceMfaConfigLock_);
  supportedServices_ = std::move(services);
  serviceMfaConfig_ = std::move(mfa);
}

void Instance::clearState() {
  {
    std::unique_lock lock(serviceMfaConfigLock_);
    supportedServices_.clear();
    serviceMfaConfig_.clear();
  }
  std::lock_guard lock(tokenLock_);
  verifiedAccessTokens_.clear();
  ++tokenEpoch_;
}

void Instance::revoke(const ::iam::ClientInfo& info) {
  std::lock_guard lock(tokenLock_);
  ++tokenEpoch_;
  for (const auto& token : info.revoked_access_tokens())
    for (auto& [service, tokens] : verifiedAccessTokens_) tokens.erase(token);
}

void Instance::sweep() {
  const Time now = opts_.clock->Now();
  std::lock_guard lock(tokenLock_);
  for (auto& [service, tokens] : verifiedAccessTokens_)
    std::erase_if(tokens, [&](const auto& entry) { return entry.second.ExpiredAt(now); });
}

void Instance::watch(std::stop_token stop, StreamPtr stream) {
  for (;;) {
    // Later messages carry revocations; their other fields wait for the next reconnection.
    ::iam::ClientInfo info;
    while (stream->reader->Read(&info)) {
      if (info.revoked_access_tokens_size() == 0) continue;
      revoke(info);
      TokenEvent event;
      event.revoked.assign(info.revoked_access_tokens().begin(), info.revoked_access_tokens().end());
      notifyTokenEvent(event);
    }
    logStreamEnd(stream->Finish());
    stream.reset();
    clearState();
    notifyTokenEvent({.cleared = true});

    Duration delay = opts_.reconnectInitDelay;
    for (;;) {
      if (stop.stop_requested()) return;
      auto next = openStream();
      if (next) {
        stream = std::move(*next);
        break;
      }
      if (!opts_.clock->SleepFor(delay, stop)) return;
      delay = std::min(AddSaturated(delay, delay), opts_.reconnectMaxDelay);
    }
    applyServices(stream->first);
  }
}

void Instance::logStreamEnd(const grpc::Status& status) const {
  // The transport's status after the server's GOAWAY "too_many_pings".
  if (status.error_code() != grpc::StatusCode::UNAVAILABLE || !EqualFold(status.error_message(), "too many pings"))
    return;
  log::R().Warnf(
      "the IAM server closed the client-information stream with GOAWAY \"too_many_pings\": it must permit a "
      "keep-alive ping every %s on an open stream without data",
      FormatDuration(opts_.keepaliveTime));
}

void Instance::sweepEvery(std::stop_token stop) {
  Clock& clock = *opts_.clock;
  const Duration interval = opts_.tokenCleanupInterval;
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lk(mu);
  Duration next = clock.DeadlineAfter(interval);
  for (;;) {
    clock.WaitUntil(
        cv, lk, next, [] { return false; }, stop);
    if (stop.stop_requested()) return;
    sweep();
    // A ticker: ticks missed while sweeping are dropped.
    next = AddSaturated(next, interval);
    if (next <= clock.Monotonic()) next = clock.DeadlineAfter(interval);
  }
}

Err Instance::Close() {
  std::lock_guard lock(closeMu_);
  watcher_.request_stop();
  sweeper_.request_stop();
  const bool first = calls_.Close();
  if (watcher_.joinable()) watcher_.join();
  if (sweeper_.joinable()) sweeper_.join();
  if (!first) return Err::New("the IAM connection is already closed");
  return Err();
}

std::vector<std::string> Instance::SupportedServices() const {
  std::shared_lock lock(serviceMfaConfigLock_);
  return supportedServices_;
}

bool Instance::MfaEnforced(const std::string& serviceName) const {
  std::shared_lock lock(serviceMfaConfigLock_);
  auto it = serviceMfaConfig_.find(serviceName);
  return it != serviceMfaConfig_.end() && it->second;
}

}  // namespace zerra::iamdriver
