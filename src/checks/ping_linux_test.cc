#include "base/errors.h"
#include "checks/checks.h"
#include "checks/internal/ping.h"
#include "checks/test_support.h"
#include "testing/error_matchers.h"
#include "testing/private_network.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

namespace corvane::checks {
namespace {

using corvane::testing::FailsWith;
using corvane::testing::Succeeds;
using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The probes against the kernel's own echo replies run in a network namespace of the
// test's own, where the test may allow unprivileged ICMP and switch echo replies off.
class PingOnLoopback : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a network namespace";
    auto net = corvane::testing::PrivateNetwork::Enter();
    ASSERT_THAT(net, Succeeds());
    net_ = std::move(*net);
    ASSERT_THAT(net_->SetSysctl("net/ipv4/ping_group_range", "0 2147483647"), Succeeds());
  }

  std::unique_ptr<corvane::testing::PrivateNetwork> net_;
  const IpAddr loopback_ = IpAddr::V4(127, 0, 0, 1);
};

TEST_F(PingOnLoopback, MeasuresTheRoundTrip) {
  auto rtt = ping(Token::Background(), loopback_, seconds(5));
  ASSERT_THAT(rtt, Succeeds());
  EXPECT_GT(*rtt, Duration(0));
  // An IPv4-mapped address is probed as the IPv4 address it carries.
  EXPECT_THAT(ping(Token::Background(), *IpAddr::Parse("::ffff:127.0.0.1"), seconds(5)),
              Succeeds());
}

TEST_F(PingOnLoopback, RefusedSocketIsUnsupportedWithTheReasonInTheTextOnly) {
  ASSERT_THAT(net_->SetSysctl("net/ipv4/ping_group_range", "1 0"), Succeeds());
  auto rtt = ping(Token::Background(), loopback_, seconds(5));
  ASSERT_FALSE(rtt.has_value());
  EXPECT_THAT(rtt.error().Text(),
              StartsWith("unsupported on this platform: unprivileged ICMP unavailable: "));
  EXPECT_THAT(rtt.error().Text(), HasSubstr("permission denied"));
  EXPECT_TRUE(Is(rtt.error(), ErrUnsupported));
  EXPECT_FALSE(Is(rtt.error(), std::errc::permission_denied));
}

TEST_F(PingOnLoopback, NoReplyEndsAtTheEarlierOfTimeoutAndTokenDeadline) {
  ASSERT_THAT(net_->SetSysctl("net/ipv4/icmp_echo_ignore_all", "1"), Succeeds());
  auto rtt = ping(Token::Background(), loopback_, milliseconds(200));
  ASSERT_FALSE(rtt.has_value());
  EXPECT_EQ(categorize(rtt.error()), kCategoryTimeout);

  // The probe's own limit is a day, so only the token's deadline can end it: a probe that
  // ignored the deadline would hang until the test runner's bound.
  CancelSource expiring(Token::Background(), milliseconds(200));
  rtt = ping(expiring.token(), loopback_, hours(24));
  ASSERT_FALSE(rtt.has_value());
  EXPECT_EQ(categorize(rtt.error()), kCategoryTimeout);
  EXPECT_TRUE(expiring.token().Done());
}

TEST_F(PingOnLoopback, CancelEndsAWaitingProbe) {
  ASSERT_THAT(net_->SetSysctl("net/ipv4/icmp_echo_ignore_all", "1"), Succeeds());
  CancelSource source;
  std::jthread canceller([&] {
    std::this_thread::sleep_for(milliseconds(100));
    source.Cancel();
  });
  auto rtt = ping(source.token(), loopback_, seconds(60));
  EXPECT_THAT(rtt, FailsWith(ErrCancelled));
  EXPECT_EQ(categorize(rtt.error()), kCategoryError);
  // A token that has ended already stops the probe before it sends.
  EXPECT_THAT(ping(source.token(), loopback_, seconds(60)), FailsWith(ErrCancelled));
}

