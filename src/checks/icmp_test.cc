/*
 * Tests the ICMP codec on scripted bytes and the ping probe on real kernel replies. The codec
 * tests need no socket. The loopback tests share a fixture that enters a private network namespace
 * and opens unprivileged ICMP to all groups; single tests then change its sysctls to refuse
 * sockets or silence replies. Those settings must be made before the probe they are meant to
 * affect, and the whole group is skipped without root.
 */
#include "checks/internal/icmp.h"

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
using corvane::testing::FailsWithText;
using corvane::testing::Succeeds;
using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(IcmpCodecTest, EncodesEchoWithChecksum) {
  IcmpEcho echo{0x1234, 1, {0xde, 0xad, 0xbe, 0xef}};
  auto bytes = encodeEcho(kIcmpEchoRequest, echo);
  ASSERT_THAT(bytes, Succeeds());
  // 08 00 | sum | 12 34 | 00 01 | de ad be ef; the words add up to 0x0800 + 0x1234 + 0x0001
  // + 0xdead + 0xbeef = 0x1b7d1, folded 0xb7d2, complemented 0x482d.
  EXPECT_EQ(*bytes, (std::vector<uint8_t>{0x08, 0x00, 0x48, 0x2d, 0x12, 0x34, 0x00, 0x01, 0xde,
                                          0xad, 0xbe, 0xef}));
  // A message with its checksum in place sums to zero, the receiver's test.
  EXPECT_EQ(icmpChecksum(*bytes), 0);
}

TEST(IcmpCodecTest, ChecksumPadsAnOddLastByte) {
  const uint8_t odd[] = {0x01, 0x02, 0x03};  // 0x0102 + 0x0300 = 0x0402
  EXPECT_EQ(icmpChecksum(odd), 0xfbfd);
  const uint8_t carry[] = {0xff, 0xff, 0x00, 0x01};  // 0xffff + 0x0001 folds to 0x0001
  EXPECT_EQ(icmpChecksum(carry), 0xfffe);
}

TEST(IcmpCodecTest, ProbeMessageIsTwentyFourBytes) {
  IcmpEcho echo{7, 1, std::vector<uint8_t>(16, 0xaa)};
  auto bytes = encodeEcho(kIcmpEchoRequest, echo);
  ASSERT_THAT(bytes, Succeeds());
  // 8 header bytes and 16 data bytes.
  EXPECT_EQ(bytes->size(), 24u);
  auto back = parseICMPv4(*bytes);
  ASSERT_THAT(back, Succeeds());
  EXPECT_EQ(back->type, kIcmpEchoRequest);
  ASSERT_TRUE(back->echo.has_value());
  EXPECT_EQ(back->echo->id, 7);
  EXPECT_EQ(back->echo->seq, 1);
  EXPECT_EQ(back->echo->data, echo.data);
  // With the header this makes 70008 bytes, over the limit of 65515, so it is refused before
  // anything is built.
  EXPECT_THAT(encodeEcho(kIcmpEchoRequest, IcmpEcho{1, 1, std::vector<uint8_t>(70000)}),
              FailsWithText("icmp echo data of 70000 bytes is too long"));
}

TEST(IcmpCodecTest, ParsesWhatASocketMayReceive) {
  EXPECT_THAT(parseICMPv4(std::vector<uint8_t>{0, 0, 0}),
              FailsWithText("icmp message of 3 bytes is too short"));
  // Destination unreachable: not an echo, no echo body.
  auto unreachable = parseICMPv4(std::vector<uint8_t>{3, 1, 0, 0, 0, 0, 0, 0, 0x45});
  // The nine bytes would be enough for an echo header, so it is the type alone that leaves the
  // echo body unset.
  ASSERT_THAT(unreachable, Succeeds());
  EXPECT_EQ(unreachable->type, 3);
  EXPECT_EQ(unreachable->code, 1);
  EXPECT_FALSE(unreachable->echo.has_value());
  // An echo reply cut inside its identifier and sequence has no echo body.
  auto cut = parseICMPv4(std::vector<uint8_t>{0, 0, 0, 0, 0x12, 0x34});
  // Six bytes pass the 4-byte minimum but not the 8 an echo header needs, so parsing succeeds with
  // type and code only.
  ASSERT_THAT(cut, Succeeds());
  EXPECT_FALSE(cut->echo.has_value());
}

