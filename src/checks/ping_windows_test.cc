/*
 * Tests the Windows echo probe from the bottom up: first the function that turns a service status
 * and reply data into an outcome, then the probe, then the runner's gateway and ICMP checks. The
 * first step feeds in made-up statuses and sends nothing. The later ones use the host's ICMP
 * service against loopback, except where the token has ended before the call and no echo goes out.
 */
#include "base/errors.h"
#include "checks/checks.h"
#include "checks/internal/echo_status.h"
#include "checks/internal/ping.h"
#include "checks/test_support.h"
#include "testing/error_matchers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

// clang-format off
#include <winsock2.h>
#include <windows.h>
#include <ipexport.h>
// clang-format on

#include <thread>
#include <vector>

namespace corvane::checks {
namespace {

using corvane::testing::FailsWith;
using corvane::testing::FailsWithText;
using corvane::testing::Succeeds;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Appears only in the expected messages; echoOutcome formats the address and sends nothing to it.
const IpAddr kTarget = IpAddr::V4(192, 0, 2, 1);

// The service's answers, scripted: each status maps to the outcome of the socket probe.
TEST(EchoOutcomeTest, StatusesReadAsTheSocketProbesOutcomes) {
  const std::vector<uint8_t> nonce(16, 0x5a);
  std::vector<uint8_t> other = nonce;
  // Changes the last byte from 0x5a to 0x5b, so a comparison that stopped before the end would
  // wrongly accept the reply.
  other.back() ^= 1;
  struct Case {
    std::string_view name;
    uint32_t status;
    std::vector<uint8_t> data;
    bool ok;
    std::string_view text;
    std::string_view category;
  };
  // The first 15 of the 16 bytes. All of them match, so only the difference in length can reject
  // this reply.
  const std::vector<uint8_t> cut(nonce.begin(), nonce.end() - 1);
  const std::vector<uint8_t> none;
  const Case kCases[] = {
      {"our reply", IP_SUCCESS, nonce, true, "", ""},
      {"reply with other data", IP_SUCCESS, other, false,
       "echo to 192.0.2.1: reply without the request's data", kCategoryError},
      {"reply cut short", IP_SUCCESS, cut, false,
       "echo to 192.0.2.1: reply without the request's data", kCategoryError},
      {"no reply in time", IP_REQ_TIMED_OUT, none, false, "echo to 192.0.2.1: i/o timeout",
       kCategoryTimeout},
      {"network unreachable", IP_DEST_NET_UNREACHABLE, none, false,
       "echo to 192.0.2.1: network is unreachable", kCategoryUnreachable},
      {"host unreachable", IP_DEST_HOST_UNREACHABLE, none, false,
       "echo to 192.0.2.1: no route to host", kCategoryUnreachable},
      {"ttl expired", IP_TTL_EXPIRED_TRANSIT, none, false,
       "echo to 192.0.2.1: time to live exceeded", kCategoryError},
      {"anything else", IP_GENERAL_FAILURE, none, false, "echo to 192.0.2.1: ICMP status 11050",
       kCategoryError},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = echoOutcome(kTarget, c.status, c.data, nonce);
    if (c.ok) {
      EXPECT_THAT(got, Succeeds());
      continue;
    }
    EXPECT_THAT(got, FailsWithText(std::string(c.text)));
    // The category is derived from the error itself, so it is checked apart from the text: a
    // timeout with the right words but without its timeout mark could still land in the wrong
    // category.
    EXPECT_EQ(categorize(got.error()), c.category);
  }
}

// Loopback answers every echo, so these cover the paths that end with a reply or before the
// request is sent; a wait cut short by a token needs a silent peer, which only the Linux
// tests (in a network namespace of their own) can make.
TEST(PingWindowsTest, MeasuresTheRoundTripOnLoopback) {
  const IpAddr loopback = IpAddr::V4(127, 0, 0, 1);
  auto rtt = ping(Token::Background(), loopback, seconds(5));
  ASSERT_THAT(rtt, Succeeds());
  EXPECT_GT(*rtt, Duration(0));
  // The IPv4-mapped form has to be unmapped before the probe tests for IPv4; otherwise it would be
  // turned down as IPv6.
  EXPECT_THAT(ping(Token::Background(), *IpAddr::Parse("::ffff:127.0.0.1"), seconds(5)),
              Succeeds());

  constexpr int kProbes = 4;
  // Filled in advance so that each thread assigns its own element and the vector never grows under
  // them. A probe that never ran leaves "not run" behind and fails the check below.
  std::vector<Expected<Duration>> results(kProbes, Unexpected(Error("not run")));
  {
    // The end of this block joins the threads, so the results are complete before they are read.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kProbes; ++i) {
      threads.emplace_back(
          [&, i] { results[i] = ping(Token::Background(), loopback, seconds(5)); });
    }
  }
  for (const auto& r : results) EXPECT_THAT(r, Succeeds());
}

TEST(PingWindowsTest, AnEndedTokenStopsTheProbeBeforeItSends) {
  const IpAddr loopback = IpAddr::V4(127, 0, 0, 1);
  CancelSource cancelled;
  cancelled.Cancel();
  // Loopback would answer at once, so an error here shows that the token is looked at before the
  // request is sent.
  auto rtt = ping(cancelled.token(), loopback, seconds(60));
  EXPECT_THAT(rtt, FailsWith(ErrCancelled));
  EXPECT_EQ(categorize(rtt.error()), kCategoryError);

  // The loop below waits until the token reports its end. Without it the echo could be answered
  // within the millisecond and the probe would succeed.
  CancelSource expired(Token::Background(), milliseconds(1));
  while (!expired.token().Done()) std::this_thread::sleep_for(milliseconds(1));
  rtt = ping(expired.token(), loopback, seconds(60));
  EXPECT_THAT(rtt, FailsWith(ErrDeadlineExceeded));
  EXPECT_EQ(categorize(rtt.error()), kCategoryTimeout);
}

TEST(PingWindowsTest, GatewayCheckOnLoopback) {
  const IpAddr loopback = IpAddr::V4(127, 0, 0, 1);
  auto inspector = std::make_shared<FakeInspector>();
  // Makes loopback the gateway, a peer that answers on any host, whatever its real routes are.
  inspector->SetDefaultRoute(platform::RouteInfo{"lo", loopback});
  Config cfg = OfflineConfig();
  cfg.ping_targets = {loopback};
  cfg.public_resolver = loopback;
  auto runner = NewRunner(cfg, inspector);
  Result gw = runner->Gateway(Token::Background());
  EXPECT_EQ(gw.status, Status::kOK) << gw.error;
  EXPECT_GT(gw.latency, Duration(0));
  Result icmp = runner->icmpCheck(Token::Background(), loopback);
  EXPECT_EQ(icmp.status, Status::kOK) << icmp.error;
}

}  // namespace
}  // namespace corvane::checks
