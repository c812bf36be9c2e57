#include "testing/loopback_env.h"

namespace corvane::testing {

LoopbackEnv::LoopbackEnv() {
  for (const char* name : kProxyVariables) {
    cleared_.push_back(std::make_unique<ScopedEnv>(name, std::nullopt));
  }
}

// Restored last to first, as nested scopes would be: where two names are one variable
// (Windows ignores their case), the first saved its value and the second saw it cleared.
LoopbackEnv::~LoopbackEnv() {
  while (!cleared_.empty()) cleared_.pop_back();
}

Expected<std::unique_ptr<LoopbackEnv>> LoopbackEnv::Create(Tls tls) {
  std::unique_ptr<LoopbackEnv> env(new LoopbackEnv());
  if (tls == Tls::kTestCa) {
    Expected<TestCertificates> certs = TestCertificates::Create();
    if (!certs) return Unexpected(Wrap(certs.error(), "make test certificates"));
    env->certs_ = std::move(*certs);
  }
  return env;
}

}  // namespace corvane::testing
