// A test environment for zerractl's file lookups: HOME, XDG_CONFIG_HOME, TMPDIR
// and the ZERRACTL_* variables point into a fresh folder or are unset, and are
// put back afterwards.
#pragma once

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "testing/fixture/tempdir.h"

namespace zerra::testing {

class CliEnvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* var : {"HOME", "XDG_CONFIG_HOME", "TMPDIR", "ZERRACTL_ENDPOINT",
                            "ZERRACTL_ENDPOINT_FILE", "ZERRACTL_CONFIG_FILE", "ZERRACTL_TOKEN_FILE"}) {
      const char* v = std::getenv(var);
      saved_[var] = v ? std::optional<std::string>(v) : std::nullopt;
      ::unsetenv(var);
    }
    Set("HOME", dir_.File("home"));
    Set("TMPDIR", dir_.File("tmp"));
    // Nothing of the machine's own: no saved endpoint, no controller configuration.
    Set("ZERRACTL_ENDPOINT_FILE", dir_.File("run/zerractl.endpoint"));
    Set("ZERRACTL_CONFIG_FILE", dir_.File("etc/zerra.conf"));
  }
  void TearDown() override {
    for (const auto& [var, v] : saved_) {
      if (v)
        ::setenv(var.c_str(), v->c_str(), 1);
      else
        ::unsetenv(var.c_str());
    }
  }
  static void Set(const char* var, const std::string& v) { ::setenv(var, v.c_str(), 1); }
  static void Unset(const char* var) { ::unsetenv(var); }

  TempDir dir_{"zerractl-env"};

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace zerra::testing