TEST(IcmpCodecTest, RecognisesOnlyTheReplyWithOurNonce) {
  const std::vector<uint8_t> nonce(16, 0x5a);
  auto message = [](uint8_t type, uint16_t id, std::vector<uint8_t> data) {
    return *encodeEcho(type, IcmpEcho{id, 9, std::move(data)});
  };
  std::vector<uint8_t> longer = nonce;
  longer.push_back(0);
  std::vector<uint8_t> other = nonce;
  // One flipped bit in the last byte keeps the length equal, so a comparison of sizes or of a
  // prefix would wrongly accept it.
  other[15] ^= 1;
  struct Case {
    std::string_view name;
    std::vector<uint8_t> bytes;
    bool want;
  };
  const Case kCases[] = {
      // The identifier is whatever the kernel put there; only the data counts.
      {"our reply with any identifier", message(kIcmpEchoReply, 0xbeef, nonce), true},
      {"another program's reply", message(kIcmpEchoReply, 1, other), false},
      {"longer data", message(kIcmpEchoReply, 1, longer), false},
      {"shorter data", message(kIcmpEchoReply, 1, {nonce.begin(), nonce.end() - 1}), false},
      {"a request with our nonce", message(kIcmpEchoRequest, 1, nonce), false},
      {"garbage", {0xff}, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isEchoReplyWith(c.bytes, nonce), c.want);
  }
}

TEST(PingTest, NonIPv4TargetsAreUnsupportedAtOnce) {
  // The default-constructed address is not IPv4 either and gets the same text as the IPv6 one.
  for (const IpAddr& target : {*IpAddr::Parse("::1"), IpAddr()}) {
    SCOPED_TRACE(target.ToString());
    auto rtt = ping(Token::Background(), target, seconds(5));
    EXPECT_THAT(rtt, FailsWithText("unsupported on this platform: IPv6 ping not implemented"));
    EXPECT_THAT(rtt, FailsWith(ErrUnsupported));
  }
}

// The probes against the kernel's own echo replies run in a network namespace of the
// test's own, where the test may allow unprivileged ICMP and switch echo replies off.
class PingOnLoopback : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip or a failed assertion in SetUp keeps the test body from running, so the bodies can
    // use net_ without a null check.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a network namespace";
    auto net = corvane::testing::PrivateNetwork::Enter();
    ASSERT_THAT(net, Succeeds());
    net_ = std::move(*net);
    // The range covers the group IDs from 0 to 2147483647, so the test's own group may open an
    // ICMP datagram socket.
    ASSERT_THAT(net_->SetSysctl("net/ipv4/ping_group_range", "0 2147483647"), Succeeds());
  }

  // Held for the length of the test, as later steps change sysctls through it.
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
  // A range whose low end is above its high end holds no group, so the kernel refuses the socket
  // even to root.
  ASSERT_THAT(net_->SetSysctl("net/ipv4/ping_group_range", "1 0"), Succeeds());
  auto rtt = ping(Token::Background(), loopback_, seconds(5));
  ASSERT_FALSE(rtt.has_value());
  EXPECT_THAT(rtt.error().Text(),
              StartsWith("unsupported on this platform: unprivileged ICMP unavailable: "));
  EXPECT_THAT(rtt.error().Text(), HasSubstr("permission denied"));
  EXPECT_TRUE(Is(rtt.error(), ErrUnsupported));
  // The refusal's text is kept but its code is not in the chain: callers see an unsupported
  // platform and cannot match the permission error beneath it.
  EXPECT_FALSE(Is(rtt.error(), std::errc::permission_denied));
}

