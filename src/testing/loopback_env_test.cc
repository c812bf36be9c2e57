#include "testing/loopback_env.h"

#include "base/env.h"
#include "testing/error_matchers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace corvane::testing {
namespace {

// Whatever a test suite's environment cleared comes back as it was: a set variable with
// its value, an unset one unset.
TEST(LoopbackEnvTest, ClearsTheProxyVariablesAndRestoresThem) {
  ScopedEnv set("https_proxy", "http://proxy.test:3128");
  ScopedEnv unset("ALL_PROXY", std::nullopt);
  {
    auto env = LoopbackEnv::Create(LoopbackEnv::Tls::kNone);
    ASSERT_THAT(env, Succeeds());
    for (const char* name : LoopbackEnv::kProxyVariables) {
      EXPECT_EQ(GetEnv(name), std::nullopt) << name;
    }
    EXPECT_EQ((*env)->Certs(), nullptr);
  }
  EXPECT_EQ(GetEnv("https_proxy"), "http://proxy.test:3128");
  EXPECT_EQ(GetEnv("ALL_PROXY"), std::nullopt);
}

}  // namespace
}  // namespace corvane::testing
