// The IAM stand-in's push stream, opened as the controller's client opens it, for
// tests that show which access tokens a change revoked.
#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "controller/config/config.h"
#include "proto/iam.grpc.pb.h"

namespace zerra::server::test {

// The stand-in's push stream as a client sees it, past its first message.
class Pushes {
 public:
  explicit Pushes(const controller::config::Conf& conf) {
    grpc::SslCredentialsOptions tls{.pem_root_certs = conf.IAM.MTLS.ServerCA,
                                    .pem_private_key = conf.IAM.MTLS.ClientKey,
                                    .pem_cert_chain = conf.IAM.MTLS.ClientPEM};
    stub_ = ::iam::Iam::NewStub(
        grpc::CreateChannel(conf.IAM.Host + ":" + std::to_string(conf.IAM.Port), grpc::SslCredentials(tls)));
    context_.set_deadline(std::chrono::system_clock::now() +
                          std::chrono::seconds(30));  // a missing push fails, not hangs
    reader_ = stub_->ClientConnect(&context_, ::iam::Empty());
    Next();
  }
  ~Pushes() { context_.TryCancel(); }
  // The access tokens revoked by the next push.
  std::vector<std::string> Next() {
    ::iam::ClientInfo info;
    if (!reader_->Read(&info)) return {"<stream ended>"};
    return {info.revoked_access_tokens().begin(), info.revoked_access_tokens().end()};
  }

 private:
  std::unique_ptr<::iam::Iam::Stub> stub_;
  grpc::ClientContext context_;
  std::unique_ptr<grpc::ClientReader<::iam::ClientInfo>> reader_;
};

}  // namespace zerra::server::test
