#include "platform/url.h"

#include "testing/error_matchers.h"

#include <gtest/gtest.h>

namespace corvane::platform {
namespace {

using ::corvane::testing::Succeeds;

// What the HTTP client's errors show is checked with the client; here the exact text of
// the public form.
TEST(RedactURLTest, OnlyThePasswordChanges) {
  struct Case {
    std::string_view name;
    std::string url;
    std::string want;
  };
  const Case cases[] = {
      {"password", "https://user:secret@example.com/x", "https://user:xxxxx@example.com/x"},
      {"no password", "https://user@example.com/a@b", "https://user@example.com/a@b"},
      {"no user information", "http://127.0.0.1:8080/a@b", "http://127.0.0.1:8080/a@b"},
      {"password with a hash", "https://user:se#cret@example.com/",
       "https://user:xxxxx@example.com/"},
      {"a scheme only after the @", "user:secret@example.com/?next=https://x",
       "user:xxxxx@example.com/?next=https://x"},
      {"not a URL at all", "no url here", "no url here"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(RedactURL(tc.url), tc.want);
  }
}

TEST(ParseUrlTest, Parts) {
  struct Case {
    std::string_view url;
    std::string scheme, host, zone;
    std::optional<uint16_t> port;
  };
  const Case cases[] = {
      {"http://192.168.1.1:5000/rootDesc.xml", "http", "192.168.1.1", "", 5000},
      {"HTTPS://Router.lan/x", "https", "Router.lan", "", std::nullopt},
      {"http://[fe80::1%25eth0]:80/d.xml", "http", "fe80::1", "eth0", 80},
      {"ftp://10.0.0.1/d.xml", "ftp", "10.0.0.1", "", std::nullopt},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.url);
    auto parts = ParseUrl(tc.url);
    ASSERT_THAT(parts, Succeeds());
    EXPECT_EQ(parts->scheme, tc.scheme);
    EXPECT_EQ(parts->host, tc.host);
    EXPECT_EQ(parts->zone, tc.zone);
    EXPECT_EQ(parts->port, tc.port);
  }
}

}  // namespace
}  // namespace corvane::platform
