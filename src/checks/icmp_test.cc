#include "checks/internal/icmp.h"

#include "base/errors.h"
#include "checks/internal/ping.h"
#include "testing/error_matchers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace corvane::checks {
namespace {

using corvane::testing::FailsWith;
using corvane::testing::FailsWithText;
using corvane::testing::Succeeds;
using std::chrono::seconds;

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
  EXPECT_EQ(bytes->size(), 24u);
  auto back = parseICMPv4(*bytes);
  ASSERT_THAT(back, Succeeds());
  EXPECT_EQ(back->type, kIcmpEchoRequest);
  ASSERT_TRUE(back->echo.has_value());
  EXPECT_EQ(back->echo->id, 7);
  EXPECT_EQ(back->echo->seq, 1);
  EXPECT_EQ(back->echo->data, echo.data);
  EXPECT_THAT(encodeEcho(kIcmpEchoRequest, IcmpEcho{1, 1, std::vector<uint8_t>(70000)}),
              FailsWithText("icmp echo data of 70000 bytes is too long"));
}

TEST(IcmpCodecTest, ParsesWhatASocketMayReceive) {
  EXPECT_THAT(parseICMPv4(std::vector<uint8_t>{0, 0, 0}),
              FailsWithText("icmp message of 3 bytes is too short"));
  // Destination unreachable: not an echo, no echo body.
  auto unreachable = parseICMPv4(std::vector<uint8_t>{3, 1, 0, 0, 0, 0, 0, 0, 0x45});
  ASSERT_THAT(unreachable, Succeeds());
  EXPECT_EQ(unreachable->type, 3);
  EXPECT_EQ(unreachable->code, 1);
  EXPECT_FALSE(unreachable->echo.has_value());
  // An echo reply cut inside its identifier and sequence has no echo body.
  auto cut = parseICMPv4(std::vector<uint8_t>{0, 0, 0, 0, 0x12, 0x34});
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
  for (const IpAddr& target : {*IpAddr::Parse("::1"), IpAddr()}) {
    SCOPED_TRACE(target.ToString());
    auto rtt = ping(Token::Background(), target, seconds(5));
    EXPECT_THAT(rtt, FailsWithText("unsupported on this platform: IPv6 ping not implemented"));
    EXPECT_THAT(rtt, FailsWith(ErrUnsupported));
  }
}

}  // namespace
}  // namespace corvane::checks
