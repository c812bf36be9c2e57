// What a test that talks HTTP(S) to a loopback server needs from its process: no proxy
// variable that would send its requests elsewhere, and a test CA with the server
// certificate the loopback server presents. Everything it changed in the environment is
// back as it was when it is destroyed.
#pragma once

#include "base/error.h"
#include "testing/http_test_server.h"
#include "testing/scoped_env.h"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace corvane::testing {

class LoopbackEnv {
 public:
  // The proxy variables any HTTP client of the host might read.
  static constexpr std::array<const char*, 5> kProxyVariables = {
      "http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"};

  enum class Tls : uint8_t { kNone, kTestCa };

  // Clears the proxy variables and, with Tls::kTestCa, makes a new test CA. Made once per
  // suite (SetUpTestSuite) where the CA is wanted, as making one costs milliseconds.
  [[nodiscard]] static Expected<std::unique_ptr<LoopbackEnv>> Create(Tls tls = Tls::kTestCa);

  LoopbackEnv(const LoopbackEnv&) = delete;
  LoopbackEnv& operator=(const LoopbackEnv&) = delete;
  ~LoopbackEnv();

  // The test CA and its server certificate; null without Tls::kTestCa.
  const TestCertificates* Certs() const { return certs_ ? &*certs_ : nullptr; }

 private:
  LoopbackEnv();

  std::vector<std::unique_ptr<ScopedEnv>> cleared_;
  std::optional<TestCertificates> certs_;
};

}  // namespace corvane::testing
