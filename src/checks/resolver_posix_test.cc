/*
 * Looks up a name through a server given as ::1 with an interface name as its zone, which the stub
 * resolver must resolve before it can connect.
 */
#include "checks/resolver.h"
#include "testing/dns_responder.h"
#include "testing/error_matchers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace corvane::checks {
namespace {

using corvane::testing::DnsResponder;
using corvane::testing::Succeeds;

// Zones given by interface name; Linux names its loopback interface "lo".
TEST(StubResolverIPv6Test, ZoneByInterfaceName) {
  auto server = DnsResponder::Start(*IpAddr::Parse("::1"));
  ASSERT_THAT(server, Succeeds());
  const IpAddr answer = *IpAddr::Parse("2001:db8::9");
  (*server)->SetScript({DnsResponder::Mode::kAnswer, {answer}});
  // Only the port comes from the responder; the address is written anew, because its own endpoint
  // was started without the zone.
  AddrPort zoned{*IpAddr::Parse("::1%lo"), (*server)->Endpoint().port};
  auto got = NewStubResolver(zoned, std::chrono::seconds(5))
                 ->LookupHost(Token::Background(), "v6.example");
  ASSERT_THAT(got, Succeeds());
  EXPECT_THAT(*got, ::testing::ElementsAre(answer));
}

}  // namespace
}  // namespace corvane::checks
