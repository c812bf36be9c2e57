#include "app/network_summary.h"

#include "protocol/json_codec.h"
#include "testing/error_matchers.h"
#include "testing/fake_inspector.h"
#include "testing/log_capture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

namespace corvane::app {
namespace {

// The resolvers as the start-up log line and the heartbeat show them: an empty list is said
// as such in the log, and left out of the heartbeat, like a list that cannot be read.
TEST(NetworkSummaryTest, ResolverListsInTheLogLineAndTheHeartbeat) {
  struct Case {
    std::string_view name;
    Expected<std::vector<IpAddr>> resolvers;
    std::string_view log;  // the records, without their times
    std::string_view summary;
  };
  const Case kCases[] = {
      {"unreadable", Unexpected(Error("no resolv.conf")),
       R"({"level":"warn","error":"unsupported on this platform","message":"default route unavailable"})"
       "\n",
       "{}"},
      {"empty", std::vector<IpAddr>{},
       R"({"level":"warn","error":"unsupported on this platform","message":"default route unavailable"})"
       "\n"
       R"({"level":"info","resolvers":[],"message":"dns resolvers"})"
       "\n",
       "{}"},
      {"two", std::vector<IpAddr>{IpAddr::V4(192, 168, 1, 1), *IpAddr::Parse("::1")},
       R"({"level":"warn","error":"unsupported on this platform","message":"default route unavailable"})"
       "\n"
       R"({"level":"info","resolvers":["192.168.1.1","::1"],"message":"dns resolvers"})"
       "\n",
       R"({"dns_resolvers":["192.168.1.1","::1"]})"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto inspector = std::make_shared<testing::FakeInspector>();
    inspector->SetDNSResolvers(c.resolvers);
    testing::LogCapture log;
    logNetworkSnapshot(Token::Background(), log.Log(), *inspector);
    std::string logged;
    for (const std::string& r : log.Records()) {
      logged += std::regex_replace(r, std::regex(R"("time":"[^"]*",)"), "");
    }
    EXPECT_EQ(logged, c.log);

    TaskGroup threads;
    GatewayIdentity gateway(Token::Background(), inspector, nullptr, threads, log.Log());
    auto summary = protocol::ToJson(networkSummary(Token::Background(), *inspector, gateway));
    ASSERT_THAT(summary, testing::Succeeds());
    EXPECT_EQ(*summary, c.summary);
  }
}

}  // namespace
}  // namespace corvane::app
