#include "base/errors.h"
#include "checks/echo.h"
#include "checks/path.h"
#include "testing/error_matchers.h"
#include "testing/private_network.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

namespace corvane::checks {
namespace {

using corvane::testing::FailsWith;
using corvane::testing::Succeeds;
using std::chrono::milliseconds;
using std::chrono::seconds;

const IpAddr kLoopback = IpAddr::V4(127, 0, 0, 1);
// A router made of a veth pair in the test's own namespace: requests to kBeyond leave on r0
// for r1's MAC, r1 forwards them back out of r0, and so on until their TTL runs out; r1
// (kRouter) then sends Time Exceeded. Requests to kDeadEnd go to a neighbour that never
// answers ARP, so this host itself reports them unreachable.
const IpAddr kSelf = IpAddr::V4(10, 9, 0, 1);
const IpAddr kRouter = IpAddr::V4(10, 9, 0, 2);
const IpAddr kBeyond = IpAddr::V4(198, 51, 100, 1);
const IpAddr kDeadEnd = IpAddr::V4(203, 0, 113, 1);

class EchoEngineLinux : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a network namespace";
    auto net = corvane::testing::PrivateNetwork::Enter();
    ASSERT_THAT(net, Succeeds());
    net_ = std::move(*net);
    ASSERT_THAT(net_->SetSysctl("net/ipv4/ping_group_range", "0 2147483647"), Succeeds());
  }

  // The loop router above; false (the test skips) without the ip tool.
  bool MakeRouter() {
    if (std::system("command -v ip >/dev/null 2>&1") != 0) return false;
    for (const char* s :
         {"net/ipv4/ip_forward", "net/ipv4/conf/all/accept_local",
          "net/ipv4/conf/default/accept_local", "net/ipv4/icmp_errors_use_inbound_ifaddr"}) {
      EXPECT_THAT(net_->SetSysctl(s, "1"), Succeeds()) << s;
    }
    EXPECT_THAT(net_->SetSysctl("net/ipv4/conf/all/rp_filter", "0"), Succeeds());
    EXPECT_THAT(net_->SetSysctl("net/ipv4/conf/default/rp_filter", "0"), Succeeds());
    EXPECT_THAT(net_->SetSysctl("net/ipv4/icmp_ratelimit", "0"), Succeeds());
    // The commands run in this thread's namespace, which a child inherits.
    const char* script =
        "set -e; ip link add r0 type veth peer name r1;"
        "ip link set r1 address 02:00:00:00:09:02;"
        "ip addr add 10.9.0.1/24 dev r0; ip addr add 10.9.0.2/24 dev r1;"
        "ip link set r0 up; ip link set r1 up;"
        "ip neigh replace 10.9.0.99 lladdr 02:00:00:00:09:02 dev r0 nud permanent;"
        "ip route add 198.51.100.0/24 via 10.9.0.99 dev r0 onlink;"
        "ip route add 203.0.113.0/24 via 10.9.0.50 dev r0 onlink";
    EXPECT_EQ(std::system(("bash -c '" + std::string(script) + "'").c_str()), 0);
    // One quick ARP attempt before a neighbour is given up.
    EXPECT_THAT(net_->SetSysctl("net/ipv4/neigh/r0/mcast_solicit", "1"), Succeeds());
    EXPECT_THAT(net_->SetSysctl("net/ipv4/neigh/r0/retrans_time_ms", "100"), Succeeds());
    return !::testing::Test::HasFailure();
  }

  std::unique_ptr<corvane::testing::PrivateNetwork> net_;
};

TEST_F(EchoEngineLinux, RepliesCarryTheirSequenceAndTheKernelsTime) {
  auto engine = OpenEchoEngine();
  ASSERT_THAT(engine, Succeeds());
  const std::vector<uint8_t> data{1, 2, 3};
  std::vector<MonoTime> sent;
  for (uint16_t seq = 1; seq <= 3; ++seq) {
    auto at =
        (*engine)->Send(EchoRequest{.target = kLoopback, .seq = seq, .ttl = seq, .data = data});
    ASSERT_THAT(at, Succeeds());
    sent.push_back(*at);
  }
  std::vector<EchoEvent> got;
  while (got.size() < 3) {
    auto events = (*engine)->Receive(Token::Background(), MonoNow() + seconds(5));
    ASSERT_THAT(events, Succeeds());
    ASSERT_FALSE(events->empty()) << "no reply within 5 s";
    got.insert(got.end(), events->begin(), events->end());
  }
  const MonoTime after = MonoNow();
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].kind, EchoAnswer::kReply);
    EXPECT_EQ(got[i].from, kLoopback);
    EXPECT_EQ(got[i].target, kLoopback);
    EXPECT_EQ(got[i].data, data);
    ASSERT_GE(got[i].seq, 1);
    ASSERT_LE(got[i].seq, 3);
    // The kernel's receive time lies between the send and the read.
    EXPECT_GE(got[i].received, sent[got[i].seq - 1]);
    EXPECT_LE(got[i].received, after);
  }
  // Nothing more is owed: the wait ends at its limit with nothing.
  auto rest = (*engine)->Receive(Token::Background(), MonoNow() + milliseconds(50));
  ASSERT_THAT(rest, Succeeds());
  EXPECT_TRUE(rest->empty());
}

