// What the tests of the driver's calls share: an Instance connected to an IAM
// stand-in seeded with two services and two accounts, the check of a passed-on
// error record, and a table runner that scripts each call to fail and compares
// the request it sent.
#pragma once

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "iamdriver/tarnel.h"
#include "iamdriver/test_access.h"
#include "testing/iam/server.h"

namespace zerra::iamdriver {

// Services "zerra" and "echo"; "alice" in "zerra", and "dave" with a password, an
// e-mail address and a phone.
class StandinCallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::iam_standin::Seed seed;
    seed.services = {{"zerra", false, {}}, {"echo", false, {}}};
    seed.accounts = {{.username = "alice", .services = {"zerra"}},
                     {.username = "dave",
                      .password = "old-secret",
                      .email = "dave@example.org",
                      .phone_country_code = "86",
                      .phone_number = "13800000000",
                      .services = {"zerra"}}};
    iam_ = std::make_unique<testing::IamStandin>(testing::IamStandinOptions{.clock = &clock_, .seed = seed});
    iam_->SetPasswordIterations(1000);
    ASSERT_TRUE(iam_->Start());
    alice_ = iam_->realm().FindAccountByName("alice").value_or("");
    dave_ = iam_->realm().FindAccountByName("dave").value_or("");
    auto inst = PlainInstance(iam_->port(), clock_);
    ASSERT_TRUE(inst) << inst.error().Message();
    inst_ = std::move(*inst);
  }
  void TearDown() override {
    inst_.reset();
    iam_.reset();
  }

  FakeClock clock_;
  std::unique_ptr<testing::IamStandin> iam_;
  InstancePtr inst_;
  std::string alice_, dave_;
};

template <class T>
Err errorOf(const Result<T>& r) {
  return r ? Err() : r.error();
}

// The stand-in's record as the driver passed it on; the reason only when given.
inline ::testing::AssertionResult IsError(const Err& e, const std::string& code,
                                          const std::map<std::string, std::string>& meta = {},
                                          const std::optional<std::string>& reason = std::nullopt) {
  auto r = e.As<errors::Error>();
  if (!r) return ::testing::AssertionFailure() << (e ? e.Message() : "no error");
  if (r->Code != code || r->Meta != meta || (reason && r->Reason != *reason) ||
      r->Chain != std::vector<std::string>{testing::iam_standin::kErrorService, kErrorService})
    return ::testing::AssertionFailure() << r->Text();
  return ::testing::AssertionSuccess();
}

// One operation, the stand-in's call it makes and the request it must send.
struct RequestRow {
  std::string name;
  testing::IamStandin::Call call;
  std::function<Err()> run;
  std::shared_ptr<google::protobuf::Message> want;
};

template <class M>
std::shared_ptr<google::protobuf::Message> msg(M m) {
  return std::make_shared<M>(std::move(m));
}

// Scripts each row's call to fail: the operation must answer that record and
// must have sent exactly the row's request.
inline void CheckRequests(testing::IamStandin& iam, const std::vector<RequestRow>& rows) {
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    iam.SetScript(row.call, iam.FailWith("shared.test.refused", "scripted", {{"call", row.name}}));
    EXPECT_TRUE(IsError(row.run(), "shared.test.refused", {{"call", row.name}}, "scripted"));
    auto got = iam.service().LastRequest(row.call);
    ASSERT_TRUE(got);
    std::string diff;
    google::protobuf::util::MessageDifferencer differ;
    differ.ReportDifferencesToString(&diff);
    EXPECT_TRUE(differ.Compare(*row.want, *got)) << diff;
    iam.ClearScript(row.call);
  }
}

}  // namespace zerra::iamdriver
