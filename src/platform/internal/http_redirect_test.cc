/*
 * Runs mayCarryCredentials on pairs of URLs that have gone through ParseUrl, so hosts, ports and
 * zones arrive in the form the parser gives them.
 */
#include "platform/internal/http_redirect.h"

#include "testing/error_matchers.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace corvane::platform::internal {
namespace {

using ::corvane::testing::Succeeds;

// The rule has a direction: example.com to api.example.com keeps credentials, the way back drops
// them. In the last row only the zone differs; "%25" is the percent sign as a URL escapes it.
TEST(HttpRedirectTest, CredentialRule) {
  struct Case {
    std::string_view origin, next;
    bool keep;
  };
  const Case cases[] = {
      {"https://example.com/a", "https://EXAMPLE.com/b", true},
      {"https://example.com/", "https://example.com:443/", true},
      {"https://example.com/", "https://api.example.com/", true},
      {"https://api.example.com/", "https://example.com/", false},
      {"https://example.com/", "https://badexample.com/", false},
      {"https://example.com/", "https://example.com.evil.net/", false},
      {"http://example.com/", "https://example.com/", false},
      {"https://example.com:8443/", "https://example.com/", false},
      {"http://example.com/", "http://example.com:8080/", false},
      {"http://10.0.0.1/", "http://a.10.0.0.1/", false},
      {"http://[fe80::1%25eth0]/", "http://[fe80::1%25eth1]/", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} -> {}", c.origin, c.next));
    auto origin = ParseUrl(c.origin);
    auto next = ParseUrl(c.next);
    // Both must have parsed before they are dereferenced below.
    ASSERT_THAT(origin, Succeeds());
    ASSERT_THAT(next, Succeeds());
    EXPECT_EQ(mayCarryCredentials(*origin, *next), c.keep);
  }
}

}  // namespace
}  // namespace corvane::platform::internal
