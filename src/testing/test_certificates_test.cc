#include "testing/error_matchers.h"
#include "testing/http_test_server.h"

#include <gtest/gtest.h>

namespace corvane::testing {
namespace {

// Without the re-signing in Create(), about one set in 64 has a short r or s, so 300 sets
// show it nearly always.
TEST(TestCertificatesTest, SignaturesAreAlwaysFullLength) {
  for (int i = 0; i < 300; ++i) {
    auto certs = TestCertificates::Create();
    ASSERT_THAT(certs, Succeeds());
    ASSERT_TRUE(HasFullLengthSignature(certs->ca_pem)) << "set " << i << ":\n" << certs->ca_pem;
    ASSERT_TRUE(HasFullLengthSignature(certs->cert_pem)) << "set " << i << ":\n" << certs->cert_pem;
  }
}

}  // namespace
}  // namespace corvane::testing