TEST_F(PingOnLoopback, NoReplyEndsAtTheEarlierOfTimeoutAndTokenDeadline) {
  // With echo replies switched off in the kernel the request goes unanswered, so the wait can end
  // just by a time limit.
  ASSERT_THAT(net_->SetSysctl("net/ipv4/icmp_echo_ignore_all", "1"), Succeeds());
  auto rtt = ping(Token::Background(), loopback_, milliseconds(200));
  ASSERT_FALSE(rtt.has_value());
  EXPECT_EQ(categorize(rtt.error()), kCategoryTimeout);

  // The probe's own limit is a minute; the token's deadline must end it long before.
  CancelSource expiring(Token::Background(), milliseconds(200));
  MonoTime start = MonoNow();
  rtt = ping(expiring.token(), loopback_, seconds(60));
  ASSERT_FALSE(rtt.has_value());
  EXPECT_EQ(categorize(rtt.error()), kCategoryTimeout);
  // The bound sits far above the 200 ms deadline and well below the 60 s limit, so a slow machine
  // still passes while a probe that ignored the token fails.
  EXPECT_LT(MonoNow() - start, seconds(30));
}

TEST_F(PingOnLoopback, CancelEndsAWaitingProbe) {
  ASSERT_THAT(net_->SetSysctl("net/ipv4/icmp_echo_ignore_all", "1"), Succeeds());
  CancelSource source;
  // Declared after the source it captures by reference, so it is destroyed, and joined, first. The
  // 100 ms pause gives the probe time to send and start waiting.
  std::jthread canceller([&] {
    std::this_thread::sleep_for(milliseconds(100));
    source.Cancel();
  });
  auto rtt = ping(source.token(), loopback_, seconds(60));
  EXPECT_THAT(rtt, FailsWith(ErrCancelled));
  // A cancelled probe must not be classed as a timeout, although it too ended without a reply.
  EXPECT_EQ(categorize(rtt.error()), kCategoryError);
  // A token that has ended already stops the probe before it sends.
  EXPECT_THAT(ping(source.token(), loopback_, seconds(60)), FailsWith(ErrCancelled));
}

TEST_F(PingOnLoopback, ProbesSideBySideEachGetTheirOwnReply) {
  constexpr int kProbes = 4;
  // Each slot starts as an error, so a probe that never stored its result fails the test.
  std::vector<Expected<Duration>> results(kProbes, Unexpected(Error("not run")));
  {
    // The inner scope joins the threads before the results are read. Each thread writes its own
    // element and the vector is not resized, so no lock is needed.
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
  // The fake route names loopback as the gateway, so the gateway check probes an address that
  // answers inside the namespace.
  inspector->route = platform::RouteInfo{"lo", loopback_};
  Config cfg;
  cfg.Timeout = seconds(5);
  cfg.PingTargets = {loopback_};
  cfg.PublicResolver = loopback_;
  // The checks run below do not include an HTTPS one, so this value is not expected to matter.
  cfg.HTTPSTarget = "not a url";
  auto runner = NewRunner(cfg, inspector);

  Result gw = runner->Gateway(Token::Background());
  EXPECT_EQ(gw.Type, kTypeGateway);
  EXPECT_EQ(gw.Target, "127.0.0.1");
  EXPECT_EQ(gw.Status, kStatusOK);
  EXPECT_GT(gw.Latency, Duration(0));
  EXPECT_EQ(gw.ErrorCategory, "");

  Result icmp = runner->icmpCheck(Token::Background(), loopback_);
  EXPECT_EQ(icmp.Type, kTypeICMP);
  EXPECT_EQ(icmp.Status, kStatusOK);

  // The same runner is used again after the change, so the refusal must show on its next check
  // without building a new one.
  ASSERT_THAT(net_->SetSysctl("net/ipv4/ping_group_range", "1 0"), Succeeds());
  icmp = runner->icmpCheck(Token::Background(), loopback_);
  EXPECT_EQ(icmp.Status, kStatusUnsupported);
  EXPECT_EQ(icmp.ErrorCategory, kCategoryUnsupported);
  // The earlier success must not leave its latency behind in a result that measured nothing.
  EXPECT_EQ(icmp.Latency, Duration(0));
}

}  // namespace
}  // namespace corvane::checks
