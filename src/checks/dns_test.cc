/*
 * Checks which resolvers the DNS check asks, in what order, and how it labels them. A
 * FakeInspector supplies the host's resolver list and ScriptedResolvers the answers. The latter
 * also records each resolver it makes in `made`, so the tests see the choice itself and not only
 * the results.
 */
#include "base/errors.h"
#include "checks/checks.h"
#include "checks/resolver.h"
#include "checks/test_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace corvane::checks {
namespace {

using ::testing::ElementsAre;

IpAddr ip(std::string_view text) { return *IpAddr::Parse(text); }

// The brackets keep the port apart from an IPv6 address's own colons; a zone stays inside them.
TEST(ServerEndpointTest, PortFiftyThreeWithBracketsForIPv6) {
  EXPECT_EQ(serverEndpoint(ip("192.168.1.1")), "192.168.1.1:53");
  EXPECT_EQ(serverEndpoint(ip("2001:db8::53")), "[2001:db8::53]:53");
  EXPECT_EQ(serverEndpoint(ip("fe80::1%eth0")), "[fe80::1%eth0]:53");
}

TEST(DnsCheckTest, AsksTheFirstHostResolverThenThePublicOne) {
  auto inspector = std::make_shared<FakeInspector>();
  // The second address must not be asked: ElementsAre fails on an extra entry in `made`.
  inspector->SetDNSResolvers(std::vector<IpAddr>{ip("192.168.1.1"), ip("192.168.1.2")});
  ScriptedResolvers dns;
  // Two answers, one of each family, which is why the detail below reads 2.
  dns.answers = {ip("192.0.2.1"), ip("2001:db8::1")};
  auto runner = NewRunner(OfflineConfig(), inspector, dns.Facilities());

  std::vector<Result> results = runner->DNS(Token::Background());
  EXPECT_THAT(*dns.made, ElementsAre("192.168.1.1:53", "192.0.2.53:53"));
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].target, "check.example via 192.168.1.1");
  EXPECT_EQ(results[1].target, "check.example via 192.0.2.53");
  for (const Result& r : results) {
    EXPECT_EQ(r.type, Type::kDNS);
    EXPECT_EQ(r.status, Status::kOK);
    EXPECT_EQ(r.detail, (std::map<std::string, std::string>{{"answers", "2"}}));
  }
}

TEST(DnsCheckTest, LabelsAndFallback) {
  struct Case {
    std::string_view name;
    Expected<std::vector<IpAddr>> resolvers;
    std::string_view target;
    std::string_view made;
  };
  // A failed and an empty resolver list must give the same outcome. In the IPv6 row the label is
  // the bare address, while the endpoint carries brackets and the port.
  const Case kCases[] = {
      {"inspector cannot tell", Unexpected(Error(ErrUnsupported)), "check.example via system",
       "system"},
      {"no resolver known", std::vector<IpAddr>{}, "check.example via system", "system"},
      {"IPv6 resolver", std::vector<IpAddr>{ip("2001:db8::53")}, "check.example via 2001:db8::53",
       "[2001:db8::53]:53"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto inspector = std::make_shared<FakeInspector>();
    inspector->SetDNSResolvers(c.resolvers);
    ScriptedResolvers dns;
    dns.answers = {ip("192.0.2.1")};
    auto runner = NewRunner(OfflineConfig(), inspector, dns.Facilities());
    std::vector<Result> results = runner->DNS(Token::Background());
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0].target, c.target);
    // front() below needs at least one entry.
    ASSERT_FALSE(dns.made->empty());
    EXPECT_EQ(dns.made->front(), c.made);
  }
}

}  // namespace
}  // namespace corvane::checks
