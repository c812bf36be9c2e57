/*
 * Checks the scripted network inspector in two ways: its default answers and how setters replace
 * them, and its counts when several threads call it while another scripts it. Each test owns its
 * fake, so the call counts start at zero.
 */
#include "testing/fake_inspector.h"

#include "testing/error_matchers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace corvane::testing {
namespace {

TEST(FakeInspectorTest, AnswersLikeAnUnsupportedHostUntilScripted) {
  FakeInspector fake;
  Token token = Token::Background();
  EXPECT_THAT(fake.DNSResolvers(token), FailsWith(ErrUnsupported));
  EXPECT_THAT(fake.DefaultRoute(token), FailsWith(ErrUnsupported));
  EXPECT_THAT(fake.GatewayMAC(token, IpAddr::V4(10, 0, 0, 1)), FailsWith(ErrUnsupported));
  EXPECT_THAT(fake.Interfaces(token), ::testing::Optional(::testing::IsEmpty()));

  fake.SetDefaultRoute(platform::RouteInfo{"eth0", IpAddr::V4(10, 0, 0, 1)});
  fake.SetDNSResolvers(Unexpected(Error("boom")));
  EXPECT_EQ(fake.DefaultRoute(token)->interface_name, "eth0");
  EXPECT_THAT(fake.DNSResolvers(token), FailsWithText("boom"));
  // One call came before the answer was set and one after; failed answers count as well.
  EXPECT_EQ(fake.DefaultRouteCalls(), 2);
  EXPECT_EQ(fake.DNSResolversCalls(), 2);
  EXPECT_THAT(fake.GatewayMACQueries(), ::testing::ElementsAre(IpAddr::V4(10, 0, 0, 1)));
}

TEST(FakeInspectorTest, ScriptedWhileCalledFromSeveralThreads) {
  FakeInspector fake;
  // The inner scope joins the threads before the counts are read. Four threads with 200 calls each
  // must give exactly 800, so a lost increment or a lost queue entry shows up.
  constexpr int kThreads = 4, kCalls = 200;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < kCalls; ++i) {
          (void)fake.DefaultRoute(Token::Background());
          (void)fake.GatewayMAC(Token::Background(), IpAddr::V4(10, 0, 0, 1));
        }
      });
    }
    threads.emplace_back([&] {
      for (int i = 0; i < kCalls; ++i) fake.SetGatewayMAC(std::string("02:00:00:00:00:01"));
    });
  }
  EXPECT_EQ(fake.DefaultRouteCalls(), kThreads * kCalls);
  EXPECT_EQ(fake.GatewayMACQueries().size(), static_cast<size_t>(kThreads * kCalls));
}

}  // namespace
}  // namespace corvane::testing