TEST_F(EchoEngineLinux, TimeExceededNamesTheRouter) {
  if (!MakeRouter()) GTEST_SKIP() << "no ip tool to build the router";
  auto engine = OpenEchoEngine();
  ASSERT_THAT(engine, Succeeds());
  const std::vector<uint8_t> data(16, 0x77);
  const MonoTime t0 = MonoNow();
  for (uint16_t seq = 1; seq <= 2; ++seq) {
    ASSERT_THAT(
        (*engine)->Send(EchoRequest{.target = kBeyond, .seq = seq, .ttl = seq, .data = data}),
        Succeeds());
  }
  std::vector<EchoEvent> got;
  while (got.size() < 2) {
    auto events = (*engine)->Receive(Token::Background(), MonoNow() + seconds(5));
    ASSERT_THAT(events, Succeeds());
    ASSERT_FALSE(events->empty()) << "no Time Exceeded within 5 s";
    got.insert(got.end(), events->begin(), events->end());
  }
  for (const EchoEvent& e : got) {
    EXPECT_EQ(e.kind, EchoAnswer::kTimeExceeded);
    EXPECT_EQ(e.icmp_type, 11);
    EXPECT_EQ(e.icmp_code, 0);
    EXPECT_EQ(e.from, kRouter);
    EXPECT_EQ(e.target, kBeyond);
    EXPECT_GE(e.received, t0);
    // Linux quotes the whole request, data included.
    EXPECT_EQ(e.data, data);
  }
  EXPECT_NE(got[0].seq, got[1].seq);

  // A whole round through the loop: every TTL answers from the router, so the round needs
  // no wait for its bound.
  Path p = TraceRound(Token::Background(), kBeyond, PathOptions{.round_bound = seconds(10)});
  EXPECT_TRUE(p.Available());
  ASSERT_EQ(p.hops.size(), 8u);
  for (const auto& hop : p.hops) {
    ASSERT_TRUE(hop.has_value());
    EXPECT_EQ(hop->addr, kRouter);
  }
  EXPECT_LT(MonoNow() - t0, seconds(10));
}

TEST_F(EchoEngineLinux, ANeighbourThatNeverAnswersIsThisHostsOwnError) {
  if (!MakeRouter()) GTEST_SKIP() << "no ip tool to build the router";
  auto engine = OpenEchoEngine();
  ASSERT_THAT(engine, Succeeds());
  ASSERT_THAT((*engine)->Send(EchoRequest{.target = kDeadEnd, .seq = 1, .ttl = 1}), Succeeds());
  auto events = (*engine)->Receive(Token::Background(), MonoNow() + seconds(10));
  ASSERT_THAT(events, Succeeds());
  ASSERT_EQ(events->size(), 1u);
  EXPECT_EQ((*events)[0].kind, EchoAnswer::kUnreachable);
  EXPECT_EQ((*events)[0].from, kSelf);

  // A round that knows the host's addresses finds no hop in that.
  PathOptions options{.round_bound = seconds(2), .own_addrs = {kSelf}};
  Path p = TraceRound(Token::Background(), kDeadEnd, options);
  EXPECT_EQ(p.unavailable, "no hop answered");
  EXPECT_FALSE(p.refused);
}

TEST_F(EchoEngineLinux, PathToLoopbackEndsAtTheFirstHop) {
  Path p = DiscoverPath(Token::Background(), kLoopback, PathOptions{});
  ASSERT_TRUE(p.Available()) << *p.unavailable;
  EXPECT_EQ(p.reached, 1);
  ASSERT_EQ(p.hops.size(), 1u);
  EXPECT_EQ(p.hops[0]->addr, kLoopback);
  EXPECT_EQ(p.LastHop(), kLoopback);
}

TEST_F(EchoEngineLinux, RefusedHostAndEndedToken) {
  ASSERT_THAT(net_->SetSysctl("net/ipv4/ping_group_range", "1 0"), Succeeds());
  EXPECT_THAT(OpenEchoEngine(), FailsWith(ErrUnsupported));
  Path p = TraceRound(Token::Background(), kLoopback, PathOptions{});
  EXPECT_TRUE(p.refused);
  EXPECT_THAT(*p.unavailable, ::testing::StartsWith(
                                  "unsupported on this platform: unprivileged ICMP unavailable: "));
  ASSERT_THAT(net_->SetSysctl("net/ipv4/ping_group_range", "0 2147483647"), Succeeds());

  // A cancel ends a waiting Receive, and the engine with it.
  ASSERT_THAT(net_->SetSysctl("net/ipv4/icmp_echo_ignore_all", "1"), Succeeds());
  auto engine = OpenEchoEngine();
  ASSERT_THAT(engine, Succeeds());
  ASSERT_THAT((*engine)->Send(EchoRequest{.target = kLoopback, .seq = 1}), Succeeds());
  CancelSource source;
  std::jthread canceller([&] {
    std::this_thread::sleep_for(milliseconds(100));
    source.Cancel();
  });
  EXPECT_THAT((*engine)->Receive(source.token(), MonoNow() + seconds(60)), FailsWith(ErrCancelled));
  EXPECT_THAT((*engine)->Send(EchoRequest{.target = kLoopback, .seq = 2}), FailsWith(ErrClosed));
}

}  // namespace
}  // namespace corvane::checks
