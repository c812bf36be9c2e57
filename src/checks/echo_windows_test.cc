#include "checks/internal/echo_windows.h"

#include "base/errors.h"
#include "checks/echo.h"
#include "checks/internal/icmp_service_windows.h"
#include "checks/path.h"
#include "testing/error_matchers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

// clang-format off
#include <winsock2.h>
#include <windows.h>
#include <ipexport.h>
// clang-format on

#include <cstring>
#include <vector>

namespace corvane::checks {
namespace {

using corvane::testing::FailsWith;
using corvane::testing::Succeeds;
using std::chrono::milliseconds;
using std::chrono::seconds;

const IpAddr kTarget = IpAddr::V4(192, 0, 2, 1);
const IpAddr kRouter = IpAddr::V4(198, 51, 100, 9);
const IpAddr kLoopback = IpAddr::V4(127, 0, 0, 1);

// A reply buffer as the service leaves it after one request: the reply structure (its
// Reserved field counts the replies), then the echoed data.
std::vector<uint8_t> serviceBuffer(uint32_t status, const IpAddr& from, uint16_t replies,
                                   const std::vector<uint8_t>& data, bool data_outside = false) {
  std::vector<uint8_t> buffer(replyBufferSize(data.size()));
  ICMP_ECHO_REPLY reply{};
  reply.Address = toServiceAddr(from);
  reply.Status = status;
  reply.Reserved = replies;
  reply.DataSize = static_cast<USHORT>(data.size());
  uint8_t* at = buffer.data() + sizeof(reply);
  std::memcpy(at, data.data(), data.size());
  static uint8_t elsewhere[64];
  reply.Data = data.empty() ? nullptr : (data_outside ? elsewhere : at);
  std::memcpy(buffer.data(), &reply, sizeof(reply));
  return buffer;
}

// The service's answers, scripted and read through its own IcmpParseReplies: a router's
// TTL expiry is Time Exceeded from that router, errors keep their ICMP codes, and a request
// that nothing answered gives no event.
TEST(EchoWindowsTest, ServiceRepliesReadAsEvents) {
  const std::vector<uint8_t> data{4, 5, 6};
  const MonoTime seen = MonoTime() + seconds(100);
  struct Case {
    std::string_view name;
    std::vector<uint8_t> buffer;
    std::optional<EchoEvent> want;
  };
  auto event = [&](EchoAnswer kind, const IpAddr& from, uint8_t type, uint8_t code,
                   std::vector<uint8_t> d = {}) {
    return EchoEvent{.kind = kind,
                     .target = kTarget,
                     .seq = 7,
                     .from = from,
                     .icmp_type = type,
                     .icmp_code = code,
                     .data = std::move(d),
                     .received = seen};
  };
  const Case kCases[] = {
      {"reply", serviceBuffer(IP_SUCCESS, kTarget, 1, data),
       event(EchoAnswer::kReply, kTarget, 0, 0, data)},
      {"reply whose data lies outside the buffer",
       serviceBuffer(IP_SUCCESS, kTarget, 1, data, true), event(EchoAnswer::kReply, kTarget, 0, 0)},
      {"ttl expired on the way", serviceBuffer(IP_TTL_EXPIRED_TRANSIT, kRouter, 1, {}),
       event(EchoAnswer::kTimeExceeded, kRouter, 11, 0)},
      {"ttl expired, counted as no reply", serviceBuffer(IP_TTL_EXPIRED_TRANSIT, kRouter, 0, {}),
       event(EchoAnswer::kTimeExceeded, kRouter, 11, 0)},
      {"ttl expired in reassembly", serviceBuffer(IP_TTL_EXPIRED_REASSEM, kRouter, 1, {}),
       event(EchoAnswer::kTimeExceeded, kRouter, 11, 1)},
      {"network unreachable", serviceBuffer(IP_DEST_NET_UNREACHABLE, kRouter, 1, {}),
       event(EchoAnswer::kUnreachable, kRouter, 3, 0)},
      {"host unreachable", serviceBuffer(IP_DEST_HOST_UNREACHABLE, kRouter, 1, {}),
       event(EchoAnswer::kUnreachable, kRouter, 3, 1)},
      {"port unreachable", serviceBuffer(IP_DEST_PORT_UNREACHABLE, kRouter, 1, {}),
       event(EchoAnswer::kUnreachable, kRouter, 3, 3)},
      {"packet too big", serviceBuffer(IP_PACKET_TOO_BIG, kRouter, 1, {}),
       event(EchoAnswer::kUnreachable, kRouter, 3, 4)},
      {"no reply in time", serviceBuffer(IP_REQ_TIMED_OUT, IpAddr::V4(0, 0, 0, 0), 0, {}), {}},
      {"the service's own failure", serviceBuffer(IP_GENERAL_FAILURE, kTarget, 1, {}), {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The copy's data pointer is moved along with it, as the service's points into its buffer.
    std::vector<uint8_t> buffer = c.buffer;
    ICMP_ECHO_REPLY head;
    std::memcpy(&head, buffer.data(), sizeof(head));
    const auto* at = static_cast<const uint8_t*>(head.Data);
    if (at >= c.buffer.data() && at < c.buffer.data() + c.buffer.size()) {
      head.Data = buffer.data() + (at - c.buffer.data());
      std::memcpy(buffer.data(), &head, sizeof(head));
    }
    ServiceReply reply = readServiceReply(buffer);
    EXPECT_EQ(echoEventOfReply(kTarget, 7, reply, seen), c.want);
  }
  // A status given at once, without a reply buffer, reads the same.
  ServiceReply immediate;
  immediate.status = IP_DEST_HOST_UNREACHABLE;
  auto e = echoEventOfReply(kTarget, 7, immediate, seen);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->kind, EchoAnswer::kUnreachable);
  EXPECT_FALSE(e->from.IsValid());
}

// Loopback answers every echo, at any TTL: each request's reply comes back under its own
// sequence number, timed by the engine's clock.
TEST(EchoWindowsTest, EngineOnLoopback) {
  auto engine = OpenEchoEngine();
  ASSERT_THAT(engine, Succeeds());
  const std::vector<uint8_t> data{1, 2, 3, 4};
  std::vector<MonoTime> sent;
  for (uint16_t seq = 1; seq <= 3; ++seq) {
    auto at = (*engine)->Send(EchoRequest{
        .target = kLoopback, .seq = seq, .ttl = seq, .data = data, .timeout = seconds(5)});
    ASSERT_THAT(at, Succeeds());
    sent.push_back(*at);
  }
  std::vector<EchoEvent> got;
  while (got.size() < 3) {
    auto events = (*engine)->Receive(Token::Background(), MonoNow() + seconds(10));
    ASSERT_THAT(events, Succeeds());
    ASSERT_FALSE(events->empty()) << "no reply within 10 s";
    got.insert(got.end(), events->begin(), events->end());
  }
  std::vector<uint16_t> seqs;
  for (const EchoEvent& e : got) {
    EXPECT_EQ(e.kind, EchoAnswer::kReply);
    EXPECT_EQ(e.target, kLoopback);
    EXPECT_EQ(e.data, data);
    ASSERT_GE(e.seq, 1);
    ASSERT_LE(e.seq, 3);
    EXPECT_GE(e.received, sent[e.seq - 1]);
    seqs.push_back(e.seq);
  }
  EXPECT_THAT(seqs, ::testing::UnorderedElementsAre(1, 2, 3));

  // Nothing in flight: the wait ends at its limit, empty.
  auto rest = (*engine)->Receive(Token::Background(), MonoNow() + milliseconds(50));
  ASSERT_THAT(rest, Succeeds());
  EXPECT_TRUE(rest->empty());

  Path p = TraceRound(Token::Background(), kLoopback, PathOptions{});
  ASSERT_TRUE(p.Available()) << *p.unavailable;
  EXPECT_EQ(p.reached, 1);
}

TEST(EchoWindowsTest, AnEndedTokenEndsTheEngine) {
  auto engine = OpenEchoEngine();
  ASSERT_THAT(engine, Succeeds());
  CancelSource cancelled;
  cancelled.Cancel();
  EXPECT_THAT((*engine)->Receive(cancelled.token(), MonoNow() + seconds(60)),
              FailsWith(ErrCancelled));
  EXPECT_THAT((*engine)->Send(EchoRequest{.target = kLoopback, .seq = 1}), FailsWith(ErrClosed));
}

}  // namespace
}  // namespace corvane::checks
