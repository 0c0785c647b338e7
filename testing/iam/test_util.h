// Shared pieces of the stand-in's tests: a started stand-in on a fake clock with
// a client stub, and the decoding of its error answers.
#pragma once

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "base/clock.h"
#include "modules/errors/errors.h"
#include "proto/iam.grpc.pb.h"
#include "testing/iam/server.h"

namespace zerra::testing::iam_test {

using Call = IamStandin::Call;

// Services zerra, echo and mfa (forced), and the accounts alice (zerra, echo) and
// bob (zerra).
iam_standin::Seed TestSeed();

class StandinTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  std::unique_ptr<grpc::ClientContext> Context() const;
  // Calls `method` of the stub with a fresh context.
  template <class Req, class Rep>
  grpc::Status Do(grpc::Status (::iam::Iam::Stub::*method)(grpc::ClientContext*, const Req&, Rep*),
                  const Req& req, Rep* rep) {
    return ((*stub_).*method)(Context().get(), req, rep);
  }
  template <class Req>
  grpc::Status Do(grpc::Status (::iam::Iam::Stub::*method)(grpc::ClientContext*, const Req&, ::iam::Empty*),
                  const Req& req) {
    ::iam::Empty empty;
    return Do(method, req, &empty);
  }
  iam_standin::TokenPair Issue(const std::string& service, const std::string& account_id,
                               const std::string& device = "device-1", bool mfa_verified = false);

  FakeClock clock_;
  std::unique_ptr<IamStandin> iam_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<::iam::Iam::Stub> stub_;
  std::map<std::string, std::string> ids_;  // user name -> account id
};

// The error record in a failed status; an empty record (and a test failure) when it is not one.
errors::Error DecodeError(const grpc::Status& status);
// The status is a stand-in error of `code`, chain ["iam-standin"], with a trace id and `meta`.
::testing::AssertionResult IsStandinError(const grpc::Status& status, const std::string& code,
                                          const std::map<std::string, std::string>& meta = {});

std::string Base64URLDecode(std::string_view text);
// The header and the claims of a token, decoded without checking it.
json::Value Header(const std::string& token);
json::Value Claims(const std::string& token);

struct ProgramRun {
  int exit_code = -1;
  std::string output;  // standard output and error
};
// Runs a program to its end and captures its output.
ProgramRun RunProgram(const std::vector<std::string>& argv);

}  // namespace zerra::testing::iam_test