// The ICMP part of the probes' late-return test (probes_test.cc): only here can a test
// make a peer that never answers an echo. On Windows the loopback always answers.
TEST_F(PingOnLoopback, NeverReturnsLateWithoutAReply) {
  ASSERT_THAT(net_->SetSysctl("net/ipv4/icmp_echo_ignore_all", "1"), Succeeds());
  Config cfg;
  cfg.timeout = seconds(60);
  auto runner = NewRunner(cfg, std::make_shared<FakeInspector>());
  LateReturns n = CountLateReturns("icmp", 40, milliseconds(200), kCategoryTimeout, kCategoryError,
                                   [&](const Token& t) { return runner->icmpCheck(t, loopback_); });
  EXPECT_EQ(n.late, 0);
}

TEST_F(PingOnLoopback, ProbesSideBySideEachGetTheirOwnReply) {
  constexpr int kProbes = 4;
  std::vector<Expected<Duration>> results(kProbes, Unexpected(Error("not run")));
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kProbes; ++i) {
      threads.emplace_back(
          [&, i] { results[i] = ping(Token::Background(), loopback_, seconds(5)); });
    }
  }
  for (const auto& r : results) EXPECT_THAT(r, Succeeds());
}

TEST_F(PingOnLoopback, GatewayAndIcmpChecks) {
  auto inspector = std::make_shared<FakeInspector>();
  inspector->SetDefaultRoute(platform::RouteInfo{"lo", loopback_});
  Config cfg = OfflineConfig();
  cfg.ping_targets = {loopback_};
  cfg.public_resolver = loopback_;
  auto runner = NewRunner(cfg, inspector);

  Result gw = runner->Gateway(Token::Background());
  EXPECT_EQ(gw.type, Type::kGateway);
  EXPECT_EQ(gw.target, "127.0.0.1");
  EXPECT_EQ(gw.status, Status::kOK);
  EXPECT_GT(gw.latency, Duration(0));
  EXPECT_EQ(gw.error_category, "");

  Result icmp = runner->icmpCheck(Token::Background(), loopback_);
  EXPECT_EQ(icmp.type, Type::kICMP);
  EXPECT_EQ(icmp.status, Status::kOK);
  // Without a quality train the results are as they always were.
  EXPECT_TRUE(gw.detail.empty());
  EXPECT_TRUE(icmp.detail.empty());
  EXPECT_TRUE(icmp.echoes.Empty());

  ASSERT_THAT(net_->SetSysctl("net/ipv4/ping_group_range", "1 0"), Succeeds());
  icmp = runner->icmpCheck(Token::Background(), loopback_);
  EXPECT_EQ(icmp.status, Status::kUnsupported);
  EXPECT_EQ(icmp.error_category, kCategoryUnsupported);
  EXPECT_EQ(icmp.latency, Duration(0));
}

TEST_F(PingOnLoopback, AnsweredChecksCarryTheirQualityTrain) {
  auto inspector = std::make_shared<FakeInspector>();
  inspector->SetDefaultRoute(platform::RouteInfo{"lo", loopback_});
  Config cfg = OfflineConfig();
  cfg.quality_train = EchoTrainOptions{.count = 6, .interval = milliseconds(5)};
  auto runner = NewRunner(cfg, inspector);

  for (const Result& r :
       {runner->Gateway(Token::Background()), runner->icmpCheck(Token::Background(), loopback_)}) {
    SCOPED_TRACE(ToText(r.type));
    EXPECT_EQ(r.status, Status::kOK);
    EXPECT_GT(r.latency, Duration(0));
    EXPECT_EQ(r.error_category, "");
    EXPECT_EQ(r.detail.at("echo_sent"), "6");
    EXPECT_EQ(r.detail.at("loss_pct"), "0");
    for (const char* key : {"rtt_p50_ms", "rtt_p95_ms", "rtt_max_ms", "jitter_ms"}) {
      EXPECT_TRUE(r.detail.contains(key)) << key;
    }
    EXPECT_EQ(r.echoes.Figures().received, 6);
  }

  // An echo that was not answered sends no train: the failure reads as it always did.
  ASSERT_THAT(net_->SetSysctl("net/ipv4/icmp_echo_ignore_all", "1"), Succeeds());
  cfg.timeout = milliseconds(200);
  Result lost = NewRunner(cfg, inspector)->icmpCheck(Token::Background(), loopback_);
  EXPECT_EQ(lost.status, Status::kFailed);
  EXPECT_TRUE(lost.detail.empty());
}

}  // namespace
}  // namespace corvane::checks
