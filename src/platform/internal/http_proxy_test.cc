/*
 * Checks the proxy choice on ProxyEnv values written out here, so variables set on the machine
 * play no part. exemptFromProxy is tried alone against a table of hosts and lists; proxyFor is
 * then tried for its choice by scheme and for its loopback rule.
 */
#include "platform/internal/http_proxy.h"

#include <gtest/gtest.h>

namespace corvane::platform::internal {
namespace {

TEST(HttpProxyTest, NoProxyExemptions) {
  struct Case {
    std::string_view host, no_proxy;
    bool exempt;
  };
  const Case kCases[] = {
      {"example.com", "", false},
      {"example.com", "*", true},
      {"example.com", "example.com", true},
      {"EXAMPLE.com", "example.COM", true},
      {"api.example.com", "example.com", true},
      {"api.example.com", ".example.com", true},
      {"api.example.com", "*.example.com", true},
      {"example.com.", "example.com", true},
      {"badexample.com", "example.com", false},
      {"example.com", "api.example.com", false},
      {"example.com", "other.org, example.com", true},
      {"example.com", "other.org,,\texample.com", true},
      {"example.com", "other.org", false},
      {"127.0.0.2", "127.0.0.2", true},
      {"127.0.0.2", "0.0.2", false},
      {"::1", "[0:0::1]", true},
      {"10.0.0.1", "0.0.1", false},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(exemptFromProxy(c.host, c.no_proxy), c.exempt)
        << "host " << c.host << ", no_proxy \"" << c.no_proxy << "\"";
  }
}

TEST(HttpProxyTest, OnlyTheSchemesOwnVariable) {
  const UrlParts https{"https", "example.com", "", std::nullopt};
  const UrlParts http{"http", "example.com", "", std::nullopt};
  // The fields are in the order https_proxy, http_proxy, no_proxy; each scheme must ignore the
  // other's value.
  ProxyEnv env{"proxy.lan:3128", "", ""};
  EXPECT_EQ(proxyFor(https, env), "http://proxy.lan:3128");
  EXPECT_EQ(proxyFor(http, env), "");
  env = {"", "http://web-proxy:8080", ""};
  EXPECT_EQ(proxyFor(https, env), "");
  EXPECT_EQ(proxyFor(http, env), "http://web-proxy:8080");
  env = {"https://proxy.lan", "", "example.com"};
  EXPECT_EQ(proxyFor(https, env), "");
}

TEST(HttpProxyTest, LoopbackHostsNeverGoThroughAProxy) {
  // Both proxies are set and nothing is exempted, so an empty result can come only from the
  // loopback rule.
  const ProxyEnv env{"http://proxy.lan:3128", "http://proxy.lan:3128", ""};
  for (std::string_view host :
       {"localhost", "LocalHost", "127.0.0.1", "127.9.8.7", "::1", "::ffff:127.0.0.1"}) {
    SCOPED_TRACE(host);
    EXPECT_EQ(proxyFor(UrlParts{"http", std::string(host), "", 8080}, env), "");
    EXPECT_EQ(proxyFor(UrlParts{"https", std::string(host), "", 8443}, env), "");
  }
  // Names that merely contain "localhost" and addresses just past the loopback ones must still use
  // the proxy.
  for (std::string_view host : {"localhost.example.com", "api.localhost", "128.0.0.1", "::2"}) {
    SCOPED_TRACE(host);
    EXPECT_EQ(proxyFor(UrlParts{"http", std::string(host), "", 8080}, env),
              "http://proxy.lan:3128");
  }
}

}  // namespace
}  // namespace corvane::platform::internal
